# shellcheck shell=bash
# Setup steps of the test services, sourced by scripts/start-services and by
# the setup test. Each step holds on a server that never saw it and changes
# nothing when run again. They run as root; the servers' users are postgres
# and mysql.

# write_if_changed <file> <content>: writes the file when its content differs;
# succeeds when it wrote.
write_if_changed() {
  local file=$1 content=$2
  if [ -f "$file" ] && [ "$(cat "$file")" == "$content" ]; then return 1; fi
  printf '%s\n' "$content" >"$file"
}

# sql_text <value>: a single-quoted SQL literal (MariaDB escapes too).
sql_text() {
  local s=${1//\\/\\\\}
  printf "'%s'" "${s//\'/\'\'}"
}

# tls_make <dir>: a test CA and a certificate for 127.0.0.1 and localhost, made
# once; ca.pem is readable by all.
tls_make() {
  local dir=$1
  mkdir -p "$dir"
  if [ ! -f "$dir/server.pem" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=qelm test CA" \
      -keyout "$dir/ca.key" -out "$dir/ca.pem" >/dev/null 2>&1
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
      -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$dir/server.ext"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
      -days 3650 -extfile "$dir/server.ext" -out "$dir/server.pem" >/dev/null 2>&1
  fi
  chmod 644 "$dir/ca.pem"
}

# tls_copy_for <dir> <owner>: the certificate and key in <dir>/<owner>, owned by
# <owner> (each server reads a key of its own).
tls_copy_for() {
  local dir=$1 owner=$2
  mkdir -p "$dir/$owner"
  cmp -s "$dir/server.pem" "$dir/$owner/server.pem" || cp "$dir/server.pem" "$dir/$owner/"
  cmp -s "$dir/server.key" "$dir/$owner/server.key" || cp "$dir/server.key" "$dir/$owner/"
  chown -R "$owner": "$dir/$owner"
  chmod 600 "$dir/$owner/server.key"
}

# PostgreSQL: psql as the postgres user over the server's socket.
#   pg_psql <socket-dir> <port> [psql arguments...]
pg_psql() {
  local sock=$1 port=$2
  shift 2
  runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -h "$sock" -p "$port" -d postgres "$@"
}

# The system's Python when there is one (a version manager's shim is slow).
setup_python() {
  if [ -x /usr/bin/python3 ]; then /usr/bin/python3 "$@"; else python3 "$@"; fi
}

# pg_password_is <verifier> <password>: whether a stored SCRAM-SHA-256
# verifier is that of the password (setting it again would change its salt).
pg_password_is() {
  QELM_PW=$2 setup_python -c '
import base64, hashlib, hmac, os, sys
try:
    method, rest = sys.argv[1].split("$", 1)
    iter_salt, keys = rest.split("$")
    iterations, salt = iter_salt.split(":")
    stored, server = keys.split(":")
    salted = hashlib.pbkdf2_hmac("sha256", os.environ["QELM_PW"].encode(), base64.b64decode(salt), int(iterations))
    client_key = hmac.new(salted, b"Client Key", "sha256").digest()
    ok = (method == "SCRAM-SHA-256"
          and base64.b64decode(stored) == hashlib.sha256(client_key).digest()
          and base64.b64decode(server) == hmac.new(salted, b"Server Key", "sha256").digest())
except (ValueError, TypeError):
    ok = False
sys.exit(0 if ok else 1)' "$1"
}

# pg_role <socket-dir> <port> <role> <password> [attributes...]: the role
# exists, may log in with the password and has the attributes. The password
# goes by the environment, never on a command line.
pg_role() {
  local sock=$1 port=$2 role=$3 password=$4
  shift 4
  local attrs="LOGIN $*" verifier
  verifier=$(pg_psql "$sock" "$port" -tA -v role="$role" <<SQL
SELECT format('CREATE ROLE %I', :'role') WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = :'role') \gexec
SELECT format('ALTER ROLE %I $attrs', :'role') \gexec
SELECT coalesce(rolpassword, '') FROM pg_authid WHERE rolname = :'role';
SQL
  )
  if ! pg_password_is "$verifier" "$password"; then
    QELM_PW=$password pg_psql "$sock" "$port" -v role="$role" <<'SQL'
\getenv pw QELM_PW
SELECT format('ALTER ROLE %I PASSWORD %L', :'role', :'pw') \gexec
SQL
  fi
}

# pg_member <socket-dir> <port> <role> <member>: <member> belongs to <role>
# (and may SET ROLE to it).
pg_member() {
  local sock=$1 port=$2 role=$3 member=$4
  pg_psql "$sock" "$port" -v role="$role" -v member="$member" <<'SQL'
SELECT format('GRANT %I TO %I', :'role', :'member') WHERE NOT pg_has_role(:'member', :'role', 'MEMBER') \gexec
SQL
}

# pg_database <socket-dir> <port> <db> <owner> <connect-role>: the database,
# owned by <owner>, which <connect-role> may connect to. The roles exist first.
pg_database() {
  local sock=$1 port=$2 db=$3 owner=$4 connect_role=$5
  pg_psql "$sock" "$port" -v db="$db" -v owner="$owner" -v role="$connect_role" <<'SQL'
SELECT format('CREATE DATABASE %I OWNER %I', :'db', :'owner')
  WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = :'db') \gexec
SELECT format('ALTER DATABASE %I OWNER TO %I', :'db', :'owner') \gexec
SELECT format('GRANT CONNECT ON DATABASE %I TO %I', :'db', :'role') \gexec
SQL
}

