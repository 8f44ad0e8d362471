#!/usr/bin/env bash
# 50,000 messages of 1 KiB (Base64 JSON) queued on one ActiveMQ broker, then drained into
# files by brokerdrain; by the floor consumer, a minimal C++ reader doing the same file and
# log work with plain system calls on one thread (the least that job costs); by a
# python3-stomp consumer writing the same files (no log lines); and by a reader that
# discards every message (what the broker can deliver at most). Each rate counts from the
# first message's arrival to the last one's handling, so start-up and connecting are left
# out alike. brokerdrain runs over TLS (stomp+ssl, an ECDSA P-256 certificate) and over
# plain TCP, to show what TLS costs, and over plain TCP with client acknowledgement (an ACK
# for each message once its file is in place), without and with fsync. brokerdrain over plain
# TCP and the floor consumer run five turns each, taking turns; the fastest of each counts.
set -euo pipefail
N=${N:-50000}
PORT=61613
TLS_PORT=61614
QUEUE=/queue/bench
S=${SCRATCH:-/mnt}/bench-brokerdrain
TOOL=$BUILD/bench/brokerdrain/brokerdrain_stomp_bench
DRAIN=$BUILD/brokerdrain/brokerdrain
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$S/amq/conf" "$S/pki"

# A CA and a broker certificate for localhost, in a keystore for the TLS connector.
(cd "$S/pki" && key="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes" &&
  openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca &&
  openssl req $key -keyout broker.key -out broker.csr -subj /CN=broker &&
  printf 'subjectAltName=DNS:localhost\n' >broker.ext &&
  openssl x509 -req -in broker.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile broker.ext -out broker.pem &&
  openssl pkcs12 -export -in broker.pem -inkey broker.key -certfile ca.pem -name broker \
    -passout pass:changeit -out broker.p12 &&
  keytool -importkeystore -noprompt -srckeystore broker.p12 -srcstoretype PKCS12 \
    -srcstorepass changeit -destkeystore broker.jks -deststoretype JKS -deststorepass changeit) \
  >"$S/pki/make.log" 2>&1 || { cat "$S/pki/make.log"; exit 1; }

cp /etc/activemq/instances-available/main/log4j2.properties "$S/amq/conf/"
sed -e 's#<transportConnector name="openwire" uri="tcp://127.0.0.1:61616"/>#<transportConnector name="stomp" uri="stomp://127.0.0.1:'$PORT'"/><transportConnector name="stomp+ssl" uri="stomp+ssl://127.0.0.1:'$TLS_PORT'"/>#' \
  -e 's#</transportConnectors>#</transportConnectors><sslContext><sslContext keyStore="file:'"$S"'/pki/broker.jks" keyStorePassword="changeit"/></sslContext>#' \
  /etc/activemq/instances-available/main/activemq.xml > "$S/amq/conf/activemq.xml"
java -Xmx1g -XX:+UseSerialGC -Dactivemq.home=/usr/share/activemq -Dactivemq.base="$S/amq" \
  -Dactivemq.conf="$S/amq/conf" -Dactivemq.data="$S/amq/data" -Dactivemq.classpath="$S/amq/conf" \
  -jar /usr/share/activemq/bin/activemq.jar start "xbean:file:$S/amq/conf/activemq.xml" >"$S/amq/out.log" 2>&1 &
