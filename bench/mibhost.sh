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

# Milliseconds of one snmpget of each OID given, N rounds of one of each (so that a slow spell
# of the machine weighs on all of them alike); sets GET_MS[oid] to the median of its N.
declare -A GET_MS
get_medians() {
  local -A took=()
  local oid start end
  for _ in $(seq "$N"); do
    for oid in "$@"; do
      start=${EPOCHREALTIME/./}
      snmpget -v2c -c public -On -t 60 -r 0 127.0.0.1 "$oid" >/dev/null
      end=${EPOCHREALTIME/./}
      took[$oid]+="$((end - start)) "
    done
  done
  for oid in "$@"; do
    GET_MS[$oid]=$(tr ' ' '\n' <<<"${took[$oid]}" | grep . | sort -n |
      awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) / 1000 }')
  done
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

psql -d fieldbook -c "ANALYZE"
get_medians .1.3.6.1.2.1.1.1.0 .1.3.6.1.4.1.58213.1.100.0.0 .1.3.6.1.4.1.58213.1.1.0
master=${GET_MS[.1.3.6.1.2.1.1.1.0]}
count=${GET_MS[.1.3.6.1.4.1.58213.1.100.0.0]}
uptime=${GET_MS[.1.3.6.1.4.1.58213.1.1.0]}
pg=$("$BUILD/bench/mibhost/mibhost_floor" pg "$N")
sh=$("$BUILD/bench/mibhost/mibhost_floor" bash "$N")

echo "per GET, median of ${N} snmpget runs each, taken in turns (ours = mibhost through snmpd;"
echo "peer = snmpd's own sysDescr.0 plus the median of the mandated work measured alone)"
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
  # Statistics of these tables, not of the large ones, for both sides alike.
  psql -d fieldbook -c "ANALYZE"
fi

[[ ${MIBHOST_BENCH_WALK:-1} == 1 ]] || exit 0
# The full walk against the floor of its mandated work (the statements each GETNEXT sends,
# each on a connection of its own, and the probe children), both on the same tables in this
# run. The walk is cut into PARTS runs of GETNEXTs, and each run is timed on both sides one
# right after the other (in turns which goes first), so that a slow spell of the machine
# lies on both alike: the snmpwalk of a run starts from the OID the run before found and ends
# at the OID that its last GETNEXT finds, which together send the GETNEXTs of one full walk.
# snmpwalk times its walk itself (-Ct), without its own start.
PARTS=${MIBHOST_BENCH_WALK_PARTS:-16}
# CPU seconds (user + system) a process and its reaped children have used so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15 + $16 + $17) / hz }' "/proc/$1/stat"; }
mapfile -t plan < <("$BUILD/bench/mibhost/mibhost_floor" plan "$PARTS")
floor_part() {  # first end: adds to floor_ms, floor_steps, floor_cpu
  local ms steps cpu
  read -r ms steps cpu < <("$BUILD/bench/mibhost/mibhost_floor" walk "$1" "$2")
  floor_ms=$(awk -v a="$floor_ms" -v b="$ms" 'BEGIN { print a + b }')
  floor_steps=$((floor_steps + steps))
  floor_cpu=$(awk -v a="$floor_cpu" -v b="$cpu" 'BEGIN { print a + b }')
  part_floor=$ms
}
ours_part() {  # from to: adds to ours_ms, ours_values
  local out s
  out=$(snmpwalk -v2c -c public -On -t 120 -r 0 -Ct -CE "$2" 127.0.0.1 "$1" 2>"$SCRATCH/walk.err")
  s=$(sed -n 's/.*Total traversal time = \([0-9.]*\) seconds.*/\1/p' "$SCRATCH/walk.err")
  [[ -n $s ]] || { echo "snmpwalk from $1 to $2 failed: $(cat "$SCRATCH/walk.err")" >&2; exit 1; }
  ours_ms=$(awk -v a="$ours_ms" -v b="$s" 'BEGIN { print a + b * 1000 }')
  ours_values=$((ours_values + $(grep -c '^\.[0-9]' <<<"$out")))
  part_ours=$(awk -v b="$s" 'BEGIN { print b * 1000 }')
}
floor_ms=0 floor_steps=0 floor_cpu=0 ours_ms=0 ours_values=0 ratios=()
mibhost_cpu0=$(cpu_of "$mibhost_pid")
snmpd_cpu0=$(cpu_of "$SNMPD_PID")
i=0
for line in "${plan[@]}"; do
  read -r first end from to <<<"$line"
  if ((i % 2 == 0)); then
    floor_part "$first" "$end"
    ours_part "$from" "$to"
  else
    ours_part "$from" "$to"
    floor_part "$first" "$end"
  fi
  ratios+=("$(awk -v a="$part_ours" -v b="$part_floor" 'BEGIN { printf "%.2f", a / b }')")
  i=$((i + 1))
done
mibhost_cpu=$(awk -v a="$mibhost_cpu0" -v b="$(cpu_of "$mibhost_pid")" 'BEGIN { printf "%.2f", b - a }')
snmpd_cpu=$(awk -v a="$snmpd_cpu0" -v b="$(cpu_of "$SNMPD_PID")" 'BEGIN { printf "%.2f", b - a }')
# Every GETNEXT found a value but the final one, and each run's last value is the next run's
# start, which snmpwalk does not print.
values=$((ours_values + ${#plan[@]} - 1))
awk -v n="$values" -v steps="$floor_steps" -v o="$ours_ms" -v f="$floor_ms" -v parts="${#plan[@]}" \
  -v fc="$floor_cpu" -v mc="$mibhost_cpu" -v sc="$snmpd_cpu" -v r="${ratios[*]}" 'BEGIN {
  printf "full walk, 100 assets and 200 alerts, in %d runs: %d values in %.1f s (%.1f ms per GETNEXT)\n", parts, n, o / 1000, o / (n + 1)
  printf "floor (same connections, statements and probe children, no SNMP): %d GETNEXTs in %.1f s (%.1f ms per GETNEXT)\n", steps, f / 1000, f / steps
  printf "ratio of each run, ours / floor: %s\n", r
  printf "walk ratio, ours / floor: %.2f   target: at most 1.10\n", o / f
  printf "CPU seconds (user + system, children included): mibhost %.2f, snmpd %.2f, floor %.2f\n", mc, sc, fc
}'
