#!/usr/bin/env bash
# Installs the Debian 12 packages Halvorn needs.
#   scripts/deps.sh           what building and running the program need (run.sh)
#   scripts/deps.sh --tests   that, and what the tests and the Debian package need (test.sh, CI)
set -euo pipefail

build_and_run=(
    cmake ninja-build g++ qt6-base-dev qt6-base-dev-tools
    # Replay reads recordings (and other captures) with libpcap.
    libpcap-dev pkgconf
    # The window's narrow font where Tahoma is missing.
    fonts-dejavu-extra
    # Qt's X11 platform plugin: without it no window opens.
    qt6-qpa-plugins
    # Whether an X server answers, asked before Qt is started.
    pkg-config libxcb1-dev
    # --metrics: the embedded HTTP server; --log-format json: the JSON writer.
    libmicrohttpd-dev nlohmann-json3-dev
)
tests=(
    # Multicast runs inside a private network namespace set up with iproute2 and unshare; full
    # and frozen disks are a tmpfs or an ext4 image mounted in a private mount namespace.
    iproute2 util-linux e2fsprogs
    # Which system calls sync the dump file and its folder.
    strace
    # End-to-end tests in a real X server, read through the accessibility bus.
    xvfb xauth openbox xdotool x11-utils wmctrl imagemagick socat
    dbus dbus-bin at-spi2-core python3 python3-gi gir1.2-atspi-2.0
    # The manual page's check: groff renders it, man-db's lexgrog reads its name.
    groff-base man-db
    # The pcap recordings are read back by readers that are not ours.
    tcpdump tshark
    # Packaging.
    dpkg-dev file desktop-file-utils
    # The service unit's check: systemd-analyze verify.
    systemd
    # A real encoder's RTP transport stream, and ffprobe to read back what was recorded of it.
    ffmpeg
    # The metrics are scraped by a real Prometheus server (and checked by its promtool); the JSON
    # log is read by jq and Python's json.
    prometheus jq
)

packages=("${build_and_run[@]}")
case "${1-}" in
"") ;;
--tests) packages+=("${tests[@]}") ;;
*)
    echo "usage: $0 [--tests]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
((${#missing[@]})) || exit 0

# Root installs directly (containers often have no sudo); anyone else goes through sudo.
if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null; then
    as_root=(sudo)
else
    echo "$0: missing packages: ${missing[*]}" >&2
    echo "$0: installing them needs root, and sudo is not installed; as root, run:" >&2
    echo "    apt-get install ${missing[*]}" >&2
    exit 1
fi
"${as_root[@]}" apt-get update
# Through env, since sudo does not pass the caller's environment on.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