AMQ=$!
trap 'kill $AMQ 2>/dev/null || true; [[ -n ${BD:-} ]] && kill $BD 2>/dev/null || true' EXIT
for p in $PORT $TLS_PORT; do
  for _ in $(seq 1 300); do (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null && break; sleep 0.2; done
done

# One 1 KiB Base64 body: a JSON document of 768 bytes.
/usr/bin/python3 -c '
import base64, json
doc = {"id": 1, "site": "north-ridge", "payload": ""}
doc["payload"] = "x" * (768 - len(json.dumps(doc)))
print(base64.b64encode(json.dumps(doc).encode()).decode(), end="")' > "$S/body"
echo "body: $(wc -c < "$S/body") bytes of Base64, $N messages"

fill() { "$TOOL" send $PORT $QUEUE "$N" "$S/body"; }
count() { find "$1" -maxdepth 1 -type f -name '*.json' 2>/dev/null | wc -l; }
# Seconds from the first message file to the last.
firstToLast() {
  find "$1" -maxdepth 1 -type f -name '*.json' -printf '%T@\n' | sort -n |
    awk 'NR == 1 { first = $1 } { last = $1 } END { print last - first }'
}
filesWritten() {
  curl -s http://127.0.0.1:9464/metrics | awk '/^brokerdrain_files_written_total/ { n = $2 } END { print n + 0 }'
}
# CPU seconds (user and system) a running process has used.
cpuSeconds() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
# Context switches (voluntary and not) of all a running process's threads.
contextSwitches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ { s += $2 } END { print s }'; }

# One round unmeasured, so that every consumer meets a broker warmed up alike.
fill
"$TOOL" drain $PORT $QUEUE "$N" >/dev/null

# brokerdrain with the one broker entry $1 (and settings lines $2); sets ours and ours_cpu.
runDrain() {
  fill
  rm -rf "$S/bd"
  mkdir -p "$S/bd"
  cat > "$S/bd/config.yaml" <<YAML
brokers:
  - $1
queueName: $QUEUE
log:
  dir: $S/bd/log
  name: brokerdrain
  maxSize: 50
  maxBackups: 2
fileOutput:
  dir: $S/bd/out
  prefix: msg
  extension: json
metricsListen: 127.0.0.1:9464
$2
YAML
  (cd "$S/bd" && exec "$DRAIN") &
  BD=$!
  # The metrics are scraped once a second, as Prometheus would, and tell when every file is
  # written. Listing the output folder meanwhile would hold its lock against brokerdrain's
  # creates and renames, and cost CPU that the floor consumer's turns do not pay.
  until [[ $(filesWritten) -ge $N ]]; do sleep 1; done
  [[ $(filesWritten) -eq $N ]] || { echo "metrics say $(filesWritten) files written, not $N"; exit 1; }
  ours_cpu=$(cpuSeconds $BD)
  ours_ctx=$(contextSwitches $BD)
  kill $BD; wait $BD 2>/dev/null || true; BD=
  [[ $(count "$S/bd/out") -eq $N ]] || { echo "brokerdrain wrote $(count "$S/bd/out") files"; exit 1; }
  ours=$(firstToLast "$S/bd/out")
  rm -rf "$S/bd"
}

# brokerdrain over TLS, then over plain TCP
runDrain "ssl://localhost:$TLS_PORT" "caFile: $S/pki/ca.pem"
tls=$ours
tls_cpu=$ours_cpu
tls_ctx=$ours_ctx
runDrain "tcp://127.0.0.1:$PORT" "ack: client-individual"
ack=$ours
ack_cpu=$ours_cpu
ack_ctx=$ours_ctx
runDrain "tcp://127.0.0.1:$PORT" "ack: client-individual
fsync: true"
sync=$ours
sync_cpu=$ours_cpu
rate() { awk "BEGIN { printf \"%.0f\", ($N - 1) / $1 }"; }
# Whether $1 seconds is less than $2 (or $2 is not set yet).
faster() { [[ -z $2 ]] || awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

# The floor consumer; sets floor_turn and floor_turn_cpu.
runFloor() {
  mkdir -p "$S/floor"
  fill
  TIMEFORMAT='%U %S'
  { time "$TOOL" floor $PORT $QUEUE "$N" "$S/floor/out" "$S/floor/floor.log" >"$S/floor/rate"; } 2>"$S/floor/cpu"
  floor_turn=$(cat "$S/floor/rate")
  floor_turn_cpu=$(awk '{ print $1 + $2 }' "$S/floor/cpu")
  [[ $(count "$S/floor/out") -eq $N ]] || { echo "floor consumer wrote $(count "$S/floor/out") files"; exit 1; }
  rm -rf "$S/floor"
}
# brokerdrain over plain TCP and the floor consumer, five turns each, taking turns: the
# machine's pace drifts from one minute to the next, so one turn of each could set a fast
# minute against a slow one. The fastest turn of each counts, with its CPU.
plain="" floor="" plain_turns="" floor_turns=""
plainTurn() {
  runDrain "tcp://127.0.0.1:$PORT" ""
  plain_turns+=" $(rate "$ours")"
  if faster "$ours" "$plain"; then plain=$ours plain_cpu=$ours_cpu plain_ctx=$ours_ctx; fi
}
floorTurn() {
  runFloor
  floor_turns+=" $(rate "$floor_turn")"
  if faster "$floor_turn" "$floor"; then floor=$floor_turn floor_cpu=$floor_turn_cpu; fi
}
for turn in 1 2 3 4 5; do
  if ((turn % 2)); then plainTurn; floorTurn; else floorTurn; plainTurn; fi
done
ours=$plain ours_cpu=$plain_cpu ours_ctx=$plain_ctx

# python3-stomp doing the same job
fill
py=$(/usr/bin/python3 "$HERE/brokerdrain/consume.py" $PORT $QUEUE "$N" "$S/py")
[[ $(count "$S/py") -eq $N ]] || { echo "python consumer wrote $(count "$S/py") files"; exit 1; }
rm -rf "$S/py"

# the broker's delivery limit: read and discard
fill
discard=$("$TOOL" drain $PORT $QUEUE "$N")

printf 'msg/s per turn: brokerdrain%s; floor consumer%s\n' "$plain_turns" "$floor_turns"
printf '%-44s %10s msg/s\n' "brokerdrain (decode, log, write files):" "$(rate "$ours")"
printf '%-44s %10s msg/s\n' "brokerdrain over TLS (same work):" "$(rate "$tls")"
printf '%-44s %10s msg/s\n' "brokerdrain, ack: client-individual:" "$(rate "$ack")"
printf '%-44s %10s msg/s\n' "the same with fsync: true:" "$(rate "$sync")"
printf '%-44s %10s msg/s\n' "floor consumer (same work, plain syscalls):" "$(rate "$floor")"
printf '%-44s %10s msg/s\n' "python3-stomp consumer (files, no log):" "$(rate "$py")"
printf '%-44s %10s msg/s\n' "discarding STOMP reader (broker limit):" "$(rate "$discard")"
printf '%-44s %10.1f us/msg\n' "brokerdrain CPU (all its threads):" "$(awk "BEGIN { print $ours_cpu / $N * 1e6 }")"
printf '%-44s %10.1f us/msg\n' "brokerdrain CPU over TLS:" "$(awk "BEGIN { print $tls_cpu / $N * 1e6 }")"
printf '%-44s %10.1f us/msg\n' "brokerdrain CPU, ack: client-individual:" "$(awk "BEGIN { print $ack_cpu / $N * 1e6 }")"
printf '%-44s %10.1f us/msg\n' "the same with fsync: true:" "$(awk "BEGIN { print $sync_cpu / $N * 1e6 }")"
printf '%-44s %10.1f us/msg\n' "floor consumer CPU:" "$(awk "BEGIN { print $floor_cpu / $N * 1e6 }")"
printf '%-44s %10.3f\n' "brokerdrain context switches per message:" "$(awk "BEGIN { print $ours_ctx / $N }")"
printf '%-44s %10.3f\n' "the same over TLS:" "$(awk "BEGIN { print $tls_ctx / $N }")"
printf '%-44s %10.3f\n' "the same, ack: client-individual:" "$(awk "BEGIN { print $ack_ctx / $N }")"
printf 'ratio brokerdrain / floor consumer:  %.2f (target >= 0.9, ack: auto)\n' "$(awk "BEGIN { print $floor / $ours }")"
printf 'ratio with client acknowledgement:   %.2f\n' "$(awk "BEGIN { print $floor / $ack }")"
printf 'ratio brokerdrain / python3-stomp:   %.2f\n' "$(awk "BEGIN { print $py / $ours }")"
