#!/usr/bin/env bash
# Starts (start) or stops (stop) a private RabbitMQ node on 127.0.0.1 for
# tests and the demo: its own node name, data, logs, Erlang cookie and port
# mapper (on PORT+1000), user admin with PASSWORD on the vhost "/", at most
# 32 channels per connection (so that tests see channels pile up). No
# systemd is involved: the package's server script runs directly under
# setsid. Usage:
#   scripts/rabbitmq.sh start DIR PORT PASSWORD [--tls TLS_PORT CERT_DIR] [QUEUE EXCHANGE KEY]
#                                                 (returns once AMQP answers)
#   scripts/rabbitmq.sh stop DIR...               (ends the nodes and their port mappers)
#   scripts/rabbitmq.sh kill DIR                  (ends the node at once, SIGKILL: what
#                                                 it held in memory is lost)
# With --tls the node also listens for AMQP over TLS on TLS_PORT, presenting
# CERT_DIR/server.pem and requiring a client certificate signed by
# CERT_DIR/ca.pem; CERT_DIR is filled by scripts/test-certs.sh first.
# With QUEUE EXCHANGE KEY the node starts with a durable topic exchange and a
# durable queue (deleted with its last consumer) bound to it with KEY, so that
# messages routed there are kept from the first instant the node serves.
# A start on a DIR whose node still runs stops it first; a stop or kill on a
# DIR without a node does nothing.
set -euo pipefail
cmd=${1:-} dir=${2:-}
server=/usr/lib/rabbitmq/bin/rabbitmq-server

stop_node() {
  local d=$1
  [[ -f "$d/node.env" ]] || return 0
  # shellcheck disable=SC1091
  . "$d/node.env"
  if [[ -f "$d/node.pid" ]]; then
    local pid
    pid=$(cat "$d/node.pid")
    # The whole session: the server script, the Erlang VM and its helpers.
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 -- "-$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
    rm -f "$d/node.pid"
  fi
  # The port mapper of this node only (its own port); it outlives the VM.
  if [[ -n "${EPMD_PORT:-}" ]]; then
    ERL_EPMD_PORT=$EPMD_PORT epmd -port "$EPMD_PORT" -kill >/dev/null 2>&1 || true
  fi
}

kill_node() {
  local d=$1
  [[ -f "$d/node.pid" ]] || return 0
  local pid
  pid=$(cat "$d/node.pid")
  kill -KILL -- "-$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 -- "-$pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$d/node.pid"
}

case "$cmd" in
  start)
    port=$3 password=$4 tls_port='' cert_dir=''
    shift 4
    if [[ ${1:-} == --tls ]]; then
      tls_port=$2 cert_dir=$3
      shift 3
    fi
    queue=${1:-} exchange=${2:-} key=${3:-}
    [[ -x "$server" ]] || { echo "rabbitmq: $server missing (apt-get install rabbitmq-server)" >&2; exit 1; }
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    stop_node "$dir"
    rm -rf "$dir/mnesia" "$dir/log"
    mkdir -p "$dir/mnesia" "$dir/log" "$dir/home"
    epmd_port=$((port + 1000))
    dist_port=$((port + 2000))
    node="udptest${port}@localhost"
    printf 'EPMD_PORT=%s\nNODE=%s\n' "$epmd_port" "$node" > "$dir/node.env"
    cookie=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
    printf '%s' "$cookie" > "$dir/home/.erlang.cookie"
    chmod 600 "$dir/home/.erlang.cookie"
    pw_json=$(printf '%s' "$password" | sed 's/\\/\\\\/g; s/"/\\"/g')
    : > "$dir/definitions.json"
    chmod 600 "$dir/definitions.json"
    routes=""
    if [[ -n "$queue" ]]; then
      routes=",
 \"exchanges\": [{\"name\": \"$exchange\", \"vhost\": \"/\", \"type\": \"topic\", \"durable\": true,
                \"auto_delete\": false, \"internal\": false, \"arguments\": {}}],
 \"queues\": [{\"name\": \"$queue\", \"vhost\": \"/\", \"durable\": true, \"auto_delete\": true, \"arguments\": {}}],
 \"bindings\": [{\"source\": \"$exchange\", \"vhost\": \"/\", \"destination\": \"$queue\",
               \"destination_type\": \"queue\", \"routing_key\": \"$key\", \"arguments\": {}}]"
    fi
    cat >> "$dir/definitions.json" <<DEFS
{"users": [{"name": "admin", "password": "$pw_json", "tags": ["administrator"]}],
 "vhosts": [{"name": "/"}],
 "permissions": [{"user": "admin", "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"}]$routes}
