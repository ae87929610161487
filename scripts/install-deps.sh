#!/usr/bin/env bash
# Installs the build and test stack from Debian's packages (and playwright-core
# from npm once browser tests exist). Safe to run again: it installs only what
# is missing, so `make run` and `make test` call it every time.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev libexpected-dev
  nlohmann-json3-dev libsqlite3-dev libsqlitecpp-dev libssl-dev libcrypt-dev
  libcurl4-openssl-dev libc-ares-dev libarchive-dev libre2-dev libspdlog-dev libfmt-dev
  libjemalloc-dev
  libgtest-dev libgmock-dev python3-aiosmtpd sqlite3 curl wrk nginx-light
  prometheus prometheus-alertmanager
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
