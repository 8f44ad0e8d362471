#!/usr/bin/env bash
# The four packages on a booted systemd: a container over a throwaway overlay of this
# machine's root (the dependencies and peers are installed here already, so apt needs no
# network). For each package: the install finishes within 30 s with its peers absent, the
# unit becomes active and READY with its status line, restart and stop finish within the
# unit's time-outs, an upgrade restarts the running units (rowferry's template instances
# too) and keeps edited settings, removal stops them, purge removes what the package made,
# and `systemd-analyze security` rates every unit at most 1.5. With PostgreSQL and Debian's
# snmpd (started by its own unit, stock snmpd.conf plus mibhost's drop-in) mibhost serves
# an asset row to snmpwalk with the stock community.
#   booted_systemd_test.sh DEB_DIR
set -uo pipefail

deb_dir=$(realpath "${1:?usage: booted_systemd_test.sh DEB_DIR}")
here=$(dirname "$(realpath "$0")")
repo=$(realpath "$here/../..")

# Everything mounted here vanishes with this mount namespace.
if [[ -z ${TESSEL_BOOTED_NS:-} ]]; then
  exec env TESSEL_BOOTED_NS=1 unshare --mount --propagation private "$0" "$@"
fi

if ! command -v systemd-nspawn >/dev/null; then
  echo "booted_systemd_test: systemd-nspawn is missing: apt-get install systemd-container" >&2
  exit 1
fi

failures=0
t0=${EPOCHREALTIME/[.,]/}
say() { printf '[%6.1f] %s\n' "$(((${EPOCHREALTIME/[.,]/} - t0) / 100000))e-1" "$*"; }
fail() {
  say "FAIL: $*"
  failures=$((failures + 1))
}
check() {  # description, command...
  local what=$1
  shift
  if "$@"; then say "ok: $what"; else fail "$what"; return 1; fi
}

