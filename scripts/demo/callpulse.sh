#!/usr/bin/env bash
# callpulse at work: a scripted softswitch event socket on 127.0.0.1:8021, callpulse in
# between, two WebSocket clients following extension 1001. The softswitch sends a bridge
# and an unbridge event, then closes; callpulse says so and exits 0.
set -euo pipefail
: "${BUILD:?}" "${SCRATCH:?}"
here=$(cd "$(dirname "$0")/../.." && pwd)
py=/usr/bin/python3  # Debian's, which has python3-websockets
peer=$here/tests/e2e/callpulse/esl_peer.py
client=$here/tests/e2e/callpulse/ws_client.py
callpulse=$BUILD/callpulse/callpulse
work=$SCRATCH/callpulse-demo
mkdir -p "$work/batches"

echo "-- settings: the event-socket password and one client token, stored as its digest"
token=demo-token-1001
line=$(printf '%s\n' "$token" | "$callpulse" -hash-token)
line=${line/\[\]/[\"1001\"]}
printf '{\n  "esl_password": "WaveTop",\n  "clients": [\n    %s\n  ]\n}\n' "$line" >"$work/settings.json"
cat "$work/settings.json"

"$py" "$peer" --batches "$work/batches" --report "$work/peer.txt" &
peer_pid=$!
until grep -q listening "$work/peer.txt" 2>/dev/null; do sleep 0.1; done

echo "-- callpulse (its log lines follow)"
"$callpulse" -config "$work/settings.json" &
cp_pid=$!
until grep -q "ESL connected" /var/log/tesselware/softswitch/callpulse/callpulse.log 2>/dev/null; do sleep 0.1; done

for n in 1 2; do
  "$py" "$client" follow "ws://127.0.0.1:9090/telephony?ext=1001" "$work/client$n.txt" \
    --protocol "bearer-$token" &
done
until [[ $(grep -c "WS connected: 1001" /var/log/tesselware/softswitch/callpulse/callpulse.log) -ge 2 ]]; do
  sleep 0.1
done

echo "-- the softswitch bridges 1001 with 5550100, then unbridges them"
"$py" - "$work/batches/001.json" <<'PY'
import json, sys
def event(name, ext, peer):
    body = "Event-Name: %s\nCaller-Caller-ID-Number: %s\nvariable_effective_callee_id_number: %s\n\n" % (name, ext, peer)
    return "Content-Length: %d\nContent-Type: text/event-plain\n\n%s" % (len(body), body)
with open(sys.argv[1] + ".tmp", "w") as f:
    json.dump({"pause": 0.5, "segments": [event("CHANNEL_BRIDGE", "1001", "5550100"),
                                           event("CHANNEL_UNBRIDGE", "1001", "5550100")]}, f)
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
PY
until grep -q DISCONNECTED "$work/client2.txt" 2>/dev/null && grep -q DISCONNECTED "$work/client1.txt"; do
  sleep 0.1
done
sleep 0.2

echo "-- the softswitch closes the event socket"
touch "$work/batches/close"
status=0
wait "$cp_pid" || status=$?
wait "$peer_pid" || true
sleep 0.3
for n in 1 2; do
  echo "-- WebSocket client $n received:"
  sed 's/^/   /' "$work/client$n.txt"
done
echo "-- callpulse exited with status $status"
ls -l /var/log/tesselware/softswitch/callpulse/
[[ $status -eq 0 ]]
