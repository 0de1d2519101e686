#!/usr/bin/env bash
# Our S3 client against Debian's awscli and a single PUT of curl (the most the server takes in
# one stream), and the Spaces listing against sequential HEADs and rclone, on the local S3
# server (tests/services/s3rver, without the signature proxy): directly, and through
# bench/delay_relay.py (20 ms round trip, 100 Mbit/s). Each round runs the tools in another
# order (the sequential HEADs through the relay run once: 2,500 round trips); every upload is read back and its SHA-256 compared with the file's. Prints every run,
# medians, memory (max RSS) and ratios; never fails on timing, only on wrong bytes.
#   bench/s3_bench.sh [UPLOAD_MIB=512 [OBJECTS=2500 [DELAYED_UPLOAD_MIB=64 [ROUNDS=3]]]]
# Uses a running s3rver when S3RVER_DIRECT_ENDPOINT is set (bench/all), else starts one.
set -euo pipefail
cd "$(dirname "$0")/.."
upload_mib=${1:-512}
objects=${2:-2500}
delayed_mib=${3:-64}
rounds=${4:-3}
build=${MORVAK_BENCH_BUILD_DIR:-build-bench}
. bench/common.sh

bash scripts/install-deps bench
bench_build "$build" bench_s3

state=$(mktemp -d "${BENCH_DIR:-/var/tmp}/morvak-s3-bench.XXXXXX")
relay_pid=
own_server=no
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null
  [ "$own_server" = yes ] && tests/services/s3rver stop "$state"
  rm -rf "$state"
}
trap cleanup EXIT
if [ -z "${S3RVER_DIRECT_ENDPOINT:-}" ]; then
  own_server=yes
  tests/services/s3rver start "$state"
  # shellcheck disable=SC1091
  . "$state/s3rver.env"
fi
export AWS_ACCESS_KEY_ID=$S3RVER_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3RVER_SECRET_KEY
export AWS_REGION=$S3RVER_REGION AWS_DEFAULT_REGION=$S3RVER_REGION
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
direct=$S3RVER_DIRECT_ENDPOINT
aws=/usr/bin/aws # Debian's awscli, not whatever else is first on PATH
bench=$build/bench/bench_s3
# curl signs with SigV4 itself; S3 wants the payload's hash header, which may say "unsigned".
sigv4=(--aws-sigv4 "aws:amz:$AWS_REGION:s3" --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY"
  -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")

/usr/bin/python3 bench/delay_relay.py 0 "${direct##*:}" 10 --bandwidth "${MORVAK_BENCH_MBIT:-100}" \
  >"$state/relay.out" &
relay_pid=$!
for _ in $(seq 50); do
  grep -q ready "$state/relay.out" 2>/dev/null && break
  sleep 0.1
done
delayed=http://127.0.0.1:$(awk '/ready/ {print $2}' "$state/relay.out")

# timed NAME CMD...: runs it under /usr/bin/time and appends "WALL CPU MAXRSS_KIB" to
# $state/NAME.runs; the output goes to $state/out.
timed() {
  local name=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$state/time" "$@" >"$state/out" 2>"$state/err" || {
    cat "$state/err" >&2
    echo "$name failed" >&2
    return 1
  }
  local wall user sys rss
  read -r wall user sys rss <"$state/time"
  echo "$wall $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }') $rss" >>"$state/$name.runs"
}

# The object as the server gives it back, against the file.
check_object() {
  local key=$1 file_sum=$2 got
  got=$(curl -sS -f "${sigv4[@]}" "$direct/$S3RVER_BUCKET/$key" | sha256sum | cut -d' ' -f1)
  if [ "$got" != "$file_sum" ]; then
    echo "WRONG BYTES: $key has SHA-256 $got, the file $file_sum" >&2
    exit 1
  fi
  curl -sS -f -X DELETE "${sigv4[@]}" "$direct/$S3RVER_BUCKET/$key" >/dev/null
}

