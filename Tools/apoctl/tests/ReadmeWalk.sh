#!/usr/bin/env bash
# Walks README.md from top to bottom as a new user would: every command of
# its indented blocks, in the order written, each on the state the one before
# left, in a fresh clone whose release build is already in place (the build
# under test; the demo then installs and builds nothing). A command the
# README says blocks until Ctrl-C must still run after a while and end with 0
# on SIGINT; a command sent to the background must end with 0 by the end.
# After some commands the state they promise is checked.
#
#   ReadmeWalk.sh SOURCE_DIR BUILD_DIR
set -uo pipefail

src="$1"
build="$2"
work="$(mktemp -d /tmp/readme-walk.XXXXXX)"
background=()
cleanup() {
  for pid in "${background[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "README walk: $*" >&2; exit 1; }

# The fresh clone: the sources as they are, the build as build/release.
clone="$work/clone"
mkdir -p "$clone/build"
for entry in "$src"/* "$src"/.[!.]*; do
  [ -e "$entry" ] || continue
  [ "$(basename "$entry")" = build ] && continue
  ln -s "$entry" "$clone/"
done
ln -s "$build" "$clone/build/release"
cd "$clone" || fail "no clone"
export ZNT_DEMO_PREBUILT=1
unset ZNT_PLATFORM_ROOT

# The commands: indented lines of the README, continuation lines joined.
commands=()
pending=""
while IFS= read -r line; do
  [[ "$line" == "    "* ]] || { pending=""; continue; }
  line="${line#    }"
  if [[ "$line" == *'\' ]]; then
    pending+="${line%\\} "
    continue
  fi
  commands+=("$pending$line")
  pending=""
done < README.md
[ ${#commands[@]} -gt 10 ] || fail "found only ${#commands[@]} commands in README.md"

# What some commands promise, checked after them.
check() {  # command
  case "$1" in
    ./scripts/demo.sh*)
      [ -s build/demo/output.wav ] && [ -s build/demo/run.svg ] || fail "the demo left no output or picture" ;;
    *"apoctl reset"*)
      "$bin/apoctl" mode "$render" | grep -q '^Music/Speakers' || fail "reset left another mode"
      "$bin/apoctl" global "$render" | grep -q 'KAPO3-Process Enable = 1' || fail "reset left processing off"
      "$bin/apoctl" sysfx "$render" | grep -q 'system effects on' || fail "reset left system effects off" ;;
    *"apoctl mode "*" Movie"*)
      "$bin/apoctl" mode "$render" | grep -q '^Movie/' || fail "mode Movie did not select Movie" ;;
    *"apoctl public "*"gain:Gain -600"*)
      "$bin/apoctl" public "$render" | grep -q 'gain:Gain = -600' || fail "public did not store the gain" ;;
    *"apohost build/demo/output.wav -o out.wav"*)
      [ -s out.wav ] && [ -s run.svg ] || fail "the event run wrote no output or picture" ;;
    *"--capture-signal"*)
      [ -s capture.wav ] || fail "the capture example wrote no file" ;;
    *"sign-config.sh"*)
      signed="$ZNT_PLATFORM_ROOT/drive_c/Program Files/Orvell/APO/znt_apo_config.xml"
      [ "$(grep -c '<Signature' "$signed")" -eq 1 ] || fail "the signed file does not hold one signature"
      modes="$("$bin/apoctl" modes "$render")" || fail "the configuration just signed is refused"
      if grep -q '>-250<' "$signed"; then
        grep -q 'gain:Gain=-250' <<<"$modes" || fail "the edit signed again is not what the system reads"
      fi ;;
    *"setup-root.sh"*)
      ZNT_PLATFORM_ROOT="$PWD/build/my-root" "$bin/apoctl" endpoints | grep -q "Demo Speakers" ||
        fail "setup-root made no endpoints" ;;
  esac
}

for command in "${commands[@]}"; do
  # The tests are what runs this walk.
  [ "$command" = "./scripts/test.sh" ] && { echo "(not run here: $command)"; continue; }
  plain="$(sed -E 's/[[:space:]]+# .*$//' <<<"$command")"
  echo "+ $plain"
  if [[ "$command" == *"# blocks until Ctrl-C"* ]]; then
    eval "$plain &"
    pid=$!
    sleep 3
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; fail "ended by itself (exit $?), though it blocks: $plain"; }
    kill -INT "$pid"
    wait "$pid"
    rc=$?
    [ "$rc" -eq 0 ] || fail "exit $rc after Ctrl-C: $plain"
  elif [[ "$plain" == *"&" ]]; then
    eval "$plain"
    background+=($!)
    sleep 3  # under way before the next command needs it
  else
    eval "$plain"
    rc=$?
    [ "$rc" -eq 0 ] || fail "exit $rc: $plain"
  fi
  check "$command"
done
for pid in "${background[@]}"; do
  wait "$pid"
  rc=$?
  [ "$rc" -eq 0 ] || fail "a command in the background ended with exit $rc"
done
background=()
[ -s meter-run.wav ] || fail "the stream for the meters wrote no file"
echo "README walk: every command ran in order"
