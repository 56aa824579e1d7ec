# Helpers shared by the benchmark scripts (sourced, not run). Everything here
# is bounded in time: nothing waits without a deadline.
# shellcheck shell=bash

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

is_uint() { [[ $1 =~ ^[0-9]+$ ]]; }

# port_bound PORT: 0 when some socket has UDP PORT bound (IPv4 or IPv6).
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

# wait_port PORT PID SECONDS: 0 once PORT is bound; 1 if PID died or time ran out.
wait_port() {
    local deadline=$(($(now_ms) + $3 * 1000))
    until port_bound "$1"; do
        if ! kill -0 "$2" 2>/dev/null || (($(now_ms) >= deadline)); then
            return 1
        fi
        sleep 0.05
    done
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

# stop_receiver PID: SIGINT, then SIGTERM, then SIGKILL, a few seconds apart.
stop_receiver() {
    local pid=$1 sig
    for sig in INT TERM KILL; do
        kill -"$sig" "$pid" 2>/dev/null || return 0
        wait_exit "$pid" 5 && return 0
    done
}

# field NAME "k=v k=v ...": the value of NAME, or nothing.
field() {
    local kv
    for kv in $2; do
        [[ $kv == "$1="* ]] && { echo "${kv#*=}"; return; }
    done
    echo ""
}

# rcvbuf_of PORT: the receive buffer the kernel granted the socket bound to
# UDP PORT, in bytes as the kernel accounts it (twice the SO_RCVBUF value), or
# nothing when ss is missing or no such socket exists.
rcvbuf_of() {
    command -v ss >/dev/null || return 0
    ss -H -u -a -m -n "sport = :$1" 2>/dev/null | sed -n 's/.*skmem:([^)]*rb\([0-9]*\).*/\1/p' | head -n 1
}

# How busy the CPUs are right now (one second of /proc/stat), since other
# work on the machine shows up directly as loss and CPU-time noise.
cpu_busy_percent() {
    local -a a b
    read -r -a a </proc/stat
    sleep 1
    read -r -a b </proc/stat
    # Fields after "cpu": user nice system idle iowait irq softirq steal ...
    local total=0 idle i
    for ((i = 1; i <= 8; i++)); do total=$((total + b[i] - a[i])); done
    idle=$((b[4] - a[4] + b[5] - a[5]))
    echo $((total > 0 ? 100 * (total - idle) / total : 0))
}

# cpu_jiffies: "BUSY TOTAL" clock ticks of all CPUs together since boot.
cpu_jiffies() {
    local -a a
    read -r -a a </proc/stat
    local total=0 i
    for ((i = 1; i <= 8; i++)); do total=$((total + a[i])); done
    echo "$((total - a[4] - a[5])) $total"
}

# others_percent "BUSY0 TOTAL0" "BUSY1 TOTAL1" OWN_CPU_SECONDS: the share of
# all CPUs that was busy between the two cpu_jiffies readings with work other
# than OWN_CPU_SECONDS, in percent (0 when nothing else ran).
others_percent() {
    local -a a b
    read -r -a a <<<"$1"
    read -r -a b <<<"$2"
    awk -v busy=$((b[0] - a[0])) -v total=$((b[1] - a[1])) -v own="$3" -v hz="$(getconf CLK_TCK)" \
        'BEGIN { if (total <= 0) { print "-"; exit }
                 o = (busy / hz - own) / (total / hz); printf "%d", (o > 0 ? 100 * o : 0) }'
}

# wait_quiet SECONDS LOOPS: waits until the CPUs have been no more busy than
# LOOPS busy loops plus 10% of the machine, two seconds in a row, or SECONDS
# passed. Returns 1 when it gave up.
wait_quiet() {
    local deadline=$(($(now_ms) + $1 * 1000)) limit=$(($2 * 100 / $(nproc) + 10)) calm=0
    while (($(now_ms) < deadline)); do
        if (($(cpu_busy_percent) <= limit)); then
            ((++calm >= 2)) && return 0
        else
            calm=0
            sleep 2
        fi
    done
    return 1
}

# The machine's state for the header of a table: load averages and CPU use.
machine_line() {
    echo "$(nproc) CPUs $(cpu_busy_percent)% busy, load average $(cut -d' ' -f1-3 /proc/loadavg)," \
         "net.core.rmem_max=$(cat /proc/sys/net/core/rmem_max)"
}

# ratio A B: A/B with two decimals, or "-" when either is missing or B is 0.
ratio() {
    awk -v a="$1" -v b="$2" \
        'BEGIN { if (a == "-" || b == "-" || a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'
}

# mib KIB: KiB as MiB with one decimal, or "-".
mib() {
    awk -v k="$1" 'BEGIN { if (k == "") print "-"; else printf "%.1f", k / 1024 }'
}

