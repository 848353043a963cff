#!/usr/bin/env bash
# Installs what is missing, builds the Release configuration and starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLEN_TEST_HOOKS=OFF \
  -DVORLEN_WERROR=ON
cmake --build build/release
exec build/release/vorlen-wallet "$@"
