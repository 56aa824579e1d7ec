#!/usr/bin/env bash
# stall_bench.sh - what a capture loses, and what it says at the end, when the
# window or the disk stops for a while during a steady stream.
#
# Scenarios (each a paced stream of SIZE-byte datagrams to 127.0.0.1, long
# enough to cover the stall plus TAIL ms after it):
#   dialog  GUI_RATE/s; STALL_AFTER ms after the first data the window opens
#           its Set Filename dialog (a modal QFileDialog) and keeps it open
#           DIALOG ms, then cancels it
#   block   GUI_RATE/s; STALL_AFTER ms after the first data the window's
#           thread sleeps BLOCK ms inside a queued call, standing for a display
#           that stops answering
#   disk    DISK_RATE/s into a file on an ext4 image loop-mounted inside a
#           private mount namespace (unshare --mount --propagation private);
#           STALL_AFTER ms after the stream starts, another process freezes
#           that file system (fsfreeze -f) for FREEZE ms and thaws it
# Receivers per scenario:
#   refrecv    the reference (recvmmsg + writev, no window). It has no window
#              to stall, so in dialog and block it shows what the stream alone
#              costs; in disk its writes stop with the file system like
#              anyone's.
#   halvorn    the real window on Qt's offscreen platform, through the build's
#              halvorn_bench (which causes the dialog and block stalls itself
#              and prints the end message)
#   NAME       another build's halvorn_bench given with --hook NAME=PATH, run
#              like halvorn, so two builds are compared in the same run
#   halvorn-headless
#              disk only, with --halvorn-cli PATH whose --help mentions
#              --headless: PATH --headless --unicast --port P --file F,
#              stopped with SIGINT once the dump stops growing
# Each dump is checked with dumpcheck. "lost" counts datagrams sent but not in
# the file; "said_lost" is the count the receiver itself reported (from the
# end message; "-" for refrecv, which reports nothing); "end" is the window's end message (newlines written as \n), or the
# headless mode's exit status and last line on standard error.
#
# The disk scenario needs root, util-linux (unshare, nsenter, fsfreeze) and
# mkfs.ext4. The image is created in IMAGE_DIR and always removed; a trap
# thaws the file system, unmounts it and ends the namespace however the script
# ends. The file system is frozen and thawed from processes other than the
# writer, since a writer to a frozen file system cannot be killed until it
# thaws.
#
# Options:
#   --scenarios "LIST"  any of: dialog block disk (default: all three)
#   --halvorn PATH      the halvorn_bench binary (default: build/halvorn_bench
#                       in the source tree)
#   --halvorn-cli PATH  the program, for halvorn-headless in the disk scenario
#   --hook NAME=PATH    one more halvorn_bench binary, shown as NAME (repeatable)
#   --bin DIR           where udpsend, dumpcheck, refrecv and cputime are
#                       (default as in run_bench.sh)
#   --size S            payload bytes (default 1316)
#   --gui-rate R        datagrams/s for dialog and block (default 2000)
#   --disk-rate R       datagrams/s for disk (default 10000)
#   --dialog-ms D       how long the dialog stays open (default 10000)
#   --block-ms B        how long the window's thread is blocked (default 5000)
#   --freeze-ms F       how long the file system stays frozen (default 2000)
#   --stall-after-ms A  when the stall starts (default 1000)
#   --tail-ms T         how long the stream goes on after the stall (default 4000)
#   --image-mb M        size of the ext4 image (default 256)
#   --image-dir DIR     where the image is created (default /dev/shm)
#
# Exit status: 0 when everything ran; 1 when a tool failed, a receiver
# crashed or ended without an end message, or refrecv or Halvorn wrote
# altered, reordered, duplicated or partial data; 2 on bad usage. Loss alone
# never fails the run: it is what is measured.
set -u -o pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$script_dir/lib.sh"

scenarios="dialog block disk"
halvorn_bench=""
halvorn_cli=""
bin_arg=""
declare -A hook_paths=()
hook_names=()
size=1316
gui_rate=2000
disk_rate=10000
dialog_ms=10000
block_ms=5000
freeze_ms=2000
stall_after_ms=1000
tail_ms=4000
image_mb=256
image_dir=/dev/shm

