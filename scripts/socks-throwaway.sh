#!/usr/bin/env bash
# Throwaway secure SOCKS proxies for tests: two microsocks servers (one
# without authentication, one with user name and password) behind stunnel,
# which requires TLS 1.3 and a client certificate of its own test CA. All on
# loopback, random ports, removed on destroy.
#
#   scripts/socks-throwaway.sh start DIR   makes a test PKI in DIR, starts the
#                                          servers and writes DIR/env
#   scripts/socks-throwaway.sh destroy DIR stops them and removes DIR
#
# Read by `start`:
#   KV_SOCKS_DB_NAME      a host name only the SOCKS servers can resolve
#                         (mapped to 127.0.0.1 in an /etc/hosts of their own,
#                         bind-mounted in a private mount namespace)
#   KV_SOCKS_SILENT_PORT  optional: a loopback port that accepts but never
#                         answers; stunnel's service "silent" forwards to it
#   KV_SOCKS_CLOSED_PORT  optional: a loopback port that refuses connections; stunnel's
#                         service "closer" forwards to it (so it ends every
#                         session right after the TLS handshake)
#   KV_SOCKS_OWNER_PID    optional: the servers are stopped and DIR removed
#                         when this process ends without calling destroy
#
# DIR/env exports KV_SOCKS_TLS_PORT (no SOCKS authentication),
# KV_SOCKS_TLS_AUTH_PORT (user name and password), KV_SOCKS_SILENT_TLS_PORT,
# KV_SOCKS_CLOSER_TLS_PORT, KV_SOCKS_PLAIN_PORT (microsocks without TLS),
# KV_SOCKS_USER, KV_SOCKS_PASSWORD, KV_SOCKS_SERVER_NAME, KV_SOCKS_DB_NAME
# and KV_SOCKS_DIR.
# The PKI: ca.pem, server.pem/key (for the server name), client.pem/key;
# other-ca.pem and other-client.pem/key from an unrelated CA; pg.pem/key, a
# self-signed certificate for a PostgreSQL server.
set -euo pipefail

cmd=${1:?usage: socks-throwaway.sh start|destroy DIR}
dir=${2:?usage: socks-throwaway.sh start|destroy DIR}

stop_all() {
  # Throwaway servers keep no state worth a clean shutdown; a killed
  # process has closed its sockets.
  [ -f "$dir/pids" ] && while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done < "$dir/pids"
  return 0
}

