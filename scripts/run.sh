#!/usr/bin/env bash
# The main job on an embedded default: installs and builds if needed, starts a
# local mosquitto, and runs the driver with etc/config.yaml. The driver logs
# its version and port, connects to the broker and waits for its driver
# manager. Ctrl-C stops the driver and the broker.
#
# Settings (environment): CONFIG_PORT (UDP port, default 9100),
# DEMO_MQTT_PORT (broker port, default 18831).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --with-servers
[[ -x build/src/udp-driver ]] || bash scripts/build.sh plain
ninja -C build udp-driver >/dev/null

run=.run/demo
mqtt_port=${DEMO_MQTT_PORT:-18831}
# The broker password is the one the shipped configuration names.
password=$(sed -n 's/^ *password: *\([^ #]*\).*/\1/p' etc/config.yaml | head -1)
bash scripts/mosquitto.sh start "$PWD/$run/mosquitto" "$mqtt_port" "$password"

cleanup() {
  bash scripts/mosquitto.sh stop "$PWD/$run/mosquitto"
  echo "stopped"
}
trap cleanup EXIT

echo "driver: UDP port ${CONFIG_PORT:-9100}, broker 127.0.0.1:$mqtt_port (Ctrl-C to stop)"
# In the foreground, so that Ctrl-C reaches the driver, which stops cleanly.
status=0
env CONFIG_PORT="${CONFIG_PORT:-9100}" "MQ.MQTT.PORT=$mqtt_port" \
  ./build/src/udp-driver --config ./etc/ || status=$?
echo "driver exited with status $status"
