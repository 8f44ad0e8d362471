#!/usr/bin/env bash
# rowferry benchmarks, run by ./dev bench inside a sandbox. Each line prints our figure,
# the peer's figure and the ratio.
#   rows:   25,000 pending rows, batch 1,000, interval 0, three mapped columns, against a bare
#           libpq program sending the same statements: per batch the connection and table
#           checks of rowferry's cycle, the select of the batch's keys and the reads of its rows
#           in chunks of at most 4 MiB, per row the insert and the status update that marks the
#           row only as it was read (its xmin), prepared once per batch as rowferry does (the
#           limit of the row-by-row protocol);
#           both timed from their start until the same watch finds no pending row, with the
#           same partial index already in place; best of twelve runs each, taking turns;
#           rowferry runs with its metrics listener on and scraped once a second
#   index:  one select on 1,000,000 synced + 1,000 pending rows against 1,000 + 1,000
#   memory: peak resident size for one batch of 10,000 rows of 1 KiB, and for one batch of
#           500 rows of 1 MiB
#   sftp:   one 256 MiB file and 1,000 files of 64 KiB through transferFile against OpenSSH's
#           sftp -b, each over one connection whose set-up counts on both sides; best of
#           three runs each, taking turns
# BENCH_PARTS picks sections (default: "rows index memory sftp").
set -euo pipefail
source scripts/lib/peers.sh
want() { [[ " ${BENCH_PARTS:-rows index memory sftp} " == *" $1 "* ]]; }
bin=$BUILD/rowferry/rowferry
peer=$BUILD/bench/rowferry/rowferry_protocol_peer
start_pg
tcp="host=127.0.0.1 port=5432 user=postgres sslmode=disable"
for db in src dst; do pg -c "CREATE DATABASE $db"; done
# Three decimals: a figure just under its target must not print as meeting it.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

settings() {  # source db, dest db, table, batch, extra table fields
  cat <<YAML
configurations:
  - {name: bench, host: 127.0.0.1, port: 5432, user: postgres, sslmode: disable, dbname: $1,
     dest_dbname: $2, tables: [{name: $3, dest_table: $3, key_field: id, $5}]}
destinations:
  - {host: 127.0.0.1, port: 5432, user: postgres, sslmode: disable}
daemon: {interval_seconds: 0, batch_size: $4, known_hosts_file: /dev/null}
YAML
}

if want rows; then
# Turns of 25,000 rows, many of them taking turns: the machine's pace drifts by a fifth within
# a minute, so one side's best minute-long turn could fall where the other side had none.
rows=25000 rounds=12
echo "== rows: $rows pending rows, batch 1,000, best of $rounds turns each"
for db in peer_src peer_dst; do pg -c "CREATE DATABASE $db"; done
# Autovacuum would clean up one side's tables while the other side runs; the turns vacuum
# and checkpoint instead, between runs.
quiet="WITH (autovacuum_enabled = false)"
for db in src peer_src; do
  pg -d $db -c "CREATE TABLE bench (id int PRIMARY KEY, name text, reading double precision,
                  is_synced int, is_remote_data boolean) $quiet" \
     -c "INSERT INTO bench (id, name, reading) SELECT g, 'station-' || g, g * 0.25
         FROM generate_series(1, $rows) g"
done
# rowferry's start-up pass would create this index itself; building it is not row copying.
for db in src peer_src; do
  pg -d $db -c "CREATE INDEX ON bench (id) WHERE (is_synced IS NULL OR is_synced = 0)
                AND (is_remote_data IS NULL OR is_remote_data = false)" -c "ANALYZE bench"
done
for db in dst peer_dst; do
  pg -d $db -c "CREATE TABLE bench (id int PRIMARY KEY, name text, reading double precision,
                  is_remote_data boolean) $quiet"
done
settings src dst bench 1000 "field_map: {id: id, name: name, reading: reading}" |
  sed 's/known_hosts_file: /metrics_listen: "127.0.0.1:9464", known_hosts_file: /' >"$SCRATCH/rows.yaml"
