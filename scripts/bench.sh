#!/usr/bin/env bash
# Builds the benchmarks optimised (no sanitizers) and runs every one, or those
# whose name matches the first argument. Figures go to stdout.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
"$here/scripts/install-deps.sh"
cmake -S "$here" -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZNT_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-22 -DCMAKE_CXX_COMPILER=clang++-22 >/dev/null
cmake --build build/bench -j "$(nproc)"
export ZNT_PLATFORM_ROOT="$(mktemp -d "${TMPDIR:-/tmp}/znt-bench.XXXXXX")"
trap 'rm -rf "$ZNT_PLATFORM_ROOT"' EXIT
for b in build/bench/bin/*Benchmark; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in *"${1:-}"*) ;; *) continue ;; esac
  echo "== $(basename "$b")"
  "$b"
done