usage() { sed -n '2,/^set -u/{/^set -u/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; }
die() { echo "stall_bench: $*" >&2; exit 2; }

while (($#)); do
    case $1 in
        --scenarios) scenarios=${2-}; shift 2 || die "--scenarios needs a value" ;;
        --halvorn) halvorn_bench=${2-}; shift 2 || die "--halvorn needs a value" ;;
        --halvorn-cli) halvorn_cli=${2-}; shift 2 || die "--halvorn-cli needs a value" ;;
        --hook)
            [[ ${2-} =~ ^([A-Za-z0-9_-]+)=(.+)$ ]] || die "--hook needs NAME=PATH"
            case ${BASH_REMATCH[1]} in
                refrecv|halvorn|halvorn-headless) die "--hook name '${BASH_REMATCH[1]}' is taken" ;;
            esac
            [[ -z ${hook_paths[${BASH_REMATCH[1]}]-} ]] || die "--hook ${BASH_REMATCH[1]} given twice"
            hook_names+=("${BASH_REMATCH[1]}")
            hook_paths[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
            shift 2 ;;
        --bin) bin_arg=${2-}; shift 2 || die "--bin needs a value" ;;
        --size) size=${2-}; shift 2 || die "--size needs a value" ;;
        --gui-rate) gui_rate=${2-}; shift 2 || die "--gui-rate needs a value" ;;
        --disk-rate) disk_rate=${2-}; shift 2 || die "--disk-rate needs a value" ;;
        --dialog-ms) dialog_ms=${2-}; shift 2 || die "--dialog-ms needs a value" ;;
        --block-ms) block_ms=${2-}; shift 2 || die "--block-ms needs a value" ;;
        --freeze-ms) freeze_ms=${2-}; shift 2 || die "--freeze-ms needs a value" ;;
        --stall-after-ms) stall_after_ms=${2-}; shift 2 || die "--stall-after-ms needs a value" ;;
        --tail-ms) tail_ms=${2-}; shift 2 || die "--tail-ms needs a value" ;;
        --image-mb) image_mb=${2-}; shift 2 || die "--image-mb needs a value" ;;
        --image-dir) image_dir=${2-}; shift 2 || die "--image-dir needs a value" ;;
        -h|--help) usage; exit 0 ;;
        *) die "unknown option '$1' (try --help)" ;;
    esac
done

for v in size gui_rate disk_rate dialog_ms block_ms freeze_ms stall_after_ms tail_ms image_mb; do
    is_uint "${!v}" || die "bad --${v//_/-} '${!v}'"
done
((size >= 8 && size <= 1880)) || die "bad --size '$size' (8..1880)"
((gui_rate > 0 && gui_rate <= 1000000 && disk_rate > 0 && disk_rate <= 1000000)) || die "bad rate"
((dialog_ms > 0 && block_ms > 0 && freeze_ms > 0)) || die "stall lengths must be above 0"
((freeze_ms <= 60000)) || die "--freeze-ms is limited to 60000"
((image_mb >= 64)) || die "--image-mb must be at least 64"
for s in $scenarios; do
    case $s in dialog|block|disk) ;; *) die "unknown scenario '$s' (dialog block disk)" ;; esac
