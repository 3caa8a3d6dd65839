#!/usr/bin/env bash
# The main job on an embedded default, end to end on this machine:
#   - installs and builds if needed;
#   - a local mosquitto (127.0.0.1:18831);
#   - the driver-manager emulator (127.0.0.1:9224) with examples/instance.json,
#     which starts the driver as soon as it connects;
#   - the driver (UDP port 9100), its log in .run/demo/driver.log;
#   - a device simulator (meter M1, listening on 127.0.0.1:9101) sending a
#     reading every second;
#   - a subscriber printing the data messages as they arrive on the broker;
#   - a timer of the meter's table polling it every five seconds (cron), and
#     after a few seconds a command sent through the emulator; the device
#     simulator prints both when they arrive.
# Ctrl-C stops everything.
#
#   bash scripts/run.sh [--mq mqtt|kafka|rabbit] [--tls]
#
# --tls runs the driver's links over TLS with certificates made for the demo
# in .run/demo/tls (scripts/test-certs.sh): the driver-manager emulator and
# mosquitto (port 18832) or the RabbitMQ node (port 18673) serve TLS only and
# require a client certificate; the driver presents its own (an encrypted key,
# the password read from a file) and checks theirs. The Kafka mock cluster
# speaks no TLS: with --mq kafka only the driver-manager link is encrypted.
#
# --mq kafka publishes to a local Kafka mock cluster (build/tools/kafka-mock,
# topics data and logs) instead of mosquitto; kcat prints the messages with
# their topic and key. --mq rabbit publishes to a local RabbitMQ node
# (127.0.0.1:15673, exchange amq.topic); a queue bound there with "#" prints
# the messages.
set -euo pipefail
cd "$(dirname "$0")/.."
mq=mqtt
tls=false
while (($#)); do
  case "$1" in
    --mq) mq=${2:-}; shift 2 ;;
    --mq=*) mq=${1#--mq=}; shift ;;
    --tls) tls=true; shift ;;
    *) echo "usage: $0 [--mq mqtt|kafka|rabbit] [--tls]" >&2; exit 2 ;;
  esac
done
case "$mq" in
  mqtt|kafka|rabbit) ;;
  *) echo "run.sh: unknown --mq '$mq' (mqtt, kafka or rabbit)" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh --with-servers
# Only the demo's programs are built here (tests and benchmarks wait for
# scripts/test.sh), with ninja's progress shown: the first run compiles for
# a few minutes, later runs only what changed.
if [[ ! -f build/build.ninja ]]; then
  echo "configuring build/ (first run: fetches the script engine and libraries)"
  cmake -S . -B build -G Ninja >/dev/null
fi
echo "building the demo's programs"
ninja -C build udp-driver dm-emulator device-sim kafka-mock

run=$PWD/.run/demo
mkdir -p "$run"
mqtt_port=${DEMO_MQTT_PORT:-18831}
rabbit_port=${DEMO_RABBIT_PORT:-15673}
udp_port=${CONFIG_PORT:-9100}
# The broker password is the one the shipped configuration names.
password=$(sed -n 's/^ *password: *\([^ #]*\).*/\1/p' etc/config.yaml | head -1)
certs=$run/tls
tls_env=()
if $tls; then
  bash scripts/test-certs.sh "$certs" >/dev/null
  echo "demo certificates in $certs"
  mqtt_port=${DEMO_MQTT_TLS_PORT:-18832}
  # The driver's side of every TLS link: the demo CA, its client certificate
  # and encrypted key, the key's password from a file.
  for link in DRIVERGRPC MQ.MQTT MQ.RABBIT; do
    tls_env+=("$link.TLS.ENABLE=true" "$link.TLS.CA=$certs/ca.pem" "$link.TLS.CERT=$certs/client.pem"
              "$link.TLS.KEY=$certs/client-encrypted.key" "$link.TLS.KEYPASSWORDFILE=$certs/client.pass")
  done
fi
if [[ $mq == mqtt ]]; then
  bash scripts/mosquitto.sh start "$run/mosquitto" "$mqtt_port" "$password" $($tls && echo "$certs")
