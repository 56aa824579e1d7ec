#!/usr/bin/env bash
# stop_latency.sh - how long a Stop click takes to end the capture while a
# full-rate stream is still arriving: from the click to the end message (loop
# ended, file closed, socket closed).
#
#   bench/stop_latency.sh [BUILD_DIR] [RATE] [RUNS]
#
# BUILD_DIR holds halvorn_bench and bench/udpsend (default: build), RATE is in
# datagrams per second (default 200000), RUNS the number of runs (default 5).
# Each run clicks Stop 1.5 s after the first data while udpsend keeps sending
# 1316-byte datagrams for 4 s at RATE to 127.0.0.1, and prints the bytes
# recorded before the stop, the latency in ms and the end message (newlines
# written as \n). Every step has a time limit.
# Exit status: 0 when every run ended with a message, 1 otherwise, 2 on bad usage.
set -u -o pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$script_dir/lib.sh"

usage() { sed -n '2,/^set -u/{/^set -u/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; }
die() { echo "stop_latency: $*" >&2; exit 2; }
case ${1-} in -h|--help) usage; exit 0 ;; -*) die "unknown option '$1' (try --help)" ;; esac
(($# <= 3)) || die "too many arguments (try --help)"

build=${1:-build}
rate=${2:-200000}
runs=${3:-5}
{ is_uint "$rate" && ((rate > 0 && rate <= 10000000)); } || die "bad RATE '$rate'"
{ is_uint "$runs" && ((runs > 0 && runs <= 1000)); } || die "bad RUNS '$runs'"
[[ -x $build/halvorn_bench && -x $build/bench/udpsend ]] ||
    die "no halvorn_bench or bench/udpsend in $build (build first)"

dir=$(mktemp -d /dev/shm/halvorn-stop.XXXXXX) || die "cannot create a directory in /dev/shm"
receiver=""
sender=""
# shellcheck disable=SC2317  # run from the EXIT trap
cleanup() {
    local p
    for p in $sender $receiver; do
        kill -TERM "$p" 2>/dev/null && { wait_exit "$p" 5 || kill -KILL "$p" 2>/dev/null; }
    done
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

echo "Stop latency: $(date '+%Y-%m-%d %H:%M:%S'); $(machine_line)"
failed=0
fmt='%-4s %8s %18s %16s  %s\n'
# shellcheck disable=SC2059  # one format for the header and the rows
printf "$fmt" run rate bytes_before_stop stop_latency_ms "end message"
for ((i = 1; i <= runs; ++i)); do
    port=$(free_port) || die "no free UDP port"
    timeout 60 "$build/halvorn_bench" "$port" "$dir/dump" 100000000 --stop-after-ms 1500 \
        --max-seconds 30 >"$dir/out" 2>"$dir/err" &
    receiver=$!
    if ! wait_port "$port" "$receiver" 15; then
        echo "stop_latency: halvorn_bench did not bind port $port: $(tail -n 2 "$dir/err")" >&2
        failed=1
        break
    fi
    timeout 30 "$build/bench/udpsend" --port "$port" --count $((rate * 4)) --rate "$rate" \
        --max-seconds 20 >/dev/null &
    sender=$!
    wait "$sender"
    sender=""
    wait "$receiver" || failed=1
    receiver=""
    line=$(cat "$dir/out")
    bytes=$(sed -n 's/.*received_bytes=\([0-9]*\).*/\1/p' <<<"$line")
    latency=$(sed -n 's/.*stop_latency_ms=\([-0-9]*\).*/\1/p' <<<"$line")
    message=$(sed -n 's/.*message="\(.*\)".*/\1/p' <<<"$line")
    [[ -n $message ]] || failed=1
    # shellcheck disable=SC2059
    printf "$fmt" "$i" "$rate" "${bytes:--}" "${latency:--}" "${message:--}"
    rm -f "$dir/dump"
done
exit $failed
