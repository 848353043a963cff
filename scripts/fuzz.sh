#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for the given seconds (30 by
# default), as many side by side as there are processors. Exits non-zero on any crash, leak,
# time-out or sanitizer report; reproducers are left in fuzz/crashes/. The committed seed corpus is
# only read; new inputs go to a temporary folder.
#
#   scripts/fuzz.sh [SECONDS]         build, then run every target
#   scripts/fuzz.sh --build-only      build the targets and stop
#   scripts/fuzz.sh --run-only [SECS] run the targets built before
set -euo pipefail
cd "$(dirname "$0")/.."
build_step=1
run_step=1
case "${1:-}" in
  --build-only) run_step=0; shift ;;
  --run-only) build_step=0; shift ;;
esac
seconds=${1:-30}
build=build/fuzz
if [ "$build_step" = 1 ]; then
  CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORLEN_FUZZ=ON >/dev/null
  cmake --build "$build"
fi
[ "$run_step" = 1 ] || exit 0

mkdir -p fuzz/crashes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs_at_once=${VORLEN_FUZZ_JOBS:-$(nproc)}

# One target: its log, its seconds and its verdict go to files of its own, so that targets that
# run side by side never mix their output.
run_target() {
  local name=$1 seconds=$2 work=$3
  local max_len seeds=() start=$SECONDS
  max_len=$(awk -v n="$name" '$1 == n { print $2 }' fuzz/max_len.txt)
  mkdir -p "$work/$name"
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  if ASAN_OPTIONS=detect_leaks=1 "build/fuzz/$name" "$work/$name" "${seeds[@]}" \
      -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len="${max_len:-4096}" \
      -artifact_prefix="fuzz/crashes/$name-" -print_final_stats=1 >"$work/$name.log" 2>&1; then
    echo ok >"$work/$name.verdict"
  else
    echo failed >"$work/$name.verdict"
  fi
  echo $((SECONDS - start)) >"$work/$name.seconds"
}
export -f run_target

names=()
for src in fuzz/*_fuzz.cpp; do
  names+=("$(basename "$src" .cpp)")
done
printf '%s\n' "${names[@]}" |
  xargs -P "$jobs_at_once" -I{} bash -c 'run_target "$1" "$2" "$3"' _ {} "$seconds" "$work"

failed=0
for name in "${names[@]}"; do
  verdict=$(cat "$work/$name.verdict" 2>/dev/null || echo failed)
  took=$(cat "$work/$name.seconds" 2>/dev/null || echo '?')
  if [ "$verdict" = ok ]; then
    stats=$(grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$work/$name.log" |
      tr '\n' ' ')
    echo "fuzz: $name ${took}s $stats"
  else
    echo "fuzz: $name FAILED after ${took}s"
    tail -n 40 "$work/$name.log" || true
    failed=1
  fi
done
exit $failed
