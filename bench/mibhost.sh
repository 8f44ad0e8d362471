#!/usr/bin/env bash
# mibhost benchmark: GETs per second through snmpd for the asset count (one database
# connection and query by design) and for the uptime metric (one bash child), against the
# master's own answer (sysDescr.0) plus the floor of that mandated work; then the time of one
# GETNEXT over the tables at 100 and at 20,000 assets; then the time of a full walk with 100
# assets and 200 alerts against the floor of its mandated work.
set -euo pipefail
: "${BUILD:?}" "${SCRATCH:?}"
N=${MIBHOST_BENCH_GETS:-60}

source scripts/lib/peers.sh
own_var

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

start_fieldbook
psql() { pg -At "$@"; }

start_snmpd_master
pids+=("$SNMPD_PID")
"$BUILD/mibhost/mibhost" 2>"$SCRATCH/mibhost.log" &
mibhost_pid=$!
pids+=("$mibhost_pid")
for _ in $(seq 100); do grep -q "registered successfully" "$SCRATCH/mibhost.log" && break; sleep 0.1; done

# Mean milliseconds of one snmpget of the OID, N times in a row.
per_get() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$N"); do
    snmpget -v2c -c public -On -t 60 -r 0 127.0.0.1 "$1" >/dev/null
  done
  end=$(date +%s%N)
  awk -v t=$((end - start)) -v n="$N" 'BEGIN { printf "%.3f", t / 1e6 / n }' 
}
row() {  # name, ours ms, peer ms
  awk -v name="$1" -v ours="$2" -v peer="$3" \
    'BEGIN { printf "%-34s %9.1f/s %9.1f/s   ratio %.2f\n", name, 1000 / ours, 1000 / peer, ours / peer }'
}

psql -d fieldbook -c "INSERT INTO tesselnms.scada_assets
  SELECT i, gen_random_uuid(), 'node-' || i, ('10.0.' || (i / 250) || '.' || (i % 250 + 1))::inet,
         i % 3 <> 0, 'PLC' FROM generate_series(1, 100) i"
psql -d fieldbook -c "INSERT INTO alert
  SELECT i, (i % 100) + 1, 'SVC-' || i, 'alert ' || i, 1765760000 + i, 'detail ' || i, false
  FROM generate_series(1, 200) i"

master=$(per_get .1.3.6.1.2.1.1.1.0)
pg=$("$BUILD/bench/mibhost/mibhost_floor" pg "$N")
sh=$("$BUILD/bench/mibhost/mibhost_floor" bash "$N")
count=$(per_get .1.3.6.1.4.1.58213.1.100.0.0)
uptime=$(per_get .1.3.6.1.4.1.58213.1.1.0)

echo "per GET, ${N} snmpget runs each (ours = mibhost through snmpd; peer = snmpd's own"
echo "sysDescr.0 plus the mandated work measured alone)"
printf '  snmpd sysDescr.0: %.1f ms   libpq connect + asset statement: %.1f ms   bash -c uptime: %.1f ms\n' \
  "$master" "$pg" "$sh"
printf '%-34s %11s %11s   %s\n' "GETs per second" "ours" "peer" "ratio of times, ours / peer"
row "GET .100.0.0 (asset count)" "$count" "$(awk -v a="$master" -v b="$pg" 'BEGIN { print a + b }')"
row "GET .1.0 (uptime)" "$uptime" "$(awk -v a="$master" -v b="$sh" 'BEGIN { print a + b }')"
echo "target: ratio at most 1.15"

