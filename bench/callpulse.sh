#!/usr/bin/env bash
# callpulse fan-out: 1,000 WebSocket clients over 100 extensions, the scripted event socket
# sending 20,000 bridge events as fast as the relay reads them. Measures messages delivered
# per second and the 99th percentile latency from a frame's write to a client's receipt,
# for callpulse and for a Node.js relay with `ws` doing the same job on the same streams,
# and the CPU time each relay spent on it. While the burst runs, a probe opens 40 more
# clients one after another and times each handshake and the answer to a ping. Each run
# also prints the relay's socket-writing system calls per delivered message in the burst.
# callpulse runs with its metrics listener on (metrics_listen), scraped once a second with
# curl while it relays, as Prometheus would; the Node relay ignores that setting.
# METRICS=off runs it without the listener, for comparison.
# RUNS (default 3) rounds are run, each printed; the targets must hold in every one.
# Each round also runs callpulse over TLS (wss://, a P-256 certificate made here) and prints
# its figures beside the plain ones: what TLS costs, with no target.
set -euo pipefail
: "${BUILD:?}" "${SCRATCH:?}"
here=$(cd "$(dirname "$0")" && pwd)
bench=$BUILD/bench/callpulse/callpulse_bench
callpulse=$BUILD/callpulse/callpulse
ws_module=$BUILD/bench/callpulse/node/node_modules/ws
events=20000 exts=100 clients=1000
w=$SCRATCH/callpulse-bench
mkdir -p "$w"
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"

token=bench-token-$RANDOM$RANDOM
digest=$(printf '%s\n' "$token" | "$callpulse" -hash-token | sed 's/.*"token_sha256": "\([0-9a-f]*\)".*/\1/')
list=$(seq -s, -f '"%g"' 2000 $((2000 + exts - 1)))
listen='"metrics_listen": "127.0.0.1:9464", '
[[ ${METRICS:-on} != off ]] || listen=
printf '{"esl_password": "WaveTop", %s"clients": [{"token_sha256": "%s", "extensions": [%s]}]}\n' \
  "$listen" "$digest" "$list" >"$w/settings.json"

scrape() {  # relay pid, name: scrapes /metrics once a second while the relay runs
  local n=0
  while kill -0 "$1" 2>/dev/null; do
    curl -sf -o "$w/$2.metrics.tmp" http://127.0.0.1:9464/metrics &&
      mv "$w/$2.metrics.tmp" "$w/$2.metrics" && n=$((n + 1))
    sleep 1
  done
  echo "$n" >"$w/$2.scrapes"
}

run() {  # name, relay command...
  local name=$1
  shift
  rm -f "$w/go" "$w/ready"
  "$bench" peer "$events" "$exts" "$w/go" &
  local peer=$!
  sleep 0.3
  # `times` in the subshell reports the relay's CPU time once it has ended.
  ("$@" >"$w/$name.out" 2>&1; times >"$w/$name.cpu") &
  local relay=$!
  # Both, as Node may log the one before the other.
  until grep -q "ESL connected" "$w/$name.out" 2>/dev/null &&
    grep -q "WebSocket listening" "$w/$name.out"; do
    kill -0 "$relay" 2>/dev/null || { echo "$name did not start:"; cat "$w/$name.out"; return 1; }
    sleep 0.1
  done
  local scraper=
  if [[ $name == callpulse && -n $listen ]]; then
    rm -f "$w/$name.metrics" "$w/$name.scrapes"
    scrape "$relay" "$name" &
    scraper=$!
  fi
  "$bench" clients "$clients" "$exts" "$events" "$token" "$w/ready" >"$w/$name.result" &
  local cl=$!
  until [[ -e $w/ready ]]; do
    if ! kill -0 "$cl" 2>/dev/null; then
      # Let the peer send and close, which ends the relay too, before the next round.
      touch "$w/go"
      wait "$peer" "$relay" || true
      cat "$w/$name.result"
      return 1
    fi
    sleep 0.1
  done
  "$bench" probe "$token" 2000 40 "$w/go" >"$w/$name.probe" 2>&1 &
  local pr=$!
  local counter=
  count_writes "$relay" "$w/$name.writes" && counter=$!
  touch "$w/go"
  wait "$pr" || true
  wait "$cl" || true
  if [[ -n $counter ]]; then
    kill -INT "$counter" 2>/dev/null || true
    wait "$counter" || true
  fi
  wait "$peer" || true
  wait "$relay" || true
  [[ -z $scraper ]] || wait "$scraper" || true
  cat "$w/$name.result" "$w/$name.probe"
  writes_line "$name"
  if [[ -n $scraper ]]; then
    echo "metrics: $(cat "$w/$name.scrapes") scrapes answered, the last one saw" \
      "$(grep -h '^callpulse_messages_sent_total' "$w/$name.metrics" 2>/dev/null || echo nothing)"
  fi
}

# The relay's system calls that write to sockets (send, sendto, sendmsg, write, writev),
# counted by the kernel's tracepoints with perf from the clients' start to the end of the
# burst: the figure that coalescing brings down (log lines are writes too). Without perf
# the line says so.
write_calls=syscalls:sys_enter_sendto,syscalls:sys_enter_sendmsg,syscalls:sys_enter_write,syscalls:sys_enter_writev
count_writes() {  # subshell pid of the relay, output file; starts perf in the background
  local pid
  rm -f "$2"
  command -v perf >/dev/null || return 1
  pid=$(pgrep -P "$1" | head -1)
  [[ -n $pid ]] || return 1
  perf stat -x, -e "$write_calls" -p "$pid" -o "$2" 2>/dev/null &
}

