#!/usr/bin/env bash
# hostsentry: CPU time per check cycle and peak resident size over 60 cycles of 1 second,
# beside the resident size of snmpd, the monitoring agent it runs next to.
# Targets: at most 1 ms of CPU per cycle, at most a quarter of snmpd's resident size.
# Runs inside the sandbox of scripts/demo/sandbox-run ($BUILD, $SCRATCH).
set -euo pipefail
cycles=${HOSTSENTRY_BENCH_CYCLES:-60}
work=$SCRATCH/hostsentry-bench
mkdir -p "$work/trapd" "$work/snmpd"

# The sandbox's own /etc/default for the settings file.
mount -t tmpfs -o mode=755 tmpfs /etc/default
cat >/etc/default/tessel <<INI
[HOSTSENTRY]
interval_seconds = 1
max-disk = 0
INI

echo "authCommunity log meadow" >"$work/trapd/snmptrapd.conf"
SNMP_PERSISTENT_DIR=$work/trapd snmptrapd -f -C -c "$work/trapd/snmptrapd.conf" -m "" -On \
  -Lf "$work/trapd/log" -F "TRAP %v\n" udp:127.0.0.1:162 &
trapd=$!
printf 'rocommunity public 127.0.0.1\nagentaddress udp:127.0.0.1:161\n' >"$work/snmpd/snmpd.conf"
SNMP_PERSISTENT_DIR=$work/snmpd snmpd -f -C -c "$work/snmpd/snmpd.conf" -Lf "$work/snmpd/log" &
snmpd=$!
trap 'kill $trapd $snmpd ${hs:-} 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q "NET-SNMP version" "$work/trapd/log" 2>/dev/null && break; sleep 0.1; done

"$BUILD/hostsentry/hostsentry" >"$work/out" 2>"$work/err" &
hs=$!
cycles_done() { grep -c "for CPU," "$work/err" || true; }
wait_cycles() {
  for _ in $(seq $(($1 * 4 + 20))); do
    [[ $(cycles_done) -ge $1 ]] && return 0
    sleep 0.25
  done
  echo "hostsentry ran only $(cycles_done) cycles" >&2
  exit 1
}
# Time on CPU in nanoseconds (first field of schedstat), from the end of the first cycle
# (start-up and the first readings are behind us) to the end of cycle 1 + $cycles.
wait_cycles 1
cpu_start=$(cut -d' ' -f1 /proc/$hs/schedstat)
wait_cycles $((cycles + 1))
cpu_end=$(cut -d' ' -f1 /proc/$hs/schedstat)

cpu_ns=$((cpu_end - cpu_start))
hs_kb=$(awk '/^VmHWM:/ {print $2}' /proc/$hs/status)
snmpwalk -v 2c -c public -On 127.0.0.1 .1.3.6.1.2.1.1 >/dev/null 2>&1 || true  # let snmpd serve once
snmpd_kb=$(awk '/^VmHWM:/ {print $2}' /proc/$snmpd/status)
kill $hs
wait $hs 2>/dev/null || true
traps=$(grep -c "^TRAP " "$work/trapd/log" || true)

awk -v n="$cycles" -v ns="$cpu_ns" -v hs="$hs_kb" -v sd="$snmpd_kb" -v traps="$traps" 'BEGIN {
  per = ns / n / 1e6
  printf "cycles run                  %d (traps received by snmptrapd: %d)\n", n, traps
  printf "%-28s %12s %12s %8s\n", "", "hostsentry", "snmpd", "ratio"
  printf "%-28s %12.3f %12s %8s   target <= 1 ms: %s\n", "CPU per cycle (ms)", per, "-", "-", per <= 1 ? "met" : "MISSED"
  printf "%-28s %12d %12d %8.2f   target <= 0.25: %s\n", "peak resident size (KiB)", hs, sd, hs / sd, hs / sd <= 0.25 ? "met" : "MISSED"
}'
