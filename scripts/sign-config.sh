#!/usr/bin/env bash
# Signs a configuration file as the build signs the sample one: an enveloped
# signature over the whole document (RSA-SHA256), with the build's
# development key or a key of your own. A signature the file already has is
# replaced, so a signed file that was edited is signed again in place.
#
#   scripts/sign-config.sh [--build DIR] [--key KEY.pem] INPUT.xml [OUTPUT.xml]
#
#   --build DIR   the build whose development key signs (default: build/release,
#                 the demo's build); the module of that build trusts it
#   --key KEY     a PEM private key instead, e.g. one whose certificate the module
#                 was built to trust (-DZNT_TRUSTED_CERTIFICATES)
#   OUTPUT        where the signed file goes (default: INPUT itself)
# Exit codes: 0 signed, 1 wrong usage, 2 the key, xmlsec1 or a file could not be used.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
usage() { sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }
build="$here/build/release"
key=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --build) [ $# -ge 2 ] || { echo "sign-config: --build needs a folder" >&2; exit 1; }; build="$2"; shift 2 ;;
    --build=*) build="${1#--build=}"; shift ;;
    --key) [ $# -ge 2 ] || { echo "sign-config: --key needs a file" >&2; exit 1; }; key="$2"; shift 2 ;;
    --key=*) key="${1#--key=}"; shift ;;
    --) shift; args+=("$@"); break ;;
    -*) echo "sign-config: unknown option $1 (scripts/sign-config.sh --help)" >&2; exit 1 ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ ${#args[@]} -lt 1 ] || [ ${#args[@]} -gt 2 ]; then
  echo "sign-config: give INPUT.xml and optionally OUTPUT.xml (scripts/sign-config.sh --help)" >&2
  exit 1
fi
input="${args[0]}"
output="${args[1]:-$input}"
[ -n "$key" ] || key="$build/signing/development.key.pem"
[ -r "$input" ] || { echo "sign-config: cannot read $input" >&2; exit 2; }
[ -r "$key" ] || { echo "sign-config: no signing key $key (build first, or give --build DIR or --key KEY.pem)" >&2; exit 2; }
command -v xmlsec1 >/dev/null || { echo "sign-config: xmlsec1 is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
mkdir -p "$(dirname "$output")"
input="$(cd "$(dirname "$input")" && pwd)/$(basename "$input")"
output="$(cd "$(dirname "$output")" && pwd)/$(basename "$output")"
if ! log="$(cmake -DXMLSEC1=xmlsec1 "-DINPUT=$input" "-DOUTPUT=$output" "-DKEY=$key" -DTEMPLATE=OFF \
    "-DNODE_XPATH=" "-DXMLSEC_ARGS=" -P "$here/cmake/ZNTSignXml.cmake" 2>&1)"; then
  echo "sign-config: signing $input failed:" >&2
  echo "$log" >&2
  exit 2
fi
echo "signed $output with $key"
