#!/bin/bash
# retention_soak.sh: a long recording cut into files under --keep and --keep-free, restarted by
# SIGTERM twice on the way, fed an RTP transport stream with gaps put in on purpose. A measurement
# by hand, not a test: it reports what each run received and lost, the files left, the disk used
# and the log's lines.
#
# Usage: bench/retention_soak.sh HALVORN SECONDS [OUTDIR]
# Needs root for the small tmpfs, mounted in a private mount namespace of its own (nothing is
# mounted where the rest of the machine sees it). Traffic only to 127.0.0.1, bounded in count
# and time.
set -euo pipefail
halvorn=$(readlink -f "$1")
seconds=${2:-3600}
out=$(readlink -f "${3:-/tmp/retention_soak}")
mkdir -p "$out"
port=${PORT:-45999}
rate=${RATE:-200}             # datagrams per second: 7 packets each, about 2.1 Mbit/s
disk=${DISK:-64M}             # the tmpfs: less than --keep 5 minutes of the stream
keepFree=${KEEP_FREE:-16M}

if [ "${INSIDE:-}" != 1 ]; then
    exec unshare --mount --propagation private env INSIDE=1 "$0" "$@"
fi
mountPoint=$(mktemp -d)
mount -t tmpfs -o size="$disk" tmpfs "$mountPoint"
trap 'kill $(jobs -p) 2>/dev/null || true; umount -l "$mountPoint" 2>/dev/null || true' EXIT

# RTP (payload type 33) carrying 7 packets of PID 0x100 whose continuity counters follow the
# sequence number; every GAP_EVERY-th number is skipped: one datagram missing, one continuity
# error.
python3 - "$port" "$rate" "$seconds" > "$out/sender.txt" <<'PY' &
import socket, struct, sys, time
port, rate, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
gap_every = 997
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
start = time.monotonic()
sent = skipped = seq = 0
limit = int(rate * seconds)
while sent < limit and time.monotonic() - start < seconds + 30:
    seq += 1
    if seq % gap_every == 0:
        skipped += 1
        continue
    packets = b''.join(struct.pack('>BHB', 0x47, 0x0100, 0x10 | ((seq * 7 + k) & 15)) + bytes(184)
                       for k in range(7))
    header = struct.pack('>BBHII', 0x80, 33, seq & 0xFFFF, seq * 3600 & 0xFFFFFFFF, 0x1234ABCD)
    s.sendto(header + packets, ('127.0.0.1', port))
    sent += 1
    delay = start + sent / rate - time.monotonic()
    if delay > 0:
        time.sleep(delay)
print(f"sent {sent} datagrams, skipped {skipped} sequence numbers")
PY
sender=$!

mkdir -p "$mountPoint/rec"
: > "$out/log.txt"
third=$((seconds / 3))
for part in 1 2 3; do
    echo "=== run $part" >> "$out/log.txt"
    "$halvorn" --headless -u -p "$port" -f "$mountPoint/rec/%Y%m%d/soak-%H%M.ts" \
        --rotate-every 1m --keep 5 --keep-free "$keepFree" 2>>"$out/log.txt" >/dev/null &
    pid=$!
    if [ "$part" -lt 3 ]; then
        sleep "$third"
    else
        wait "$sender" || true
        sleep 2
    fi
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    echo "=== run $part ended with status $status" >> "$out/log.txt"
done
wait "$sender" 2>/dev/null || true

{
    echo "=== sender"; cat "$out/sender.txt"
    echo "=== files left"; (cd "$mountPoint" && find . -type f -printf '%p %s\n' | sort)
    echo "=== disk"; df -B1 "$mountPoint" | tail -1
    echo "=== log lines by kind"
    sed -E 's/^[^ ]+ //' "$out/log.txt" | sed -E 's/[0-9][0-9,]*/N/g; s/soak-N(_N)?\.ts/soak-*.ts/g' |
        sort | uniq -c | sort -rn
} > "$out/summary.txt"
cat "$out/summary.txt"
