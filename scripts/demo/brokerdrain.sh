#!/usr/bin/env bash
# brokerdrain at work: one ActiveMQ broker with a STOMP connector in the sandbox, a few
# messages sent with python3-stomp, brokerdrain writing each into a file of its own.
set -euo pipefail
S=${SCRATCH:-/mnt}/demo-brokerdrain
PORT=61613
mkdir -p "$S/amq/conf" "$S/run"

echo "-- starting ActiveMQ with a STOMP connector on 127.0.0.1:$PORT"
cp /etc/activemq/instances-available/main/log4j2.properties "$S/amq/conf/"
sed 's#<transportConnector name="openwire" uri="tcp://127.0.0.1:61616"/>#<transportConnector name="stomp" uri="stomp://127.0.0.1:'$PORT'"/>#;s#useJmx="false"#useJmx="false" persistent="false"#' \
  /etc/activemq/instances-available/main/activemq.xml > "$S/amq/conf/activemq.xml"
java -Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -Dactivemq.home=/usr/share/activemq \
  -Dactivemq.base="$S/amq" -Dactivemq.conf="$S/amq/conf" -Dactivemq.data="$S/amq/data" \
  -Dactivemq.classpath="$S/amq/conf" -jar /usr/share/activemq/bin/activemq.jar start \
  "xbean:file:$S/amq/conf/activemq.xml" >"$S/amq/out.log" 2>&1 &
AMQ=$!
trap 'kill ${BD:-} $AMQ 2>/dev/null || true' EXIT
for _ in $(seq 1 300); do (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break; sleep 0.2; done

cat > "$S/run/config.yaml" <<YAML
brokers:
  - tcp://127.0.0.1:$PORT
  - tcp://127.0.0.1:61614
queueName: /queue/telemetry
username: ""
password: ""
log:
  dir: /var/log/tesselware/brokerdrain
  name: brokerdrain
  maxSize: 10
  maxBackups: 5
  compress: true
fileOutput:
  dir: $S/messages
  prefix: telemetry
  extension: json
YAML
echo "-- config.yaml (the second broker, 61614, is not running: brokerdrain keeps retrying it)"
cat "$S/run/config.yaml"

echo "-- starting brokerdrain"
(cd "$S/run" && exec "$BUILD/brokerdrain/brokerdrain") &
BD=$!
for _ in $(seq 1 100); do grep -q SUBSCRIBED /var/log/tesselware/brokerdrain/brokerdrain.log 2>/dev/null && break; sleep 0.1; done

echo "-- sending three messages with python3-stomp"
/usr/bin/python3 - <<'PY'
import base64, json, stomp
c = stomp.Connection([("127.0.0.1", 61613)])
c.connect(wait=True)
for doc in ({"site": "north-ridge", "pressure": 4.2}, {"site": "south-gate", "flow": 17}):
    c.send("/queue/telemetry", base64.b64encode(json.dumps(doc).encode()).decode())
c.send("/queue/telemetry", "plain text is written as received")
c.disconnect(receipt="sent")
PY
for _ in $(seq 1 100); do [[ $(ls "$S/messages" 2>/dev/null | wc -l) -ge 3 ]] && break; sleep 0.1; done
sleep 6  # long enough to see the unreachable broker retried

echo "-- message files"
for f in "$S/messages"/*; do
  echo "$(basename "$f"):"
  echo "    $(cat "$f")"
done
echo "-- log file /var/log/tesselware/brokerdrain/brokerdrain.log"
cat /var/log/tesselware/brokerdrain/brokerdrain.log
echo "-- stopping"
