# Starters of real peers for demo and benchmark scripts, sourced inside a sandbox
# (scripts/demo/sandbox-run): everything lands in $SCRATCH, /run and /srv, all tmpfs.

# start_pg: a PostgreSQL 15 cluster on 127.0.0.1:5432 and /run/postgresql, trust logins.
start_pg() {
  local pgbin=/usr/lib/postgresql/15/bin data=$SCRATCH/pg
  mkdir -p "$data" /run/postgresql
  chown postgres: "$data" /run/postgresql
  runuser -u postgres -- "$pgbin/initdb" -D "$data" -A trust -U postgres --no-sync >/dev/null
  printf 'fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n' >>"$data/postgresql.conf"
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$data" -w -l "$data/server.log" \
    -o "-p 5432 -k /run/postgresql -c listen_addresses=127.0.0.1" start >/dev/null
}

# pg: psql as the superuser over the socket.
pg() { command psql -X -q -h /run/postgresql -U postgres "$@"; }

# start_sshd: an SFTP-only sshd on 127.0.0.1:22 for user filesync (known only inside the
# sandbox), chrooted to /srv/sftp with /srv/sftp/mnt writable. Sets SSH_DIR, holding
# filesync_key and known_hosts.
start_sshd() {
  SSH_DIR=$SCRATCH/ssh
  mkdir -p "$SSH_DIR" /run/sshd /srv/sftp/mnt
  for f in passwd group shadow; do cp /etc/$f "$SSH_DIR/$f"; done
  echo 'filesync:x:4711:4711::/:/usr/sbin/nologin' >>"$SSH_DIR/passwd"
  echo 'filesync:x:4711:' >>"$SSH_DIR/group"
  echo 'filesync:*:19000:0:99999:7:::' >>"$SSH_DIR/shadow"
  for f in passwd group shadow; do mount --bind "$SSH_DIR/$f" /etc/$f; done
  chown filesync: /srv/sftp/mnt
  ssh-keygen -q -t ed25519 -N '' -f "$SSH_DIR/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$SSH_DIR/filesync_key"
  cp "$SSH_DIR/filesync_key.pub" "$SSH_DIR/authorized_keys"
  echo "127.0.0.1 $(cut -d' ' -f1,2 "$SSH_DIR/host_key.pub")" >"$SSH_DIR/known_hosts"
  cat >"$SSH_DIR/sshd_config" <<CONF
ListenAddress 127.0.0.1:22
HostKey $SSH_DIR/host_key
PidFile $SSH_DIR/sshd.pid
AuthorizedKeysFile $SSH_DIR/authorized_keys
UsePAM no
PasswordAuthentication no
StrictModes no
Subsystem sftp internal-sftp
Match User filesync
  ChrootDirectory /srv/sftp
  ForceCommand internal-sftp
CONF
  /usr/sbin/sshd -f "$SSH_DIR/sshd_config" -E "$SSH_DIR/sshd.log"
}

# own_var: a /var of the sandbox's own (an overlay on the real one, whose changes land in
# $SCRATCH), so that /var/agentx and /var/log never touch the host.
own_var() {
  mkdir -p "$SCRATCH/.var/up" "$SCRATCH/.var/work"
  if ! mount -t overlay overlay -o "lowerdir=/var,upperdir=$SCRATCH/.var/up,workdir=$SCRATCH/.var/work" /var 2>/dev/null; then
    mount -t tmpfs -o mode=755 tmpfs /var
    ln -s /run /var/run && ln -s /run/lock /var/lock
    mkdir -p /var/lib/snmp /var/tmp && chmod 1777 /var/tmp
  fi
  mount -t tmpfs -o mode=755 tmpfs /var/log
  mkdir -p /var/agentx
}

# start_fieldbook: PostgreSQL (start_pg) with mibhost's fieldbook database, its tables and
# the category PLC.
start_fieldbook() {
  start_pg
  pg -d postgres -c "CREATE DATABASE fieldbook"
  pg -d fieldbook <packaging/mibhost/fieldbook_schema.sql
  pg -d fieldbook -c "INSERT INTO tesselnms.m_category VALUES ('PLC', '1.3.6.1.4.1.58213.9.1')"
}

# start_snmpd_master: snmpd as AgentX master on /var/agentx/master (after own_var), SNMP v2c
# community public on udp:127.0.0.1:161. Sets SNMPD_PID.
start_snmpd_master() {
  cat >"$SCRATCH/snmpd.conf" <<'CONF'
master agentx
agentXSocket /var/agentx/master
rocommunity public 127.0.0.1
agentaddress udp:127.0.0.1:161
CONF
  mkdir -p "$SCRATCH/snmp-persist"
  SNMP_PERSISTENT_DIR="$SCRATCH/snmp-persist" snmpd -f -C -c "$SCRATCH/snmpd.conf" -Lf "$SCRATCH/snmpd.log" &
  SNMPD_PID=$!
  for _ in $(seq 50); do [[ -S /var/agentx/master ]] && break; sleep 0.1; done
}