# Mean milliseconds of one GETNEXT: a GETBULK of 25 repetitions from each of the OIDs given,
# which snmpd passes on as 25 GETNEXTs one after another, so that the manager's start-up
# weighs little.
per_getnext() {
  local start end values
  start=$(date +%s%N)
  values=$(for oid in "$@"; do
    snmpbulkget -v2c -c public -On -t 60 -r 0 -Cn0 -Cr25 127.0.0.1 "$oid"
  done | grep -c ' = ')
  end=$(date +%s%N)
  awk -v t=$((end - start)) -v n="$values" 'BEGIN { printf "%.3f", t / 1e6 / n }'
}
# GETNEXT starts spread over the tables of ASSETS assets (two alerts each): every asset
# column and alert column, rows from first to last.
getnext_starts() {
  awk -v assets="$1" -v n="${MIBHOST_BENCH_GETNEXTS:-28}" 'BEGIN {
    for (i = 0; i < n; i++) {
      row = 1 + int(i * (assets - 1) / (n - 1))
      if (i % 2 == 0) printf ".1.3.6.1.4.1.58213.1.100.%d.%d\n", i % 7 + 1, row
      else printf ".1.3.6.1.4.1.58213.1.100.8.%d.%d.%d\n", row, int(i / 2) % 2 + 1, i % 4 + 1
    }
  }'
}
# The cost of one GETNEXT must not grow with the tables: the same spread of starts over 100
# assets and 200 alerts, then over 20,000 assets and 40,000 alerts (with the index the schema
# creates, and the statistics autovacuum would have gathered by then).
if [[ ${MIBHOST_BENCH_LARGE:-1} == 1 ]]; then
  mapfile -t small < <(getnext_starts 100)
  per_getnext "${small[@]:0:5}" >/dev/null  # warm up
  small_ms=$(per_getnext "${small[@]}")
  psql -d fieldbook -c "TRUNCATE tesselnms.scada_assets, alert"
  psql -d fieldbook -c "INSERT INTO tesselnms.scada_assets
    SELECT i, gen_random_uuid(), 'node-' || i, ('10.' || (i / 62500) || '.' || (i / 250 % 250) || '.' || (i % 250 + 1))::inet,
           i % 3 <> 0, 'PLC' FROM generate_series(1, 20000) i"
  psql -d fieldbook -c "INSERT INTO alert
    SELECT i, (i % 20000) + 1, 'SVC-' || i, 'alert ' || i, 1765760000 + i, 'detail ' || i, false
    FROM generate_series(1, 40000) i"
  psql -d fieldbook -c "VACUUM ANALYZE"
  mapfile -t large < <(getnext_starts 20000)
  per_getnext "${large[@]:0:5}" >/dev/null
  large_ms=$(per_getnext "${large[@]}")
  awk -v s="$small_ms" -v l="$large_ms" -v n="${#small[@]}" 'BEGIN {
    printf "GETNEXT over the tables, 25 from each of %d starts spread over every column: %.1f ms with 100 assets and 200 alerts, %.1f ms with 20000 assets and 40000 alerts\n", n, s, l
    printf "GETNEXT ratio, 20000 assets / 100: %.2f   target: at most 1.5\n", l / s
  }'
  # The walk below is of the 100-asset tables.
  psql -d fieldbook -c "TRUNCATE tesselnms.scada_assets, alert"
  psql -d fieldbook -c "INSERT INTO tesselnms.scada_assets
    SELECT i, gen_random_uuid(), 'node-' || i, ('10.0.' || (i / 250) || '.' || (i % 250 + 1))::inet,
           i % 3 <> 0, 'PLC' FROM generate_series(1, 100) i"
  psql -d fieldbook -c "INSERT INTO alert
    SELECT i, (i % 100) + 1, 'SVC-' || i, 'alert ' || i, 1765760000 + i, 'detail ' || i, false
    FROM generate_series(1, 200) i"
fi

[[ ${MIBHOST_BENCH_WALK:-1} == 1 ]] || exit 0
# The full walk against the floor of its mandated work (the statements each GETNEXT sends,
# each on a connection of its own, and the probe children), both on the same tables in this
# run.
# CPU seconds (user + system) a process and its reaped children have used so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15 + $16 + $17) / hz }' "/proc/$1/stat"; }
TIMEFORMAT='%U %S'
{ time "$BUILD/bench/mibhost/mibhost_floor" walk >"$SCRATCH/floor.out"; } 2>"$SCRATCH/floor.cpu"
read -r floor_ms floor_values <"$SCRATCH/floor.out"
floor_cpu=$(awk '{ printf "%.2f", $1 + $2 }' "$SCRATCH/floor.cpu")
mibhost_cpu0=$(cpu_of "$mibhost_pid")
snmpd_cpu0=$(cpu_of "$SNMPD_PID")
start=$(date +%s%N)
lines=$(snmpwalk -v2c -c public -On -t 120 -r 0 127.0.0.1 .1.3.6.1.4.1.58213.1 | wc -l)
end=$(date +%s%N)
mibhost_cpu=$(awk -v a="$mibhost_cpu0" -v b="$(cpu_of "$mibhost_pid")" 'BEGIN { printf "%.2f", b - a }')
snmpd_cpu=$(awk -v a="$snmpd_cpu0" -v b="$(cpu_of "$SNMPD_PID")" 'BEGIN { printf "%.2f", b - a }')
awk -v n="$lines" -v t=$((end - start)) -v f="$floor_ms" -v fn="$floor_values" \
  -v fc="$floor_cpu" -v mc="$mibhost_cpu" -v sc="$snmpd_cpu" 'BEGIN {
  ours = t / 1e6
  printf "full walk, 100 assets and 200 alerts: %d values in %.1f s (%.1f ms per GETNEXT)\n", n, ours / 1000, ours / (n + 1)
  printf "floor (same connections, statements and probe children, no SNMP): %d values in %.1f s (%.1f ms per GETNEXT)\n", fn, f / 1000, f / (fn + 1)
  printf "walk ratio, ours / floor: %.2f   target: at most 1.10\n", ours / f
  printf "CPU seconds (user + system, children included): mibhost %.2f, snmpd %.2f, floor %.2f\n", mc, sc, fc
}'
