#!/usr/bin/env bash
# Sets up a platform root of your own as the demo does: a render and a
# capture endpoint (each the default of its flow), the module, the stand-in
# processing library and a signed configuration in the root's program
# folder, and the module registered. Then point the tools at it with
# `export ZNT_PLATFORM_ROOT=ROOT`.
#
#   scripts/setup-root.sh [--build DIR] [--config FILE] ROOT
#
#   --build DIR    the build whose tools, module and library go in (default:
#                  build/release, the demo's build)
#   --config FILE  a signed configuration (default: DIR/config/znt_apo_config.xml,
#                  the sample one; scripts/sign-config.sh signs your own)
#   ROOT           a folder that does not exist yet or is empty
# Endpoints: render {9B3C1F6E-2D4A-4C8B-9E71-5A6D0C2B7F11} "Demo Speakers",
#            capture {9B3C1F6E-2D4A-4C8B-9E71-5A6D0C2B7F12} "Demo Microphone".
# Exit codes: 0 set up, 1 wrong usage, 2 a file or tool could not be used.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
usage() { sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }
build="$here/build/release"
config=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --build) [ $# -ge 2 ] || { echo "setup-root: --build needs a folder" >&2; exit 1; }; build="$2"; shift 2 ;;
    --build=*) build="${1#--build=}"; shift ;;
    --config) [ $# -ge 2 ] || { echo "setup-root: --config needs a file" >&2; exit 1; }; config="$2"; shift 2 ;;
    --config=*) config="${1#--config=}"; shift ;;
    --) shift; args+=("$@"); break ;;
    -*) echo "setup-root: unknown option $1 (scripts/setup-root.sh --help)" >&2; exit 1 ;;
    *) args+=("$1"); shift ;;
  esac
done
[ ${#args[@]} -eq 1 ] || { echo "setup-root: give one ROOT folder (scripts/setup-root.sh --help)" >&2; exit 1; }
root="${args[0]}"
[ -n "$config" ] || config="$build/config/znt_apo_config.xml"
bin="$build/bin"
module="$bin/ZNT_APO_Tovan.dll"
for f in "$bin/apoctl" "$bin/apohost" "$module" "$bin/znttech64.dll"; do
  [ -f "$f" ] || { echo "setup-root: $f is missing; build first (./scripts/demo.sh builds build/release)" >&2; exit 2; }
done
[ -r "$config" ] || { echo "setup-root: cannot read the configuration $config" >&2; exit 2; }
if [ -e "$root" ] && [ -n "$(ls -A "$root" 2>/dev/null)" ]; then
  echo "setup-root: $root is not empty; name a new folder (or remove that one first)" >&2
  exit 1
fi
mkdir -p "$root"
root="$(cd "$root" && pwd)"
export ZNT_PLATFORM_ROOT="$root"

render="{9B3C1F6E-2D4A-4C8B-9E71-5A6D0C2B7F11}"
capture="{9B3C1F6E-2D4A-4C8B-9E71-5A6D0C2B7F12}"
"$bin/apoctl" --quiet add render "$render" --name "Demo Speakers"
"$bin/apoctl" --quiet add capture "$capture" --name "Demo Microphone"
"$bin/apoctl" --quiet default "$render"
"$bin/apoctl" --quiet default "$capture"

# Installed as an installer would: module, processing library and signed
# configuration in the program folder, then the module's own registration.
program="$root/drive_c/Program Files/Orvell/APO"
mkdir -p "$program"
cp "$module" "$bin/znttech64.dll" "$program/"
cp "$config" "$program/znt_apo_config.xml"
"$bin/apohost" --register "$program/$(basename "$module")" >/dev/null
echo "platform root $root: render $render, capture $capture, module registered"
echo "use it with: export ZNT_PLATFORM_ROOT=$root"