upload_one() {
  local tool=$1 endpoint=$2 file=$3
  case $tool in
    morvak) timed "$tool" "$bench" upload "$endpoint" "$S3RVER_BUCKET" bench/morvak.bin "$file" ;;
    awscli) timed "$tool" "$aws" --endpoint-url "$endpoint" s3 cp "$file" \
      "s3://$S3RVER_BUCKET/bench/awscli.bin" --only-show-errors ;;
    curl) timed "$tool" curl -sS -f "${sigv4[@]}" -T "$file" "$endpoint/$S3RVER_BUCKET/bench/curl.bin" ;;
  esac
}

# column N of NAME's runs: "MEDIAN BEST"
stat_of() { cut -d' ' -f"$2" "$state/$1.runs" | median_best; }

upload_figures() {
  local label=$1 endpoint=$2 mib=$3
  local file=$state/upload.bin
  head -c "$((mib * 1024 * 1024))" /dev/urandom >"$file"
  local sum
  sum=$(sha256sum "$file" | cut -d' ' -f1)
  rm -f "$state"/*.runs
  echo "== upload of $mib MiB, $label; each upload read back and checked"
  printf '%-6s %-8s %8s %8s %12s\n' round tool "wall s" "cpu s" "max RSS MiB"
  local tools=(morvak awscli curl)
  for r in $(seq "$rounds"); do
    local shift_by=$(((r - 1) % 3))
    local order=("${tools[@]:$shift_by}" "${tools[@]:0:$shift_by}")
    for tool in "${order[@]}"; do
      upload_one "$tool" "$endpoint" "$file"
      check_object "bench/$tool.bin" "$sum"
      read -r wall cpu rss < <(tail -n1 "$state/$tool.runs")
      printf '%-6s %-8s %8s %8s %12s\n' "$r" "$tool" "$wall" "$cpu" "$(div "$rss" 1024)"
      if [ "$tool" = morvak ]; then
        local idle peak
        idle=$(sed -n 's/.*idle_rss_kib=\([0-9]*\).*/\1/p' "$state/out")
        peak=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' "$state/out")
        echo "$(((peak - idle) / 1024))" >>"$state/above_idle.runs"
      fi
    done
  done
  local w_o w_a w_c c_o c_a c_c m_o m_a m_c above _
  read -r w_o _ < <(stat_of morvak 1)
  read -r w_a _ < <(stat_of awscli 1)
  read -r w_c _ < <(stat_of curl 1)
  read -r c_o _ < <(stat_of morvak 2)
  read -r c_a _ < <(stat_of awscli 2)
  read -r c_c _ < <(stat_of curl 2)
  read -r m_o _ < <(stat_of morvak 3)
  read -r m_a _ < <(stat_of awscli 3)
  read -r m_c _ < <(stat_of curl 3)
  read -r above _ < <(median_best <"$state/above_idle.runs")
  echo "medians: morvak wall ${w_o}s cpu ${c_o}s max RSS $(div "$m_o" 1024) MiB ($above MiB above idle);" \
    "awscli wall ${w_a}s cpu ${c_a}s max RSS $(div "$m_a" 1024) MiB;" \
    "curl wall ${w_c}s cpu ${c_c}s max RSS $(div "$m_c" 1024) MiB"
  echo "ratio morvak/awscli: wall $(ratio "$w_o" "$w_a") (goal <= 1.0), cpu $(ratio "$c_o" "$c_a") (goal <= 0.25);" \
    "morvak/curl (one PUT): wall $(ratio "$w_o" "$w_c")"
  record "S3 upload $mib MiB $label, wall s" "$w_o" "$w_a" awscli
  record "S3 upload $mib MiB $label, wall s" "$w_o" "$w_c" "curl single PUT"
  record "S3 upload $mib MiB $label, cpu s" "$c_o" "$c_a" awscli
  record "S3 upload $mib MiB $label, max RSS MiB" "$(div "$m_o" 1024)" "$(div "$m_a" 1024)" awscli
  rm -f "$file"
}

