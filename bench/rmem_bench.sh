#!/usr/bin/env bash
# rmem_bench.sh - loss at the desktop's default receive-buffer limit, Halvorn against the
# reference receiver, each row run several times and shown by its median.
#
# Runs run_bench.sh with net.core.rmem_max at 212992 (Debian's default) for every combination
# of: receivers as an unprivileged user (setpriv, so SO_RCVBUFFORCE cannot lift the limit) or
# as root; the sender sharing the cores with the receivers or pinned apart (taskset). Every
# combination runs REPEAT times, and each row shows the median loss and CPU per GB of each
# receiver beside the reference's from the same runs. Traffic goes to 127.0.0.1 only, and the
# setting is put back however the script ends (run_bench.sh restores it).
#
# Usage: bench/rmem_bench.sh --bin DIR --halvorn CMD --halvorn-cli PATH
#            [--count N] [--rates "R1 R2"] [--repeat N] [--user USER] [--rmem V]
#            [--privs "user root"] [--senders "shared apart"]
# Needs root.
set -u -o pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
count=500000
rates="100000 200000"
repeat=3
user=nobody
rmem=212992
privs="user root"
senders="shared apart"
bin="" halvorn="" cli=""
die() { echo "rmem_bench: $*" >&2; exit 2; }
while (($#)); do
    case $1 in
        --bin) bin=${2-}; shift 2 || die "--bin needs a value" ;;
        --halvorn) halvorn=${2-}; shift 2 || die "--halvorn needs a value" ;;
        --halvorn-cli) cli=${2-}; shift 2 || die "--halvorn-cli needs a value" ;;
        --count) count=${2-}; shift 2 || die "--count needs a value" ;;
        --rates) rates=${2-}; shift 2 || die "--rates needs a value" ;;
        --repeat) repeat=${2-}; shift 2 || die "--repeat needs a value" ;;
        --user) user=${2-}; shift 2 || die "--user needs a value" ;;
        --rmem) rmem=${2-}; shift 2 || die "--rmem needs a value" ;;
        --privs) privs=${2-}; shift 2 || die "--privs needs a value" ;;
        --senders) senders=${2-}; shift 2 || die "--senders needs a value" ;;
        -h|--help) sed -n '2,/^set -u/{/^set -u/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) die "unknown option '$1'" ;;
    esac
done
[[ -n $bin && -n $halvorn && -n $cli ]] || die "--bin, --halvorn and --halvorn-cli are needed"
(($(id -u) == 0)) || die "needs root (net.core.rmem_max, setpriv)"

results=$(mktemp /tmp/rmem-bench.XXXXXX)
trap 'rm -f "$results"' EXIT
echo "rmem_bench: $count datagrams per row, rmem_max $rmem, rates $rates, $repeat runs each"
for priv in $privs; do
    for pin in $senders; do
        for ((run = 1; run <= repeat; run++)); do
            args=(--bin "$bin" --halvorn "$halvorn" --halvorn-cli "$cli" --count "$count"
                  --sweep "$rates" --rmem "$rmem" --receivers "refrecv halvorn halvorn-headless")
            [[ $priv == user ]] && args+=(--as-user "$user")
            [[ $pin == apart ]] && args+=(--pin-sender 1 --pin-receiver 0)
            echo "  $priv, sender $pin, run $run ..." >&2
            # The table's rows: receiver rmem load rate sent received lost said CPU_s CPU/GB ...
            "$script_dir/run_bench.sh" "${args[@]}" 2>/dev/null |
                awk -v p="$priv" -v q="$pin" '$1 ~ /^(refrecv|halvorn|halvorn-headless)$/ && $4 ~ /^[0-9]+$/ {
                    print p, q, $1, $4, $7, $10 }' >>"$results"
        done
    done
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'; }
printf '\n%-5s %-7s %7s | %-26s | %-26s | %-26s\n' privs sender rate \
    "refrecv lost (runs) CPU/GB" "halvorn lost (runs) CPU/GB" "headless lost (runs) CPU/GB"
for priv in $privs; do
    for pin in $senders; do
        for rate in $rates; do
            line=$(printf '%-5s %-7s %7s' "$priv" "$pin" "$rate")
            for recv in refrecv halvorn halvorn-headless; do
                rows=$(awk -v p="$priv" -v q="$pin" -v r="$recv" -v t="$rate" \
                    '$1 == p && $2 == q && $3 == r && $4 == t' "$results")
                lost=$(awk '{ print $5 }' <<<"$rows" | median)
                runs=$(awk '{ printf "%s%s", (NR > 1 ? "," : ""), $5 }' <<<"$rows")
                gb=$(awk '{ print $6 }' <<<"$rows" | median)
                line+=$(printf ' | %7s (%s) %s' "$lost" "$runs" "$gb")
            done
            echo "$line"
        done
    done
done
