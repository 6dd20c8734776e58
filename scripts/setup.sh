#!/usr/bin/env bash
# Installs every Debian package Tavremul needs to build, run and test, and the tr_TR.UTF-8
# locale. Idempotent and quiet: packages already present are left alone, and apt is only asked
# when something is missing.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential g++ cmake ninja-build ccache pkg-config git
  # engine libraries
  libssl-dev zlib1g-dev libxml2-dev libcurl4-openssl-dev nlohmann-json3-dev libqrencode-dev
  libfreetype-dev fonts-liberation2 libpng-dev libp11-kit-dev libpcsclite-dev pcscd
  libsecret-1-dev libglib2.0-dev libicu-dev
  # application libraries and the programs it starts
  qt6-base-dev qt6-svg-dev qt6-pdf-dev qt6-image-formats-plugins qt6-websockets-dev libxcb-keysyms1-dev
  libxcb1-dev
  libnss3-tools 7zip libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui gpgv tar xdg-utils
  # test framework and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # test peers
  softhsm2 opensc openssl poppler-utils mupdf-tools qpdf xmlsec1 libxml2-utils unzip zip
  zbar-tools gnome-keyring libsecret-tools dbus dbus-bin faketime wrk chromium xvfb xdotool trayer iproute2
  clang libclang-rt-14-dev locales python3 python3-aiohttp curl
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${#missing[@]} package(s): ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# The engine must behave the same under a Turkish locale; the tests run under it too.
if ! locale -a 2>/dev/null | grep -qi '^tr_TR\.utf-\?8$'; then
  echo "setup: generating tr_TR.UTF-8"
  if ! grep -q '^tr_TR.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'tr_TR.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  if ! grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'en_US.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen >/dev/null
fi
echo "setup: all packages present"
