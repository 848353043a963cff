#!/usr/bin/env bash
# Checks the direction of the dependencies between the folders of src/ (and app/ above them): a
# file may include headers of its own folder and of the folders its folder is allowed below, each
# of them before it in the order; never of a later one, nor of a folder outside the order.
#
#   scripts/check-layers.sh [ROOT]     ROOT defaults to the repository this script lives in
#
# Inside app/ the window code stays apart: app/core/ and app/node_main.cpp include no ImGui, GLFW or
# OpenGL header (in quotes or angle brackets) and nothing of app/gui/; app/gui/ includes only
# app/core/ and app/gui/ headers of the project (never app/main.cpp, nor anything of src/: it
# reaches the node, the wallet and the rest through app/core/), and in angle brackets only the
# toolkit (ImGui and its backends, GLFW, OpenGL, stb) and the standard library; src/ never
# includes app/.
#
# Prints one line per offending include ("file:line: layer includes later-layer/...") and exits 1
# when there is any.
set -euo pipefail

root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"

order=(util crypto ledger chain wallet net tor p2p node wallet_interface ton swap app)
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

# What each folder may include besides itself: the folders it uses, each before it in the order. A
# folder that uses less than everything below it is held to what it uses; one that needs another
# folder says so here first. Each part of app/ has a set of its own.
parts=(app/core app/gui app/main.cpp app/node_main.cpp)
declare -A allowed=(
    [util]=""
    [crypto]="util"
    [ledger]="util crypto"
    [chain]="util crypto ledger"
    [wallet]="util crypto ledger"
    [net]="util"
    [tor]="util net"
    [p2p]="util crypto ledger net"
    [node]="util crypto ledger chain wallet net tor p2p"
    [wallet_interface]="util crypto ledger chain net p2p node"
    [ton]="util crypto ledger wallet net"
    [swap]="util crypto ledger chain wallet ton"
    [app/core]="util crypto ledger chain wallet net tor p2p node wallet_interface ton swap"
    [app/gui]="app/core"
    [app/main.cpp]="util net app/core app/gui"
    [app/node_main.cpp]="util ledger chain net tor node wallet_interface app/core"
)
# A set names only what comes before its own folder: earlier layers of src/; for a part of app/,
# layers of src/ and the parts before it (app/core, then app/gui).
declare -A part_rank=([app/core]=0 [app/gui]=1 [app/main.cpp]=2 [app/node_main.cpp]=1)
for layer in "${order[@]}" "${parts[@]}"; do
    [ "$layer" = app ] && continue
    if [ -z "${allowed[$layer]+x}" ]; then
        echo "check-layers: no allowed set for [$layer]" >&2
        exit 2
    fi
    for used in ${allowed[$layer]}; do
        if [ -n "${part_rank[$layer]+x}" ]; then
            [ -n "${rank[$used]+x}" ] && [ "$used" != app ] && continue
            [ -n "${part_rank[$used]+x}" ] && [ "${part_rank[$used]}" -lt "${part_rank[$layer]}" ] && continue
        elif [ -n "${rank[$used]+x}" ] && [ "${rank[$used]}" -lt "${rank[$layer]}" ]; then
            continue
        fi
        echo "check-layers: [$layer] may only use what comes before it, not [$used]" >&2
        exit 2
    done
done
declare -A may_use
for layer in "${!allowed[@]}"; do
    for used in ${allowed[$layer]}; do may_use[$layer/$used]=1; done
done

failures=0
report() {
    echo "$1" >&2
    failures=$((failures + 1))
}

