#!/usr/bin/env bash
# merge_bench.sh - what recording two paths of one RTP stream merged costs, beside recording one.
#
# Each pair of rows runs the headless program twice on the same stream, a
# transport stream behind RTP headers (udpsend --payload rtp-ts) written into
# tmpfs:
#   single   --unicast --port P1: one sender of COUNT datagrams at RATE/s
#   merged   --unicast --port P1 --also P2: two senders of the same COUNT
#            datagrams at RATE/s each, started together, one to each port
# Both files must hold the stream once, whole and in order (dumpcheck), so
# both rows write the same bytes; "CPU_s/GB" is the program's user+sys time
# per 10^9 bytes written, and "merged/single" divides the merged row's by the
# single row's of the same pair. The senders' time is not the program's and is
# not counted. Traffic goes to 127.0.0.1 only; every step has a time limit.
#
# Columns: "sent" per sender; "written" and "lost" as dumpcheck counts the
# file; "late" the copies the program counted too late to be written, "gaps"
# the sequence numbers it says came on no path (both "-" for one path);
# "status" its exit status (0: a whole recording); "rb_KiB" the receive buffer
# the kernel granted the first socket (as ss shows it: twice SO_RCVBUF);
# "others_%" how much of the machine went to anything but this row's program
# and senders (rows above a few percent were disturbed).
#
# Options:
#   --halvorn-cli PATH  the program (required)
#   --count N           datagrams per sender (default 1000000)
#   --rate R            datagrams per second per sender (default 100000)
#   --size S            payload bytes, 12 + 188 n (default 1328)
#   --pairs K           pairs of rows, single then merged (default 3)
#   --window MS         --merge-window (default: the program's)
#   --rmem V            net.core.rmem_max during the run (default 4194304, so
#                       that each socket's 4 MiB buffer is granted as asked
#                       without privileges); put back however the script ends;
#                       "" leaves it alone. Needs root to change it.
#   --quiet-wait S      before each row, wait up to S seconds for the machine to
#                       be otherwise idle; a row that still started on a busy
#                       machine says so (default 0: no wait)
#   --bin DIR           where udpsend, dumpcheck and cputime are (default as in
#                       run_bench.sh)
#
# Exit status: 0 when every row ran and every file held the stream unaltered
# (loss is a result, not a failure); 1 when a tool failed or a file was
# altered, reordered or duplicated; 2 on bad usage.
set -u -o pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$script_dir/lib.sh"

halvorn_cli=""
count=1000000
rate=100000
size=1328
pairs=3
window=""
rmem=4194304
quiet_wait=0
bin_arg=""

usage() { sed -n '2,/^set -u/{/^set -u/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; }
die() { echo "merge_bench: $*" >&2; exit 2; }

while (($#)); do
    case $1 in
        --halvorn-cli) halvorn_cli=${2-}; shift 2 || die "--halvorn-cli needs a value" ;;
        --count) count=${2-}; shift 2 || die "--count needs a value" ;;
        --rate) rate=${2-}; shift 2 || die "--rate needs a value" ;;
        --size) size=${2-}; shift 2 || die "--size needs a value" ;;
        --pairs) pairs=${2-}; shift 2 || die "--pairs needs a value" ;;
        --window) window=${2-}; shift 2 || die "--window needs a value" ;;
        --rmem) rmem=${2-}; shift 2 || die "--rmem needs a value" ;;
        --quiet-wait) quiet_wait=${2-}; shift 2 || die "--quiet-wait needs a value" ;;
        --bin) bin_arg=${2-}; shift 2 || die "--bin needs a value" ;;
        -h|--help) usage; exit 0 ;;
        *) die "unknown option '$1' (try --help)" ;;
    esac
done

[[ -n $halvorn_cli ]] || die "--halvorn-cli PATH is required"
headless_cli_ok "$halvorn_cli" || die "$halvorn_cli --help does not mention --headless"
timeout 10 "$halvorn_cli" --help 2>&1 </dev/null | grep -- '--also' >/dev/null ||
    die "$halvorn_cli --help does not mention --also"
for v in count rate size pairs quiet_wait; do
    is_uint "${!v}" || die "bad --${v//_/-} '${!v}'"
done
((count > 0 && rate > 0 && rate <= 1000000)) || die "bad --count or --rate"
(((size - 12) % 188 == 0 && size >= 200 && size <= 1880)) || die "--size $size is not 12 + 188 n"
((pairs > 0)) || die "bad --pairs '$pairs'"
[[ -z $window ]] || is_uint "$window" || die "bad --window '$window'"
rmem_file=/proc/sys/net/core/rmem_max
if [[ -n $rmem ]]; then
    is_uint "$rmem" || die "bad --rmem '$rmem'"
    [[ -w $rmem_file ]] || die "--rmem needs to write $rmem_file (run as root, or --rmem '')"
