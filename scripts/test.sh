#!/usr/bin/env bash
# Builds and runs every test: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer,
# clang-tidy's checks over the project's own code (.clang-tidy), the
# tests labelled realtime under the real-time sanitizer (the audio, process
# manager and APO tests and the host's run of the render APO: every function
# marked ZNT_REALTIME is checked for allocation, locks and blocking calls
# outside the named helpers), and each fuzz target for a bounded time over
# its seed corpus. Exits non-zero on
# any failure. Build trees go to build/ below the project.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
"$here/scripts/install-deps.sh"

jobs="$(nproc)"
fuzz_seconds="${ZNT_FUZZ_SECONDS:-30}"
compilers=(-DCMAKE_C_COMPILER=clang-22 -DCMAKE_CXX_COMPILER=clang++-22)

# Every run of the tests gets a platform root of its own.
run_root="$(mktemp -d "${TMPDIR:-/tmp}/znt-test.XXXXXX")"
trap 'rm -rf "$run_root"' EXIT
export ZNT_PLATFORM_ROOT="$run_root"

configure() {  # build-dir extra-cmake-args...
  local dir="$1"; shift
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compilers[@]}" "$@" >/dev/null
}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure build/asan "-DZNT_SANITIZE=address;undefined"
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure

echo "== clang-tidy (the project's own code; checks in .clang-tidy)"
# Uses the ASan tree's compile commands, so generated sources exist.
run-clang-tidy-22 -p build/asan -j "$jobs" -quiet "$here/(Core|Platform|Tools|ProcessingLibrary)/" \
  >"$run_root/clang-tidy.log" 2>&1 || { grep -E "error:|warning:" -A3 "$run_root/clang-tidy.log" | head -n 80; exit 1; }
echo "clang-tidy: no findings"

echo "== Each test binary whole, once (AddressSanitizer + UndefinedBehaviorSanitizer)"
# CTest runs every case in a process of its own; here all cases of a binary
# share one process, so state that one case leaves to the next shows up.
run_whole() {  # binary
  local log="$run_root/whole-$(basename "$1").log"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$1" >"$log" 2>&1; then
    echo "whole $(basename "$1"): passed"
  else
    echo "whole $(basename "$1"): FAILED"
    tail -n 60 "$log"
    return 1
  fi
}
export -f run_whole
export run_root
ctest --test-dir build/asan -N -V | sed -n 's/^.*Test command: \([^ ]*\).*/\1/p' | sort -u |
  xargs -P "$jobs" -I{} bash -c 'run_whole "$1"' _ {}

echo "== ThreadSanitizer (threaded tests)"
configure build/tsan -DZNT_SANITIZE=thread -DZNT_BENCHMARKS=OFF
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -j "$jobs" -L threaded --output-on-failure

echo "== Real-time sanitizer (realtime tests)"
configure build/rtsan -DZNT_SANITIZE=realtime -DZNT_BENCHMARKS=OFF
cmake --build build/rtsan -j "$jobs"
RTSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/rtsan -j "$jobs" -L realtime --output-on-failure

echo "== Fuzz targets (${fuzz_seconds} s each)"
configure build/fuzz -DZNT_FUZZ=ON "-DZNT_SANITIZE=address;undefined" -DZNT_TESTS=OFF -DZNT_BENCHMARKS=OFF
cmake --build build/fuzz -j "$jobs"
fuzz_failed=0
pids=()
names=()
while read -r name corpus; do
  [ -n "$name" ] || continue
  work="$run_root/fuzz-$name"
  mkdir -p "$work/corpus"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work/corpus/"
  (cd "$work" && ZNT_PLATFORM_ROOT="$work" "$here/build/fuzz/bin/$name" -max_total_time="$fuzz_seconds" \
     -timeout=10 -rss_limit_mb=2048 corpus >"$work/log" 2>&1) &
  pids+=("$!")
  names+=("$name")
done < build/fuzz/fuzzers.txt
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: no findings"
  else
    echo "fuzz ${names[$i]}: FAILED"
    tail -n 60 "$run_root/fuzz-${names[$i]}/log"
    fuzz_failed=1
  fi
done
[ "$fuzz_failed" -eq 0 ] || exit 1
echo "All test stages passed."
