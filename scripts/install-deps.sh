#!/usr/bin/env bash
# Installs, from Debian, whatever the project needs and the machine lacks. Safe to run again.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  libusb-1.0-0-dev libhidapi-dev libcurl4-openssl-dev ca-certificates zlib1g-dev
  libzmq3-dev libczmq-dev libudev-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-pytest python3-zmq socat iproute2 util-linux procps
  umockdev libumockdev0 gir1.2-umockdev-1.0 python3-gi
  clang libclang-rt-14-dev
  dpkg-dev file groff-base man-db make
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
