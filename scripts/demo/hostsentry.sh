#!/usr/bin/env bash
# hostsentry demo: snmptrapd receives the traps; the settings have low thresholds for the
# disk and for the traffic of eth0, a veth pair whose far end lives in a second network
# namespace. A burst of traffic raises the eth0 alert and the quiet after it clears it.
# Runs inside the sandbox of scripts/demo/sandbox-run ($BUILD, $SCRATCH).
set -euo pipefail
work=$SCRATCH/hostsentry-demo
mkdir -p "$work/trapd"

echo "-- snmptrapd on 127.0.0.1:162, community meadow"
echo "authCommunity log meadow" >"$work/trapd/snmptrapd.conf"
SNMP_PERSISTENT_DIR=$work/trapd snmptrapd -f -C -c "$work/trapd/snmptrapd.conf" -m "" -On \
  -Lf "$work/trapd/log" -F "TRAP %v\n" udp:127.0.0.1:162 &
trapd=$!
ip netns add far
trap 'kill $trapd ${hs:-} 2>/dev/null || true; ip netns delete far 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q "NET-SNMP version" "$work/trapd/log" 2>/dev/null && break; sleep 0.1; done

echo "-- eth0: veth pair 192.0.2.1 <-> 192.0.2.2 (far end in namespace 'far')"
ip link add eth0 type veth peer name peer0
ip link set peer0 netns far
ip addr add 192.0.2.1/30 dev eth0
ip netns exec far ip addr add 192.0.2.2/30 dev peer0
ip link set eth0 up
ip netns exec far ip link set peer0 up

echo "-- /etc/default/tessel (on a tmpfs of this sandbox)"
mount -t tmpfs -o mode=755 tmpfs /etc/default
cat >/etc/default/tessel <<INI
[HOSTSENTRY]
interval_seconds = 1
max-disk = 1
max-network-mbps = 0.5
interfaces = eth0
device_id = demo-host
INI
sed 's/^/   /' /etc/default/tessel

"$BUILD/hostsentry/hostsentry" >"$work/out" 2>"$work/err" &
hs=$!
sleep 2.5
echo "-- a burst of 3 MB out of eth0"
/usr/bin/python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(3000): s.sendto(bytes(1000), ("192.0.2.2", 9))'
sleep 4
kill $hs
wait $hs 2>/dev/null || true
hs=

echo "-- hostsentry, standard output (one line per trap sent)"
sed 's/^/   /' "$work/out"
echo "-- hostsentry, log (standard error): the first cycle in full, then all but the comparisons"
awk 'NR <= 9 || !/ Threshold / { print "   " $0 } END { print "   (" NR " lines in all)" }' "$work/err"
echo "-- snmptrapd received $(grep -c '^TRAP ' "$work/trapd/log") traps:"
grep '^TRAP ' "$work/trapd/log" | sed 's/^TRAP /   /; s/\t/\n     /g'
