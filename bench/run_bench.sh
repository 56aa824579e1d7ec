#!/usr/bin/env bash
# run_bench.sh - how much CPU and memory each UDP-to-file receiver spends, and
# whether it keeps every datagram, on a paced loopback stream written into tmpfs.
#
# For each condition (net.core.rmem_max value, background load), rate and
# receiver: start the receiver writing a dump into a fresh directory under
# /dev/shm, send COUNT datagrams of SIZE bytes at RATE per second with udpsend
# to 127.0.0.1 on a free port, let the receiver finish, verify the dump with
# dumpcheck, then delete it. Traffic goes to 127.0.0.1 only, and every step
# has a time limit.
#
# Receivers (each one runs only when its program is installed or given):
#   refrecv    the reference: recvmmsg + writev, SO_RCVBUF 4 MiB; stops itself
#              after 1 s of silence
#   socat      socat -u UDP-RECV:PORT OPEN:FILE,creat,trunc (default buffer)
#   socat-4m   the same with UDP-RECV:PORT,rcvbuf=4194304
#   multicat   multicat -u -U -m SIZE @127.0.0.1:PORT FILE.ts
#              (-u: input has no RTP header, -U: write no RTP header; it also
#              writes FILE.aux with a timestamp per datagram, and there is no
#              option to turn that off, so the run's directory is emptied)
#   halvorn    the project's window and capture, through the hook below
#   halvorn-pcap
#              the same with --format pcap (dumpcheck skips the pcap headers)
#   halvorn-headless
#              the program's headless mode, given with --halvorn-cli PATH:
#              PATH --headless --unicast --port PORT --file FILE
#              It records until SIGINT; it gets one once the dump stops
#              growing after the sender is done. Exit 0 means a complete dump,
#              3 that it reported loss, 6 that the stream arrived damaged;
#              all are results, not failures.
# socat and multicat do not stop by themselves: they get SIGINT 500 ms after
# the sender is done (then SIGTERM, then SIGKILL if they linger).
#
# Halvorn hook: --halvorn CMD, or HALVORN_RECV_CMD=CMD in the environment.
#   CMD is run by bash as:   CMD PORT OUTFILE COUNT
#   with these also exported: HALVORN_BENCH_PORT, HALVORN_BENCH_OUT,
#   HALVORN_BENCH_COUNT, HALVORN_BENCH_SIZE, HALVORN_BENCH_RATE.
#   It must bind UDP PORT (0.0.0.0 or 127.0.0.1), write the payloads to
#   OUTFILE back to back, and exit by itself once the stream has ended (for
#   example after a second of silence). The sender starts as soon as the port
#   appears in /proc/net/udp (waiting up to 15 s). If the command is still
#   running HALVORN_BENCH_GRACE seconds (default 30) after the sender is done,
#   it is stopped with SIGTERM, then SIGKILL, and the row is marked "timeout".
#   Its CPU time includes everything it started and waited for.
#   The usual hook is the build's halvorn_bench binary.
#   --hook NAME=CMD adds one more receiver NAME run the same way, e.g. another
#   build's halvorn_bench, so two builds are compared in the same run.
#
# Columns: "rb_KiB" is the receive buffer the kernel granted (as ss shows it:
# twice the SO_RCVBUF value), read once the port is bound. "CPU s/GB" is
# user+sys time per 10^9 bytes received, from bench's `cputime` wrapper
# (getrusage(RUSAGE_CHILDREN) when the receiver exits, so nothing depends on
# GNU time). "maxRSS_MiB" is the peak resident size of the receiver's largest
# process. "said_lost" is what the receiver itself reported as lost or
# skipped: the counts in the window's end message, or on the headless mode's
# standard error ("-" for receivers that report nothing). "CPU/ref" and
# "recv/ref" compare with refrecv in the same condition and at the same rate.
# "others_%" is how much of the machine's CPU went to anything but this run's
# receiver, sender and busy loops while the row ran (other people's builds,
# say); rows with more than a few percent are disturbed and worth repeating.
#
# Options:
#   --count N          datagrams per run (default 1000000; 200000 with --sweep)
#   --rate R           datagrams per second (default 200000)
#   --size S           payload bytes (default 1316; 1328 with --payload rtp-ts)
#   --payload K        what each datagram holds (udpsend --payload): pattern
#                      (default), rtp-ts (a transport stream behind a 12-byte
#                      RTP header, as an encoder sends it) or ts
#   --strip-rtp        with rtp-ts: give halvorn-headless --strip-rtp, and
#                      check its dump as the transport stream alone (12 bytes
#                      fewer per datagram); other receivers are checked as sent
#   --sweep "R1 R2 .." run every receiver at every rate, and report each
#                      receiver's highest rate without loss
#   --rmem "V1 V2 .."  run everything once per net.core.rmem_max value (needs
#                      root); the value found is put back when the script ends,
#                      however it ends
#   --load "N1 N2 .."  run everything once per number of busy loops
#                      (sh -c 'while :; do :; done') kept running by another
#                      process meanwhile; 0 means none (default "0")
#   --quiet-wait S     before each row, wait up to S seconds for the machine
#                      to be otherwise idle (see others_%); a row that still
#                      started on a busy machine says so (default 0: no wait)
#   --smoke            short run: 20000 datagrams at 20000/s
#   --addr A           where udpsend sends: 127.0.0.1 (default), or ::1 for an
#                      IPv6 row (only halvorn-headless, whose unicast socket
#                      takes both families, receives it)
#   --receivers "LIST" subset of: refrecv socat socat-4m multicat halvorn
#                      halvorn-headless halvorn-pcap
#   --halvorn CMD      the hook command (see above)
#   --hook NAME=CMD    one more receiver run like the hook (repeatable; NAME is
#                      letters, digits, '-' and '_'; it runs after the others)
#   --halvorn-cli PATH the program, for the halvorn-headless receiver; skipped
#                      with a note when its --help does not mention --headless
#   --as-user USER     run every receiver as USER (setpriv, no capabilities), as
#                      a desktop user would: SO_RCVBUFFORCE cannot lift its
#                      receive buffer past net.core.rmem_max then (needs root)
#   --pin-sender CPUS  run the sender on these CPUs (taskset -c), and
#   --pin-receiver CPUS  the receivers on these, e.g. 1 and 0 to keep them apart
#   --bin DIR          where udpsend, dumpcheck, refrecv and cputime are
#                      (default: $BENCH_BIN, then build/bench in the source
#                      tree; otherwise they are built into a scratch directory)
#
# Example, the throughput tables of the README:
#   bench/run_bench.sh --bin build/bench --halvorn "$PWD/build/halvorn_bench" \
#       --halvorn-cli build/halvorn --receivers "refrecv halvorn halvorn-headless" \
#       --count 1000000 --sweep "100000 200000" --rmem "212992 4194304" --load "0 2"
#
# Exit status: 0 when everything ran; 1 when a tool failed or crashed, or when
# refrecv or a halvorn receiver wrote altered, reordered, duplicated or partial
# data; 2 on bad usage. Loss alone never fails the run: it is what is measured.
set -u -o pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$script_dir/lib.sh"

