#!/usr/bin/env bash
# How long a Stop click takes to end the capture while a full-rate stream is still arriving:
# from the click to the end message (loop ended, file closed, socket closed).
#   bench/stop_latency.sh [BUILD_DIR] [RATE] [RUNS]
# Traffic goes to 127.0.0.1 only; each run sends a bounded count.
set -euo pipefail
build=${1:-build}
rate=${2:-200000}
runs=${3:-5}
dir=$(mktemp -d /dev/shm/halvorn-stop.XXXXXX)
trap 'rm -rf "$dir"' EXIT
printf '%-6s %8s %18s %16s\n' run rate bytes_before_stop stop_latency_ms
for ((i = 1; i <= runs; ++i)); do
    port=$((43000 + RANDOM % 2000))
    # Stop 1.5 s after the first data; the sender keeps going for 4 s at the full rate.
    "$build/halvorn_bench" "$port" "$dir/dump" 100000000 --stop-after-ms 1500 >"$dir/out" 2>/dev/null &
    receiver=$!
    for _ in $(seq 50); do grep -q ":$(printf '%04X' "$port") " /proc/net/udp && break; sleep 0.1; done
    timeout 30 "$build/bench/udpsend" --port "$port" --count $((rate * 4)) --rate "$rate" >/dev/null
    wait "$receiver"
    bytes=$(sed -n 's/.*received_bytes=\([0-9]*\).*/\1/p' "$dir/out")
    latency=$(sed -n 's/.*stop_latency_ms=\([-0-9]*\).*/\1/p' "$dir/out")
    printf '%-6s %8s %18s %16s\n' "$i" "$rate" "$bytes" "$latency"
    rm -f "$dir/dump"
done
