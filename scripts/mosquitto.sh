#!/usr/bin/env bash
# Starts (start) or stops (stop) a local mosquitto on 127.0.0.1 with a password
# file (user admin), state in DIR. Usage:
#   scripts/mosquitto.sh start DIR PORT PASSWORD [CERT_DIR]
#   scripts/mosquitto.sh stop DIR
# With CERT_DIR (files of scripts/test-certs.sh) the listener speaks TLS only,
# presents CERT_DIR/server.pem and requires a client certificate signed by
# CERT_DIR/ca.pem.
set -euo pipefail
cmd=$1 dir=$2
case "$cmd" in
  start)
    port=$3 password=$4 cert_dir=${5:-}
    mkdir -p "$dir"
    if [[ -f "$dir/mosquitto.pid" ]] && kill -0 "$(cat "$dir/mosquitto.pid")" 2>/dev/null; then
      kill "$(cat "$dir/mosquitto.pid")" 2>/dev/null || true
      sleep 0.2
    fi
    rm -f "$dir/passwd"
    touch "$dir/passwd" && chmod 600 "$dir/passwd"
    mosquitto_passwd -b "$dir/passwd" admin "$password"
    cat > "$dir/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous false
password_file $dir/passwd
pid_file $dir/mosquitto.pid
log_dest file $dir/mosquitto.log
persistence false
CONF
    tls_client=()
    if [[ -n $cert_dir ]]; then
      cert_dir=$(cd "$cert_dir" && pwd)
      cat >> "$dir/mosquitto.conf" <<CONF
cafile $cert_dir/ca.pem
certfile $cert_dir/server.pem
keyfile $cert_dir/server.key
require_certificate true
CONF
      tls_client=(--cafile "$cert_dir/ca.pem" --cert "$cert_dir/client.pem" --key "$cert_dir/client.key")
    fi
    # Started as root, mosquitto would switch to its own user, which may not
    # reach a private work tree: it keeps the caller's user instead.
    echo "user $(id -un)" >> "$dir/mosquitto.conf"
    mosquitto -c "$dir/mosquitto.conf" -d
    for _ in $(seq 1 50); do
      if mosquitto_pub -h 127.0.0.1 -p "$port" -u admin -P "$password" "${tls_client[@]}" -t ready -m 1 2>/dev/null; then
        echo "mosquitto: listening on 127.0.0.1:$port${cert_dir:+ (TLS)}"
        exit 0
      fi
      sleep 0.1
    done
    echo "mosquitto: did not start, see $dir/mosquitto.log" >&2
    exit 1
    ;;
  stop)
    if [[ -f "$dir/mosquitto.pid" ]]; then
      kill "$(cat "$dir/mosquitto.pid")" 2>/dev/null || true
      rm -f "$dir/mosquitto.pid"
    fi
    ;;
  *) echo "usage: $0 start DIR PORT PASSWORD [CERT_DIR] | stop DIR" >&2; exit 2 ;;
esac