fi

find_bench_tools "$script_dir" "$bin_arg" || { echo "merge_bench: no bench tools" >&2; exit 1; }

# Two files of the whole stream must fit in /dev/shm with room to spare.
need_kib=$((count * size * 2 / 1024 + 65536))
free_kib=$(df -k --output=avail /dev/shm | tail -n 1)
((free_kib > need_kib)) || die "/dev/shm has ${free_kib} KiB free; --count $count needs about $need_kib"

work=$(mktemp -d /dev/shm/halvorn-merge-bench.XXXXXX) || die "cannot create a directory in /dev/shm"
started_pids=()
rmem_found=$(cat "$rmem_file")

# shellcheck disable=SC2317  # run from the EXIT trap
cleanup() {
    local p
    for p in "${started_pids[@]}"; do
        kill -TERM "$p" 2>/dev/null && { wait_exit "$p" 3 || kill -KILL "$p" 2>/dev/null; }
    done
    if [[ -n $rmem && $(cat "$rmem_file") != "$rmem_found" ]]; then
        echo "$rmem_found" >"$rmem_file" || echo "merge_bench: could not restore net.core.rmem_max=$rmem_found" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

if [[ -n $rmem ]]; then
    echo "$rmem" >"$rmem_file" || die "cannot set net.core.rmem_max"
fi

failed=0
fail() { echo "merge_bench: FAIL: $*" >&2; failed=1; }

# Results, keyed by "mode|pair".
declare -A R_SENT R_WRITTEN R_LOST R_LATE R_GAPS R_STATUS R_CPU R_RB R_OTHERS R_NOTE

# The sum of the numbers before " came after the" in the end text's path sentences.
late_of() {
    strip_log_times <"$1" | sed -n 's/.*; \([0-9,]*\) came after the .*/\1/p' | tr -d , |
        awk '{ t += $1 } END { print t + 0 }'
}
# What the end text says came on no path: 0 for a whole recording.
gaps_of() {
    local line
    line=$(strip_log_times <"$1" | grep -E '^The merged recording (is whole|misses)' | tail -n 1)
    case $line in
        "The merged recording is whole"*) echo 0 ;;
        "The merged recording misses "*) echo "$line" | sed 's/^The merged recording misses \([0-9,]*\).*/\1/' | tr -d , ;;
        *) echo "-" ;;
    esac
}

