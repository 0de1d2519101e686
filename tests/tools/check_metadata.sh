#!/usr/bin/env bash
# The desktop entry and the AppStream metadata pass their validators without a single message,
# and name one id throughout.
#   check_metadata.sh DATA_DIR PROJECT_VERSION
# Exits 77 (skipped) when a validator is not installed.
set -uo pipefail
data=$1
version=$2
id=io.github.morvak.morvak
desktop=$data/$id.desktop
metainfo=$data/$id.metainfo.xml

for tool in desktop-file-validate appstreamcli; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

status=0
fail() {
  echo "FAIL: $*"
  status=1
}

[ -f "$desktop" ] || fail "no desktop entry $desktop"
[ -f "$metainfo" ] || fail "no metainfo $metainfo"
[ $status -eq 0 ] || exit 1

# Hints are printed with a zero exit status, so any output counts.
out=$(desktop-file-validate "$desktop" 2>&1)
rc=$?
[ $rc -eq 0 ] && [ -z "$out" ] || fail "desktop-file-validate (status $rc): $out"

# --no-net: offline, the homepage and screenshot URLs cannot be fetched and would only warn.
out=$(appstreamcli validate --pedantic --no-net --explain "$metainfo" 2>&1)
rc=$?
if [ $rc -ne 0 ] || grep -Eq '^[EWIP]: ' <<<"$out"; then
  fail "appstreamcli validate (status $rc): $out"
fi

key() { sed -n "0,/^\[Desktop Action/s/^$1=//p" "$desktop"; }
[ "$(key Icon)" = "$id" ] || fail "Icon=$(key Icon), not $id"
[ "$(key StartupWMClass)" = "$id" ] || fail "StartupWMClass=$(key StartupWMClass), not $id"
grep -q '^MimeType=' "$desktop" && fail "the entry claims MIME types"

grep -q "<id>$id</id>" "$metainfo" || fail "metainfo id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "metainfo launchable is not $id.desktop"
first_release=$(grep -o '<release [^>]*>' "$metainfo" | head -n 1)
grep -q "version=\"$version\"" <<<"$first_release" ||
  fail "newest release is not $version: $first_release"
grep -Eq 'date="[0-9]{4}-[0-9]{2}-[0-9]{2}"' <<<"$first_release" ||
  fail "newest release has no date: $first_release"
for shot in $(grep -o 'data/screenshots/[^<]*' "$metainfo"); do
  [ -f "$data/../$shot" ] || fail "screenshot $shot is not in the tree"
done

[ $status -eq 0 ] && echo "metadata: valid"
exit $status
