#!/usr/bin/env bash
# rowferry demo: a throwaway PostgreSQL with a source and a destination database, pending
# rows in the source, and rowferry running a few cycles while its log is printed.
set -euo pipefail
pgbin=/usr/lib/postgresql/15/bin
data=$SCRATCH/pg
mkdir -p "$data" /run/postgresql
chown postgres: "$data" /run/postgresql
runuser -u postgres -- "$pgbin/initdb" -D "$data" -A trust -U postgres --no-sync >/dev/null
runuser -u postgres -- "$pgbin/pg_ctl" -D "$data" -w -l "$data/server.log" \
  -o "-p 5432 -k /run/postgresql -c listen_addresses=127.0.0.1" start >/dev/null
psql() { command psql -X -q -h /run/postgresql -U postgres "$@"; }
psql -c "CREATE DATABASE fieldbook" -c "CREATE DATABASE fieldbook_copy"
psql -d fieldbook <<'SQL'
CREATE TABLE readings (id serial PRIMARY KEY, station text, value double precision,
                       taken_at timestamptz DEFAULT now(), quality int DEFAULT 1,
                       is_synced int, is_remote_data boolean);
INSERT INTO readings (station, value) SELECT 'station-' || g, g * 1.5 FROM generate_series(1, 5) g;
SQL
psql -d fieldbook_copy -c "CREATE TABLE readings (id int PRIMARY KEY, station text,
  value double precision, taken_at timestamptz, is_remote_data boolean)"

sed -e 's/user: ferry/user: postgres/' -e 's/password: "change me"/password: ""/' \
  -e 's/interval_seconds: 10/interval_seconds: 2/' \
  packaging/rowferry/rowferry.yaml >"$SCRATCH/demo-site.yaml"
log=/var/log/tesselware/softswitch/rowferry/demo-site/data-transfer.log
echo "-- rowferry -config $SCRATCH/demo-site.yaml (log: $log)"
"$BUILD/rowferry/rowferry" -config "$SCRATCH/demo-site.yaml" &
pid=$!
sleep 1
tail -n +1 -f "$log" &
tail=$!
sleep 5
echo "-- three more rows arrive in the source"
psql -d fieldbook -c "INSERT INTO readings (station, value) VALUES ('late-1', 1), ('late-2', 2), ('late-3', 3)"
sleep 3
kill "$pid" "$tail"
echo "-- source rows and their status"
psql -d fieldbook -c "SELECT id, station, is_synced FROM readings ORDER BY id"
echo "-- destination rows"
psql -d fieldbook_copy -c "SELECT * FROM readings ORDER BY id"