writes_line() {  # name: the write calls per delivered message of that run
  local delivered
  delivered=$(sed -n 's/^delivered \([0-9]*\) of.*/\1/p' "$w/$1.result")
  if [[ ! -s $w/$1.writes || -z $delivered || $delivered == 0 ]]; then
    echo "write calls: not counted (perf missing or not permitted)"
    return
  fi
  awk -F, -v n="$delivered" '$3 ~ /^syscalls:sys_enter_/ {
      sub(/syscalls:sys_enter_/, "", $3); total += $1; parts = parts sprintf(" %s %d", $3, $1) }
    END { printf "write calls: %d during the burst, %.3f per delivered message (%s )\n", total, total / n, substr(parts, 2) }' \
    "$w/$1.writes"
}

report() {  # one round's table
  local ours_cpu node_cpu ours_rate ours_p99 node_rate node_p99 ours_hs ours_ping node_hs node_ping
  ours_cpu=$(cpu callpulse)
  node_cpu=$(cpu node)
  read -r ours_rate ours_p99 < <(sed 's/.*, \([0-9.]*\) msg\/s, p99 \([0-9.]*\) ms/\1 \2/' "$w/callpulse.result")
  read -r node_rate node_p99 < <(sed 's/.*, \([0-9.]*\) msg\/s, p99 \([0-9.]*\) ms/\1 \2/' "$w/node.result")
  read -r ours_hs ours_ping < <(sed 's/handshake p99 \([0-9.]*\) ms, ping p99 \([0-9.]*\) ms.*/\1 \2/' "$w/callpulse.probe")
  read -r node_hs node_ping < <(sed 's/handshake p99 \([0-9.]*\) ms, ping p99 \([0-9.]*\) ms.*/\1 \2/' "$w/node.probe")
  awk -v a="$ours_rate" -v b="$node_rate" -v c="$ours_p99" -v d="$node_p99" \
    -v e="$ours_cpu" -v f="$node_cpu" -v g="$ours_hs" -v h="$node_hs" -v i="$ours_ping" \
    -v j="$node_ping" 'BEGIN {
    printf "%-28s %12s %12s %8s\n", "", "callpulse", "node+ws", "ratio"
    printf "%-28s %12.0f %12.0f %7.2fx  (target >= 3)\n", "messages/s", a, b, (b > 0 ? a / b : 0)
    printf "%-28s %12.2f %12.2f %7.2fx  (target <= 0.33)\n", "p99 latency ms", c, d, (d > 0 ? c / d : 0)
    printf "%-28s %12.2f %12.2f %7.2fx  (ours < 100 ms)\n", "handshake p99 ms under load", g, h, (h > 0 ? g / h : 0)
    printf "%-28s %12.2f %12.2f %7.2fx  (ours < 100 ms)\n", "ping p99 ms under load", i, j, (j > 0 ? i / j : 0)
    # The machine may be shared; CPU time per message is the figure that load bends least.
    printf "%-28s %12.2f %12.2f %7.2fx\n", "relay CPU seconds", e, f, (f > 0 ? e / f : 0)
  }'
}

report_tls() {  # callpulse plain against callpulse over TLS, from this round
  local a b
  a=$(figures callpulse)
  b=$(figures callpulse-tls)
  awk -v a="$a" -v b="$b" 'BEGIN {
    split(a, p, " "); split(b, t, " ")
    printf "%-28s %12s %12s %10s\n", "", "plain", "TLS", "TLS/plain"
    n = split("messages/s,p99 latency ms,handshake p99 ms under load,ping p99 ms under load,relay CPU seconds", label, ",")
    for (i = 1; i <= n; i++)
      printf "%-28s %12.2f %12.2f %9.2fx\n", label[i], p[i], t[i], (p[i] > 0 ? t[i] / p[i] : 0)
  }'
}

figures() {  # rate, p99, handshake p99, ping p99 and CPU seconds of one run
  local rate p99 hs ping
  read -r rate p99 < <(sed 's/.*, \([0-9.]*\) msg\/s, p99 \([0-9.]*\) ms/\1 \2/' "$w/$1.result")
  read -r hs ping < <(sed 's/handshake p99 \([0-9.]*\) ms, ping p99 \([0-9.]*\) ms.*/\1 \2/' "$w/$1.probe")
  echo "$rate $p99 $hs $ping $(cpu "$1")"
}

cpu() {  # seconds of user plus system time of the relay
  sed -n 2p "$w/$1.cpu" | awk '{ split($1, u, /[ms]/); split($2, s, /[ms]/); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
}

(umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -keyout "$w/tls.key" -out "$w/tls.crt" -subj /CN=callpulse-bench \
  -addext subjectAltName=IP:127.0.0.1 2>/dev/null)
sed "s|^{|{\"tls_certificate_file\": \"$w/tls.crt\", \"tls_key_file\": \"$w/tls.key\", |" \
  "$w/settings.json" >"$w/settings-tls.json"

for round in $(seq "${RUNS:-3}"); do
  echo "-- round $round"
  echo "callpulse: $(run callpulse "$callpulse" -config "$w/settings.json")"
  echo "callpulse over TLS: $(CALLPULSE_BENCH_CA=$w/tls.crt run callpulse-tls "$callpulse" -config "$w/settings-tls.json")"
  report_tls
  if [[ ! -d $ws_module ]]; then
    echo "node+ws:   not measured (ws was not installed at build time: $ws_module)"
    continue
  fi
  echo "node+ws:   $(WS_MODULE=$ws_module run node node "$here/callpulse/node_relay.js" "$w/settings.json")"
  report
done
