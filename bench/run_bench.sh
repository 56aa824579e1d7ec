#!/usr/bin/env bash
# run_bench.sh - how much CPU each UDP-to-file receiver spends, and whether it
# keeps every datagram, on a paced loopback stream written into tmpfs.
#
# For each receiver and rate: start the receiver writing a dump into a fresh
# directory under /dev/shm, send COUNT datagrams of SIZE bytes at RATE per
# second with udpsend to 127.0.0.1 on a free port, let the receiver finish,
# verify the dump with dumpcheck, then delete it. Traffic goes to 127.0.0.1
# only, and every step has a time limit.
#
# Receivers (each one runs only when its program is installed):
#   refrecv    the reference: recvmmsg + writev, SO_RCVBUF 4 MiB; stops itself
#              after 1 s of silence
#   socat      socat -u UDP-RECV:PORT OPEN:FILE,creat,trunc (default buffer)
#   socat-4m   the same with UDP-RECV:PORT,rcvbuf=4194304
#   multicat   multicat -u -U -m SIZE @127.0.0.1:PORT FILE.ts
#              (-u: input has no RTP header, -U: write no RTP header; it also
#              writes FILE.aux with a timestamp per datagram, and there is no
#              option to turn that off, so the run's directory is emptied)
#   halvorn    the project's own receiver, through the hook below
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
#
# CPU time: every receiver runs under bench's `cputime` wrapper, which records
# user+sys from getrusage(RUSAGE_CHILDREN) when the receiver exits, so nothing
# depends on GNU time. "CPU s/GB" is that time per 10^9 bytes received.
# "CPU/ref" and "recv/ref" compare with refrecv at the same rate.
#
# Options:
#   --count N          datagrams per run (default 1000000; 200000 with --sweep)
#   --rate R           datagrams per second (default 200000)
#   --size S           payload bytes (default 1316)
#   --sweep "R1 R2 .." run every receiver at every rate, and report each
#                      receiver's highest rate without loss
#   --smoke            short run: 20000 datagrams at 20000/s
#   --receivers "LIST" subset of: refrecv socat socat-4m multicat halvorn
#   --halvorn CMD      the hook command (see above)
#   --bin DIR          where udpsend, dumpcheck, refrecv and cputime are
#                      (default: $BENCH_BIN, then build/bench in the source
#                      tree; otherwise they are built into a scratch directory)
#
# Exit status: 0 when everything ran; 1 when a tool failed or crashed, or when
# refrecv or halvorn wrote altered, reordered, duplicated or partial data;
# 2 on bad usage. Loss alone never fails the run: it is what is measured.
set -u -o pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

count=""
rate=200000
size=1316
sweep=""
smoke=0
receivers=""
halvorn_cmd=${HALVORN_RECV_CMD:-}
bin_dir=${BENCH_BIN:-}
halvorn_grace=${HALVORN_BENCH_GRACE:-30}