# pg_tls <socket-dir> <port> <conf-file> <cert> <key>: TLS on, from the
# certificate and key; the server reloads when the file changed.
pg_tls() {
  local sock=$1 port=$2 conf=$3 cert=$4 key=$5 i
  write_if_changed "$conf" "$(printf "ssl = on\nssl_cert_file = '%s'\nssl_key_file = '%s'" "$cert" "$key")" || return 0
  pg_psql "$sock" "$port" -tA -c 'SELECT pg_reload_conf()' >/dev/null
  for ((i = 0; i < 50; i++)); do
    [ "$(pg_psql "$sock" "$port" -tA -c 'SHOW ssl')" == on ] && return 0
    sleep 0.1
  done
  echo "service-setup: postgresql on port $port did not turn TLS on" >&2
  return 1
}

# pg_setup <socket-dir> <port> <user> <password> <special-user> <special-password> <db>:
# roles (the user a member of the special user's, for tests of SET ROLE),
# then the database, then the grants.
pg_setup() {
  local sock=$1 port=$2 user=$3 password=$4 special_user=$5 special_password=$6 db=$7
  pg_role "$sock" "$port" "$user" "$password" CREATEDB
  pg_role "$sock" "$port" "$special_user" "$special_password"
  pg_member "$sock" "$port" "$special_user" "$user"
  pg_database "$sock" "$port" "$db" "$user" "$special_user"
}

# MariaDB: the client as root over the server's socket, reading no option file.
#   maria_sql <socket> [client arguments...]
maria_sql() {
  local sock=$1
  shift
  mariadb --no-defaults --protocol=socket --socket="$sock" -uroot "$@"
}

# maria_account <socket> <user> <host> <password>: the account exists and has
# the password (set only when it differs: setting it stamps the account).
maria_account() {
  local sock=$1 account user host password
  user=$(sql_text "$2")
  host=$(sql_text "$3")
  account="$user@$host"
  password=$(sql_text "$4")
  maria_sql "$sock" <<SQL
CREATE USER IF NOT EXISTS $account IDENTIFIED BY $password;
DELIMITER //
BEGIN NOT ATOMIC
  IF NOT EXISTS (SELECT 1 FROM mysql.user WHERE User = $user AND Host = $host
                 AND authentication_string = PASSWORD($password)) THEN
    ALTER USER $account IDENTIFIED BY $password;
  END IF;
END //
SQL
}

# maria_tls <conf-file> <cert> <key> <ca>: the server's TLS options; succeeds
# when the file changed (the server reads it when it starts).
maria_tls() {
  write_if_changed "$1" "$(printf '[mariadbd]\nssl_cert = %s\nssl_key = %s\nssl_ca = %s' "$2" "$3" "$4")"
}

# maria_setup <socket> <user> <password> <special-user> <special-password> <db>:
# the database, then the accounts, then the grants.
maria_setup() {
  local sock=$1 user=$2 password=$3 special_user=$4 special_password=$5 db=$6 host
  maria_sql "$sock" <<<"CREATE DATABASE IF NOT EXISTS \`$db\`"
  for host in 127.0.0.1 localhost; do
    maria_account "$sock" "$user" "$host" "$password"
  done
  maria_account "$sock" "$special_user" 127.0.0.1 "$special_password"
  maria_sql "$sock" <<SQL
GRANT SELECT ON \`$db\`.* TO '$special_user'@'127.0.0.1';
GRANT PROCESS ON *.* TO '$user'@'127.0.0.1';
GRANT PROCESS ON *.* TO '$user'@'localhost';
GRANT ALL PRIVILEGES ON \`$db\`.* TO '$user'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$db\`.* TO '$user'@'localhost';
SQL
}

# RabbitMQ (the node of RABBITMQ_NODENAME): the user with the password, an
# administrator; the virtual host; the user's permissions on it; the plugin.
#   rabbit_setup <user> <password> <vhost>
rabbit_setup() {
  local user=$1 password=$2 vhost=$3
  if ! rabbitmqctl -q list_users | cut -f1 | grep -xF "$user" >/dev/null; then
    rabbitmqctl -q add_user "$user" "$password" >/dev/null
  elif ! rabbitmqctl -q authenticate_user "$user" "$password" >/dev/null 2>&1; then
    rabbitmqctl -q change_password "$user" "$password" >/dev/null
  fi
  rabbitmqctl -q set_user_tags "$user" administrator >/dev/null
  if ! rabbitmqctl -q list_vhosts name | grep -xF "$vhost" >/dev/null; then
    rabbitmqctl -q add_vhost "$vhost" >/dev/null
  fi
  rabbitmqctl -q set_permissions -p "$vhost" "$user" '.*' '.*' '.*' >/dev/null
  if ! rabbitmq-plugins -q is_enabled rabbitmq_management >/dev/null 2>&1; then
    rabbitmq-plugins -q enable rabbitmq_management >/dev/null
  fi
}
