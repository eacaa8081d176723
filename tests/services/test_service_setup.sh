#!/usr/bin/env bash
# The setup steps of scripts/start-services on a scratch PostgreSQL 15 cluster
# and a scratch MariaDB server, each on a spare loopback port with its own
# data directory and socket in a temporary directory: everything is there
# after one run, a second run changes nothing, both are removed at the end.
# The running servers and the files under /etc are never touched.
# Exit 77 (skipped) without root or the server programs, unless CI=true.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/service-setup.sh"

pg_bin=/usr/lib/postgresql/15/bin
user=qelm
password=scratch_pw
special_user=qelm_special
special_password='p@ss:w/rd'
db=qelm_test

skip() {
  if [ "${CI:-}" == true ]; then
    echo "FAIL: $1" >&2
    exit 1
  fi
  echo "SKIP: $1"
  exit 77
}
[ "$(id -u)" == 0 ] || skip "needs root (the servers run as postgres and mysql)"
for p in $pg_bin/initdb $pg_bin/pg_ctl /usr/bin/mariadb-install-db /usr/sbin/mariadbd; do
  [ -x "$p" ] || skip "$p missing"
done

tmp=$(mktemp -d /tmp/qelm-setup-test.XXXXXX)
chmod 755 "$tmp"
pg_data=$tmp/pg/data
maria_dir=$tmp/maria
maria_sock=$maria_dir/mysqld.sock