# Prometheus' part: one scrape a second for as long as rowferry runs, each one checked, over
# one kept connection as Prometheus scrapes (a new curl every second would cost the machine
# more than the scrape costs rowferry). It says when it is up: Prometheus is a server that
# is running already, and Python's start (a fifth of a second of CPU here) is not rowferry's
# work, so a turn's clock starts once the scraper has started.
scrape_every_second() {
  exec python3 - "$SCRATCH/scrapes" "$SCRATCH/scraper.up" <<'PY'
import http.client, re, sys, time
answered = open(sys.argv[1], "a", buffering=1)
open(sys.argv[2], "w").close()
conn = None
while True:
    time.sleep(1)
    try:
        conn = conn or http.client.HTTPConnection("127.0.0.1", 9464, timeout=5)
        conn.request("GET", "/metrics")
        if re.search(rb"(?m)^rowferry_rows_marked_total", conn.getresponse().read()):
            answered.write("ok\n")
    except (OSError, http.client.HTTPException):
        conn = None  # not listening yet, or the connection was closed: connect again
PY
}
# Between runs every row is pending again and the destinations are empty.
again() {
  for pair in "peer_src peer_dst" "src dst"; do
    set -- $pair
    pg -q -d "$1" -c "UPDATE bench SET is_synced = NULL" -c "VACUUM ANALYZE bench"
    pg -q -d "$2" -c "TRUNCATE bench"
  done
  pg -q -c CHECKPOINT
}
# Both sides are timed from outside, from their start (starting and connecting count) until
# one psql session, asking ten times a second, finds no pending row left on their source: the
# same watch costs both servers the same and is as late for both. It asks the partial index
# for one pending row, so that watching costs the server next to nothing. A new psql and
# server backend for every look would cost the machine more than it costs either side.
until_none_pending() {  # source db; prints the time the watch found no pending row
  printf '%s \\watch 0.1\n' "SELECT count(*) FROM (SELECT 1 FROM bench WHERE (is_synced IS
    NULL OR is_synced = 0) AND (is_remote_data IS NULL OR is_remote_data = false) LIMIT 1) p" |
    pg -At -d "$1" 2>/dev/null | { grep -m1 -qx 0; date +%s.%N >"$SCRATCH/until.end"; } || true  # psql ends on SIGPIPE
  cat "$SCRATCH/until.end"
}
rate() { awk -v n="$1" -v s="$2" -v e="$3" 'BEGIN { printf "%.0f", n / (e - s) }'; }
peer_turn() {
  local start end copied
  start=$(date +%s.%N)
  "$peer" copy "$tcp dbname=peer_src" "$tcp dbname=peer_dst" 1000 >"$SCRATCH/peer.out" &
  local pid=$!
  end=$(until_none_pending peer_src)
  wait "$pid"
  read -r copied _ <"$SCRATCH/peer.out"
  [[ $copied == "$rows" ]] || { echo "the peer copied $copied rows of $rows" >&2; exit 1; }
  peer_rates+=" $(rate "$rows" "$start" "$end")"
}
ours_turn() {
  local start end scraper
  rm -f "$SCRATCH/scraper.up"
  scrape_every_second &
  scraper=$!
  until [[ -e $SCRATCH/scraper.up ]]; do
    kill -0 "$scraper" 2>/dev/null || { echo "the metrics scraper did not start" >&2; exit 1; }
    sleep 0.02
  done
  start=$(date +%s.%N)
  "$bin" -config "$SCRATCH/rows.yaml" 2>/dev/null &
  local pid=$!
  end=$(until_none_pending src)
  kill "$pid" "$scraper"
  wait "$pid" "$scraper" 2>/dev/null || true
  rm -rf /var/log/tesselware/softswitch/rowferry/rows
  ours_rates+=" $(rate "$rows" "$start" "$end")"
}
# Who goes first changes every round, so that neither side always runs on the fresher server.
peer_rates="" ours_rates=""
for ((round = 1; round <= rounds; round++)); do
  if ((round == 1)); then pg -q -c CHECKPOINT; else again; fi
  if ((round % 2)); then peer_turn; ours_turn; else ours_turn; peer_turn; fi
done
best() { tr ' ' '\n' <<<"$1" | sort -n | tail -1; }
peer_rate=$(best "$peer_rates") ours_rate=$(best "$ours_rates")
echo "rows/s per turn: rowferry$ours_rates; bare libpq$peer_rates"
echo "rows/s: rowferry $ours_rate, bare libpq with prepared statements $peer_rate, ratio $(ratio "$ours_rate" "$peer_rate") (target >= 0.95)"
echo "metrics scrapes answered while copying: $(wc -l <"$SCRATCH/scrapes" 2>/dev/null || echo 0)"

fi

if want index; then
echo "== index: select on 1,000,000 synced + 1,000 pending against 1,000 + 1,000"
for t in big small; do
  n=$([[ $t == big ]] && echo 1000000 || echo 1000)
  pg -d src -c "CREATE TABLE $t (id int PRIMARY KEY, v int, is_synced int, is_remote_data boolean)" \
     -c "INSERT INTO $t SELECT g, g, CASE WHEN g <= $n THEN 1 END FROM generate_series(1, $n + 1000) g" \
     -c "ANALYZE $t"
  pg -d dst -c "CREATE TABLE $t (id int, v int, is_remote_data boolean)"
  # rowferry's start-up pass creates the partial index; a condition that holds for no row
  # keeps the cycles from copying any.
  settings src dst $t 1 "field_map: {id: id, v: v}, where_condition: \"false\"" >"$SCRATCH/index-$t.yaml"
  "$bin" -config "$SCRATCH/index-$t.yaml" 2>/dev/null &
  pid=$!
  until grep -q "All index checks completed" /var/log/tesselware/softswitch/rowferry/index-$t/data-transfer.log 2>/dev/null; do sleep 0.1; done
  kill $pid; wait $pid 2>/dev/null || true
