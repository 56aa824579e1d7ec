#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Halvorn need.
set -euo pipefail
packages=(
    cmake ninja-build g++ qt6-base-dev qt6-base-dev-tools
    # Tests: multicast runs inside a private network namespace set up with iproute2 and unshare.
    iproute2 util-linux
    # The window's narrow font where Tahoma is missing.
    fonts-dejavu-extra
    # End-to-end tests in a real X server, read through the accessibility bus.
    xvfb xauth openbox xdotool x11-utils wmctrl imagemagick socat qt6-qpa-plugins
    dbus dbus-bin at-spi2-core python3 python3-gi gir1.2-atspi-2.0
    # Packaging.
    dpkg-dev file desktop-file-utils
)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
