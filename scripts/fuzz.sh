#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for the given seconds (30 by
# default). Exits non-zero on any crash, leak, time-out or sanitizer report; reproducers are left in
# fuzz/crashes/. The committed seed corpus is only read; new inputs go to a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=build/fuzz
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLEN_FUZZ=ON >/dev/null
cmake --build "$build"
mkdir -p fuzz/crashes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  max_len=$(awk -v n="$name" '$1 == n { print $2 }' fuzz/max_len.txt)
  mkdir -p "$work/$name"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$build/$name" "$work/$name" "${seeds[@]}" \
      -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len="${max_len:-4096}" \
      -artifact_prefix="fuzz/crashes/$name-" -print_final_stats=1 >"$work/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"
    tail -n 40 "$work/$name.log"
    failed=1
  else
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$work/$name.log" | tr '\n' ' '
    echo
  fi
done
exit $failed
