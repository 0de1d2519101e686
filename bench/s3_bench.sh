#!/usr/bin/env bash
# Benchmarks of our S3 client against Debian's awscli and rclone on the local S3 server
# (tests/services/s3rver, without the signature proxy), directly and through a relay that adds
# a 20 ms round trip. Prints figures and ratios; never fails on timing.
#   bench/s3_bench.sh [UPLOAD_MIB=1024] [OBJECTS=2500] [DELAYED_UPLOAD_MIB=256]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
upload_mib=${1:-1024}
objects=${2:-2500}
delayed_mib=${3:-256}

bash scripts/install-deps bench

build=${MORVAK_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVAK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target morvak_backends >/dev/null
# shellcheck disable=SC2046
g++ -O2 -std=c++20 -Isrc bench/s3_bench.cpp -o "$build/s3_bench" \
  "$build/src/libmorvak_backends.a" "$build/src/libmorvak_store.a" "$build/src/libmorvak_platform.a" \
  $(pkg-config --cflags --libs libcurl pugixml glib-2.0 gio-2.0 libssh zlib openssl) -pthread

state=$(mktemp -d)
relay_pid=
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  tests/services/s3rver stop "$state" || true
  rm -rf "$state"
}
trap cleanup EXIT
tests/services/s3rver start "$state"
# shellcheck disable=SC1091
. "$state/s3rver.env"
export AWS_ACCESS_KEY_ID=$S3RVER_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3RVER_SECRET_KEY
export AWS_REGION=$S3RVER_REGION AWS_DEFAULT_REGION=$S3RVER_REGION
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
direct=$S3RVER_DIRECT_ENDPOINT
aws=/usr/bin/aws # Debian's awscli, not whatever else is first on PATH
bench=$build/s3_bench

/usr/bin/python3 bench/delay_relay.py 0 "${direct##*:}" 10 >"$state/relay.out" &
relay_pid=$!
for _ in $(seq 50); do
  grep -q ready "$state/relay.out" 2>/dev/null && break
  sleep 0.1
done
delayed=http://127.0.0.1:$(awk '/ready/ {print $2}' "$state/relay.out")

ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'{a / b:.2f}' if b else 'n/a')" "$1" "$2"; }
now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }

# Runs a command under /usr/bin/time; sets wall, cpu (user+sys) and rss_kib.
timed() {
  /usr/bin/time -f "%e %U %S %M" -o "$state/time" "$@" >"$state/out" 2>"$state/err" || {
    cat "$state/err" >&2
    return 1
  }
  read -r wall user sys rss_kib <"$state/time"
  cpu=$(python3 -c "print(f'{$user + $sys:.2f}')")
}

upload_round() {
  local label=$1 endpoint=$2 mib=$3
  head -c "$((mib * 1024 * 1024))" /dev/urandom >"$state/big.bin"
  echo "== $label: upload of $mib MiB"
  timed "$bench" upload "$endpoint" "$S3RVER_BUCKET" bench/ours.bin "$state/big.bin"
  local our_wall=$wall our_cpu=$cpu
  local idle peak
  idle=$(sed -n 's/.*idle_rss_kib=\([0-9]*\).*/\1/p' "$state/out")
  peak=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' "$state/out")
  timed "$aws" --endpoint-url "$endpoint" s3 cp "$state/big.bin" "s3://$S3RVER_BUCKET/bench/aws.bin" --only-show-errors
  local aws_wall=$wall aws_cpu=$cpu
  echo "morvak: wall ${our_wall}s cpu ${our_cpu}s peak memory above idle $(((peak - idle) / 1024)) MiB"
  echo "awscli: wall ${aws_wall}s cpu ${aws_cpu}s"
  echo "ratio morvak/awscli: cpu $(ratio "$our_cpu" "$aws_cpu") (goal <= 0.25), wall $(ratio "$our_wall" "$aws_wall") (goal <= 1.0)"
  rm -f "$state/big.bin"
  "$aws" --endpoint-url "$direct" s3 rm --recursive "s3://$S3RVER_BUCKET/bench/" --only-show-errors
}

list_round() {
  local label=$1 endpoint=$2
  echo "== $label: listing $objects objects with metadata"
  local t0 t1 ours seq rc
  t0=$(now)
  "$bench" list "$endpoint" "$S3RVER_SPACE" bench-list/ >/dev/null
  t1=$(now)
  ours=$(elapsed "$t0" "$t1")
  t0=$(now)
  "$bench" list-sequential "$endpoint" "$S3RVER_SPACE" bench-list/ >/dev/null
  t1=$(now)
  seq=$(elapsed "$t0" "$t1")
  local remote=":s3,provider=Other,env_auth=false,access_key_id=$AWS_ACCESS_KEY_ID,secret_access_key=$AWS_SECRET_ACCESS_KEY,endpoint='$endpoint':$S3RVER_SPACE/bench-list/"
  t0=$(now)
  # The AWS SDK inside rclone rejects a CA bundle variable set for other tools; loopback is plain HTTP.
  env -u AWS_CA_BUNDLE rclone lsjson --metadata --recursive "$remote" >"$state/rclone.json"
  t1=$(now)
  rc=$(elapsed "$t0" "$t1")
  echo "morvak list_files (concurrent HEADs): ${ours}s"
  echo "sequential HEADs: ${seq}s"
  echo "rclone lsjson --metadata: ${rc}s ($(python3 -c "import json,sys; print(len(json.load(open(sys.argv[1]))))" "$state/rclone.json") entries)"
  echo "speed-up over sequential: $(ratio "$seq" "$ours")x (goal >= 4); over rclone: $(ratio "$rc" "$ours")x (goal > 1)"
}

echo "Filling $objects objects..."
/usr/bin/python3 tests/tools/s3_objects.py fill "$S3RVER_SPACE" bench-list/ "$objects" >/dev/null

upload_round "direct" "$direct" "$upload_mib"
list_round "direct" "$direct"
upload_round "20 ms round trip" "$delayed" "$delayed_mib"
list_round "20 ms round trip" "$delayed"
