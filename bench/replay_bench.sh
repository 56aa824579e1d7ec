#!/usr/bin/env bash
# replay_bench.sh - how closely a replay keeps the recorded pace.
#
#   bench/replay_bench.sh [BUILD_DIR] [RATE] [COUNT] [SPEED]
#
# BUILD_DIR holds halvorn and bench/udpsend (default: build); RATE datagrams per
# second (default 2000: about 21 Mbit/s of 1316-byte datagrams), COUNT datagrams
# (default 20000), SPEED the replay's --speed (default 1).
# udpsend sends COUNT datagrams at RATE to 127.0.0.1, recorded by
# `halvorn --headless --format pcap`; `halvorn --play` sends that recording to a
# second pcap recording. For each datagram i the difference
#   d_i = (replayed_i - replayed_0) - (recorded_i - recorded_0) / SPEED
# of the kernel's arrival times is taken, and the script prints one line:
#   datagrams=N lost=L mean_us=.. stddev_us=.. p50_us=.. p99_us=.. max_us=..
# (p50, p99 and max of |d_i - mean|: the spread; the mean is how late the
# replay runs on average). Traffic goes to 127.0.0.1 only; every step has a
# time limit. Needs tcpdump.
# Exit status: 0 when both recordings were made and compared, 1 otherwise,
# 2 on bad usage.
set -u -o pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$script_dir/lib.sh"

usage() { sed -n '2,/^set -u/{/^set -u/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; }
die() { echo "replay_bench: $*" >&2; exit 2; }
case ${1-} in -h|--help) usage; exit 0 ;; -*) die "unknown option '$1' (try --help)" ;; esac
(($# <= 4)) || die "too many arguments (try --help)"

build=${1:-build}
rate=${2:-2000}
count=${3:-20000}
speed=${4:-1}
{ is_uint "$rate" && ((rate > 0 && rate <= 1000000)); } || die "bad RATE '$rate'"
{ is_uint "$count" && ((count > 1 && count <= 10000000)); } || die "bad COUNT '$count'"
[[ $speed =~ ^[0-9]*\.?[0-9]+$ ]] || die "bad SPEED '$speed'"
halvorn=$build/halvorn
udpsend=$build/bench/udpsend
[[ -x $halvorn && -x $udpsend ]] || die "no halvorn or bench/udpsend in $build"
command -v tcpdump >/dev/null || { echo "replay_bench: tcpdump is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/replay_bench.XXXXXX") || exit 1
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do stop_receiver "$pid"; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# record PORT FILE: a pcap recording in the background; its pid in $recorder.
record() {
    "$halvorn" --headless --unicast --port "$1" --format pcap --file "$2" 2>>"$work/log" &
    recorder=$!
    pids+=("$recorder")
    wait_port "$1" "$recorder" 15 || { echo "replay_bench: recorder did not bind" >&2; exit 1; }
}

finish() {
    wait_file_settled "$2" $((24 + count * 1360)) 30
    stop_receiver "$1"
    wait "$1" 2>/dev/null
    pids=()
}

seconds=$(((count + rate - 1) / rate + 5))
port1=$(free_port) || exit 1
record "$port1" "$work/recorded.pcap"
timeout $((seconds + 10)) "$udpsend" --port "$port1" --count "$count" --rate "$rate" \
    --size 1316 --max-seconds "$seconds" >/dev/null || { echo "replay_bench: udpsend failed" >&2; exit 1; }
finish "$recorder" "$work/recorded.pcap"

port2=$(free_port) || exit 1
record "$port2" "$work/replayed.pcap"
timeout $((seconds * 4 + 10)) "$halvorn" --play "$work/recorded.pcap" --to "127.0.0.1:$port2" \
    --speed "$speed" 2>>"$work/log" || { echo "replay_bench: the replay failed: $(tail -n 3 "$work/log")" >&2; exit 1; }
finish "$recorder" "$work/replayed.pcap"

times() { tcpdump -nn -tt --nano -r "$1" 2>/dev/null | awk '{ print $1 }'; }
# d_i in microseconds, one a line.
paste <(times "$work/recorded.pcap") <(times "$work/replayed.pcap") |
    awk -v speed="$speed" 'NF == 2 {
        # Whole seconds and nanoseconds apart, so no precision is lost to doubles.
        split($1, a, "."); split($2, b, ".")
        if (n++ == 0) { a0s = a[1]; a0n = a[2]; b0s = b[1]; b0n = b[2] }
        ra = (a[1] - a0s) * 1e6 + (a[2] - a0n) / 1e3
        rb = (b[1] - b0s) * 1e6 + (b[2] - b0n) / 1e3
        printf "%.3f\n", rb - ra / speed
    }' >"$work/d"
# The spread: |d_i - mean|, sorted, for its percentiles.
mean=$(awk '{ s += $1 } END { if (NR) printf "%.3f", s / NR }' "$work/d")
[[ -n $mean ]] || { echo "replay_bench: nothing to compare" >&2; exit 1; }
awk -v m="$mean" '{ e = $1 - m; print (e < 0 ? -e : e), e * e }' "$work/d" | sort -g |
    awk -v mean="$mean" -v count="$count" '
    { a[NR] = $1; sq += $2 }
    END {
        printf "datagrams=%d lost=%d mean_us=%.1f stddev_us=%.1f p50_us=%.1f p99_us=%.1f max_us=%.1f\n",
            NR, count - NR, mean, sqrt(sq / NR), a[int(NR * 0.5) + 1], a[int(NR * 0.99) + 1], a[NR]
    }'
