#!/usr/bin/env bash
# Compares the platform stand-in with an independent implementation of the
# platform: builds the conformance probes (Platform/conformance, the same
# sources the test command runs natively) for Windows with mingw-w64 against
# windows.h, runs them headless under Wine, and sets each observation beside
# the documented answer and beside the native run of the probes.
#
# Installs the Debian packages wine64 and mingw-w64 when they are missing
# (needs root or sudo); the project's own install (scripts/install-deps.sh)
# stays without them. Not part of the test command or of CI.
#
# Usage: scripts/conformance-wine.sh [NATIVE_PROBE]
#   NATIVE_PROBE  the natively built platform_conformance; by default the
#                 first of build/asan/bin, build/release/bin that exists
#                 (none found: Wine only).
# Writes build/conformance-wine/{wine,native}.txt and prints every
# observation where Wine or the stand-in differs from the documentation.
# Wine's own known deviations are listed, with their reasons, in
# scripts/conformance-wine-known.txt. Exits 0 when each Wine difference is a
# known one and the stand-in has none; 1 otherwise.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$here/build/conformance-wine"
known="$here/scripts/conformance-wine-known.txt"
mkdir -p "$out"

# ---- Tools -------------------------------------------------------------------
need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(mingw-w64)
wine=""
for w in /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
  [ -n "$w" ] && [ -x "$w" ] && { wine="$w"; break; }
done
[ -n "$wine" ] || need+=(wine64)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "== Installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${need[@]}"
  wine=/usr/lib/wine/wine64
fi

# ---- Build for Windows ---------------------------------------------------------
src="$here/Platform/conformance"
cxx=(x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -Werror -I"$here" -static)
echo "== Building the probes with mingw-w64"
"${cxx[@]}" -o "$out/platform_conformance.exe" \
  "$src"/ConformanceMain.cpp "$src"/ComProbes.cpp "$src"/FileProbes.cpp "$src"/KernelProbes.cpp \
  "$src"/ModuleProbes.cpp "$src"/PipeProbes.cpp "$src"/RegistryProbes.cpp "$src"/SyncProbes.cpp -lole32 -loleaut32 -luuid
"${cxx[@]}" -shared -o "$out/conformanceprobe.dll" "$src"/ProbeModule.cpp

# ---- Run under Wine (a prefix of its own, no window, no add-on downloads) ------
echo "== Running them under $("$wine" --version 2>/dev/null || echo Wine)"
export WINEPREFIX="$out/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
(cd "$out" && "$wine" platform_conformance.exe 2>wine.log | tr -d '\r' >wine.txt) || true
for server in "$(dirname "$wine")/wineserver64" "$(dirname "$wine")/wineserver"; do
  [ -x "$server" ] && { "$server" -k 2>/dev/null || true; break; }
done
if ! grep -q 'observations' "$out/wine.txt"; then
  echo "the probes did not finish under Wine; see $out/wine.log" >&2
  exit 1
fi

# ---- The native run ----------------------------------------------------------------
native="${1:-}"
if [ -z "$native" ]; then
  for b in "$here/build/asan/bin" "$here/build/release/bin"; do
    [ -x "$b/platform_conformance" ] && { native="$b/platform_conformance"; break; }
  done
fi
: >"$out/native.txt"
if [ -n "$native" ]; then
  root="$(mktemp -d "${TMPDIR:-/tmp}/znt-conformance.XXXXXX")"
  ZNT_PLATFORM_ROOT="$root" "$native" >"$out/native.txt" 2>&1 || true
  rm -rf "$root"
fi

# ---- Comparison -----------------------------------------------------------------
# Each probe line: "ok   name: value" or "DIFF name: observed v, documented d".
awk -v knownFile="$known" -v haveNative="$([ -s "$out/native.txt" ] && echo 1 || echo 0)" '
  function parse(line, arr,   name, rest) {
    if (line !~ /^(ok  |DIFF) /) return ""
    name = substr(line, 6); sub(/:.*/, "", name)
    rest = substr(line, index(line, ": ") + 2)
    if (line ~ /^ok/) { arr["obs", name] = rest; arr["doc", name] = rest }
    else {
      split(rest, part, ", documented ")
      sub(/^observed /, "", part[1])
      arr["obs", name] = part[1]; arr["doc", name] = part[2]
    }
    return name
  }
  BEGIN {
    while ((getline line < knownFile) > 0) {
      if (line ~ /^#/ || line ~ /^[[:space:]]*$/) continue
      n = line; sub(/[[:space:]].*/, "", n)
      r = line; sub(/^[^[:space:]]+[[:space:]]+/, "", r)
      reason[n] = r
    }
  }
  FILENAME ~ /wine.txt$/   { n = parse($0, W); if (n != "") { order[++count] = n; seen[n] = 1 } }
  FILENAME ~ /native.txt$/ { n = parse($0, N); if (n != "" && !(n in seen)) { order[++count] = n; seen[n] = 1 } }
  END {
    printf "%-58s %-12s %-12s %-12s\n", "observation", "documented", "Wine", "stand-in"
    wineDiff = 0; unknownDiff = 0; nativeDiff = 0; same = 0
    for (i = 1; i <= count; i++) {
      n = order[i]
      doc = (("doc", n) in W) ? W["doc", n] : N["doc", n]
      w = (("obs", n) in W) ? W["obs", n] : "-"
      s = (("obs", n) in N) ? N["obs", n] : "-"
      wd = (w != "-" && w != doc); sd = (haveNative && s != doc)
      if (!wd && !sd) { same++; continue }
      note = ""
      if (wd) { wineDiff++; if (n in reason) note = "known: " reason[n]; else { note = "NOT A KNOWN WINE DEVIATION"; unknownDiff++ } }
      if (sd) { nativeDiff++; note = note (note == "" ? "" : "; ") "the stand-in differs" }
      printf "%-58s %-12s %-12s %-12s %s\n", n, doc, w, s, note
    }
    printf "\n%d observations: %d as documented everywhere; Wine differs in %d (%d not known); the stand-in in %d%s\n",
      count, same, wineDiff, unknownDiff, nativeDiff, haveNative ? "" : " (no native run)"
    exit (unknownDiff > 0 || nativeDiff > 0) ? 1 : 0
  }
' "$out/wine.txt" "$out/native.txt"
