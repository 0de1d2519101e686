#!/usr/bin/env bash
# Packs 10 files (mixed content) into a bundle with the program's own ZIP writer (Deflate level
# 6, slices on every core) and into an archive of Info-ZIP's `zip -6` from the same files: on
# every core, and with both held to one core (taskset -c 0). Each round runs the four in
# another order. Prints every run, the medians and the ratios; checks the bundle with unzip -t.
#   bench/bundle_vs_zip.sh [TOTAL_MIB=1024 [ROUNDS=3]]
set -euo pipefail
cd "$(dirname "$0")/.."
total_mib=${1:-1024}
rounds=${2:-3}
build=${MORVAK_BENCH_BUILD_DIR:-build-bench}
. bench/common.sh

for tool in zip unzip taskset; do
  command -v "$tool" >/dev/null || { echo "bundle_vs_zip: needs $tool (scripts/install-deps test)" >&2; exit 2; }
done
bench_build "$build" bench_bundle

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/morvak-bundle-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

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

# run NAME: one packing, its seconds appended to $work/NAME.runs.
run() {
  local name=$1 pin=()
  case $name in *1core) pin=(taskset -c 0) ;; esac
  rm -f "$work"/out/*
  local t0 secs
  t0=$(now)
  case $name in
    ours*) "${pin[@]}" "$build/bench/bench_bundle" "$work/out" "$work"/in/*.dat >"$work/archive" ;;
    zip*) (cd "$work/in" && "${pin[@]}" zip -6 -q -X "$work/out/peer.zip" ./*.dat) ;;
  esac
  secs=$(since "$t0")
  echo "$secs" >>"$work/$name.runs"
  printf '%-6s %-18s %8s\n' "$r" "$name" "$secs"
  if [ "$name" = ours ] && [ "$r" = 1 ]; then
    unzip -tqq "$(cat "$work/archive")" || { echo "the bundle does not pass unzip -t" >&2; exit 1; }
    stat -c %s "$(cat "$work/archive")" >"$work/ours.size"
  elif [ "$name" = zip ] && [ "$r" = 1 ]; then
    stat -c %s "$work/out/peer.zip" >"$work/zip.size"
  fi
}

echo "input: 10 files, $total_mib MiB; $(nproc) cores"
printf '%-6s %-18s %8s\n' round packer "wall s"
names=(ours zip ours_1core zip_1core)
for r in $(seq "$rounds"); do
  shift_by=$(((r - 1) % 4))
  for name in "${names[@]:$shift_by}" "${names[@]:0:$shift_by}"; do
    run "$name"
  done
done

declare -A med
for name in "${names[@]}"; do
  read -r "med[$name]" _ < <(median_best <"$work/$name.runs")
done
echo "sizes: bundle $(cat "$work/ours.size") bytes, zip -6 $(cat "$work/zip.size") bytes (bundle checked with unzip -t)"
echo "medians: bundle ${med[ours]}s, zip -6 ${med[zip]}s, ratio $(ratio "${med[ours]}" "${med[zip]}") (goal <= 1.00)"
echo "one core: bundle ${med[ours_1core]}s, zip -6 ${med[zip_1core]}s, ratio" \
  "$(ratio "${med[ours_1core]}" "${med[zip_1core]}") (goal <= 1.00)"
record "bundle $total_mib MiB, all cores, s" "${med[ours]}" "${med[zip]}" "zip -6"
record "bundle $total_mib MiB, one core, s" "${med[ours_1core]}" "${med[zip_1core]}" "zip -6, one core"
