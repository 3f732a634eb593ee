#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local database need.
# Idempotent: packages already present are skipped, and apt is not touched at all
# when nothing is missing.
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config git ca-certificates tzdata curl
  libboost-dev libboost-system-dev libboost-context-dev
  libmariadb-dev mariadb-server mariadb-client
  nlohmann-json3-dev libtomlplusplus-dev libfmt-dev
  libhowardhinnant-date-dev libphonenumber-dev libre2-dev
  libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3-aiosmtpd python3-jsonschema
)
if [ "${1:-}" = "--bench" ]; then
  PKGS+=(wrk nginx-light linux-perf)
fi
# The fuzz step (scripts/fuzz.sh): libFuzzer from clang's runtime package.
if [ "${1:-}" = "--fuzz" ]; then
  PKGS+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