run_row() { # MODE PAIR
    local mode=$1 key="$1|$2" note=""
    local port1 port2="" out=$work/$1.ts log=$work/$1.log cpu_file=$work/$1.cpu
    port1=$(free_port) || { fail "$key: no free UDP port"; return; }
    local -a cmd=("$halvorn_cli" --headless --unicast --port "$port1" --file "$out")
    if [[ $mode == merged ]]; then
        until port2=$(free_port) && ((port2 != port1)); do :; done
        cmd+=(--also "$port2")
        [[ -n $window ]] && cmd+=(--merge-window "$window")
    fi
    local send_limit=$((count / rate + 30))

    if ((quiet_wait > 0)) && ! wait_quiet "$quiet_wait" 0; then
        note="started on a busy machine"
    fi
    local jiffies0 jiffies1
    jiffies0=$(cpu_jiffies)
    "$CPUTIME" "$cpu_file" "${cmd[@]}" >"$log" 2>&1 &
    local pid=$!
    started_pids+=("$pid")
    local port
    for port in $port1 $port2; do
        if ! wait_port "$port" "$pid" 15; then
            stop_receiver "$pid"
            wait "$pid" 2>/dev/null
            started_pids=()
            fail "$key: the program did not bind UDP port $port: $(tail -n 3 "$log" | tr '\n' ' ')"
            R_NOTE[$key]="no bind"
            rm -f "$work"/*
            return
        fi
    done
    R_RB[$key]=$(rcvbuf_of "$port1")

    # The senders together, so that the paths' skew is only their start's.
    local -a senders=()
    local n=0
    for port in $port1 $port2; do
        timeout $((send_limit + 10)) "$CPUTIME" "$work/udpsend$n.cpu" "$UDPSEND" --port "$port" \
            --count "$count" --rate "$rate" --size "$size" --payload rtp-ts \
            --max-seconds "$send_limit" >"$work/udpsend$n.out" 2>>"$work/udpsend$n.err" &
        senders+=("$!")
        started_pids+=("$!")
        n=$((n + 1))
    done
    local i rc own_senders=0 sent=""
    for ((i = 0; i < ${#senders[@]}; i++)); do
        wait "${senders[i]}"
        rc=$?
        ((rc == 0)) || fail "$key: udpsend exit $rc: $(cat "$work/udpsend$i.err")"
        sent="${sent:+$sent+}$(field sent "$(cat "$work/udpsend$i.out")")"
        local su
        su=$(cat "$work/udpsend$i.cpu" 2>/dev/null)
        own_senders=$(awk -v a="$own_senders" -v u="$(field user "$su")" -v s="$(field sys "$su")" \
            'BEGIN { print a + u + s }')
    done
    R_SENT[$key]=$sent

    wait_file_settled "$out" $((count * size)) 60
    stop_receiver "$pid"
    wait "$pid" 2>/dev/null
    started_pids=()
    jiffies1=$(cpu_jiffies)

    local usage
    usage=$(cat "$cpu_file" 2>/dev/null)
    R_CPU[$key]=$(awk -v u="$(field user "$usage")" -v s="$(field sys "$usage")" \
        'BEGIN { if (u == "" || s == "") print ""; else printf "%.3f", u + s }')
    R_OTHERS[$key]=$(others_percent "$jiffies0" "$jiffies1" \
        "$(awk -v r="${R_CPU[$key]:-0}" -v s="$own_senders" 'BEGIN { print r + s }')")
    R_STATUS[$key]=$(field status "$usage")
    if [[ $mode == merged ]]; then
        R_LATE[$key]=$(late_of "$log")
        R_GAPS[$key]=$(gaps_of "$log")
    fi

    local check rc
    if [[ -f $out ]]; then
        check=$(timeout 600 "$DUMPCHECK" --size "$size" --count "$count" --payload rtp-ts "$out" 2>&1)
        rc=$?
        ((rc <= 1)) || { fail "$key: dumpcheck failed: $check"; check=""; }
    else
        note="${note:+$note, }no file"
        check="received=0 lost=$count reordered=0 duplicated=0 altered=0 trailing=0"
    fi
    R_WRITTEN[$key]=$(field received "$check")
    R_LOST[$key]=$(field lost "$check")
    local bad=$(($(field reordered "$check") + $(field duplicated "$check") + $(field altered "$check") + $(field trailing "$check")))
    if ((bad > 0)); then
        note="${note:+$note, }BAD DATA: $check"
        fail "$key: the file is not the stream: $check"
    fi
    [[ ${R_STATUS[$key]} == exit:0 ]] ||
        note="${note:+$note, }$(strip_log_times <"$log" | grep -E 'lost|missing|misses|late|no RTP' | tail -n 1 | cut -c 1-100)"
    R_NOTE[$key]=$note
    rm -f "$work"/*
}

echo "Halvorn merge benchmark: $(date '+%Y-%m-%d %H:%M:%S')"
echo "  before: $(machine_line)"
echo "  $count datagrams of $size bytes (RTP transport stream) at $rate/s per sender, to 127.0.0.1;" \
    "files in $work (tmpfs); program $halvorn_cli${window:+, --merge-window $window}"
echo

for ((pair = 1; pair <= pairs; pair++)); do
    for mode in single merged; do
        [[ -t 2 ]] && printf '  running pair %d, %s ...\r' "$pair" "$mode" >&2
        run_row "$mode" "$pair"
    done
done
[[ -t 2 ]] && printf '%60s\r' '' >&2

cpu_per_gb() { # cpu written
    awk -v c="$1" -v n="$2" -v s="$size" \
        'BEGIN { if (c == "" || n == "" || n == 0) print "-"; else printf "%.2f", c / (n * s / 1e9) }'
}
fmt='%-7s %4s %15s %8s %6s %6s %5s %-8s %7s %8s %13s %7s %8s  %s\n'
# shellcheck disable=SC2059  # one format for the header and the rows
printf "$fmt" mode pair sent written lost late gaps status CPU_s "CPU_s/GB" merged/single rb_KiB others_% note
for ((pair = 1; pair <= pairs; pair++)); do
    single_gb=$(cpu_per_gb "${R_CPU[single|$pair]-}" "${R_WRITTEN[single|$pair]-}")
    for mode in single merged; do
        key="$mode|$pair"
        gb=$(cpu_per_gb "${R_CPU[$key]-}" "${R_WRITTEN[$key]-}")
        rb=$(awk -v b="${R_RB[$key]-}" 'BEGIN { if (b == "") print "-"; else printf "%d", b / 1024 }')
        # shellcheck disable=SC2059
        printf "$fmt" "$mode" "$pair" "${R_SENT[$key]:--}" "${R_WRITTEN[$key]:--}" "${R_LOST[$key]:--}" \
            "${R_LATE[$key]:--}" "${R_GAPS[$key]:--}" "${R_STATUS[$key]:--}" "${R_CPU[$key]:--}" "$gb" \
            "$(ratio "$gb" "$single_gb")" "$rb" "${R_OTHERS[$key]:--}" "${R_NOTE[$key]-}"
    done
done
echo "  after: $(machine_line)"
exit $failed