cleanup() {
  if [ -n "${pg_started:-}" ]; then wait "$pg_started" 2>/dev/null; fi  # a cluster still being made
  if [ -f "$pg_data/postmaster.pid" ]; then
    runuser -u postgres -- $pg_bin/pg_ctl -D "$pg_data" -m immediate -w stop >/dev/null 2>&1
  fi
  if [ -n "${maria_pid:-}" ]; then
    kill "$maria_pid" 2>/dev/null
    for ((i = 0; i < 100; i++)); do
      kill -0 "$maria_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$maria_pid" 2>/dev/null
    wait "$maria_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect <what> <want> <got>
expect() {
  if [ "$2" != "$3" ]; then
    fail "$1: want [$2], got [$3]"
  fi
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}

spare_port() {
  setup_python -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
pg_port=$(spare_port)
maria_port=$(spare_port)
while [ "$maria_port" == "$pg_port" ]; do maria_port=$(spare_port); done

# The certificates, of a CA of the test's own.
tls=$tmp/tls
tls_make "$tls" || die "tls_make"
tls_copy_for "$tls" postgres
tls_copy_for "$tls" mysql

# PostgreSQL: a cluster with Debian's authentication (peer locally, SCRAM
# over TCP) that reads a conf.d as Debian's clusters do.
mkdir -p "$tmp/pg/sock" "$tmp/pg/conf.d"
chown -R postgres: "$tmp/pg"
pg_start() {  # in the background, while MariaDB is made
  runuser -u postgres -- $pg_bin/initdb -N -D "$pg_data" -A peer --auth-host=scram-sha-256 -E UTF8 \
    >"$tmp/pg/initdb.log" 2>&1 || die "initdb: $(cat "$tmp/pg/initdb.log")"
  cat >>"$pg_data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $pg_port
unix_socket_directories = '$tmp/pg/sock'
include_dir = '$tmp/pg/conf.d'
fsync = off
CONF
  runuser -u postgres -- $pg_bin/pg_ctl -D "$pg_data" -l "$tmp/pg/server.log" -w -t 30 start >/dev/null ||
    die "postgresql did not start: $(cat "$tmp/pg/server.log")"
}
pg_start &
pg_started=$!

# MariaDB: a data directory of its own, read from an option file of its own.
mkdir -p "$maria_dir/conf.d"
cat >"$maria_dir/my.cnf" <<CONF
[mariadbd]
datadir = $maria_dir/data
socket = $maria_sock
pid-file = $maria_dir/mysqld.pid
log-error = $maria_dir/error.log
port = $maria_port
bind-address = 127.0.0.1
user = mysql
innodb_buffer_pool_size = 16M
innodb_log_file_size = 8M
innodb_flush_log_at_trx_commit = 0
innodb_doublewrite = 0
skip-log-bin
!includedir $maria_dir/conf.d
CONF
chown -R mysql: "$maria_dir"
mariadb-install-db --defaults-file="$maria_dir/my.cnf" --skip-test-db --auth-root-authentication-method=socket \
  >"$maria_dir/install.log" 2>&1 || die "mariadb-install-db: $(cat "$maria_dir/install.log")"
# The TLS options come before the start (the server reads them then).
maria_tls "$maria_dir/conf.d/60-qelm-tls.cnf" "$tls/mysql/server.pem" "$tls/mysql/server.key" "$tls/ca.pem" ||
  fail "maria_tls wrote nothing on a fresh server"
/usr/sbin/mariadbd --defaults-file="$maria_dir/my.cnf" >/dev/null 2>&1 &
maria_pid=$!
for ((i = 0; i < 300; i++)); do
  mariadb-admin --no-defaults --socket="$maria_sock" -uroot ping >/dev/null 2>&1 && break
  sleep 0.1
done
mariadb-admin --no-defaults --socket="$maria_sock" -uroot ping >/dev/null 2>&1 ||
  die "mariadb did not start: $(cat "$maria_dir/error.log")"
wait $pg_started || exit 1

setup() {
  pg_tls "$tmp/pg/sock" "$pg_port" "$tmp/pg/conf.d/qelm-tls.conf" "$tls/postgres/server.pem" \
    "$tls/postgres/server.key" || return 1
  pg_setup "$tmp/pg/sock" "$pg_port" "$user" "$password" "$special_user" "$special_password" "$db" || return 1
  maria_tls "$maria_dir/conf.d/60-qelm-tls.cnf" "$tls/mysql/server.pem" "$tls/mysql/server.key" "$tls/ca.pem"
  maria_setup "$maria_sock" "$user" "$password" "$special_user" "$special_password" "$db"
}

# What the setup may change: roles (with their password verifiers), databases
# with owners and rights, settings; accounts (with their stamps), rights,
# databases; the option files.
catalog() {
  pg_psql "$tmp/pg/sock" "$pg_port" -tA <<'SQL'
SELECT * FROM pg_authid ORDER BY rolname;
SELECT * FROM pg_auth_members ORDER BY roleid, member;
SELECT datname, pg_get_userbyid(datdba), datacl FROM pg_database ORDER BY datname;
SELECT name, setting FROM pg_settings WHERE name LIKE 'ssl%' ORDER BY name;
SQL
  maria_sql "$maria_sock" -N <<'SQL'
SELECT User, Host, Priv FROM mysql.global_priv ORDER BY User, Host;
SELECT * FROM mysql.db ORDER BY User, Host, Db;
SELECT schema_name FROM information_schema.schemata ORDER BY schema_name;
SQL
  cat "$tmp/pg/conf.d/qelm-tls.conf" "$maria_dir/conf.d/60-qelm-tls.cnf"
}

start=$(date +%s.%N)
setup || die "first setup run failed"

# PostgreSQL: roles, database, grants, TLS, each login over TLS with its password.
expect "pg roles" "qelm|t|t
qelm_special|t|f" "$(pg_psql "$tmp/pg/sock" "$pg_port" -tA \
  -c "SELECT rolname, rolcanlogin, rolcreatedb FROM pg_roles WHERE rolname LIKE 'qelm%' ORDER BY 1")"
expect "pg role membership" "t" "$(pg_psql "$tmp/pg/sock" "$pg_port" -tA \
  -c "SELECT pg_has_role('$user', '$special_user', 'MEMBER')")"
expect "pg database owner" "qelm" "$(pg_psql "$tmp/pg/sock" "$pg_port" -tA \
  -c "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '$db'")"
expect "pg connect grant" "t" "$(pg_psql "$tmp/pg/sock" "$pg_port" -tA -c "SELECT EXISTS (SELECT FROM pg_database,
  aclexplode(datacl) a WHERE datname = '$db' AND a.grantee = '$special_user'::regrole AND a.privilege_type = 'CONNECT')")"
expect "pg ssl" "on" "$(pg_psql "$tmp/pg/sock" "$pg_port" -tA -c 'SHOW ssl')"
pg_login() {  # pg_login <user> <password>: over TCP, the server's certificate checked
  PGPASSWORD=$2 psql -X -tA "host=127.0.0.1 port=$pg_port dbname=$db user=$1 sslmode=verify-full sslrootcert=$tls/ca.pem" \
    -c 'SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()' 2>&1
}
expect "pg login $user" "t" "$(pg_login "$user" "$password")"
expect "pg login $special_user" "t" "$(pg_login "$special_user" "$special_password")"
expect "pg wrong password refused" "" "$(pg_login "$user" wrong | grep -v 'password authentication failed')"

# MariaDB: database, accounts, grants, TLS, each login over TLS with its password.
expect "mariadb grants" "GRANT ALL PRIVILEGES ON \`qelm_test\`.* TO \`qelm\`@\`127.0.0.1\`
GRANT ALL PRIVILEGES ON \`qelm_test\`.* TO \`qelm\`@\`localhost\`
GRANT PROCESS ON *.* TO \`qelm\`@\`127.0.0.1\` IDENTIFIED BY PASSWORD
GRANT PROCESS ON *.* TO \`qelm\`@\`localhost\` IDENTIFIED BY PASSWORD
GRANT SELECT ON \`qelm_test\`.* TO \`qelm_special\`@\`127.0.0.1\`
GRANT USAGE ON *.* TO \`qelm_special\`@\`127.0.0.1\` IDENTIFIED BY PASSWORD" "$(
  for a in "'qelm'@'127.0.0.1'" "'qelm'@'localhost'" "'qelm_special'@'127.0.0.1'"; do
    maria_sql "$maria_sock" -N <<<"SHOW GRANTS FOR $a"
  done | sed "s/ IDENTIFIED BY PASSWORD '[^']*'/ IDENTIFIED BY PASSWORD/" | sort)"
expect "mariadb have_ssl" "YES" "$(maria_sql "$maria_sock" -N <<<"SELECT @@have_ssl")"
maria_login() {  # maria_login <user> <password>: over TCP, the server's certificate checked
  MYSQL_PWD=$2 mariadb --no-defaults -h 127.0.0.1 -P "$maria_port" -u "$1" --ssl-ca="$tls/ca.pem" \
    --ssl-verify-server-cert -N -e "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = '$db';
      SHOW STATUS LIKE 'Ssl_version'" 2>&1 | sed 's/\t.*//'
}
expect "mariadb login $user" "1
Ssl_version" "$(maria_login "$user" "$password")"
expect "mariadb login $special_user" "1
Ssl_version" "$(maria_login "$special_user" "$special_password")"

# A second run changes nothing.
catalog >"$tmp/first" 2>&1
setup || fail "second setup run failed"
catalog >"$tmp/second" 2>&1
diff -u "$tmp/first" "$tmp/second" >&2 || fail "the second run changed the servers' state"
# A password that differs is set again.
setup_pw() {
  pg_setup "$tmp/pg/sock" "$pg_port" "$user" "$1" "$special_user" "$special_password" "$db" &&
    maria_setup "$maria_sock" "$user" "$1" "$special_user" "$special_password" "$db"
}
setup_pw changed_pw || fail "setup with a new password failed"
expect "pg login after a password change" "t" "$(pg_login "$user" changed_pw)"
expect "mariadb login after a password change" "1
Ssl_version" "$(maria_login "$user" changed_pw)"

echo "setup runs took $(setup_python -c "print(round($(date +%s.%N) - $start, 1))")s"
if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "service setup: all checks passed"
