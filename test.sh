#!/usr/bin/env bash
# Installs what is missing, builds everything with -Werror under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
# The folders of src/ depend on each other in one direction only; check it before building.
./scripts/check-layers.sh
build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORLEN_WERROR=ON -DVORLEN_SANITIZE=ON -DVORLEN_TEST_HOOKS=ON
cmake --build "$build"
# The cross-checks against @ton/core fail instead of skipping when node or node_modules is missing.
export VORLEN_REQUIRE_TON_ORACLE=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
# The committed contract build must be what its sources compile to, and it must behave.
node contracts/ton/build.js --check
node --test contracts/ton/test/*.test.js
# A short pass of every fuzz target catches regressions in the readers of outside input.
./scripts/fuzz.sh 10
