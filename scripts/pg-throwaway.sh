#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for tests and the demo: loopback only, a
# random port, run by a non-root user, removed on stop.
#
#   scripts/pg-throwaway.sh start DIR   creates and starts a cluster in DIR and
#                                       writes DIR/env (KV_TEST_PG_* variables)
#   scripts/pg-throwaway.sh stop DIR    stops the server (keeps the data)
#   scripts/pg-throwaway.sh restart DIR restarts the server on the same port
#   scripts/pg-throwaway.sh destroy DIR stops it and removes DIR
#
# The password of the test role comes from KV_TEST_PG_PASSWORD or is made up.
# Optional settings read by `start`, for tests that need a server of another
# kind (TLS only, few connections, ...):
#   KV_PG_EXTRA_CONF  lines appended to postgresql.conf
#   KV_PG_HBA_FILE    a pg_hba.conf used instead of the generated one
#   KV_PG_SSL_CERT, KV_PG_SSL_KEY [, KV_PG_SSL_CA]
#                     PEM files copied into the cluster; TLS is switched on
set -euo pipefail

cmd=${1:?usage: pg-throwaway.sh start|stop|restart|destroy DIR}
dir=${2:?usage: pg-throwaway.sh start|stop|restart|destroy DIR}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bindir/initdb" ] || { echo "PostgreSQL server binaries not found" >&2; exit 1; }

runas_user=""
if [ "$(id -u)" -eq 0 ]; then
  runas_user=kvpgtest
  id "$runas_user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$runas_user"
fi

as_owner() {
  if [ -n "$runas_user" ]; then
    runuser -u "$runas_user" -- "$@"
  else
    "$@"
  fi
}

pg_ctl_do() {
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 "$@"
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    password=${KV_TEST_PG_PASSWORD:-kv-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')}
    [ -n "$runas_user" ] && chown "$runas_user" "$dir"
    umask 077
    printf '%s\n' "$password" > "$dir/pwfile"
    [ -n "$runas_user" ] && chown "$runas_user" "$dir/pwfile"
    as_owner "$bindir/initdb" -D "$dir/data" -U postgres --pwfile="$dir/pwfile" \
      --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C >"$dir/initdb.log" 2>&1
    rm -f "$dir/pwfile"
    if [ -n "${KV_PG_HBA_FILE:-}" ]; then
      cp "$KV_PG_HBA_FILE" "$dir/data/pg_hba.conf"
    fi
    ssl_conf=""
    if [ -n "${KV_PG_SSL_CERT:-}" ]; then
      cp "$KV_PG_SSL_CERT" "$dir/data/server.crt"
      cp "${KV_PG_SSL_KEY:?KV_PG_SSL_KEY is needed with KV_PG_SSL_CERT}" "$dir/data/server.key"
      chmod 600 "$dir/data/server.key"
      ssl_conf=$'ssl = on\nssl_cert_file = \'server.crt\'\nssl_key_file = \'server.key\''
      if [ -n "${KV_PG_SSL_CA:-}" ]; then
        cp "$KV_PG_SSL_CA" "$dir/data/root.crt"
        ssl_conf+=$'\nssl_ca_file = \'root.crt\''
      fi
    fi
    [ -n "$runas_user" ] && chown -R "$runas_user" "$dir/data"
    # The settings go into a file of their own that is rewritten on every
    # attempt, so a retry on another port leaves no earlier port behind.
    echo "include_if_exists = 'kv-throwaway.conf'" >> "$dir/data/postgresql.conf"
    started=""
    for _ in $(seq 1 20); do
      port=$((20000 + RANDOM % 40000))
      as_owner tee "$dir/data/kv-throwaway.conf" >/dev/null <<CONF
port = $port
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
max_connections = 200
fsync = off
synchronous_commit = off
full_page_writes = off
$ssl_conf
${KV_PG_EXTRA_CONF:-}
CONF
      if pg_ctl_do start >/dev/null 2>&1; then started=1; break; fi
    done
    [ -n "$started" ] || { cat "$dir/server.log" >&2; exit 1; }
    cat > "$dir/env" <<ENV
export KV_TEST_PG_HOST=127.0.0.1
export KV_TEST_PG_PORT=$port
export KV_TEST_PG_USER=postgres
export KV_TEST_PG_PASSWORD='$password'
export KV_TEST_PG_DATABASE=postgres
export KV_TEST_PG_DIR='$dir'
export KV_TEST_PG_SCRIPT='$(cd "$(dirname "$0")" && pwd)/pg-throwaway.sh'
ENV
    echo "PostgreSQL listening on 127.0.0.1:$port (state in $dir)"
    ;;
  stop) pg_ctl_do stop -m fast >/dev/null ;;
  restart) pg_ctl_do restart -m fast >/dev/null ;;
  destroy)
    [ -d "$dir/data" ] && pg_ctl_do stop -m immediate >/dev/null 2>&1 || true
    rm -rf "$dir"
    ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
