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

# The tests wait on real nodes, Tor and clocks much of the time: the two builds they do not need
# run beside them, at a lower priority, on the processors they leave idle. Their output goes to
# files, shown when a build fails.
beside_log=build/beside-ctest
mkdir -p "$beside_log"
beside() {
  local start=$SECONDS
  release >"$beside_log/release.log" 2>&1 || { echo "release build failed" >"$beside_log/failed"; }
  echo $((SECONDS - start)) >"$beside_log/release.seconds"
  start=$SECONDS
  ./scripts/fuzz.sh --build-only >"$beside_log/fuzz.log" 2>&1 ||
    { echo "fuzz build failed" >>"$beside_log/failed"; }
  echo $((SECONDS - start)) >"$beside_log/fuzz.seconds"
}
rm -f "$beside_log/failed"
export beside_log
export -f release beside
# A process group of its own, so that a failing run stops the builds with it.
setsid nice -n 10 bash -c beside >/dev/null 2>&1 &
beside_pid=$!
trap 'status=$?; kill -- -"$beside_pid" 2>/dev/null || true; summary "$status"' EXIT

# The cross-checks against @ton/core fail instead of skipping when node or node_modules is missing.
export VORLEN_REQUIRE_TON_ORACLE=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
step "ctest" ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

beside_builds() {
  wait "$beside_pid" || true
  if [ -f "$beside_log/failed" ]; then
    cat "$beside_log/failed"
    tail -n 60 "$beside_log/release.log" "$beside_log/fuzz.log"
    return 1
  fi
  echo "test.sh: release build took $(cat "$beside_log/release.seconds") s and the fuzz build" \
    "$(cat "$beside_log/fuzz.seconds") s, beside ctest"
}
step "builds beside ctest" beside_builds

# The committed contract build must be what its sources compile to, and it must behave.
contracts() {
  node contracts/ton/build.js --check
  node --test contracts/ton/test/*.test.js
}
step "contract tests" contracts

# A short pass of every fuzz target catches regressions in the readers of outside input.
step "fuzz pass" ./scripts/fuzz.sh --run-only 10
