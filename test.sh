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
step "sanitizer build" sanitized

# The tests wait on real nodes, Tor and clocks much of the time. What they do not need runs beside
# them, at a lower priority, on the processors they leave idle: the ./run.sh build, the benchmarks
# of the sanitized build, the fuzz build and then a short pass of every fuzz target (each target runs for its seconds of wall time, so
# the pass takes as long beside the tests as alone). The output goes to files, shown at the end.
beside_log=build/beside-ctest
mkdir -p "$beside_log"
beside() {
  local start=$SECONDS
  if release >"$beside_log/release.log" 2>&1; then
    echo "release build $((SECONDS - start))" >>"$beside_log/seconds"
  else
    echo "release build failed" >>"$beside_log/failed"
  fi
  start=$SECONDS
  # The benchmarks, warning-free under the sanitizers; no test runs them.
  if cmake --build "$build" --target vorlen_bench >"$beside_log/bench-build.log" 2>&1; then
    echo "benchmark build $((SECONDS - start))" >>"$beside_log/seconds"
  else
    echo "benchmark build failed" >>"$beside_log/failed"
  fi
  start=$SECONDS
  if ./scripts/fuzz.sh --build-only >"$beside_log/fuzz-build.log" 2>&1; then
    echo "fuzz build $((SECONDS - start))" >>"$beside_log/seconds"
    start=$SECONDS
    # A short pass of every fuzz target catches regressions in the readers of outside input.
    ./scripts/fuzz.sh --run-only 10 >"$beside_log/fuzz-pass.log" 2>&1 ||
      echo "fuzz pass failed" >>"$beside_log/failed"
    echo "fuzz pass $((SECONDS - start))" >>"$beside_log/seconds"
  else
    echo "fuzz build failed" >>"$beside_log/failed"
  fi
}
rm -f "$beside_log/failed" "$beside_log/seconds"
export beside_log
export build
export -f release beside
# A process group of its own, so that a failing run stops the builds with it.
setsid nice -n 10 bash -c beside >/dev/null 2>&1 &
beside_pid=$!
trap 'status=$?; kill -- -"$beside_pid" 2>/dev/null || true; summary "$status"' EXIT

# The cross-checks against @ton/core fail instead of skipping when node or node_modules is missing.
export VORLEN_REQUIRE_TON_ORACLE=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Half as many entries again as processors: most whole-node and window entries wait on clocks,
# peers and frames far more than they compute.
step "ctest" ctest --test-dir "$build" --output-on-failure -j "$(( $(nproc) * 3 / 2 ))"

beside_ctest() {
  wait "$beside_pid" || true
  if [ -f "$beside_log/fuzz-pass.log" ]; then grep -E '^fuzz: ' "$beside_log/fuzz-pass.log" || true; fi
  sed 's/^/test.sh: beside ctest, seconds of the /' "$beside_log/seconds" 2>/dev/null || true
  if [ -f "$beside_log/failed" ]; then
    cat "$beside_log/failed"
    tail -n 60 "$beside_log"/*.log
    return 1
  fi
}
step "waiting beside ctest" beside_ctest

# The committed contract build must be what its sources compile to, and it must behave.
contracts() {
  node contracts/ton/build.js --check
  node --test contracts/ton/test/*.test.js
}
step "contract tests" contracts