done
[[ -n ${scenarios// /} ]] || die "no scenario"

find_bench_tools "$script_dir" "$bin_arg" || { echo "stall_bench: no bench tools" >&2; exit 1; }
if [[ -z $halvorn_bench ]]; then
    halvorn_bench=$script_dir/../build/halvorn_bench
fi
[[ -x $halvorn_bench ]] || die "no halvorn_bench at $halvorn_bench (build it, or give --halvorn)"
halvorn_bench=$(cd "$(dirname "$halvorn_bench")" && pwd)/$(basename "$halvorn_bench")
for h in "${hook_names[@]}"; do
    [[ -x ${hook_paths[$h]} ]] || die "--hook $h: no program at ${hook_paths[$h]}"
    hook_paths[$h]=$(cd "$(dirname "${hook_paths[$h]}")" && pwd)/$(basename "${hook_paths[$h]}")
done

notes=()
headless=0
if [[ " $scenarios " == *" disk "* ]]; then
    [[ $(id -u) == 0 ]] || die "the disk scenario needs root (or leave it out with --scenarios)"
    for t in unshare nsenter fsfreeze mkfs.ext4 mount umount; do
        command -v "$t" >/dev/null || die "the disk scenario needs $t"
    done
    [[ -d $image_dir ]] || die "no directory $image_dir"
    if [[ -z $halvorn_cli ]]; then
        notes+=("halvorn-headless skipped: no --halvorn-cli PATH given")
    elif headless_cli_ok "$halvorn_cli"; then
        headless=1
        halvorn_cli=$(cd "$(dirname "$halvorn_cli")" && pwd)/$(basename "$halvorn_cli")
    else
        notes+=("halvorn-headless skipped: $halvorn_cli --help does not mention --headless")
    fi
fi

# --- scratch space and what must be undone ---------------------------------

work=$(mktemp -d /dev/shm/halvorn-stall.XXXXXX) || die "cannot create a directory in /dev/shm"
image=""
mnt=""
holder=""
freezer=""
started_pids=()

thaw() {
    [[ -n $holder ]] && kill -0 "$holder" 2>/dev/null || return 0
    # Fails harmlessly when the file system is not frozen.
    timeout 30 nsenter --target "$holder" --mount -- fsfreeze -u "$mnt" 2>/dev/null
    return 0
}

# shellcheck disable=SC2317  # run from the EXIT trap
cleanup() {
    local p
    # The freezer first, so it cannot freeze again; then thaw, so that a writer
    # stuck on the frozen file system can end.
    if [[ -n $freezer ]]; then
        kill -KILL -- -"$freezer" 2>/dev/null
        wait "$freezer" 2>/dev/null
        # Its fsfreeze may take a moment to die; a thaw before that could be undone.
        local deadline=$(($(now_ms) + 10000))
        while kill -0 -- -"$freezer" 2>/dev/null && (($(now_ms) < deadline)); do sleep 0.05; done
    fi
    thaw
    # The cputime wrappers pass SIGTERM on to the receiver's process group.
    for p in "${started_pids[@]}"; do
        kill -TERM "$p" 2>/dev/null && { wait_exit "$p" 5 || kill -KILL "$p" 2>/dev/null; }
    done
    if [[ -n $holder ]]; then
        timeout 30 nsenter --target "$holder" --mount -- umount "$mnt" 2>/dev/null ||
            echo "stall_bench: could not unmount $mnt inside the namespace" >&2
        kill -TERM "$holder" 2>/dev/null
        wait "$holder" 2>/dev/null
    fi
    [[ -n $image ]] && rm -f "$image"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Mounts a fresh ext4 image inside a private mount namespace held by a
# sleeping process; nothing outside that namespace sees the mount. The holder
# ignores SIGINT and SIGHUP (a Ctrl-C reaches the whole job): without it nothing
# could enter the namespace to thaw the file system.
setup_disk() {
    image=$(mktemp "$image_dir/halvorn-stall.XXXXXX.img") || die "cannot create an image in $image_dir"
    truncate -s "${image_mb}M" "$image" || return 1
    # Everything initialised now, so no background initialisation writes
    # during the measurement.
    timeout 120 mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$image" || return 1
    mnt=$work/mnt
    mkdir -p "$mnt"
    # shellcheck disable=SC2016  # expanded by the inner shell
    unshare --mount --propagation private -- sh -c \
        'trap "" INT HUP; mount -o loop "$1" "$2" && touch "$3" && exec sleep 3600' \
        sh "$image" "$mnt" "$work/mounted" &
    holder=$!
    local deadline=$(($(now_ms) + 30000))
    until [[ -e $work/mounted ]]; do
        if ! kill -0 "$holder" 2>/dev/null || (($(now_ms) >= deadline)); then
            echo "stall_bench: could not mount the image inside a mount namespace" >&2
            return 1
        fi
        sleep 0.05
    done
    # The mount is private to the namespace.
    if mountpoint -q "$mnt"; then
        echo "stall_bench: the image's mount is visible outside its namespace" >&2
        return 1
    fi
}

# Freezes the image's file system AFTER ms from now for FREEZE ms; writes the
# least time it was frozen (from the freeze's completion to the thaw's) to
# FILE. Runs in a session of its own, so the cleanup can end it together with
# whatever it started (a sleep, an fsfreeze) before thawing.
# shellcheck disable=SC2016  # expanded by the inner shell
freezer_script='
trap "" INT TERM HUP
holder=$1 mnt=$2 after=$3 length=$4 file=$5
ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
sleep "$(awk -v m="$after" "BEGIN { printf \"%.3f\", m / 1000 }")"
t0=""
if timeout 30 nsenter --target "$holder" --mount -- fsfreeze -f "$mnt"; then
    t0=$(ms)
    sleep "$(awk -v m="$length" "BEGIN { printf \"%.3f\", m / 1000 }")"
fi
timeout 30 nsenter --target "$holder" --mount -- fsfreeze -u "$mnt"
[[ -n $t0 ]] && echo $(($(ms) - t0)) >"$file"
'
start_freezer() {
    setsid bash -c "$freezer_script" freezer "$holder" "$mnt" "$1" "$2" "$3" </dev/null &
    freezer=$!
}

# --- one run ---------------------------------------------------------------

declare -A R_SENT R_RECV R_LOST R_SAID R_RSS R_STALL R_END R_NOTE R_RATE
failed=0
fail() { echo "stall_bench: FAIL: $*" >&2; failed=1; }
rows=()

run_one() {
    local scenario=$1 recv=$2 key="$1|$2"
    local rate=$gui_rate stall_ms=0 dir=$work prefix=()
    case $scenario in
        dialog) stall_ms=$dialog_ms ;;
        block) stall_ms=$block_ms ;;
        disk) rate=$disk_rate stall_ms=$freeze_ms dir=$mnt prefix=(nsenter --target "$holder" --mount --) ;;
    esac
    local count=$((rate * (stall_after_ms + stall_ms + tail_ms) / 1000))
    local send_limit=$(((stall_after_ms + stall_ms + tail_ms) / 1000 + 30))
    local port out=$dir/$recv.dump cpu_file=$work/$recv.cpu log=$work/$recv.log pid settles=0
    local -a cmd
    port=$(free_port) || { fail "$key: no free UDP port"; return; }
    rows+=("$key")
    # A --hook receiver runs as halvorn does.
    local kind=$recv
    [[ -n ${hook_paths[$recv]-} ]] && kind=halvorn
    R_RATE[$key]=$rate

    case $kind in
        refrecv)
            cmd=("$REFRECV" --port "$port" --out "$out" --idle-ms 1000 --max-seconds $((send_limit + 60))) ;;
        halvorn)
            local program=${hook_paths[$recv]:-$halvorn_bench}
            cmd=("$program" "$port" "$out" "$count" --size "$size" --stall-after-ms "$stall_after_ms"
                 --max-seconds $((send_limit + 60)))
            [[ $scenario == dialog ]] && cmd+=(--hold-dialog-ms "$dialog_ms")
            [[ $scenario == block ]] && cmd+=(--block-gui-ms "$block_ms") ;;
        halvorn-headless)
            cmd=("$halvorn_cli" --headless --unicast --port "$port" --file "$out")
            settles=1 ;;
    esac

    "$CPUTIME" "$cpu_file" "${prefix[@]}" "${cmd[@]}" >"$log" 2>"$log.err" &
    pid=$!
    started_pids+=("$pid")
    if ! wait_port "$port" "$pid" 15; then
        stop_receiver "$pid"
        wait "$pid" 2>/dev/null
        # Reaped: the cleanup must never signal a number that may belong to someone else now.
        started_pids=()
        fail "$key: receiver did not bind UDP port $port: $(tail -n 3 "$log.err" | tr '\n' ' ')"
        R_NOTE[$key]="no bind"
        return
    fi

    local stall_file=$work/stall_ms
    rm -f "$stall_file"
    [[ $scenario == disk ]] && start_freezer "$stall_after_ms" "$freeze_ms" "$stall_file"

    local send_out
    # In the background, so that an interrupt is handled at once rather than
    # after the stream.
    timeout $((send_limit + 10)) "$UDPSEND" --port "$port" --count "$count" --rate "$rate" \
        --size "$size" --max-seconds "$send_limit" >"$work/udpsend.out" 2>>"$work/udpsend.err" &
    started_pids+=("$!")
    wait "$!" || fail "$key: udpsend failed: $(cat "$work/udpsend.err")"
    send_out=$(cat "$work/udpsend.out")
    R_SENT[$key]=$(field sent "$send_out")

    local note=""
    if [[ -n $freezer ]]; then
        # The freezer ends by itself (it thaws within FREEZE ms plus its time limits).
        wait_exit "$freezer" $((freeze_ms / 1000 + 70)) || fail "$key: the freezer did not finish"
        wait "$freezer" 2>/dev/null
        freezer=""
        thaw
        R_STALL[$key]=$(cat "$stall_file" 2>/dev/null)
    fi
    if ((settles)); then
        wait_file_settled "/proc/$holder/root$out" $((count * size)) 60
        stop_receiver "$pid"
    elif ! wait_exit "$pid" 60; then
        note="timeout"
        fail "$key: receiver still running 60 s after the stream ended"
        stop_receiver "$pid"
    fi
    wait "$pid" 2>/dev/null
    # Reaped: the cleanup must never signal a number that may belong to someone else now.
    started_pids=()

    local usage status out_line
    usage=$(cat "$cpu_file" 2>/dev/null)
    status=$(field status "$usage")
    R_RSS[$key]=$(field maxrss_kib "$usage")
    out_line=$(tail -n 1 "$log")
    case $kind in
        refrecv)
            R_END[$key]=""
            [[ $status == exit:0 ]] || { note="$status"; fail "$key: refrecv $status: $(tail -n 3 "$log.err")"; } ;;
        halvorn)
            R_END[$key]=$(sed -n 's/.*message="\(.*\)".*/\1/p' <<<"$out_line")
            [[ $scenario != disk ]] && R_STALL[$key]=$(sed -n 's/.*stall_ms=\([-0-9]*\).*/\1/p' <<<"$out_line")
            [[ $out_line == *time_limit=1* ]] && note="hit its time limit"
            [[ $status == exit:0 ]] || { note="$status"; fail "$key: halvorn_bench $status: $(tail -n 3 "$log.err")"; } ;;
        halvorn-headless)
            # The summary after the progress lines ("FILE: N bytes in T, R"), newlines
            # written as \n.
            R_END[$key]="exit ${status#exit:}: $(awk 'found || !/ bytes in [0-9]/ { found = 1; printf "%s%s", sep, $0; sep = "\\n" }' "$log.err")"
            R_SAID[$key]=$(reported_lost "$(awk '{ printf "%s\\n", $0 }' "$log.err")")
            case $status in
                exit:0|exit:3) ;;
                *) note="$status"; fail "$key: headless mode ended with $status" ;;
            esac ;;
    esac

    local check
    check=$(timeout 300 "${prefix[@]}" "$DUMPCHECK" --size "$size" --count "$count" "$out" 2>&1)
    if (($? > 1)); then
        note="${note:+$note, }no dump"
        check="received=0 lost=$count reordered=0 duplicated=0 altered=0 trailing=0"
    fi
    "${prefix[@]}" rm -f "$out"
    R_RECV[$key]=$(field received "$check")
    R_LOST[$key]=$(field lost "$check")
    local bad=$(( $(field reordered "$check") + $(field duplicated "$check") +
                  $(field altered "$check") + $(field trailing "$check") ))
    if ((bad > 0)); then
        note="${note:+$note, }BAD DATA: $check"
        fail "$key: dump has altered/reordered/duplicated/partial data: $check"
    fi
    R_NOTE[$key]=$note
}