dirs=()
[ -d src ] && dirs+=(src)
[ -d app ] && dirs+=(app)
if [ ${#dirs[@]} -eq 0 ]; then
    echo "check-layers: no src/ or app/ under $root" >&2
    exit 2
fi

# The layer and the part of app/ of every file; the include lines of all of them come from one grep
# below, as reading every line in the shell takes seconds.
declare -A layer_of part_of
files=()
while IFS= read -r -d '' file; do
    # The layer of the file: app/ is one layer; src/NAME/... is layer NAME.
    case $file in
        app/*) layer=app ;;
        src/*/*) layer=${file#src/}; layer=${layer%%/*} ;;
        *) report "$file: a file directly under src/ belongs to no layer; move it into one"; continue ;;
    esac
    if [ -z "${rank[$layer]+x}" ]; then
        report "$file: folder '$layer' is not one of the layers (${order[*]})"
        continue
    fi
    # The part of app/ the file belongs to, for the rules that keep window code apart.
    case $file in
        app/core/*) part=app/core ;;
        app/node_main.cpp) part=app/node_main.cpp ;;
        app/main.cpp) part=app/main.cpp ;;
        app/gui/*) part=app/gui ;;
        src/*) part= ;;
        *) report "$file: app/ holds ${parts[*]} only; put it in one of them"; continue ;;
    esac
    layer_of[$file]=$layer
    part_of[$file]=$part
    files+=("$file")
done < <(find "${dirs[@]}" -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 | sort -z)

check_include() {
    local file=$1 line_no=$2 line=$3
    local layer=${layer_of[$file]} part=${part_of[$file]} target used
    if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"\<]([^\"\>]+)[\"\>] ]]; then
        target=${BASH_REMATCH[1]}
    else
        return 0
    fi
    if [ "$part" = app/core ] || [ "$part" = app/node_main.cpp ]; then
        if [[ $target =~ (^|/)imgui[^/]*$ || $target =~ ^(GLFW|GL|GLES[0-9]*|EGL|KHR|glad)/ ]]; then
            report "$file:$line_no: [$part] includes \"$target\": app/core/ and app/node_main.cpp include no ImGui, GLFW or GL header"
            return 0
        fi
        if [[ $target == app/gui/* ]]; then
            report "$file:$line_no: [$part] includes \"$target\": app/core/ and app/node_main.cpp never include app/gui/"
            return 0
        fi
    fi
    if [ "$part" = app/gui ] && [[ $target == app/main.cpp || $target == main.cpp ]]; then
        report "$file:$line_no: [$part] includes \"$target\": app/gui/ never includes app/main.cpp"
        return 0
    fi
    if [ "$part" = app/gui ] && [[ $target == node/* || $target == chain/* ]]; then
        report "$file:$line_no: [$part] includes \"$target\": app/gui/ reaches the node and the chain only through app/core/"
        return 0
    fi
    # The window's drawing takes from outside the project only the toolkit and the standard
    # library (a standard header's name has no dot and no folder).
    if [ "$part" = app/gui ] && [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\< ]] &&
        ! [[ $target =~ ^[a-z_0-9]+$ || $target =~ ^imgui[a-z_0-9]*\.h$ ||
             $target =~ ^(GLFW|GL|GLES[0-9]*|EGL|KHR)/ || $target =~ ^stb_[a-z_0-9]+\.h$ ]]; then
        report "$file:$line_no: [$part] includes <$target>: app/gui/ includes in angle brackets only the toolkit (ImGui, GLFW, OpenGL, stb) and the standard library; other libraries are reached through app/core/"
        return 0
    fi
    # Angle brackets name system and library headers; only the rules above look at them.
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\" ]] || return 0
    if [[ $file == src/* && $target == app/* ]]; then
        report "$file:$line_no: [$layer] includes \"$target\": src/ never includes app/"
        return 0
    fi
    if [[ $target != */* ]]; then
        # A bare name is a header next to the file.
        if [ ! -e "$(dirname "$file")/$target" ]; then
            report "$file:$line_no: [$layer] includes \"$target\", which is not in its folder; write the path from src/"
        fi
        return 0
    fi
    used=${target%%/*}
    if [ -z "${rank[$used]+x}" ]; then
        report "$file:$line_no: [$layer] includes \"$target\" from '$used', which is not a layer"
        return 0
    fi
    if [ "${rank[$used]}" -gt "${rank[$layer]}" ]; then
        report "$file:$line_no: [$layer] includes \"$target\" of the later layer [$used]"
        return 0
    fi
    # Within app/, what is used is a part of it.
    local own=${part:-$layer}
    if [ "$used" = app ]; then
        case $target in
            app/core/*) used=app/core ;;
            app/gui/*) used=app/gui ;;
            *) used=$target ;;
        esac
    fi
    if [ "$used" != "$own" ] && [ -z "${may_use[$own/$used]+x}" ]; then
        report "$file:$line_no: [$own] includes \"$target\" of [$used], which is not among the folders [$own] uses (${allowed[$own]:-none}); add it in scripts/check-layers.sh if it must"
    fi
}

# grep -Z ends each file name with a NUL: "file\0line:text" per include line, files in order.
if [ ${#files[@]} -gt 0 ]; then
    while IFS= read -r -d '' file && IFS= read -r rest; do
        check_include "$file" "${rest%%:*}" "${rest#*:}"
    done < <(grep -n -H -Z -E '^[[:space:]]*#[[:space:]]*include' -- "${files[@]}" || true)
fi

if [ "$failures" -gt 0 ]; then
    echo "check-layers: $failures include(s) break the layer order ${order[*]}" >&2
    exit 1
fi
echo "check-layers: every include follows the layer order"