usage() { sed -n '2,/^set -u/{/^set -u/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; }
die() { echo "run_bench: $*" >&2; exit 2; }
is_uint() { [[ $1 =~ ^[0-9]+$ ]]; }

while (($#)); do
    case $1 in
        --count) count=${2-}; shift 2 || die "--count needs a value" ;;
        --rate) rate=${2-}; shift 2 || die "--rate needs a value" ;;
        --size) size=${2-}; shift 2 || die "--size needs a value" ;;
        --sweep) sweep=${2-}; shift 2 || die "--sweep needs a value" ;;
        --smoke) smoke=1; shift ;;
        --receivers) receivers=${2-}; shift 2 || die "--receivers needs a value" ;;
        --halvorn) halvorn_cmd=${2-}; shift 2 || die "--halvorn needs a value" ;;
        --bin) bin_dir=${2-}; shift 2 || die "--bin needs a value" ;;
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
if ! is_uint "$size" || ((size < 8 || size > 1880)); then die "bad --size '$size' (8..1880)"; fi
((${#rates[@]})) || die "empty --sweep"
for r in "${rates[@]}"; do
    if ! is_uint "$r" || ((r == 0 || r > 10000000)); then die "bad rate '$r'"; fi
done
is_uint "$halvorn_grace" || die "bad HALVORN_BENCH_GRACE '$halvorn_grace'"

# --- tools -----------------------------------------------------------------

have_tools() {
    local d=$1 t
    for t in udpsend dumpcheck refrecv cputime; do
        [[ -x $d/$t ]] || return 1
    done
}

if [[ -n $bin_dir ]]; then
    have_tools "$bin_dir" || die "udpsend, dumpcheck, refrecv or cputime missing in $bin_dir"
elif have_tools "$script_dir/../build/bench"; then
    bin_dir=$(cd "$script_dir/../build/bench" && pwd)
else
    bin_dir=${TMPDIR:-/tmp}/halvorn-bench-build
    echo "Building the bench tools in $bin_dir ..."
    generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    if ! { timeout 120 cmake "${generator[@]}" -S "$script_dir" -B "$bin_dir" >/dev/null &&
           timeout 300 cmake --build "$bin_dir" >/dev/null; }; then
        echo "run_bench: could not build the bench tools" >&2
        exit 1
    fi
fi
# A build tree left over from before a change to the tools would measure the
# old code; say so rather than silently using it.
declare -A tool_sources=([udpsend]="udpsend.cpp payload.h cli.h"
                          [dumpcheck]="dumpcheck.cpp payload.h cli.h"
                          [refrecv]="refrecv.cpp cli.h" [cputime]="cputime.cpp")
for t in "${!tool_sources[@]}"; do
    for src in ${tool_sources[$t]}; do
        if [[ $script_dir/$src -nt $bin_dir/$t ]]; then
            echo "run_bench: warning: $bin_dir/$t is older than $src; rebuild it" >&2
        fi
    done
done
UDPSEND=$bin_dir/udpsend
DUMPCHECK=$bin_dir/dumpcheck
REFRECV=$bin_dir/refrecv
CPUTIME=$bin_dir/cputime

# --- receivers -------------------------------------------------------------

all_receivers=(refrecv socat socat-4m multicat halvorn)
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
        *) die "unknown receiver '$recv' (known: ${all_receivers[*]})" ;;
    esac
done
((${#selected[@]})) || die "no receiver to run"

# --- scratch space ---------------------------------------------------------

work=$(mktemp -d /dev/shm/halvorn-bench.XXXXXX) || die "cannot create a directory in /dev/shm"
started_pids=()
# shellcheck disable=SC2317  # run from the EXIT trap
cleanup() {
    local p
    # The cputime wrappers pass SIGTERM on to the receiver's process group.
    for p in "${started_pids[@]}"; do
        kill -TERM "$p" 2>/dev/null && { wait_exit "$p" 3 || kill -KILL "$p" 2>/dev/null; }
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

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

# --- helpers ---------------------------------------------------------------

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

port_bound() {
    local hex
    printf -v hex ':%04X' "$1"
    awk -v h="$hex" 'FNR > 1 && substr($2, length($2) - 4) == h { found = 1 }
                     END { exit !found }' /proc/net/udp /proc/net/udp6 2>/dev/null
}

free_port() {
    local p i
    for ((i = 0; i < 200; i++)); do
        p=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
        port_bound "$p" || { echo "$p"; return 0; }
    done
    return 1
}

# wait_exit PID SECONDS: 0 if PID exited within SECONDS.
wait_exit() {
    local pid=$1 deadline=$(($(now_ms) + $2 * 1000))
    while kill -0 "$pid" 2>/dev/null; do
        (($(now_ms) >= deadline)) && return 1
        sleep 0.05
    done
    return 0
}

# stop PID: SIGINT, then SIGTERM, then SIGKILL, a few seconds apart.
stop_receiver() {
    local pid=$1 sig
    for sig in INT TERM KILL; do
        kill -"$sig" "$pid" 2>/dev/null || return 0
        wait_exit "$pid" 5 && return 0
    done
}

field() { # field NAME "k=v k=v ..."
    local kv
    for kv in $2; do
        [[ $kv == "$1="* ]] && { echo "${kv#*=}"; return; }
    done
    echo ""
}

# Results, keyed by "receiver|rate".
declare -A R_SENT R_RECV R_LOST R_REORD R_DUP R_ALT R_TRAIL R_CPU R_NOTE R_OK
failed=0
fail() { echo "run_bench: FAIL: $*" >&2; failed=1; }

# Appends to run_one's local `note` (bash scoping is dynamic).
add_note() { note="${note:+$note, }$1"; }

run_one() {
    local recv=$1 rate=$2 key="$1|$2"
    local port out cpu_file log pid self_stopping=0 bind_wait=10
    local -a cmd
    port=$(free_port) || { fail "$key: no free UDP port"; return; }
    out=$work/$recv.dump
    cpu_file=$work/$recv.cpu
    log=$work/$recv.log
    local send_limit=$((count / rate + 30))

    case $recv in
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
            cmd=(env HALVORN_BENCH_PORT="$port" HALVORN_BENCH_OUT="$out"
                 HALVORN_BENCH_COUNT="$count" HALVORN_BENCH_SIZE="$size"
                 HALVORN_BENCH_RATE="$rate"
                 bash -c "$halvorn_cmd"' "$@"' halvorn "$port" "$out" "$count")
            self_stopping=1
            bind_wait=15 ;;
    esac

    "$CPUTIME" "$cpu_file" "${cmd[@]}" >"$log" 2>&1 &
    pid=$!
    started_pids+=("$pid")

    local deadline=$(($(now_ms) + bind_wait * 1000))
    until port_bound "$port"; do
        if ! kill -0 "$pid" 2>/dev/null || (($(now_ms) >= deadline)); then
            stop_receiver "$pid"
            wait "$pid" 2>/dev/null
            fail "$key: receiver did not bind UDP port $port: $(tail -n 3 "$log" | tr '\n' ' ')"
            R_NOTE[$key]="no bind"
            R_OK[$key]=0
            rm -f "$work"/*
            return
        fi
        sleep 0.05
    done

    local send_out send_rc
    send_out=$(timeout $((send_limit + 10)) "$UDPSEND" --port "$port" --count "$count" \
                   --rate "$rate" --size "$size" --max-seconds "$send_limit" 2>>"$work/udpsend.err")
    send_rc=$?
    R_SENT[$key]=$(field sent "$send_out")
    ((send_rc == 0)) || fail "$key: udpsend exit $send_rc: $(cat "$work/udpsend.err")"

    local note="" stopped_by_us=0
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
    else
        sleep 0.5
        stopped_by_us=1
        stop_receiver "$pid"
    fi
    wait "$pid" 2>/dev/null

    local usage status
    usage=$(cat "$cpu_file" 2>/dev/null)
    status=$(field status "$usage")
    R_CPU[$key]=$(awk -v u="$(field user "$usage")" -v s="$(field sys "$usage")" \
                  'BEGIN { if (u == "" || s == "") print ""; else printf "%.3f", u + s }')
    case $status in
        signal:2|signal:15) ((stopped_by_us)) || { add_note "killed ($status)"; fail "$key: receiver $status"; } ;;
        signal:*) add_note "crash ($status)"; fail "$key: receiver crashed ($status): $(tail -n 3 "$log" | tr '\n' ' ')" ;;
        exit:0) ;;
        exit:126|exit:127) add_note "did not start"; fail "$key: receiver did not start: $(tail -n 3 "$log" | tr '\n' ' ')" ;;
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
        check=$(timeout 600 "$DUMPCHECK" --size "$size" --count "$count" "$out" 2>&1)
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
        if [[ $recv == refrecv || $recv == halvorn ]]; then
            fail "$key: dump has altered/reordered/duplicated/partial data: $check"
        fi
    fi
    # Clean means: everything sent, everything kept, nothing wrong, no error.
    if [[ -z $note && -n ${R_RECV[$key]} && ${R_LOST[$key]} == 0 && ${R_SENT[$key]} == "$count" ]]; then
        R_OK[$key]=1
    else
        R_OK[$key]=0
    fi
    R_NOTE[$key]=$note
}

# --- run -------------------------------------------------------------------

# How busy the CPUs are right now (one second of /proc/stat), since other
# work on the machine shows up directly as loss and CPU-time noise.
cpu_busy_percent() {
    local -a a b
    read -r -a a < /proc/stat
    sleep 1
    read -r -a b < /proc/stat
    # Fields after "cpu": user nice system idle iowait irq softirq steal ...
    local total=0 idle i
    for ((i = 1; i <= 8; i++)); do total=$((total + b[i] - a[i])); done
    idle=$((b[4] - a[4] + b[5] - a[5]))
    echo $((total > 0 ? 100 * (total - idle) / total : 0))
}
busy=$(cpu_busy_percent)
echo "Halvorn receiver benchmark: $(date '+%Y-%m-%d %H:%M:%S')"
echo "  $(nproc) CPUs ${busy}% busy before the start, net.core.rmem_max=$(cat /proc/sys/net/core/rmem_max)," \
     "dumps in $work (tmpfs)"
echo "  $count datagrams of $size bytes per run, rates: ${rates[*]}; tools in $bin_dir"
((busy > 20)) && echo "  WARNING: the machine is busy; loss and CPU figures will be noisy"
for n in "${notes[@]}"; do echo "  note: $n"; done
echo

for rate in "${rates[@]}"; do
    for recv in "${selected[@]}"; do
        [[ -t 2 ]] && printf '  running %-9s at %8d/s ...\r' "$recv" "$rate" >&2
        run_one "$recv" "$rate"
    done
done
[[ -t 2 ]] && printf '%60s\r' '' >&2

cpu_per_gb() { # cpu received
    awk -v c="$1" -v n="$2" -v s="$size" \
        'BEGIN { if (c == "" || n == "" || n == 0) print "-"; else printf "%.2f", c / (n * s / 1e9) }'
}
ratio() {
    awk -v a="$1" -v b="$2" \
        'BEGIN { if (a == "-" || b == "-" || a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'
}

fmt='%-9s %8s %9s %9s %9s %6s %9s %8s %8s  %s\n'
# shellcheck disable=SC2059  # one format for the header and the rows
printf "$fmt" receiver rate sent received lost CPU_s "CPU_s/GB" CPU/ref recv/ref note
for rate in "${rates[@]}"; do
    ref="refrecv|$rate"
    ref_gb=$(cpu_per_gb "${R_CPU[$ref]-}" "${R_RECV[$ref]-}")
    for recv in "${selected[@]}"; do
        key="$recv|$rate"
        gb=$(cpu_per_gb "${R_CPU[$key]-}" "${R_RECV[$key]-}")
        # shellcheck disable=SC2059
        printf "$fmt" "$recv" "$rate" "${R_SENT[$key]:--}" "${R_RECV[$key]:--}" \
            "${R_LOST[$key]:--}" "${R_CPU[$key]:--}" "$gb" "$(ratio "$gb" "$ref_gb")" \
            "$(ratio "${R_RECV[$key]:--}" "${R_RECV[$ref]:--}")" "${R_NOTE[$key]-}"
    done
done

if ((${#rates[@]} > 1)); then
    echo
    echo "Highest rate without loss (of ${rates[*]}):"
    for recv in "${selected[@]}"; do
        best=""
        for rate in "${rates[@]}"; do
            if [[ ${R_OK["$recv|$rate"]-0} == 1 ]] && { [[ -z $best ]] || ((rate > best)); }; then
                best=$rate
            fi
        done
        printf '  %-9s %s\n' "$recv" "${best:-none}"
    done
fi

for rate in "${rates[@]}"; do
    if [[ ${R_LOST["refrecv|$rate"]-0} != 0 ]]; then
        echo "note: refrecv lost datagrams at $rate/s; the machine could not sustain that" \
             "rate during this run, so the ratios there are unreliable"
    fi
done

exit $failed