# find_bench_tools SCRIPT_DIR [DIR]: sets bin_dir to a directory holding
# udpsend, dumpcheck, refrecv and cputime: DIR, else $BENCH_BIN, else
# build/bench in the source tree, else a fresh build in a scratch directory.
# Returns 1 when none can be had.
find_bench_tools() {
    local src=$1 t
    bin_dir=${2:-${BENCH_BIN:-}}
    have_tools() {
        for t in udpsend dumpcheck refrecv cputime; do
            [[ -x $1/$t ]] || return 1
        done
    }
    if [[ -n $bin_dir ]]; then
        have_tools "$bin_dir" || { echo "udpsend, dumpcheck, refrecv or cputime missing in $bin_dir" >&2; return 1; }
    elif have_tools "$src/../build/bench"; then
        bin_dir=$(cd "$src/../build/bench" && pwd)
    else
        bin_dir=${TMPDIR:-/tmp}/halvorn-bench-build
        echo "Building the bench tools in $bin_dir ..." >&2
        local generator=()
        command -v ninja >/dev/null && generator=(-G Ninja)
        if ! { timeout 120 cmake "${generator[@]}" -S "$src" -B "$bin_dir" >/dev/null &&
               timeout 300 cmake --build "$bin_dir" >/dev/null; }; then
            echo "could not build the bench tools" >&2
            return 1
        fi
    fi
    # Absolute, since a tool may run from another directory (nsenter starts in /).
    bin_dir=$(cd "$bin_dir" && pwd)
    # A build tree left over from before a change to the tools would measure
    # the old code; say so rather than silently using it.
    local -A sources=([udpsend]="udpsend.cpp payload.h cli.h"
                      [dumpcheck]="dumpcheck.cpp payload.h cli.h"
                      [refrecv]="refrecv.cpp cli.h" [cputime]="cputime.cpp")
    local s
    for t in "${!sources[@]}"; do
        for s in ${sources[$t]}; do
            [[ $src/$s -nt $bin_dir/$t ]] && echo "warning: $bin_dir/$t is older than $s; rebuild it" >&2
        done
    done
    # shellcheck disable=SC2034  # used by the scripts that source this file
    UDPSEND=$bin_dir/udpsend
    # shellcheck disable=SC2034
    DUMPCHECK=$bin_dir/dumpcheck
    # shellcheck disable=SC2034
    REFRECV=$bin_dir/refrecv
    # shellcheck disable=SC2034
    CPUTIME=$bin_dir/cputime
}

# headless_cli_ok PATH: 0 when PATH runs and its --help offers --headless.
headless_cli_ok() {
    # grep reads the whole help: with -q it could end first, and under pipefail the program's
    # SIGPIPE on a long help text would count as a failure.
    [[ -x $1 ]] && timeout 10 "$1" --help 2>&1 </dev/null | grep -- '--headless' >/dev/null
}

# wait_file_settled FILE TARGET_BYTES SECONDS: returns once FILE holds
# TARGET_BYTES, or has not grown for a second, or SECONDS passed. For
# receivers that only stop when told to: stopping them before their buffers
# reach the file would count as loss.
wait_file_settled() {
    local file=$1 target=$2 deadline=$(($(now_ms) + $3 * 1000)) size last=-1 since
    since=$(now_ms)
    while (($(now_ms) < deadline)); do
        size=$(stat -c %s "$file" 2>/dev/null || echo 0)
        ((size >= target)) && return 0
        if ((size != last)); then
            last=$size
            since=$(now_ms)
        elif (($(now_ms) - since >= 1000)); then
            return 0
        fi
        sleep 0.1
    done
}

# reported_lost MESSAGE: the datagrams an end message says were lost or
# skipped on this machine (the counts before "datagram(s)" on its lines that
# say lost or skipped, newlines written as \n, digit groups in any separator),
# 0 for a message that names none, or "-" without a message. What the stream
# lost before it arrived ("missing") is not counted.
# A headless run's log without the local time that starts each of its lines.
strip_log_times() {
    sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+[+-][0-9]{2}:[0-9]{2} //'
}

# Adds up the datagrams an end text says were lost or skipped (its sentences, not the log's
# running event lines).
reported_lost() {
    [[ -z $1 ]] && { echo "-"; return; }
    # Through the environment: awk -v would turn the \n into newlines itself.
    MESSAGE=$1 awk 'BEGIN {
        n = split(ENVIRON["MESSAGE"], lines, /\\n/); total = 0
        for (i = 1; i <= n; i++) {
            if (lines[i] ~ / (was|were) (lost|skipped)/ && match(lines[i], /^[0-9][^a-z]* datagrams? /)) {
                count = substr(lines[i], 1, RLENGTH)
                gsub(/[^0-9]/, "", count)
                total += count
            }
        }
        print total
    }'
}