count=""
rate=200000
send_addr=127.0.0.1
size=""
payload=pattern
strip_rtp=0
sweep=""
smoke=0
receivers=""
rmem_list=""
load_list="0"
halvorn_cmd=${HALVORN_RECV_CMD:-}
halvorn_cli=""
bin_arg=""
quiet_wait=0
declare -A hook_cmds=()
hook_names=()
halvorn_grace=${HALVORN_BENCH_GRACE:-30}
as_user=""
pin_sender=""
pin_receiver=""

usage() { sed -n '2,/^set -u/{/^set -u/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; }
die() { echo "run_bench: $*" >&2; exit 2; }

while (($#)); do
    case $1 in
        --count) count=${2-}; shift 2 || die "--count needs a value" ;;
        --rate) rate=${2-}; shift 2 || die "--rate needs a value" ;;
        --size) size=${2-}; shift 2 || die "--size needs a value" ;;
        --payload) payload=${2-}; shift 2 || die "--payload needs a value" ;;
        --strip-rtp) strip_rtp=1; shift ;;
        --sweep) sweep=${2-}; shift 2 || die "--sweep needs a value" ;;
        --rmem) rmem_list=${2-}; shift 2 || die "--rmem needs a value" ;;
        --load) load_list=${2-}; shift 2 || die "--load needs a value" ;;
        --smoke) smoke=1; shift ;;
        --quiet-wait) quiet_wait=${2-}; shift 2 || die "--quiet-wait needs a value" ;;
        --receivers) receivers=${2-}; shift 2 || die "--receivers needs a value" ;;
        --addr) send_addr=${2-}; shift 2 || die "--addr needs a value" ;;
        --halvorn) halvorn_cmd=${2-}; shift 2 || die "--halvorn needs a value" ;;
        --halvorn-cli) halvorn_cli=${2-}; shift 2 || die "--halvorn-cli needs a value" ;;
        --hook)
            [[ ${2-} =~ ^([A-Za-z0-9_-]+)=(.+)$ ]] || die "--hook needs NAME=CMD"
            [[ -z ${hook_cmds[${BASH_REMATCH[1]}]-} ]] || die "--hook ${BASH_REMATCH[1]} given twice"
            hook_names+=("${BASH_REMATCH[1]}")
            hook_cmds[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
            shift 2 ;;
        --bin) bin_arg=${2-}; shift 2 || die "--bin needs a value" ;;
        --as-user) as_user=${2-}; shift 2 || die "--as-user needs a value" ;;
        --pin-sender) pin_sender=${2-}; shift 2 || die "--pin-sender needs a value" ;;
        --pin-receiver) pin_receiver=${2-}; shift 2 || die "--pin-receiver needs a value" ;;
        -h|--help) usage; exit 0 ;;
        *) die "unknown option '$1' (try --help)" ;;
    esac
