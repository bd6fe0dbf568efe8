#!/usr/bin/env bash
# Installs every Debian package the project needs (quiet when all is there) and builds.
# Usage: scripts/setup.sh [preset...]   (default preset: "default"; "asan" is the sanitizer build)
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev
  qt6-base-dev qt6-serialport-dev
  portaudio19-dev libasound2-dev libjack-jackd2-dev libgsm1-dev libspeexdsp-dev
  ffmpeg jackd2 socat xvfb xauth python3
  clang-14 libclang-rt-14-dev
  libsystemd-dev qt6-svg-dev
  dpkg-dev file adduser systemd lintian desktop-file-utils appstream man-db bash-completion
  systemd-container
  libhamlib-dev libhamlib-utils
  libopus-dev
  espeak-ng
  openbox
  x11-utils
  trayer
  xdotool
  libssl-dev
  openssl
  libbenchmark-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

presets=("$@")
((${#presets[@]})) || presets=(default)
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