list_one() {
  local tool=$1 endpoint=$2
  local t0
  t0=$(now)
  case $tool in
    morvak) "$bench" list "$endpoint" "$S3RVER_SPACE" bench-list/ >"$state/out" ;;
    sequential) "$bench" list-sequential "$endpoint" "$S3RVER_SPACE" bench-list/ >"$state/out" ;;
    rclone)
      local remote=":s3,provider=Other,env_auth=false,access_key_id=$AWS_ACCESS_KEY_ID"
      remote+=",secret_access_key=$AWS_SECRET_ACCESS_KEY,endpoint='$endpoint':$S3RVER_SPACE/bench-list/"
      # The AWS SDK inside rclone rejects a CA bundle variable set for other tools; loopback is
      # plain HTTP.
      env -u AWS_CA_BUNDLE rclone --config "" lsjson --metadata --recursive "$remote" >"$state/rclone.json"
      echo "files=$(python3 -c "import json,sys; print(len(json.load(open(sys.argv[1]))))" \
        "$state/rclone.json")" >"$state/out"
      ;;
  esac
  local secs n
  secs=$(since "$t0")
  n=$(sed -n 's/.*files=\([0-9]*\).*/\1/p' "$state/out")
  [ "$n" = "$objects" ] || { echo "$tool listed $n objects, not $objects" >&2; exit 1; }
  echo "$secs" >>"$state/$tool.runs"
  printf '%-6s %-11s %8s\n' "$r" "$tool" "$secs"
}

# list_figures LABEL ENDPOINT SEQUENTIAL_ROUNDS: the sequential HEADs, one round trip after
# another, may run in fewer rounds than the others where they take minutes.
list_figures() {
  local label=$1 endpoint=$2 seq_rounds=$3
  rm -f "$state"/*.runs
  echo "== listing $objects objects with their metadata (one HEAD each), $label"
  printf '%-6s %-11s %8s\n' round tool "wall s"
  local tools=(morvak sequential rclone) r
  for r in $(seq "$rounds"); do
    local shift_by=$(((r - 1) % 3))
    local order=("${tools[@]:$shift_by}" "${tools[@]:0:$shift_by}")
    for tool in "${order[@]}"; do
      [ "$tool" = sequential ] && [ "$r" -gt "$seq_rounds" ] && continue
      list_one "$tool" "$endpoint"
    done
  done
  local o s c t0 shown window=$((objects < 500 ? objects : 500))
  read -r o _ < <(median_best <"$state/morvak.runs")
  read -r s _ < <(median_best <"$state/sequential.runs")
  read -r c _ < <(median_best <"$state/rclone.runs")
  # What the window asks for: the newest 500 with their metadata.
  t0=$(now)
  "$bench" list "$endpoint" "$S3RVER_SPACE" bench-list/ "$window" >/dev/null
  shown=$(since "$t0")
  echo "medians: morvak ${o}s, sequential HEADs ${s}s, rclone lsjson --metadata ${c}s;" \
    "speed-up over sequential $(ratio "$s" "$o")x (goal >= 4), over rclone $(ratio "$c" "$o")x (goal > 1)"
  echo "the window's listing (newest $window of $objects, $window HEADs): ${shown}s"
  record "list $objects objects + metadata $label, s" "$o" "$s" "sequential HEADs"
  record "list $objects objects + metadata $label, s" "$o" "$c" "rclone lsjson --metadata"
}

echo "Filling $objects objects..."
/usr/bin/python3 tests/tools/s3_objects.py fill "$S3RVER_SPACE" bench-list/ "$objects" >/dev/null

upload_figures "direct" "$direct" "$upload_mib"
list_figures "direct" "$direct" "$rounds"
upload_figures "20 ms round trip" "$delayed" "$delayed_mib"
list_figures "20 ms round trip" "$delayed" 1
