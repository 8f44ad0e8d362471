#!/usr/bin/env bash
# mibhost demo: snmpd as AgentX master and PostgreSQL with a few assets and alerts, all inside
# the sandbox; mibhost registers, snmpwalk shows the subtree, then SIGTERM ends it cleanly.
set -euo pipefail
: "${BUILD:?}" "${SCRATCH:?}"

# /var/agentx must not appear on the host: give this sandbox a /var of its own (an overlay
# on the real one, whose changes land in the scratch folder).
mkdir -p "$SCRATCH/.var/up" "$SCRATCH/.var/work"
if ! mount -t overlay overlay -o "lowerdir=/var,upperdir=$SCRATCH/.var/up,workdir=$SCRATCH/.var/work" /var 2>/dev/null; then
  mount -t tmpfs -o mode=755 tmpfs /var
  ln -s /run /var/run && ln -s /run/lock /var/lock
  mkdir -p /var/lib/snmp /var/tmp && chmod 1777 /var/tmp
fi
mount -t tmpfs -o mode=755 tmpfs /var/log
mkdir -p /var/agentx

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

echo "-- PostgreSQL 15 with the fieldbook database"
PGBIN=/usr/lib/postgresql/15/bin
mkdir -p "$SCRATCH/pg" /var/run/postgresql
chown postgres: "$SCRATCH/pg" /var/run/postgresql
runuser -u postgres -- "$PGBIN/initdb" -D "$SCRATCH/pg" -A trust -U postgres --no-sync >/dev/null
runuser -u postgres -- "$PGBIN/pg_ctl" -D "$SCRATCH/pg" -w -l "$SCRATCH/pg/server.log" \
  -o "-p 5432 -k /var/run/postgresql -c listen_addresses=''" start >/dev/null
psql() { command psql -X -q -At -h /var/run/postgresql -U postgres "$@"; }
psql -d postgres -c "CREATE DATABASE fieldbook"
psql -d fieldbook <<'SQL'
CREATE SCHEMA tesselnms;
CREATE TABLE tesselnms.m_category (code text PRIMARY KEY, oid text);
CREATE TABLE tesselnms.scada_assets (id bigint PRIMARY KEY, uuid uuid, node_name text,
  ip_address inet, status boolean, category text);
CREATE TABLE alert (id bigint PRIMARY KEY, assetid bigint, servicecode text, alias text,
  alertgeneratedon bigint, statusdetail text, status boolean);
INSERT INTO tesselnms.m_category VALUES ('PLC', '1.3.6.1.4.1.58213.9.1'), ('RTU', '1.3.6.1.4.1.58213.9.2');
INSERT INTO tesselnms.scada_assets VALUES
  (3, 'b6f1a2c4-0000-4000-8000-000000000003', 'pump-3', '10.0.0.3', true, 'PLC'),
  (7, 'b6f1a2c4-0000-4000-8000-000000000007', 'valve-7', '10.0.0.7', false, 'RTU'),
  (12, 'b6f1a2c4-0000-4000-8000-000000000012', 'tank-12', '10.0.0.12', false, 'PLC');
INSERT INTO alert VALUES
  (17, 7, 'PRESS', 'Line pressure', 1765760000, 'pressure above 8 bar', false),
  (23, 7, 'LINK', 'Radio link', 1765760300, 'no answer for 60 s', false),
  (50, 12, 'LEVEL', 'Tank level', 1765761000, 'level below 10%', false);
SQL
psql -d fieldbook -c "SELECT id, node_name, status FROM tesselnms.scada_assets ORDER BY id"

echo "-- snmpd as AgentX master on /var/agentx/master, SNMP on udp:127.0.0.1:161"
cat >"$SCRATCH/snmpd.conf" <<'CONF'
master agentx
agentXSocket /var/agentx/master
rocommunity public 127.0.0.1
agentaddress udp:127.0.0.1:161
CONF
mkdir -p "$SCRATCH/snmp-persist"
SNMP_PERSISTENT_DIR="$SCRATCH/snmp-persist" snmpd -f -C -c "$SCRATCH/snmpd.conf" -Lf "$SCRATCH/snmpd.log" &
pids+=($!)
for _ in $(seq 50); do [[ -S /var/agentx/master ]] && break; sleep 0.1; done

# netprobe's state comes from systemctl; a stand-in reports it active.
mkdir -p "$SCRATCH/bin"
printf '#!/bin/sh\necho active\n' >"$SCRATCH/bin/systemctl"
chmod +x "$SCRATCH/bin/systemctl"

echo "-- mibhost"
PATH="$SCRATCH/bin:$PATH" "$BUILD/mibhost/mibhost" 2>"$SCRATCH/mibhost.log" &
mibhost=$!
pids+=($mibhost)
for _ in $(seq 100); do grep -q "registered successfully" "$SCRATCH/mibhost.log" && break; sleep 0.1; done
cat "$SCRATCH/mibhost.log"

echo "-- snmpwalk -v2c -c public -On 127.0.0.1 .1.3.6.1.4.1.58213.1"
time snmpwalk -v2c -c public -On -t 10 127.0.0.1 .1.3.6.1.4.1.58213.1

echo "-- SIGTERM"
kill -TERM "$mibhost"
status=0
wait "$mibhost" || status=$?
tail -n 2 "$SCRATCH/mibhost.log"
echo "mibhost exited with status $status"
