#!/usr/bin/env bash
# Packs 10 files totalling 1 GiB into a bundle (the program's own ZIP writer, Deflate level 6)
# and into an archive of Info-ZIP's `zip -6` from the same files, in the same run, and prints
# both times and their ratio. Needs a build in build/ (or $MORVAK_BUILD_DIR) and zip.
#   bench/bundle_vs_zip.sh [total MiB, default 1024]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MORVAK_BUILD_DIR:-build}
total_mib=${1:-1024}
lib="$build/src/libmorvak_platform.a"
[ -f "$lib" ] || { echo "build first: $lib is missing" >&2; exit 2; }
command -v zip >/dev/null || { echo "zip is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/bundle.cpp" <<'CPP'
#include "platform/intake.h"
#include <iostream>
int main(int argc, char** argv) {
    std::vector<std::string> paths(argv + 2, argv + argc);
    std::cout << morvak::build_upload_bundle(paths, std::string(argv[1])) << "\n";
}
CPP
g++ -O2 -std=c++20 -Isrc $(pkg-config --cflags glib-2.0) "$work/bundle.cpp" -o "$work/bundle" \
  "$lib" $(pkg-config --libs glib-2.0) -lz -pthread

# Mixed content, as uploads are: text-like (base64 of random bytes, compresses to about 75%),
# repetitive log lines (compress well) and random bytes (do not compress).
per=$((total_mib / 10))
mkdir -p "$work/in" "$work/out"
for i in 0 1 2 3 4 5 6 7 8 9; do
  f="$work/in/file$i.dat"
  case $((i % 3)) in
    0) head -c "$((per * 1024 * 1024 * 3 / 4))" /dev/urandom | base64 -w 76 | head -c "$((per * 1024 * 1024))" >"$f" || true ;;
    1) yes "2024-01-01 12:00:00 INFO request served path=/files/$i status=200 bytes=12345" |
         head -c "$((per * 1024 * 1024))" >"$f" || true ;;
    2) head -c "$((per * 1024 * 1024))" /dev/urandom >"$f" ;;
  esac
done
sync

t0=$(date +%s.%N)
archive=$("$work/bundle" "$work/out" "$work"/in/*.dat)
t1=$(date +%s.%N)
(cd "$work/in" && zip -6 -q -X "$work/out/peer.zip" ./*.dat)
t2=$(date +%s.%N)

ours=$(echo "$t1 - $t0" | bc -l)
peer=$(echo "$t2 - $t1" | bc -l)
printf 'input:              10 files, %d MiB\n' "$total_mib"
printf 'bundle (ours):      %.2f s, %d bytes\n' "$ours" "$(stat -c %s "$archive")"
printf 'zip -6 (Info-ZIP):  %.2f s, %d bytes\n' "$peer" "$(stat -c %s "$work/out/peer.zip")"
printf 'ratio ours/zip:     %.2fx (goal <= 1.00x)\n' "$(echo "$ours / $peer" | bc -l)"
unzip -tqq "$archive" && echo "bundle verified with unzip -t"
