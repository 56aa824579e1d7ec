#!/usr/bin/env bash
# metrics_hook.sh PROGRAM MODE PORT OUTFILE COUNT - a run_bench.sh hook: the program recording
# headless (its 4 MiB socket buffer and its default recording buffer), stopped with SIGINT once its dump has stopped growing for a second
# after the sender began. MODE:
#   plain     no metrics (the Media Delivery Index is worked out in every run)
#   metrics   --metrics on 127.0.0.1, not scraped
#   scraped   --metrics, scraped every 100 ms through bash's /dev/tcp for the whole run; the
#             scraper runs in a session of its own that the hook does not wait for, so its CPU time
#             is not counted with the receiver's (a Prometheus server runs elsewhere too)
# Use: bench/run_bench.sh --hook "plain=bash bench/metrics_hook.sh build/halvorn plain" \
#        --hook "metrics=..." --hook "scraped=..." ...
# Traffic stays on 127.0.0.1; every wait is bounded.
set -u
program=$1 mode=$2 port=$3 out=$4
args=(--headless --unicast --port "$port" --file "$out" --overwrite)
# A TCP port beside the stream's UDP one; another run is not using it at the same time.
metrics_port=$((port < 60000 ? port + 1000 : port - 1000))
[ "$mode" = plain ] || args+=(--metrics "127.0.0.1:$metrics_port")
# RUN_LOG: a file to append the program's log to (its end text tells the cause of any loss).
"$program" "${args[@]}" 2>>"${RUN_LOG:-/dev/null}" &
pid=$!
scrapes=$out.scrapes
if [ "$mode" = scraped ]; then
    # It ends by itself when the program has ended, within ten minutes at most, and counts the
    # scrapes answered so that a run can show it really scraped.
    setsid -f bash -c '
        pid=$1 port=$2 tally=$3 answered=0
        for ((i = 0; i < 6000; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            if exec 3<>"/dev/tcp/127.0.0.1/$port" 2>/dev/null; then
                printf "GET /metrics HTTP/1.0\r\n\r\n" >&3
                grep -q "^halvorn_received_datagrams_total" <&3 && answered=$((answered + 1))
                exec 3>&-
            fi
            sleep 0.1
        done
        echo "$answered" > "$tally"' _ "$pid" "$metrics_port" "$scrapes"
fi
# Stop once the dump has grown and then stayed the same for a second (at most ten minutes).
last=-1 still=0
for ((i = 0; i < 6000; i++)); do
    sleep 0.1
    size=$(stat -c %s "$out" 2>/dev/null || echo 0)
    if [ "$size" -gt 0 ] && [ "$size" -eq "$last" ]; then
        still=$((still + 1))
        [ "$still" -ge 10 ] && break
    else
        still=0
    fi
    last=$size
done
kill -INT "$pid" 2>/dev/null
wait "$pid"
status=$?
if [ "$mode" = scraped ]; then
    for ((i = 0; i < 30; i++)); do [ -s "$scrapes" ] && break; sleep 0.1; done
    # SCRAPE_LOG: a file to append each scraped run's count of answered scrapes to.
    echo "scrapes answered: $(cat "$scrapes" 2>/dev/null || echo unknown)" |
        tee -a "${SCRAPE_LOG:-/dev/null}" >&2
    rm -f "$scrapes"
fi
# 0, 3 and 6 are results (see run_bench.sh); anything else is a failure.
case $status in 0 | 3 | 6) exit 0 ;; *) exit "$status" ;; esac
