#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; quick when nothing is missing.
set -euo pipefail
packages=(cmake g++ make pkg-config zlib1g-dev libbz2-dev libexpat1-dev libpopt-dev libvorbisidec-dev
          libcurl4-openssl-dev libgtest-dev libgmock-dev vorbis-tools bsdiff dynamite zip unzip
          libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth dbus at-spi2-core python3-pyatspi imagemagick
          clang libclang-rt-14-dev clang-format)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: run as root (or: sudo apt-get install ${missing[*]})" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q "${missing[@]}" >/dev/null || { apt-get update -q >/dev/null && apt-get install -y -q "${missing[@]}" >/dev/null; }
