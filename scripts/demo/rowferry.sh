#!/usr/bin/env bash
# rowferry demo: a throwaway PostgreSQL with a source and a destination database, pending
# rows in the source, an sshd standing in for the destination host's SFTP server, and
# rowferry running a few cycles while its log is printed (without its per-row DEBUG lines).
set -euo pipefail
source scripts/lib/peers.sh
start_pg
psql() { pg "$@"; }
psql -c "CREATE DATABASE fieldbook" -c "CREATE DATABASE fieldbook_copy"
psql -d fieldbook <<'SQL'
CREATE TABLE readings (id serial PRIMARY KEY, station text, value double precision,
                       taken_at timestamptz DEFAULT now(), quality int DEFAULT 1,
                       attachment text, is_synced int, is_remote_data boolean);
INSERT INTO readings (station, value) SELECT 'station-' || g, g * 1.5 FROM generate_series(1, 5) g;
UPDATE readings SET attachment = '/mnt/scans/station-' || id || '.txt' WHERE id <= 2;
SQL
psql -d fieldbook_copy -c "CREATE TABLE readings (id int PRIMARY KEY, station text,
  value double precision, taken_at timestamptz, attachment text, is_remote_data boolean)"
mkdir -p /mnt/scans
echo "scan of station 1" >/mnt/scans/station-1.txt
echo "scan of station 2" >/mnt/scans/station-2.txt

# The destination host's SFTP server: user filesync, chrooted to /srv/sftp.
start_sshd
ssh=$SSH_DIR

sed -e 's/user: ferry/user: postgres/' -e 's/password: "change me"/password: ""/' \
  -e 's/interval_seconds: 10/interval_seconds: 2/' \
  -e "s|sftp_key_file: .*|sftp_key_file: $ssh/filesync_key|" \
  -e "s|known_hosts_file: .*|known_hosts_file: $ssh/known_hosts|" \
  packaging/rowferry/rowferry.yaml >"$SCRATCH/demo-site.yaml"
log=/var/log/tesselware/softswitch/rowferry/demo-site/data-transfer.log
echo "-- rowferry -config $SCRATCH/demo-site.yaml (log: $log)"
"$BUILD/rowferry/rowferry" -config "$SCRATCH/demo-site.yaml" &
pid=$!
sleep 1
tail -n +1 -f "$log" | grep --line-buffered -v 'DEBUG' &
tail=$!
sleep 5
echo "-- three more rows arrive in the source"
psql -d fieldbook -c "INSERT INTO readings (station, value) VALUES ('late-1', 1), ('late-2', 2), ('late-3', 3)"
sleep 3
kill "$pid"
pkill -f 'tail -n \+1 -f' || true
echo "-- source rows and their status"
psql -d fieldbook -c "SELECT id, station, attachment, is_synced FROM readings ORDER BY id"
echo "-- destination rows"
psql -d fieldbook_copy -c "SELECT * FROM readings ORDER BY id"
echo "-- files on the destination host (its / is /srv/sftp here)"
find /srv/sftp/mnt -type f -exec sh -c 'echo "$1: $(cat "$1")"' _ {} \;
