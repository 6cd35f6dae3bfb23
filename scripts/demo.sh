#!/usr/bin/env bash
# The system's main job in one command: installs the build dependencies,
# builds in release mode, sets up a platform root of its own with a render
# and a capture endpoint, installs the module with the processing library and
# the signed sample configuration into its program folder, registers it,
# and plays a sound through the render APO as the audio engine would,
# switching the operating mode half-way. Prints the host's report with the
# paths of the output file and the picture.
#
#   ./scripts/demo.sh [SOUND_FILE]      (without a file: the built-in sample sound)
#
# Everything it makes lives below build/release (the build) and build/demo
# (the platform root, the output and the picture); a second run starts the
# root afresh. With ZNT_DEMO_PREBUILT=1 it uses build/release as it is
# (nothing installed or built).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
input="${1:-}"
if [ -n "$input" ]; then
  [ -r "$input" ] || { echo "demo: cannot read the sound file $input" >&2; exit 2; }
  input="$(cd "$(dirname "$input")" && pwd)/$(basename "$input")"
fi

build="$here/build/release"
if [ -z "${ZNT_DEMO_PREBUILT:-}" ]; then
  "$here/scripts/install-deps.sh"
  jobs="$(nproc)"
  [ "$jobs" -gt 6 ] && jobs=6
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-22 -DCMAKE_CXX_COMPILER=clang++-22 \
    -DZNT_TESTS=OFF -DZNT_BENCHMARKS=OFF -DZNT_FUZZ=OFF >/dev/null
  cmake --build "$build" -j "$jobs"
fi
bin="$build/bin"

# A platform root of our own, from scratch: endpoints, the installed module
# and the signed sample configuration (scripts/setup-root.sh).
demo="$here/build/demo"
rm -rf "$demo"
"$here/scripts/setup-root.sh" --build "$build" "$demo/root"
export ZNT_PLATFORM_ROOT="$demo/root"
render="{9B3C1F6E-2D4A-4C8B-9E71-5A6D0C2B7F11}"

echo
echo "Modes of the render endpoint:"
"$bin/apoctl" modes "$render"
echo

# Half-way through, the control application selects the other mode.
"$bin/apohost" ${input:+"$input"} --endpoint "$render" --seconds 6 --at "50%:mode=Movie" \
  -o "$demo/output.wav" --picture "$demo/run.svg"
