#!/usr/bin/env bash
# Installs every Debian package Tavremul needs to build, run and test, and the tr_TR.UTF-8
# locale. Idempotent and quiet: packages already present are left alone, and apt is only asked
# when something is missing.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential
  ccache
  mold
  cmake
  g++
  git
  ninja-build
  pkg-config
  # engine libraries
  fonts-liberation2
  libarchive-dev
  libcurl4-openssl-dev
  libfreetype-dev
  libglib2.0-dev
  libicu-dev
  libp11-kit-dev
  libpcsclite-dev
  libpng-dev
  libqrencode-dev
  libsecret-1-dev
  libssl-dev
  libxml2-dev
  nlohmann-json3-dev
  pcscd
  zlib1g-dev
  # application libraries and the programs it starts
  gpgv
  libnss3-tools
  libreoffice-calc-nogui
  libreoffice-impress-nogui
  libreoffice-writer-nogui
  libxcb-keysyms1-dev
  libxcb1-dev
  qt6-base-dev
  qt6-image-formats-plugins
  qt6-pdf-dev
  qt6-translations-l10n
  qt6-svg-dev
  qt6-websockets-dev
  tar
  xdg-utils
  # test framework and benchmarks (nginx: the reference server of the loopback benchmark)
  libbenchmark-dev
  libgmock-dev
  libgtest-dev
  nginx
  # test peers
  7zip
  chromium
  clang
  clang-format
  curl
  dbus
  dbus-bin
  desktop-file-utils
  faketime
  gdb
  ghostscript
  gnome-keyring
  gnupg
  libarchive-tools
  iproute2
  libclang-rt-14-dev
  libglib2.0-bin
  libimage-exiftool-perl
  libsecret-tools
  libxml2-utils
  locales
  mupdf-tools
  opensc
  openssl
  poppler-utils
  python3
  python3-aiohttp
  python3-dbusmock
  qpdf
  softhsm2
  trayer
  unzip
  wrk
  xdotool
  xmlsec1
  xvfb
  zbar-tools
  zip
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
  # The benchmark starts nginx itself on a loopback port: the system service that the
  # package starts on port 80 is stopped and disabled again (only when installed just now).
  if [[ " ${missing[*]} " == *" nginx "* ]] && command -v systemctl >/dev/null 2>&1; then
    $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true
  fi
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