# --- run -------------------------------------------------------------------

echo "Halvorn stall benchmark: $(date '+%Y-%m-%d %H:%M:%S')"
echo "  before: $(machine_line)"
echo "  $size-byte datagrams to 127.0.0.1; stalls start ${stall_after_ms} ms after the first data;" \
     "the stream goes on ${tail_ms} ms after each stall; halvorn is $halvorn_bench"
for n in "${notes[@]}"; do echo "  note: $n"; done
echo

for scenario in $scenarios; do
    receivers=(refrecv halvorn "${hook_names[@]}")
    if [[ $scenario == disk ]]; then
        setup_disk || { fail "could not set up the frozen-disk scenario"; continue; }
        ((headless)) && receivers+=(halvorn-headless)
    fi
    for recv in "${receivers[@]}"; do
        [[ -t 2 ]] && printf '  running %-8s %-16s ...\r' "$scenario" "$recv" >&2
        run_one "$scenario" "$recv"
    done
done
[[ -t 2 ]] && printf '%60s\r' '' >&2

describe() {
    case $1 in
        dialog) echo "dialog open ${dialog_ms} ms" ;;
        block) echo "window blocked ${block_ms} ms" ;;
        disk) echo "disk frozen ${freeze_ms} ms" ;;
    esac
}

fmt='%-26s %-16s %6s %7s %8s %7s %9s %8s %10s %8s  %s\n'
# shellcheck disable=SC2059  # one format for the header and the rows
printf "$fmt" stall receiver rate sent received lost said_lost recv/ref maxRSS_MiB stall_ms \
    "end message / note"
for key in "${rows[@]}"; do
    scenario=${key%|*}
    recv=${key#*|}
    ref="$scenario|refrecv"
    end=${R_END[$key]-}
    [[ -n ${R_NOTE[$key]-} ]] && end="${end:+$end  }(${R_NOTE[$key]})"
    # shellcheck disable=SC2059
    printf "$fmt" "$(describe "$scenario")" "$recv" "${R_RATE[$key]}" "${R_SENT[$key]:--}" \
        "${R_RECV[$key]:--}" "${R_LOST[$key]:--}" "${R_SAID[$key]:-$(reported_lost "${R_END[$key]-}")}" "$(ratio "${R_RECV[$key]:--}" "${R_RECV[$ref]:--}")" \
        "$(mib "${R_RSS[$key]-}")" "${R_STALL[$key]:--}" "${end:--}"
done
echo "  after: $(machine_line)"
exit $failed
