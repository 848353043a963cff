#!/usr/bin/env bash
# Installs what is missing, builds the Release configuration of ./run.sh and everything else with
# -Werror under AddressSanitizer and UndefinedBehaviorSanitizer, runs every test and a short fuzz
# pass, and ends with the seconds of each step.
set -euo pipefail
cd "$(dirname "$0")"

step_names=()
step_seconds=()
summary() {
  local status=${1:-$?}
  echo
  echo "test.sh: seconds per step"
  local i
  for i in "${!step_names[@]}"; do
    printf '  %-22s %5s\n' "${step_names[$i]}" "${step_seconds[$i]}"
  done
  printf '  %-22s %5s\n' "total" "$SECONDS"
  [ "$status" = 0 ] || echo "test.sh: FAILED (exit $status)"
}
trap summary EXIT
step() {
  local name=$1 start=$SECONDS
  shift
  echo "test.sh: $name"
  "$@"
  step_names+=("$name")
  step_seconds+=($((SECONDS - start)))
}

step "dependencies" ./scripts/install-deps.sh
# The folders of src/ depend on each other in one direction only; check it before building.
step "layer check" ./scripts/check-layers.sh

# What ./run.sh builds and starts, warning-free.
release() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLEN_TEST_HOOKS=OFF \
    -DVORLEN_WERROR=ON
  cmake --build build/release
}

build=build/asan
sanitized() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORLEN_WERROR=ON -DVORLEN_SANITIZE=ON \
    -DVORLEN_TEST_HOOKS=ON
  cmake --build "$build"
}

# What the tests do not need runs beside the sanitized build and the tests, at a lower priority,
# on the processors they leave idle (the build waits on its links, the tests on real nodes, Tor and
# clocks much of the time): the ./run.sh build and the check under Valgrind that its wallet scan
# never branches on the view secret nor computes an address from it, the fuzz build and then a
# short pass of every fuzz target (each target runs for its seconds of wall time, so the pass takes
# as long beside the tests as alone); once the sanitized build is there, its benchmarks. The output
# goes to files, shown at the end.
beside_log=build/beside-ctest
mkdir -p "$beside_log"
# timed NAME LOG COMMAND...: runs the command into LOG, noting its seconds or its failure.
timed() {
  local name=$1 log=$2 start=$SECONDS
  shift 2
  if "$@" >"$beside_log/$log" 2>&1; then
    echo "$name $((SECONDS - start))" >>"$beside_log/seconds"
  else
    echo "$name failed" >>"$beside_log/failed"
    return 1
  fi
}
beside() {
  timed "release build" release.log release &&
    timed "constant-time check" ct-check.log valgrind --error-exitcode=1 -q build/release/ct_check ||
    true
  # A short pass of every fuzz target catches regressions in the readers of outside input.
  timed "fuzz build" fuzz-build.log ./scripts/fuzz.sh --build-only &&
    timed "fuzz pass" fuzz-pass.log ./scripts/fuzz.sh --run-only 10 || true
}
# The benchmarks, warning-free under the sanitizers; no test runs them.
benchmarks() { timed "benchmark build" bench-build.log cmake --build "$build" --target vorlen_bench; }
rm -f "$beside_log/failed" "$beside_log/seconds"
export beside_log build
export -f release timed beside benchmarks
# Process groups of their own, so that a failing run stops the builds with it.
setsid nice -n 10 bash -c beside >/dev/null 2>&1 &
beside_pids=($!)
trap 'status=$?; for pid in "${beside_pids[@]}"; do kill -- -"$pid" 2>/dev/null || true; done; summary "$status"' EXIT

step "sanitizer build" sanitized
setsid nice -n 10 bash -c benchmarks >/dev/null 2>&1 &
beside_pids+=($!)

# The cross-checks against @ton/core fail instead of skipping when node or node_modules is missing.
export VORLEN_REQUIRE_TON_ORACLE=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Half as many entries again as processors: most whole-node and window entries wait on clocks,
# peers and frames far more than they compute. No more than the memory holds, though: a whole-node
# or window entry under the sanitizers takes up to 2 GiB, and one the kernel kills for memory fails.
jobs=$(( $(nproc) * 3 / 2 ))
memory_jobs=$(awk '/^MemTotal:/ { print int($2 / (2 * 1024 * 1024)) }' /proc/meminfo)
if (( memory_jobs < 2 )); then memory_jobs=2; fi
if (( jobs > memory_jobs )); then jobs=$memory_jobs; fi
step "ctest" ctest --test-dir "$build" --output-on-failure -j "$jobs"

wait_beside() {
  local pid
  for pid in "${beside_pids[@]}"; do wait "$pid" || true; done
  if [ -f "$beside_log/fuzz-pass.log" ]; then grep -E '^fuzz: ' "$beside_log/fuzz-pass.log" || true; fi
  sed 's/^/test.sh: beside the tests, seconds of the /' "$beside_log/seconds" 2>/dev/null || true
  if [ -f "$beside_log/failed" ]; then
    cat "$beside_log/failed"
    tail -n 60 "$beside_log"/*.log
    return 1
  fi
}
step "waiting beside" wait_beside

# The committed contract build must be what its sources compile to, and it must behave.
contracts() {
  node contracts/ton/build.js --check
  node --test contracts/ton/test/*.test.js
}
step "contract tests" contracts