DEFS
    cat > "$dir/rabbitmq.conf" <<CONF
listeners.tcp.default = 127.0.0.1:$port
load_definitions = $dir/definitions.json
loopback_users = none
channel_max = 32
log.file.level = warning
log.console = false
CONF
    if [[ -n $tls_port ]]; then
      bash "$(dirname "$0")/test-certs.sh" "$cert_dir" >/dev/null
      cert_dir=$(cd "$cert_dir" && pwd)
      cat >> "$dir/rabbitmq.conf" <<CONF
listeners.ssl.default = 127.0.0.1:$tls_port
ssl_options.cacertfile = $cert_dir/ca.pem
ssl_options.certfile = $cert_dir/server.pem
ssl_options.keyfile = $cert_dir/server.key
ssl_options.verify = verify_peer
ssl_options.fail_if_no_peer_cert = true
CONF
    fi
    echo '[].' > "$dir/enabled_plugins"
    : > "$dir/rabbitmq-env.conf"
    (
      export HOME="$dir/home"
      export RABBITMQ_NODENAME="$node"
      export RABBITMQ_MNESIA_BASE="$dir/mnesia"
      export RABBITMQ_LOG_BASE="$dir/log"
      export RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf"
      export RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
      export RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
      export RABBITMQ_PID_FILE="$dir/beam.pid"
      export RABBITMQ_DIST_PORT="$dist_port"
      export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
      export ERL_EPMD_ADDRESS=127.0.0.1
      export ERL_EPMD_PORT="$epmd_port"
      exec setsid "$server" > "$dir/log/console.out" 2>&1 < /dev/null
    ) &
    echo $! > "$dir/node.pid"
    # Ready when the broker accepts our user on the vhost "/" (5-15 s on an idle
    # machine; minutes on a machine busy with builds).
    amqp=(--server=127.0.0.1 --port="$port" --vhost=/ --username=admin --password="$password")
    deadline=$((SECONDS + 300))
    while ((SECONDS < deadline)); do
      if timeout 5 amqp-declare-queue "${amqp[@]}" -q udp-driver-ready >/dev/null 2>&1; then
        timeout 5 amqp-delete-queue "${amqp[@]}" -q udp-driver-ready >/dev/null 2>&1 || true
        echo "rabbitmq: listening on 127.0.0.1:$port${tls_port:+ (TLS on 127.0.0.1:$tls_port)}"
        exit 0
      fi
      kill -0 "$(cat "$dir/node.pid")" 2>/dev/null || break
      sleep 0.2
    done
    echo "rabbitmq: did not start, see $dir/log" >&2
    tail -n 20 "$dir/log/console.out" >&2 || true
    stop_node "$dir"
    exit 1
    ;;
  stop)
    shift
    for d in "$@"; do
      if [[ -d "$d" ]]; then
        stop_node "$d"
      fi
    done
    ;;
  kill)
    if [[ -d "$dir" ]]; then
      kill_node "$dir"
    fi
    ;;
  *) echo "usage: $0 start DIR PORT PASSWORD [--tls TLS_PORT CERT_DIR] [QUEUE EXCHANGE KEY] | stop DIR... | kill DIR" >&2; exit 2 ;;
esac