# Waits until something listens on 127.0.0.1:$1 (the servers report
# readiness no other way). Up to 10 s, for a machine busy with parallel
# test runs.
wait_listening() {
  for _ in $(seq 1 500); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.02
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# A port below the kernel's ephemeral range: a port that nothing listens on
# may still be the local end of one of the many loopback connections a test
# run holds, and then the server started on it could not bind it.
free_port() {
  local lo=32768 hi
  read -r lo hi < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  local base=10000 span=$((lo - 10000))
  if [ "$span" -lt 1000 ]; then base=20000 span=40000; fi  # no room below it
  while :; do
    local p=$((base + RANDOM % span))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}

pki() {
  cd "$dir"
  local key="openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out"
  $key ca.key && openssl req -x509 -new -key ca.key -subj "/CN=kv test proxy CA" -days 3 -out ca.pem
  $key other-ca.key && openssl req -x509 -new -key other-ca.key -subj "/CN=kv unrelated CA" -days 3 -out other-ca.pem
  leaf() {  # name ca cn ext
    $key "$1.key"
    openssl req -new -key "$1.key" -subj "/CN=$3" -out "$1.csr"
    printf '%s\n' "$4" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3 \
      -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  }
  leaf server ca "$server_name" "subjectAltName=DNS:$server_name"
  leaf client ca kv-plugin "extendedKeyUsage=clientAuth"
  leaf other-client other-ca kv-plugin "extendedKeyUsage=clientAuth"
  $key pg.key
  openssl req -x509 -new -key pg.key -subj "/CN=${KV_SOCKS_DB_NAME}" -days 3 -out pg.pem
  chmod 644 ./*.pem && chmod 600 ./*.key
  cd - >/dev/null
}

# microsocks in a mount namespace whose /etc/hosts maps the database name.
start_socks() {
  local port=$1
  shift
  # A mount namespace of its own: as root directly, otherwise (or where
  # root may not make one) inside a user namespace.
  local ns=(unshare -m)
  if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then ns=(unshare -rm); fi
  "${ns[@]}" bash -c 'mount --bind "$0" /etc/hosts && exec microsocks -i 127.0.0.1 -p "$@"' \
    "$dir/hosts" "$port" "$@" >>"$dir/microsocks.log" 2>&1 &
  echo $! >> "$dir/pids"
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    : "${KV_SOCKS_DB_NAME:?}"
    server_name=proxy.kv.test
    user=kv-socks-user
    password=kv-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
    pki >"$dir/pki.log" 2>&1 || { cat "$dir/pki.log" >&2; exit 1; }
    { cat /etc/hosts; echo "127.0.0.1 ${KV_SOCKS_DB_NAME}"; } > "$dir/hosts"
    plain=$(free_port)
    authed=$(free_port)
    start_socks "$plain"
    start_socks "$authed" -u "$user" -P "$password"
    wait_listening "$plain"
    wait_listening "$authed"
    tls=$(free_port)
    tls_auth=$(free_port)
    silent=$(free_port)
    closer=$(free_port)
    service() {  # name accept connect
      cat <<CONF
[$1]
accept = 127.0.0.1:$2
connect = 127.0.0.1:$3
cert = $dir/server.pem
key = $dir/server.key
CAfile = $dir/ca.pem
verifyChain = yes
requireCert = yes
sslVersionMin = TLSv1.3
CONF
    }
    {
      printf 'foreground = yes\npid =\ndebug = 4\noutput = %s/stunnel.log\n' "$dir"
      service socks "$tls" "$plain"
      service socksauth "$tls_auth" "$authed"
      [ -z "${KV_SOCKS_SILENT_PORT:-}" ] || service silent "$silent" "$KV_SOCKS_SILENT_PORT"
      [ -z "${KV_SOCKS_CLOSED_PORT:-}" ] || service closer "$closer" "$KV_SOCKS_CLOSED_PORT"
    } > "$dir/stunnel.conf"
    stunnel4 "$dir/stunnel.conf" >>"$dir/stunnel.out" 2>&1 &
    echo $! >> "$dir/pids"
    wait_listening "$tls"
    wait_listening "$tls_auth"
    [ -z "${KV_SOCKS_SILENT_PORT:-}" ] || wait_listening "$silent"
    [ -z "${KV_SOCKS_CLOSED_PORT:-}" ] || wait_listening "$closer"
    if [ -n "${KV_SOCKS_OWNER_PID:-}" ]; then
      # A test that crashes leaves nothing running behind it.
      owner=$KV_SOCKS_OWNER_PID
      (
        while kill -0 "$owner" 2>/dev/null && [ -d "$dir" ]; do sleep 1; done
        stop_all
        rm -rf "$dir"
      ) </dev/null >/dev/null 2>&1 &
    fi
    cat > "$dir/env" <<ENV
export KV_SOCKS_TLS_PORT=$tls
export KV_SOCKS_TLS_AUTH_PORT=$tls_auth
export KV_SOCKS_SILENT_TLS_PORT=$silent
export KV_SOCKS_CLOSER_TLS_PORT=$closer
export KV_SOCKS_PLAIN_PORT=$plain
export KV_SOCKS_USER=$user
export KV_SOCKS_PASSWORD=$password
export KV_SOCKS_SERVER_NAME=$server_name
export KV_SOCKS_DB_NAME=$KV_SOCKS_DB_NAME
export KV_SOCKS_DIR='$dir'
ENV
    ;;
  destroy)
    stop_all
    rm -rf "$dir"
    ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