elif [[ $mq == rabbit ]]; then
  echo "starting a RabbitMQ node (5-15 s)"
  if $tls; then
    bash scripts/rabbitmq.sh start "$run/rabbitmq" "$rabbit_port" "$password" "$((rabbit_port + 3000))" "$certs"
  else
    bash scripts/rabbitmq.sh start "$run/rabbitmq" "$rabbit_port" "$password"
  fi
fi

pids=()
cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  if [[ $mq == mqtt ]]; then bash scripts/mosquitto.sh stop "$run/mosquitto"; fi
  if [[ $mq == rabbit ]]; then bash scripts/rabbitmq.sh stop "$run/rabbitmq"; fi
  echo "demo stopped (driver log: $run/driver.log)"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The emulator reads commands from a pipe this script keeps open.
rm -f "$run/dm.in" && mkfifo "$run/dm.in"
dm_tls=()
if $tls; then
  dm_tls=(--tls-cert "$certs/server.pem" --tls-key "$certs/server.key" --tls-client-ca "$certs/ca.pem")
fi
./build/tools/dm-emulator --listen 127.0.0.1:9224 --config examples/instance.json "${dm_tls[@]}" <"$run/dm.in" &
pids+=($!)
exec 3>"$run/dm.in"

if [[ $mq == kafka ]]; then
  rm -f "$run/kafka-mock.out"
  ./build/tools/kafka-mock --topic data:3 --topic logs:1 >"$run/kafka-mock.out" &
  pids+=($!)
  for _ in $(seq 50); do grep -q '^bootstrap: ' "$run/kafka-mock.out" 2>/dev/null && break; sleep 0.1; done
  brokers=$(sed -n 's/^bootstrap: //p' "$run/kafka-mock.out")
  [[ -n $brokers ]] || { echo "run.sh: the Kafka mock cluster did not start" >&2; exit 1; }
  echo "Kafka mock cluster at $brokers"
  kcat -q -b "$brokers" -G udp-demo-reader -X auto.offset.reset=earliest -f '[broker] %t %k %s\n' data logs &
  pids+=($!)
  driver_env=("MQ.TYPE=kafka" "MQ.KAFKA.BROKERS=$brokers")
  if $tls; then echo "the Kafka mock cluster speaks no TLS: only the driver-manager link is encrypted"; fi
elif [[ $mq == rabbit ]]; then
  # A queue of its own, bound to the driver's exchange with every routing key.
  # The printing queue listens on the plain port; the driver uses TLS with --tls.
  amqp-consume --server=127.0.0.1 --port="$rabbit_port" --username=admin --password="$password" \
    -e amq.topic -r '#' -x -A sh -c 'cat; echo' | sed -u 's/^/[broker] /' &
  pids+=($!)
  driver_env=("MQ.TYPE=rabbit" "MQ.RABBIT.HOST=127.0.0.1" "MQ.RABBIT.PORT=$rabbit_port"
              "MQ.RABBIT.PASSWORD=$password")
  if $tls; then driver_env+=("MQ.RABBIT.PORT=$((rabbit_port + 3000))"); fi
else
  sub_tls=()
  if $tls; then sub_tls=(--cafile "$certs/ca.pem" --cert "$certs/client.pem" --key "$certs/client.key"); fi
  mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -u admin -P "$password" "${sub_tls[@]}" -t 'data/#' -t 'logs/#' -v \
    | sed -u 's/^/[broker] /' &
  pids+=($!)
  driver_env=("MQ.MQTT.PORT=$mqtt_port")
fi

env CONFIG_PORT="$udp_port" "${driver_env[@]}" "${tls_env[@]}" \
  ./build/src/udp-driver --config ./etc/ >"$run/driver.log" 2>&1 &
pids+=($!)

./build/tools/device-sim --driver "127.0.0.1:$udp_port" --listen 127.0.0.1:9101 --id M1 --interval-ms 1000 &
pids+=($!)

if $tls; then echo "links over TLS: the driver log shows the connection lines (grep TLS $run/driver.log)"; fi
echo "demo running: data messages appear as [broker] lines; Ctrl-C to stop"
echo "metrics: http://127.0.0.1:9110/metrics (readiness: /readyz, liveness: /healthz)"
sleep 6
echo 'run meter meter-1 demo-1 {"id":"c1","name":"setpoint","ops":[{"offset":1,"value":230}]}' >&3
wait
