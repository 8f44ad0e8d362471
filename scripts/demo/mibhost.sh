#!/usr/bin/env bash
# mibhost demo: snmpd as AgentX master and PostgreSQL with a few assets and alerts, all inside
# the sandbox; mibhost registers, snmpwalk shows the subtree, then SIGTERM ends it cleanly.
set -euo pipefail
: "${BUILD:?}" "${SCRATCH:?}"

source scripts/lib/peers.sh
own_var

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

echo "-- PostgreSQL 15 with the fieldbook database"
start_fieldbook
psql() { pg -At "$@"; }
psql -d fieldbook <<'SQL'
INSERT INTO tesselnms.m_category VALUES ('RTU', '1.3.6.1.4.1.58213.9.2');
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
start_snmpd_master
pids+=("$SNMPD_PID")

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
