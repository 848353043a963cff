#!/usr/bin/env bash
# The layer check passes on the tree as it is, and fails on copies of it with includes planted that
# break the order, naming the file, the line and both layers.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
script=$repo/scripts/check-layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$script" "$repo" > /dev/null || { echo "FAIL: the tree itself breaks the layer order"; exit 1; }

# expect_failure NAME FILE LINE_TEXT PATTERN: plants LINE_TEXT as line 2 of FILE in a fresh copy
# of src/ and app/ and expects the check to fail with PATTERN in its output.
expect_failure() {
    local name=$1 file=$2 text=$3 pattern=$4 copy=$work/$1
    mkdir -p "$copy"
    cp -r "$repo/src" "$copy/src"
    [ -d "$repo/app" ] && cp -r "$repo/app" "$copy/app"
    mkdir -p "$(dirname "$copy/$file")"
    [ -e "$copy/$file" ] || printf '#pragma once\n' > "$copy/$file"
    sed -i "1a $text" "$copy/$file"
    local output status=0
    output=$("$script" "$copy" 2>&1) || status=$?
    if [ "$status" -ne 1 ]; then
        echo "FAIL ($name): the check exited with $status, not 1"; echo "$output"; exit 1
    fi
    if ! grep -qF -- "$pattern" <<<"$output"; then
        echo "FAIL ($name): expected '$pattern' in:"; echo "$output"; exit 1
    fi
    echo "ok: $name"
}

expect_failure upward-include src/chain/chain.hpp '#include "node/node.hpp"' \
    'src/chain/chain.hpp:2: [chain] includes "node/node.hpp" of the later layer [node]'
expect_failure crypto-to-ledger src/crypto/ring.hpp '#include "ledger/tx.hpp"' \
    'src/crypto/ring.hpp:2: [crypto] includes "ledger/tx.hpp" of the later layer [ledger]'
expect_failure wallet-to-chain src/wallet/wallet.hpp '#include "chain/chain.hpp"' \
    'src/wallet/wallet.hpp:2: [wallet] includes "chain/chain.hpp" of [chain], which is not among the folders [wallet] uses (util crypto ledger)'
expect_failure swap-to-net src/swap/engine.cpp '#include "net/socket.hpp"' \
    'src/swap/engine.cpp:2: [swap] includes "net/socket.hpp" of [net], which is not among the folders [swap] uses (util crypto ledger chain wallet ton)'
expect_failure src-to-app src/swap/engine.hpp '#include "app/window.hpp"' \
    'src/swap/engine.hpp:2: [swap] includes "app/window.hpp": src/ never includes app/'
expect_failure wallet-to-app-core src/wallet/wallet.hpp '#include "app/core/x.hpp"' \
    'src/wallet/wallet.hpp:2: [wallet] includes "app/core/x.hpp": src/ never includes app/'
expect_failure imgui-in-app-core app/core/options.hpp '#include <imgui.h>' \
    'app/core/options.hpp:2: [app/core] includes "imgui.h": app/core/ and app/node_main.cpp include no ImGui, GLFW or GL header'
expect_failure quoted-imgui-in-app-core app/core/options.cpp '#include "imgui.h"' \
    'app/core/options.cpp:2: [app/core] includes "imgui.h": app/core/ and app/node_main.cpp include no ImGui, GLFW or GL header'
expect_failure glfw-in-node-main app/node_main.cpp '#include <GLFW/glfw3.h>' \
    'app/node_main.cpp:2: [app/node_main.cpp] includes "GLFW/glfw3.h": app/core/ and app/node_main.cpp include no ImGui, GLFW or GL header'
expect_failure gl-in-app-core app/core/tor_choices.cpp '#include <GL/gl.h>' \
    'app/core/tor_choices.cpp:2: [app/core] includes "GL/gl.h": app/core/ and app/node_main.cpp include no ImGui, GLFW or GL header'
expect_failure gui-in-app-core app/core/fatal_report.hpp '#include "app/gui/widgets.hpp"' \
    'app/core/fatal_report.hpp:2: [app/core] includes "app/gui/widgets.hpp": app/core/ and app/node_main.cpp never include app/gui/'
expect_failure main-in-app-gui app/gui/update.cpp '#include "app/main.cpp"' \
    'app/gui/update.cpp:2: [app/gui] includes "app/main.cpp": app/gui/ never includes app/main.cpp'
expect_failure node-in-app-gui app/gui/widgets.hpp '#include "node/node.hpp"' \
    'app/gui/widgets.hpp:2: [app/gui] includes "node/node.hpp": app/gui/ reaches the node and the chain only through app/core/'
expect_failure chain-in-app-gui app/gui/update.cpp '#include "chain/chain.hpp"' \
    'app/gui/update.cpp:2: [app/gui] includes "chain/chain.hpp": app/gui/ reaches the node and the chain only through app/core/'
expect_failure crypto-in-app-gui app/gui/update.cpp '#include "crypto/hash.hpp"' \
    'app/gui/update.cpp:2: [app/gui] includes "crypto/hash.hpp" of [crypto], which is not among the folders [app/gui] uses (app/core)'
expect_failure util-in-app-gui app/gui/history_table.hpp '#include "util/hex.hpp"' \
    'app/gui/history_table.hpp:2: [app/gui] includes "util/hex.hpp" of [util], which is not among the folders [app/gui] uses (app/core)'
expect_failure library-in-app-gui app/gui/words_grid.cpp '#include <sodium.h>' \
    'app/gui/words_grid.cpp:2: [app/gui] includes <sodium.h>: app/gui/ includes in angle brackets only the toolkit'
expect_failure folder-library-in-app-gui app/gui/recorder.cpp '#include <fmt/format.h>' \
    'app/gui/recorder.cpp:2: [app/gui] includes <fmt/format.h>: app/gui/ includes in angle brackets only the toolkit'
expect_failure file-beside-the-parts app/extra.cpp '#include "app/core/options.hpp"' \
    'app/extra.cpp: app/ holds app/core app/gui app/main.cpp app/node_main.cpp only'
expect_failure folder-outside-the-order src/util/hex.hpp '#include "gui/widgets.hpp"' \
    'src/util/hex.hpp:2: [util] includes "gui/widgets.hpp" from '"'"'gui'"'"', which is not a layer'
expect_failure file-in-unknown-folder src/extras/thing.hpp '#include "util/hex.hpp"' \
    "src/extras/thing.hpp: folder 'extras' is not one of the layers"
expect_failure bare-include-elsewhere src/ledger/tx.cpp '#include "chain.hpp"' \
    'src/ledger/tx.cpp:2: [ledger] includes "chain.hpp", which is not in its folder'
echo "check-layers test: passed"