done
query() { echo "SELECT id AS __key_field, id AS id, v AS v FROM $1 WHERE (is_synced IS NULL OR is_synced = 0) AND (is_remote_data IS NULL OR is_remote_data = false) ORDER BY id LIMIT 1000"; }
big_ms=$("$peer" select "$tcp dbname=src" "$(query big)" 50)
small_ms=$("$peer" select "$tcp dbname=src" "$(query small)" 50)
echo "select ms (median of 50): 1,000,000 synced $big_ms, 1,000 synced $small_ms, ratio $(ratio "$big_ms" "$small_ms") (target <= 2)"

fi

if want memory; then
# Prints rowferry's peak resident size in KiB over its first batch of `rows` rows of `width`
# bytes.
peak_over_batch() {  # table, rows, width in bytes
  local t=$1
  pg -d src -c "CREATE TABLE $t (id int PRIMARY KEY, body text, is_synced int, is_remote_data boolean)" \
     -c "INSERT INTO $t (id, body) SELECT g, repeat(md5(g::text), $3 / 32) FROM generate_series(1, $2) g" >/dev/null
  pg -d dst -c "CREATE TABLE $t (id int, body text, is_remote_data boolean)" >/dev/null
  settings src dst $t "$2" "field_map: {id: id, body: body}" | sed 's/interval_seconds: 0/interval_seconds: 60/' >"$SCRATCH/$t.yaml"
  "$bin" -config "$SCRATCH/$t.yaml" 2>/dev/null &
  local pid=$!
  until grep -q "Table $t: synced=" /var/log/tesselware/softswitch/rowferry/$t/data-transfer.log 2>/dev/null; do sleep 0.1; done
  awk '/VmHWM/ { print $2 }' /proc/$pid/status
  kill $pid; wait $pid 2>/dev/null || true
}
for run in "narrow 10000 1024 10,000 rows of 1 KiB" "wide 500 1048576 500 rows of 1 MiB"; do
  set -- $run
  echo "== memory: one batch of ${*:4}"
  peak_kb=$(peak_over_batch "$1" "$2" "$3")
  echo "peak resident size: rowferry $((peak_kb / 1024)) MiB, limit 64 MiB, ratio $(ratio "$peak_kb" 65536) (target <= 1)"
done

fi

if want sftp; then
echo "== sftp: 1 file of 256 MiB and 1,000 files of 64 KiB"
start_sshd
mkdir -p /mnt/bench/small
head -c 256M /dev/urandom >/mnt/bench/big.bin
for i in $(seq 1 1000); do head -c 64K /dev/urandom >/mnt/bench/small/f$i.bin; done
sftp_peer() {  # batch file -> seconds
  local start end
  start=$(date +%s.%N)
  sftp -q -b "$1" -i "$SSH_DIR/filesync_key" -o UserKnownHostsFile="$SSH_DIR/known_hosts" \
    -o GlobalKnownHostsFile=/dev/null filesync@127.0.0.1 >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}
ours() { "$BUILD/bench/rowferry/rowferry_sftp_bench" 127.0.0.1 "$SSH_DIR/filesync_key" "$SSH_DIR/known_hosts" "$@"; }
printf -- '-mkdir /mnt/bench\nput /mnt/bench/big.bin /mnt/bench/big.bin\n' >"$SCRATCH/big.batch"
{ echo "-mkdir /mnt/bench"; echo "-mkdir /mnt/bench/small"
  for i in $(seq 1 1000); do echo "put /mnt/bench/small/f$i.bin /mnt/bench/small/f$i.bin"; done; } >"$SCRATCH/small.batch"
# The machine is shared, so each side runs three times, taking turns, and its best run
# counts. Every run starts from an empty destination.
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b ? a : b) }'; }
peer_big="" peer_small="" ours_big="" ours_small="" runs_big="" runs_small=""
for round in 1 2 3; do
  rm -rf /srv/sftp/mnt/bench
  pb=$(sftp_peer "$SCRATCH/big.batch") ps=$(sftp_peer "$SCRATCH/small.batch")
  rm -rf /srv/sftp/mnt/bench
  ob=$(ours /mnt/bench/big.bin) os=$(ours /mnt/bench/small/f*.bin)
  cmp /mnt/bench/big.bin /srv/sftp/mnt/bench/big.bin
  peer_big=$(best "$pb" "$peer_big") peer_small=$(best "$ps" "$peer_small")
  ours_big=$(best "$ob" "$ours_big") ours_small=$(best "$os" "$ours_small")
  runs_big+=" $ob/$pb" runs_small+=" $os/$ps"
done
echo "seconds per run, rowferry/sftp: large file$runs_big; small files$runs_small"
mbs() { awk -v s="$1" 'BEGIN { printf "%.1f", 256 / s }'; }
fps() { awk -v s="$1" 'BEGIN { printf "%.0f", 1000 / s }'; }
echo "large file MB/s: rowferry $(mbs "$ours_big"), sftp $(mbs "$peer_big"), ratio $(ratio "$(mbs "$ours_big")" "$(mbs "$peer_big")") (target >= 1.0)"
echo "small files/s: rowferry $(fps "$ours_small"), sftp $(fps "$peer_small"), ratio $(ratio "$(fps "$ours_small")" "$(fps "$peer_small")") (target >= 1.0)"
fi