work=$(mktemp -d /tmp/tessel-booted.XXXXXX)
root=$work/root
nspawn=
cleanup() {
  if [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null
  fi
  umount -l "$root" 2>/dev/null
  umount -l "$work" 2>/dev/null
  rmdir "$work" 2>/dev/null
}
trap cleanup EXIT

mount -t tmpfs -o size=1G tessel-booted "$work" || exit 1
mkdir -p "$work/up" "$work/work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/up,workdir=$work/work" "$root" || exit 1
# What the machine runs for itself, and the peers, which start only when a step asks.
systemctl --root="$root" mask --quiet snmpd.service snmptrapd.service snmptrapd.socket \
  postgresql.service postgresql@15-main.service ssh.service prometheus.service \
  activemq.service e2scrub_reap.service timers.target systemd-timesyncd.service \
  systemd-pstore.service getty@tty1.service console-getty.service 2>/dev/null
# A policy-rc.d left by an install on the machine would keep the packages' units stopped.
rm -f "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/root/debs"
for p in rowferry mibhost hostsentry callpulse; do
  cp "$deb_dir/${p}"_*_amd64.deb "$root/root/debs/" || exit 1
done

systemd-nspawn -q -D "$root" -b --private-network --register=no --keep-unit --console=pipe \
  </dev/null >"$work/console.log" 2>&1 &
nspawn=$!
leader=
for _ in $(seq 100); do
  leader=$(pgrep -P "$nspawn" | head -n 1)
  [[ -n $leader ]] && break
  sleep 0.1
done
[[ -n $leader ]] || { fail "the container did not start"; cat "$work/console.log"; exit 1; }

inside() {  # command... : runs in the container
  nsenter -t "$leader" -m -u -i -n -p -C -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 HOME=/root DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= "$@"
}
state=
for _ in $(seq 300); do
  state=$(inside systemctl is-system-running 2>/dev/null)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.1
done
say "booted: $state"
[[ $state == running || $state == degraded ]] || { fail "boot"; exit 1; }

# waitFor SECONDS COMMAND...: true once the command succeeds.
waitFor() {
  local until=$((SECONDS + $1))
  shift
  while ! "$@" >/dev/null 2>&1; do
    ((SECONDS < until)) || return 1
    sleep 0.2
  done
}
prop() { inside systemctl show -P "$2" "$1"; }
noProcess() { ! inside pgrep -x "$1" >/dev/null; }
isActive() { [[ $(inside systemctl is-active "$1") == active ]]; }
statusHas() { [[ $(prop "$1" StatusText) == *"$2"* ]]; }
seconds() { echo $(((${EPOCHREALTIME/[.,]/} - $1) / 1000000)); }
timeoutOf() {  # unit, property (TimeoutStartUSec...): whole seconds, "infinity" as 600
  local v
  v=$(prop "$1" "$2")
  [[ $v == infinity ]] && { echo 600; return; }
  inside systemd-analyze timespan "$v" | sed -n 's/^ *μs: *\([0-9]*\)$/\1/p' | awk '{ print int($1 / 1e6) + 1 }'
}

# aptInstall DEB: at most 30 s. The container has no network: what the package needs is
# installed on the machine already, and apt fetches nothing for a local .deb.
aptInstall() {
  local from=${EPOCHREALTIME/[.,]/} status
  inside timeout 30 apt-get install -y -q --no-install-recommends \
    -o Dpkg::Options::=--force-confold "$1" >"$work/apt.log" 2>&1
  status=$?
  say "apt-get install $(basename "$1"): status $status in $(seconds "$from") s"
  [[ $status -eq 0 ]] || { tail -n 20 "$work/apt.log"; return 1; }
}

# --- install with the peers absent ---
for p in mibhost hostsentry callpulse rowferry; do
  check "$p installs within 30 s with its peers absent" \
    aptInstall "/root/debs/$(cd "$root/root/debs" && ls "${p}"_*_amd64.deb)"
done
check "mibhost is active without snmpd" waitFor 10 isActive mibhost.service
say "mibhost status: $(prop mibhost.service StatusText)"
check "hostsentry is active and says its cycle" waitFor 10 statusHas hostsentry.service "cycle"
say "hostsentry status: $(prop hostsentry.service StatusText)"
check "callpulse is skipped while its settings hold the placeholder digest" \
  test "$(prop callpulse.service ActiveState)" != active
skipSaid() { inside journalctl -b -u callpulse.service | grep -q 'placeholder token digest'; }
check "the journal says why callpulse was skipped" waitFor 5 skipSaid

# --- the exposure of every unit ---
for unit in mibhost.service hostsentry.service callpulse.service rowferry@site-a.service; do
  exposure=$(inside systemd-analyze security --no-pager "$unit" 2>&1 |
    sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  say "$unit: exposure ${exposure:-?}"
  check "$unit exposure at most 1.5" awk -v e="${exposure:-9}" 'BEGIN { exit !(e <= 1.5) }'
done

# --- the peers, set up as the READMEs tell ---
inside systemctl unmask --quiet postgresql.service postgresql@15-main.service snmpd.service
check "PostgreSQL starts" inside systemctl start postgresql@15-main.service
pg() { inside runuser -u postgres -- "$@" >>"$work/pg.log" 2>&1; }
pg psql -q -c 'CREATE DATABASE fieldbook'
pg psql -q -d fieldbook -f /usr/share/doc/mibhost/examples/fieldbook_schema.sql
pg psql -q -d fieldbook -c "INSERT INTO tesselnms.scada_assets VALUES
  (7, '6b1f1c2e-0000-4000-8000-000000000007', 'pump-north', '192.0.2.7', true, 'pump')"
# rowferry's sample, as the top README makes it: its role, databases and tables, owned by
# the role (rowferry indexes and updates the source table).
pg psql -q -c "CREATE ROLE ferry LOGIN PASSWORD 'ferry-secret'"
pg psql -q -c 'ALTER DATABASE fieldbook OWNER TO ferry'
pg createdb -O ferry fieldbook_copy
pg psql -q -f /usr/share/rowferry/example-tables.sql
pg psql -q -d fieldbook -c 'ALTER TABLE public.readings OWNER TO ferry'
pg psql -q -d fieldbook_copy -c 'ALTER TABLE public.readings OWNER TO ferry'
check "the databases were made as the READMEs say" bash -c "! grep -q ERROR '$work/pg.log'"
grep ERROR "$work/pg.log"

check "snmpd starts from its own unit" inside systemctl start snmpd.service
check "mibhost registers with snmpd" waitFor 20 statusHas mibhost.service "registered with snmpd on"
say "mibhost status: $(prop mibhost.service StatusText)"
walk() { inside snmpwalk -v2c -c public -On -Le 127.0.0.1 .1.3.6.1.4.1.58213.1 2>&1; }
walkHasAsset() { walk | grep -q '"pump-north"'; }
check "the stock community walks mibhost's asset row" waitFor 15 walkHasAsset
walk | head -n 5

# callpulse with a real client digest and the scripted softswitch.
token=$(inside /usr/sbin/callpulse -new-token | sed -n 's/^settings line: //p')
inside sh -c "printf '{\"esl_password\": \"WaveTop\", \"clients\": [%s]}\n' '$token' >/etc/callpulse/settings.json"
# The clone may live where the container has a folder of its own (/tmp is a fresh tmpfs
# there): the scripted softswitch is copied in.
mkdir -p "$root/root/esl"
cp "$repo/tests/e2e/callpulse/esl_peer.py" "$root/root/esl_peer.py"
inside systemd-run --quiet --unit=esl-peer /usr/bin/python3 /root/esl_peer.py \
  --batches /root/esl --report /root/esl/report.txt
waitFor 10 grep -q listening "$root/root/esl/report.txt"
check "callpulse starts with a real digest" inside systemctl start callpulse.service
check "callpulse is active and says its event socket is up" waitFor 10 isActive callpulse.service
say "callpulse status: $(prop callpulse.service StatusText)"
check "callpulse writes its log" waitFor 5 test -s \
  "$root/var/log/tesselware/softswitch/callpulse/callpulse.log"

# A rowferry instance on the sample settings, readable by its group.
inside sh -c "sed 's/\"change me\"/\"ferry-secret\"/' /etc/rowferry/example.yaml >/etc/rowferry/site-a.yaml &&
  chgrp rowferry /etc/rowferry/site-a.yaml && chmod 0640 /etc/rowferry/site-a.yaml"
check "rowferry@site-a starts" inside timeout 60 systemctl enable --now --quiet rowferry@site-a.service
check "rowferry@site-a is active and says its cycle" waitFor 20 statusHas rowferry@site-a.service "cycle"
say "rowferry@site-a status: $(prop rowferry@site-a.service StatusText)"
check "rowferry@site-a writes its log" waitFor 10 test -s \
  "$root/var/log/tesselware/softswitch/rowferry/site-a/data-transfer.log"

units=(mibhost.service hostsentry.service callpulse.service rowferry@site-a.service)

# None of them runs as root: mibhost as postgres, rowferry as its own system user, the
# others as users made for the unit.
userOf() { inside ps -o user= -p "$(prop "$1" MainPID)" | tr -d ' '; }
check "mibhost runs as postgres" test "$(userOf mibhost.service)" = postgres
check "rowferry@site-a runs as rowferry" test "$(userOf rowferry@site-a.service)" = rowferry
for unit in hostsentry.service callpulse.service; do
  user=$(userOf "$unit")
  check "$unit runs as a dynamic user ($user)" test -n "$user" -a "$user" != root
done

# --- restart and stop within the unit's time-outs ---
for unit in "${units[@]}"; do
  limit=$(($(timeoutOf "$unit" TimeoutStopUSec) + $(timeoutOf "$unit" TimeoutStartUSec)))
  before=$(prop "$unit" MainPID)
  # The scripted softswitch takes one connection: a fresh one for callpulse's next.
  [[ $unit == callpulse.service ]] && inside systemctl restart esl-peer.service
  from=${EPOCHREALTIME/[.,]/}
  inside timeout "$limit" systemctl restart "$unit"
  status=$?
  say "$unit: restart status $status in $(seconds "$from") s (limit $limit s)"
  check "$unit restarts" test "$status" -eq 0 -a "$(prop "$unit" MainPID)" != "$before"
done
waitFor 10 isActive callpulse.service
for unit in "${units[@]}"; do
  limit=$(timeoutOf "$unit" TimeoutStopUSec)
  from=${EPOCHREALTIME/[.,]/}
  inside timeout "$limit" systemctl stop "$unit"
  status=$?
  say "$unit: stop status $status in $(seconds "$from") s (limit $limit s)"
  check "$unit stops" test "$status" -eq 0 -a "$(prop "$unit" ActiveState)" = inactive
  [[ $unit == callpulse.service ]] && inside systemctl restart esl-peer.service
  inside systemctl start "$unit"
done
for unit in "${units[@]}"; do check "$unit runs again" waitFor 20 isActive "$unit"; done

# --- upgrade to the next version: running units restarted, edited settings kept ---
inside sh -c 'echo "# edited" >>/etc/rowferry/example.yaml'
for p in mibhost hostsentry callpulse rowferry; do
  deb=$(ls "$root"/root/debs/${p}_*_amd64.deb)
  rm -rf "$work/repack" && dpkg-deb -R "$deb" "$work/repack"
  sed -i 's/^Version: \(.*\)$/Version: \1+next1/' "$work/repack/DEBIAN/control"
  dpkg-deb -b -Zgzip "$work/repack" "$root/root/${p}_next.deb" >/dev/null
done
for unit in "${units[@]}"; do declare "pid_${unit//[@.-]/_}=$(prop "$unit" MainPID)"; done
for p in mibhost hostsentry callpulse rowferry; do
  [[ $p == callpulse ]] && inside systemctl restart esl-peer.service
  check "$p upgrades within 30 s" aptInstall "/root/${p}_next.deb"
done
for unit in "${units[@]}"; do
  old=pid_${unit//[@.-]/_}
  restarted() { isActive "$1" && [[ $(prop "$1" MainPID) != "$2" ]]; }
  check "$unit restarted by the upgrade" waitFor 20 restarted "$unit" "${!old}"
done
# The upgrade restarted snmpd too (it reads mibhost's drop-in only when it starts).
check "mibhost registers again after the upgrade" waitFor 20 statusHas mibhost.service "registered with snmpd on"
check "the walk answers after the upgrade" waitFor 15 walkHasAsset ||
  { walk | tail -n 3; say "mibhost status: $(prop mibhost.service StatusText)"; inside journalctl -b -u mibhost.service -u snmpd.service --no-pager | tail -n 30; }
check "the edited rowferry sample is kept" grep -q '^# edited$' "$root/etc/rowferry/example.yaml"
check "the callpulse settings with the real digest are kept" \
  bash -c "! grep -q 0000000000000000 '$root/etc/callpulse/settings.json'"

# --- removal stops the units, template instances too ---
for p in mibhost hostsentry callpulse rowferry; do
  from=${EPOCHREALTIME/[.,]/}
  inside timeout 30 dpkg -r "$p" >>"$work/dpkg.log" 2>&1
  status=$?
  say "dpkg -r $p: status $status in $(seconds "$from") s"
  check "$p removes" test "$status" -eq 0
  check "no $p process is left" noProcess "$p"
done
check "rowferry@site-a is stopped" test "$(prop rowferry@site-a.service ActiveState)" != active

# --- purge removes what the packages made ---
for p in mibhost hostsentry callpulse rowferry; do
  inside timeout 30 dpkg -P "$p" >>"$work/dpkg.log" 2>&1
  check "$p purges" test $? -eq 0
done
for f in /etc/rowferry/example.yaml /etc/callpulse /etc/snmp/snmpd.conf.d/mibhost.conf \
  /etc/systemd/system/multi-user.target.wants/rowferry@site-a.service \
  /etc/systemd/system/multi-user.target.wants/mibhost.service \
  /var/log/tesselware/softswitch/rowferry /var/log/tesselware/softswitch/callpulse \
  /var/log/private/tesselware /usr/lib/sysusers.d/rowferry.conf; do
  check "purge removed $f" test ! -e "$root$f" -a ! -L "$root$f"
done

inside systemctl poweroff >/dev/null 2>&1
for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
say "done: $failures failure(s)"
[[ $failures -eq 0 ]]
