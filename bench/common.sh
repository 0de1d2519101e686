# shellcheck shell=bash
# Helpers shared by the benchmark scripts in bench/ (sourced, not run).

# bench_build DIR TARGET...: a Release build of the benchmark programs, quiet unless it fails.
bench_build() {
  local dir=$1
  shift
  mkdir -p "$dir"
  if ! { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DMORVAK_BUILD_TESTS=OFF \
    -DMORVAK_BUILD_BENCH=ON && cmake --build "$dir" -j2 --target "$@"; } >"$dir/bench-build.log" 2>&1; then
    cat "$dir/bench-build.log" >&2
    echo "benchmark build failed" >&2
    return 1
  fi
}

# Numbers on standard input, one a line: prints "MEDIAN BEST" (best is the smallest).
median_best() {
  sort -g | awk '{a[NR] = $1} END {
    m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
    printf "%.6g %.6g\n", m, a[1] }'
}

# Numbers on standard input: prints "MEDIAN LARGEST", for figures where more is better.
median_most() {
  sort -g | awk '{a[NR] = $1} END {
    m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
    printf "%.6g %.6g\n", m, a[NR] }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.2f\n", a / b }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f\n", a / b }'; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f\n", b - a }'; }

# record FIGURE OURS PEER PEER_NAME: one line of bench/all's table, when it collects them.
record() {
  [ -n "${MORVAK_BENCH_RESULTS:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$(ratio "$2" "$3")" >>"$MORVAK_BENCH_RESULTS"
}
