#!/usr/bin/env bash
# Installs every Debian package the project builds, tests or runs with. Does nothing when all are
# present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libsodium-dev libssl-dev libdecaf-dev libicu-dev
  nlohmann-json3-dev
  clang-19 libclang-rt-19-dev
  microsocks
  tor obfs4proxy iproute2
  libasio-dev
  snowflake-client
  ca-certificates
  libargon2-dev
  librandomx-dev
  libimgui-dev libglfw3-dev libstb-dev fonts-dejavu-core
  xvfb x11-xkb-utils xdotool imagemagick libx11-dev libgl1-mesa-dri
  valgrind
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

# Node.js and npm run the TON cross-checks and tools. A machine may carry a Node.js of its own whose
# package conflicts with Debian's npm, so they are looked for on PATH and never checked with dpkg.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages are present"
else
  echo "install-deps: installing ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
  # Debian's tor package starts a system-wide tor on the public network; nothing here needs it.
  if [[ " ${missing[*]} " == *" tor "* ]] && [ -d /run/systemd/system ]; then
    "${as_root[@]}" systemctl disable --now tor.service || true
  fi
fi

# The npm packages at the repository root, exactly as package-lock.json pins them. None of them
# needs an install script, so none is run.
root=$(cd "$(dirname "$0")/.." && pwd)
# npm ci leaves its own copy of the lock file inside node_modules: an empty or half-filled folder
# (an install cut short) has none and is installed again.
installed="$root/node_modules/.package-lock.json"
if [ ! -f "$installed" ] || [ "$root/package-lock.json" -nt "$installed" ]; then
  echo "install-deps: installing the npm packages of package-lock.json"
  (cd "$root" && npm ci --ignore-scripts --no-audit --no-fund)
  touch "$installed"
fi