done

if ((smoke)); then
    count=${count:-20000}
    rate=20000
    sweep=""
fi
if [[ -n $sweep ]]; then
    count=${count:-200000}
    read -r -a rates <<<"$sweep"
else
    count=${count:-1000000}
    rates=("$rate")
fi
if ! is_uint "$count" || ((count == 0)); then die "bad --count '$count'"; fi
case $payload in
    pattern|ts) size=${size:-1316} ;;
    rtp-ts) size=${size:-1328} ;;
    *) die "bad --payload '$payload' (pattern, rtp-ts or ts)" ;;
esac
if ! is_uint "$size" || ((size < 8 || size > 1880)); then die "bad --size '$size' (8..1880)"; fi
if [[ $payload == rtp-ts ]] && (((size - 12) % 188 != 0 || size < 200)); then
    die "--size $size does not fit rtp-ts (12 + 188 n)"
fi
if [[ $payload == ts ]] && ((size % 188 != 0)); then die "--size $size does not fit ts (188 n)"; fi
((strip_rtp == 0)) || [[ $payload == rtp-ts ]] || die "--strip-rtp needs --payload rtp-ts"
((${#rates[@]})) || die "empty --sweep"
for r in "${rates[@]}"; do
    if ! is_uint "$r" || ((r == 0 || r > 10000000)); then die "bad rate '$r'"; fi
done
is_uint "$quiet_wait" || die "bad --quiet-wait '$quiet_wait'"
is_uint "$halvorn_grace" || die "bad HALVORN_BENCH_GRACE '$halvorn_grace'"

# An empty --rmem means: leave the setting alone.
read -r -a rmems <<<"$rmem_list"
((${#rmems[@]})) || rmems=("")
for v in "${rmems[@]}"; do
    [[ -z $v ]] && continue
    if ! is_uint "$v" || ((v < 4096 || v > 1073741824)); then die "bad --rmem value '$v'"; fi
done
read -r -a loads <<<"$load_list"
((${#loads[@]})) || die "empty --load"
for v in "${loads[@]}"; do
    if ! is_uint "$v" || ((v > 64)); then die "bad --load value '$v' (0..64)"; fi
done

# What every receiver and the sender are started through.
receiver_prefix=()
sender_prefix=()
if [[ -n $as_user ]]; then
    id "$as_user" >/dev/null 2>&1 || die "no user '$as_user'"
    (($(id -u) == 0)) || die "--as-user needs root"
    receiver_prefix+=(setpriv --reuid="$as_user" --regid="$(id -g "$as_user")" --clear-groups
                      --inh-caps=-all --bounding-set=-all)
fi
[[ -n $pin_receiver ]] && receiver_prefix=(taskset -c "$pin_receiver" "${receiver_prefix[@]}")
[[ -n $pin_sender ]] && sender_prefix=(taskset -c "$pin_sender")

rmem_file=/proc/sys/net/core/rmem_max
if [[ -n $rmem_list ]]; then
    [[ -w $rmem_file ]] || die "--rmem needs to write $rmem_file (run as root)"
fi

# --- tools -----------------------------------------------------------------

find_bench_tools "$script_dir" "$bin_arg" || { echo "run_bench: no bench tools" >&2; exit 1; }

# --- receivers -------------------------------------------------------------

all_receivers=(refrecv socat socat-4m multicat halvorn halvorn-headless halvorn-pcap)
if [[ -z $receivers ]]; then
    receivers="${all_receivers[*]}"
fi
selected=()
notes=()
for recv in $receivers; do
    case $recv in
        refrecv) selected+=("$recv") ;;
        socat|socat-4m)
            if command -v socat >/dev/null; then selected+=("$recv")
            else notes+=("$recv skipped: socat is not installed"); fi ;;
        multicat)
            if command -v multicat >/dev/null; then selected+=("$recv")
            else notes+=("multicat skipped: multicat is not installed"); fi ;;
        halvorn)
            if [[ -n $halvorn_cmd ]]; then selected+=("$recv")
            else notes+=("halvorn skipped: no --halvorn CMD / HALVORN_RECV_CMD given"); fi ;;
        halvorn-headless|halvorn-pcap)
            if [[ -z $halvorn_cli ]]; then
                notes+=("$recv skipped: no --halvorn-cli PATH given")
            elif headless_cli_ok "$halvorn_cli"; then
                selected+=("$recv")
            else
                notes+=("$recv skipped: $halvorn_cli --help does not mention --headless")
            fi ;;
        *) die "unknown receiver '$recv' (known: ${all_receivers[*]})" ;;
    esac
done
for recv in "${hook_names[@]}"; do
    [[ " ${all_receivers[*]} " == *" $recv "* ]] && die "--hook name '$recv' is taken by a built-in receiver"
    selected+=("$recv")
done
((${#selected[@]})) || die "no receiver to run"

# --- scratch space and what must be undone ---------------------------------

work=$(mktemp -d /dev/shm/halvorn-bench.XXXXXX) || die "cannot create a directory in /dev/shm"
# Receivers run as another user write their dumps and logs here too.
[[ -n $as_user ]] && chmod 1777 "$work"
started_pids=()
load_pids=()
rmem_found=$(cat "$rmem_file")

stop_load() {
    local p
    for p in "${load_pids[@]}"; do
        kill -KILL "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
    load_pids=()
}

start_load() {
    local i
    for ((i = 0; i < $1; i++)); do
        sh -c 'while :; do :; done' &
        load_pids+=("$!")
    done
}

set_rmem() {
    [[ -z $1 ]] && return 0
    echo "$1" >"$rmem_file" || { echo "run_bench: cannot set net.core.rmem_max" >&2; return 1; }
}

# shellcheck disable=SC2317  # run from the EXIT trap
cleanup() {
    local p
    stop_load
    # The cputime wrappers pass SIGTERM on to the receiver's process group.
    for p in "${started_pids[@]}"; do
        kill -TERM "$p" 2>/dev/null && { wait_exit "$p" 3 || kill -KILL "$p" 2>/dev/null; }
    done
    if [[ -n $rmem_list && $(cat "$rmem_file") != "$rmem_found" ]]; then
        echo "$rmem_found" >"$rmem_file" || echo "run_bench: could not restore net.core.rmem_max=$rmem_found" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# One dump exists at a time; tmpfs lives in memory, so both the file system's
# free space and the memory still available bound it.
shm_free=$(df --output=avail -B1 "$work" | tail -n 1 | tr -d ' ')
mem_free=$(( $(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo) * 1024 ))
budget=$(( (shm_free < mem_free - (1 << 30) ? shm_free : mem_free - (1 << 30)) - (64 << 20) ))
max_count=$(( budget > 0 ? budget * 9 / 10 / size : 0 ))
if ((count > max_count)); then
    ((max_count >= 1000)) || die "not enough room in /dev/shm for a dump"
    notes+=("count reduced from $count to $max_count to fit in /dev/shm")
    count=$max_count
fi

# --- one run ---------------------------------------------------------------

# Results, keyed by "receiver|rmem|load|rate".
declare -A R_OTHERS R_SENT R_RECV R_LOST R_SAID R_REORD R_DUP R_ALT R_TRAIL R_CPU R_RSS R_RB R_NOTE R_OK
failed=0
fail() { echo "run_bench: FAIL: $*" >&2; failed=1; }

# Appends to run_one's local `note` (bash scoping is dynamic).
add_note() { note="${note:+$note, }$1"; }

run_one() {
    local recv=$1 rate=$2 key="$1|$3|$4|$2"
    local port out cpu_file log pid self_stopping=0 bind_wait=10 settles=0
    local -a cmd
    # What one datagram becomes in the dump.
    local record_size=$size record_payload=$payload
    if ((strip_rtp)) && [[ $recv == halvorn-headless ]]; then
        record_size=$((size - 12))
        record_payload=ts
    fi
    port=$(free_port) || { fail "$key: no free UDP port"; return; }
    out=$work/$recv.dump
    cpu_file=$work/$recv.cpu
    log=$work/$recv.log
    local send_limit=$((count / rate + 30))

    # A --hook receiver runs as the halvorn hook does.
    local kind=$recv
    [[ -n ${hook_cmds[$recv]-} ]] && kind=halvorn
    case $kind in
        refrecv)
            cmd=("$REFRECV" --port "$port" --out "$out" --idle-ms 1000
                 --max-seconds $((send_limit + 30)))
            self_stopping=1 ;;
        socat) cmd=(socat -u "UDP-RECV:$port" "OPEN:$out,creat,trunc") ;;
        socat-4m) cmd=(socat -u "UDP-RECV:$port,rcvbuf=4194304" "OPEN:$out,creat,trunc") ;;
        multicat)
            out=$work/multicat.ts
            cmd=(multicat -u -U -m "$size" "@127.0.0.1:$port" "$out") ;;
        halvorn)
            local hook=${hook_cmds[$recv]:-$halvorn_cmd}
            cmd=(env HALVORN_BENCH_PORT="$port" HALVORN_BENCH_OUT="$out"
                 HALVORN_BENCH_COUNT="$count" HALVORN_BENCH_SIZE="$size"
                 HALVORN_BENCH_RATE="$rate"
                 bash -c "$hook"' "$@"' "$recv" "$port" "$out" "$count")
            self_stopping=1
            bind_wait=15 ;;
        halvorn-headless)
            cmd=("$halvorn_cli" --headless --unicast --port "$port" --file "$out")
            ((strip_rtp)) && cmd+=(--strip-rtp)
            settles=1
            bind_wait=15 ;;
        halvorn-pcap)
            cmd=("$halvorn_cli" --headless --unicast --port "$port" --format pcap --file "$out")
            settles=1
            bind_wait=15 ;;
    esac

    local note="" busy_note=""
    if ((quiet_wait > 0)) && ! wait_quiet "$quiet_wait" "$4"; then
        busy_note="started on a busy machine"
    fi
    local jiffies0
    jiffies0=$(cpu_jiffies)
    "$CPUTIME" "$cpu_file" "${receiver_prefix[@]}" "${cmd[@]}" >"$log" 2>&1 &
    pid=$!
    started_pids+=("$pid")

    if ! wait_port "$port" "$pid" "$bind_wait"; then
        stop_receiver "$pid"
        wait "$pid" 2>/dev/null
        # Reaped: the cleanup must never signal a number that may belong to someone else now.
        started_pids=()
        fail "$key: receiver did not bind UDP port $port: $(tail -n 3 "$log" | tr '\n' ' ')"
        R_NOTE[$key]="no bind"
        R_OK[$key]=0
        rm -f "$work"/*
        return
    fi
    R_RB[$key]=$(rcvbuf_of "$port")

    local send_out send_rc
    # In the background, so that an interrupt is handled at once rather than
    # after the stream.
    timeout $((send_limit + 10)) "$CPUTIME" "$work/udpsend.cpu" "${sender_prefix[@]}" "$UDPSEND" --addr "$send_addr" --port "$port" --count "$count" --rate "$rate" \
        --size "$size" --payload "$payload" --max-seconds "$send_limit" >"$work/udpsend.out" 2>>"$work/udpsend.err" &
    started_pids+=("$!")
    wait "$!"
    send_rc=$?
    send_out=$(cat "$work/udpsend.out")
    R_SENT[$key]=$(field sent "$send_out")
    ((send_rc == 0)) || fail "$key: udpsend exit $send_rc: $(cat "$work/udpsend.err")"

    local stopped_by_us=0
    # A sender that fell behind did not test this rate.
    local achieved
    achieved=$(awk -v n="${R_SENT[$key]:-0}" -v t="$(field seconds "$send_out")" -v r="$rate" \
        'BEGIN { if (t > 0 && n / t < 0.95 * r && t > 0.1) printf "%d", n / t }')
    [[ -n $achieved ]] && add_note "sender only reached $achieved/s"
    if ((self_stopping)); then
        local grace=$halvorn_grace
        [[ $recv == refrecv ]] && grace=15
        if ! wait_exit "$pid" "$grace"; then
            add_note "timeout"
            fail "$key: receiver still running ${grace} s after the stream ended"
            stopped_by_us=1
            stop_receiver "$pid"
        fi
    elif ((settles)); then
        local expected_bytes=$((count * record_size))
        [[ $recv == halvorn-pcap ]] && expected_bytes=$((24 + count * (record_size + 44)))
        wait_file_settled "$out" "$expected_bytes" "$halvorn_grace"
        stop_receiver "$pid"
    else
        sleep 0.5
        stopped_by_us=1
        stop_receiver "$pid"
    fi
    wait "$pid" 2>/dev/null
    # Reaped: the cleanup must never signal a number that may belong to someone else now.
    started_pids=()

    local jiffies1
    jiffies1=$(cpu_jiffies)
    local usage status send_usage
    usage=$(cat "$cpu_file" 2>/dev/null)
    send_usage=$(cat "$work/udpsend.cpu" 2>/dev/null)
    # This run's own CPU time: receiver, sender, and the busy loops' full share.
    local own
    own=$(awk -v ru="$(field user "$usage")" -v rs="$(field sys "$usage")" \
              -v su="$(field user "$send_usage")" -v ss="$(field sys "$send_usage")" \
              -v loops="$4" -v ticks=$(( ${jiffies1#* } - ${jiffies0#* } )) \
              -v hz="$(getconf CLK_TCK)" -v cpus="$(nproc)" \
              'BEGIN { print ru + rs + su + ss + loops * ticks / hz / cpus }')
    R_OTHERS[$key]=$(others_percent "$jiffies0" "$jiffies1" "$own")
    status=$(field status "$usage")
    R_CPU[$key]=$(awk -v u="$(field user "$usage")" -v s="$(field sys "$usage")" \
                  'BEGIN { if (u == "" || s == "") print ""; else printf "%.3f", u + s }')
    R_RSS[$key]=$(field maxrss_kib "$usage")
    case $kind in
        halvorn) R_SAID[$key]=$(reported_lost "$(sed -n 's/^received_bytes=.* message="\(.*\)".*/\1/p' "$log")") ;;
        halvorn-headless|halvorn-pcap) R_SAID[$key]=$(reported_lost "$(strip_log_times <"$log" | awk '{ printf "%s\\n", $0 }')") ;;
    esac
    case $status in
        signal:2|signal:15) ((stopped_by_us)) || { add_note "killed ($status)"; fail "$key: receiver $status"; } ;;
        signal:*) add_note "crash ($status)"; fail "$key: receiver crashed ($status): $(tail -n 3 "$log" | tr '\n' ' ')" ;;
        exit:0) ;;
        exit:126|exit:127) add_note "did not start"; fail "$key: receiver did not start: $(tail -n 3 "$log" | tr '\n' ' ')" ;;
        exit:3|exit:6)
            if [[ $recv == halvorn-headless || $recv == halvorn-pcap ]]; then
                # The end text's sentence, not the first loss the log reported on the way.
                add_note "$status: $(strip_log_times <"$log" | grep -E '^[0-9][0-9,]* datagrams? .*(lost|skipped|missing)' | tail -n 1 | cut -c 1-80)"
            elif ((!stopped_by_us)); then
                add_note "$status"
                fail "$key: receiver $status: $(tail -n 3 "$log" | tr '\n' ' ')"
            fi ;;
        exit:*)
            # socat exits 130 and multicat 1 when interrupted; only a
            # receiver that should have stopped by itself is at fault here.
            if ((!stopped_by_us)); then
                add_note "$status"
                fail "$key: receiver $status: $(tail -n 3 "$log" | tr '\n' ' ')"
            fi ;;
        *) add_note "no CPU report"; fail "$key: no CPU report from cputime" ;;
    esac

    local check="" check_rc=0
    if [[ -f $out ]]; then
        local format_arg=()
        [[ $recv == halvorn-pcap ]] && format_arg=(--pcap)
        check=$(timeout 600 "$DUMPCHECK" --size "$record_size" --count "$count" \
            --payload "$record_payload" "${format_arg[@]}" "$out" 2>&1)
        check_rc=$?
        ((check_rc <= 1)) || { fail "$key: dumpcheck failed: $check"; check=""; }
    else
        add_note "no dump"
        check="received=0 lost=$count reordered=0 duplicated=0 altered=0 trailing=0"
    fi
    rm -f "$work"/*

    R_RECV[$key]=$(field received "$check")
    R_LOST[$key]=$(field lost "$check")
    R_REORD[$key]=$(field reordered "$check")
    R_DUP[$key]=$(field duplicated "$check")
    R_ALT[$key]=$(field altered "$check")
    R_TRAIL[$key]=$(field trailing "$check")
    local bad=$(( ${R_REORD[$key]:-0} + ${R_DUP[$key]:-0} + ${R_ALT[$key]:-0} + ${R_TRAIL[$key]:-0} ))
    if ((bad > 0)); then
        add_note "BAD DATA: reordered=${R_REORD[$key]} duplicated=${R_DUP[$key]} altered=${R_ALT[$key]} trailing=${R_TRAIL[$key]}"
        if [[ $kind == refrecv || $kind == halvorn* ]]; then
            fail "$key: dump has altered/reordered/duplicated/partial data: $check"
        fi
    fi
    # Clean means: everything sent, everything kept, nothing wrong, no error.
    if [[ -z $note && -n ${R_RECV[$key]} && ${R_LOST[$key]} == 0 && ${R_SENT[$key]} == "$count" ]]; then
        R_OK[$key]=1
    else
        R_OK[$key]=0
    fi
    # Not a fault of the receiver, so it does not count against a clean row.
    [[ -n $busy_note ]] && add_note "$busy_note"
    R_NOTE[$key]=$note
}

# --- run -------------------------------------------------------------------

echo "Halvorn receiver benchmark: $(date '+%Y-%m-%d %H:%M:%S')"
echo "  before: $(machine_line)"
echo "  $count datagrams of $size bytes ($payload$( ((strip_rtp)) && echo ', --strip-rtp')) per run, rates: ${rates[*]}; dumps in $work (tmpfs);" \
     "tools in $bin_dir"
((${#loads[@]} > 1 || loads[0] > 0)) &&
    echo "  load: N busy loops (sh -c 'while :; do :; done') run during the rows marked load=N"
[[ -n $as_user ]] && echo "  receivers run as $as_user, without capabilities"
[[ -n $pin_sender || -n $pin_receiver ]] &&
    echo "  sender on CPUs ${pin_sender:-any}, receivers on CPUs ${pin_receiver:-any}"
for n in "${notes[@]}"; do echo "  note: $n"; done
echo

# Conditions, in the order they ran, as "rmem|load".
conditions=()
for rmem in "${rmems[@]}"; do
    set_rmem "$rmem" || exit 1
    for load in "${loads[@]}"; do
        conditions+=("${rmem:-$(cat "$rmem_file")}|$load")
        start_load "$load"
        # Let the loops reach full speed before the stream starts.
        ((load > 0)) && sleep 1
        for rate in "${rates[@]}"; do
            for recv in "${selected[@]}"; do
                [[ -t 2 ]] && printf '  running %-16s rmem %-8s load %s at %8d/s ...\r' \
                    "$recv" "${rmem:-as is}" "$load" "$rate" >&2
                run_one "$recv" "$rate" "${rmem:-$(cat "$rmem_file")}" "$load"
            done
        done
        stop_load
    done
done
[[ -t 2 ]] && printf '%80s\r' '' >&2
if [[ -n $rmem_list ]]; then
    echo "$rmem_found" >"$rmem_file" || fail "could not restore net.core.rmem_max=$rmem_found"
fi

cpu_per_gb() { # cpu received
    awk -v c="$1" -v n="$2" -v s="$size" \
        'BEGIN { if (c == "" || n == "" || n == 0) print "-"; else printf "%.2f", c / (n * s / 1e9) }'
}
kib() { awk -v b="$1" 'BEGIN { if (b == "") print "-"; else printf "%d", b / 1024 }'; }

fmt='%-16s %8s %4s %7s %8s %8s %8s %9s %7s %8s %7s %8s %10s %6s %8s  %s\n'
# shellcheck disable=SC2059  # one format for the header and the rows
printf "$fmt" receiver rmem_max load rate sent received lost said_lost CPU_s "CPU_s/GB" CPU/ref \
    recv/ref maxRSS_MiB rb_KiB others_% note
for cond in "${conditions[@]}"; do
    rmem=${cond%|*}
    load=${cond#*|}
    for rate in "${rates[@]}"; do
        ref="refrecv|$rmem|$load|$rate"
        ref_gb=$(cpu_per_gb "${R_CPU[$ref]-}" "${R_RECV[$ref]-}")
        for recv in "${selected[@]}"; do
            key="$recv|$rmem|$load|$rate"
            gb=$(cpu_per_gb "${R_CPU[$key]-}" "${R_RECV[$key]-}")
            # shellcheck disable=SC2059
            printf "$fmt" "$recv" "$rmem" "$load" "$rate" "${R_SENT[$key]:--}" "${R_RECV[$key]:--}" \
                "${R_LOST[$key]:--}" "${R_SAID[$key]:--}" "${R_CPU[$key]:--}" "$gb" "$(ratio "$gb" "$ref_gb")" \
                "$(ratio "${R_RECV[$key]:--}" "${R_RECV[$ref]:--}")" "$(mib "${R_RSS[$key]-}")" \
                "$(kib "${R_RB[$key]-}")" "${R_OTHERS[$key]:--}" "${R_NOTE[$key]-}"
        done
    done
done
echo "  after: $(machine_line)"

if ((${#rates[@]} > 1)); then
    echo
    echo "Highest rate without loss (of ${rates[*]}):"
    for cond in "${conditions[@]}"; do
        for recv in "${selected[@]}"; do
            best=""
            for rate in "${rates[@]}"; do
                if [[ ${R_OK["$recv|$cond|$rate"]-0} == 1 ]] && { [[ -z $best ]] || ((rate > best)); }; then
                    best=$rate
                fi
            done
            printf '  %-16s rmem_max %-8s load %-2s %s\n' "$recv" "${cond%|*}" "${cond#*|}" "${best:-none}"
        done
    done
fi

for cond in "${conditions[@]}"; do
    for rate in "${rates[@]}"; do
        # Under deliberate load, or with a small buffer, the reference losing is a result.
        if [[ ${R_LOST["refrecv|$cond|$rate"]-0} != 0 && ${cond#*|} == 0 && ${cond%|*} -ge 4194304 ]]; then
            echo "note: refrecv lost datagrams at $rate/s; the machine could not sustain that" \
                 "rate during this run, so the ratios there are unreliable"
        fi
    done
done

exit $failed
