#!/usr/bin/env bash
# The service's unit and example configuration:
#   service_unit.sh UNIT EXAMPLE_CONF PROGRAM [DROPIN]
# UNIT is the template unit as configured for this build's program. systemd-analyze must accept it
# without a single warning, and the example configuration must start a recording that the program
# accepts (inside a private network namespace, so the group join stays on this machine).
# Exit status 77: skipped (no systemd-analyze).
set -uo pipefail
unit=$1 example=$2 program=$3 dropin=${4:-}

if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is not installed (package systemd): the unit is not verified"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cp "$unit" "$dir/halvorn@.service"
if ! output=$(systemd-analyze verify --man=no "$dir/halvorn@news.service" 2>&1) ||
    [ -n "$output" ]; then
    printf 'systemd-analyze verify:\n%s\n' "$output"
    exit 1
fi
echo "systemd-analyze verify: no warning"

# The drop-in for a larger socket buffer, beside the unit, where systemd reads drop-ins too.
if [ -n "$dropin" ]; then
    mkdir -p "$dir/halvorn@.service.d"
    cp "$dropin" "$dir/halvorn@.service.d/rcvbuf.conf"
    if ! output=$(systemd-analyze verify --man=no "$dir/halvorn@news.service" 2>&1) ||
        [ -n "$output" ]; then
        printf 'systemd-analyze verify, with the drop-in:\n%s\n' "$output"
        exit 1
    fi
    # In effect: the unit as loaded may hold CAP_NET_ADMIN, outside a user namespace of its own
    # (where the capability would mean nothing to the host's sockets).
    security=$(systemd-analyze security --offline=yes "$dir/halvorn@news.service" 2>&1)
    if ! grep -q '✗ CapabilityBoundingSet=~CAP_NET_ADMIN ' <<<"$security" ||
        grep -q '^✓ PrivateUsers=' <<<"$security"; then
        printf 'the drop-in does not take effect:\n%s\n' "$security"
        exit 1
    fi
    rm -r "$dir/halvorn@.service.d"
    echo "systemd-analyze verify, with the drop-in: no warning"
fi

# The example's options, as ExecStart passes them (split at spaces), writing into a temporary
# folder instead of the state directory; a short duration ends the run.
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    echo "the example configuration's run needs root, unshare and ip: not run"
    exit 0
fi
options=$(sed -n 's/^HALVORN_OPTIONS=//p' "$example")
[ -n "$options" ] || { echo "no HALVORN_OPTIONS in $example"; exit 1; }
options=${options//\/var\/lib\/halvorn\/news/$dir}
# shellcheck disable=SC2086 # split at spaces, as systemd does with $HALVORN_OPTIONS
unshare --net bash -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec "$@"' run \
    "$program" --headless $options --duration 0.3 2>"$dir/errors"
status=$?
# Nothing is sent: the recording ends as "no data" (1), with no usage error.
if [ "$status" -ne 1 ]; then
    echo "the example configuration's run ended with status $status:"
    cat "$dir/errors"
    exit 1
fi
echo "the example configuration records (status 1: nothing sent to it)"
