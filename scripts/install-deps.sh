#!/usr/bin/env bash
# Installs the build and test stack from Debian's packages, and playwright-core
# from npm for the browser tests (it drives Debian's chromium; no browser is
# downloaded). Safe to run again: it installs only what is missing, so
# `make run` and `make test` call it every time.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost1.81-dev libexpected-dev
  nlohmann-json3-dev libsqlite3-dev libssl-dev libcrypt-dev
  libcurl4-openssl-dev libc-ares-dev libarchive-dev zlib1g-dev libre2-dev libspdlog-dev libfmt-dev libqrencode-dev libhowardhinnant-date-dev libpq-dev
  libjemalloc-dev
  libgtest-dev libgmock-dev python3-aiosmtpd python3-feedparser curl wrk nginx-light postgresql-15
  prometheus prometheus-alertmanager chromium
  systemd dpkg-dev lintian strace
)
# Node.js and npm for the browser tests, unless a Node.js is already there.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# playwright-core at the version the lock file pins.
browser="$(dirname "$0")/../tests/browser"
want=$(cd "$browser" && node -p "require('./package-lock.json').packages['node_modules/playwright-core'].version")
have=$(cd "$browser" && node -p "require('./node_modules/playwright-core/package.json').version" 2>/dev/null || true)
if [ "$want" != "$have" ]; then
  (cd "$browser" && npm ci --no-audit --no-fund)
fi
