#!/usr/bin/env bash
# Builds and runs the benchmarks; starts a mosquitto on 127.0.0.1:18832 for
# the publishing benchmark. Output goes to stdout (copy figures into RESULTS.md).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --with-servers
bash scripts/build.sh plain
pw=bench-$RANDOM$RANDOM
bash scripts/mosquitto.sh start "$PWD/.run/bench-mq" 18832 "$pw" >/dev/null
./build/tools/kafka-mock --topic data:3 >"$PWD/.run/bench-kafka.out" &
kafka_pid=$!
trap 'kill $kafka_pid 2>/dev/null; bash scripts/mosquitto.sh stop "$PWD/.run/bench-mq"' EXIT
for _ in $(seq 50); do grep -q '^bootstrap: ' "$PWD/.run/bench-kafka.out" && break; sleep 0.1; done
kafka=$(sed -n 's/^bootstrap: //p' "$PWD/.run/bench-kafka.out")
./build/bench/logger_bench --benchmark_min_time=1
./build/bench/point_bench --benchmark_min_time=2 --benchmark_repetitions=3
./build/bench/vm_bench --benchmark_repetitions=3
./build/bench/metrics_bench --benchmark_repetitions=3
./build/bench/grpc_bench --benchmark_min_time=2
MQTT_BENCH_PORT=18832 MQTT_BENCH_PASSWORD=$pw ./build/bench/mqtt_bench --benchmark_min_time=2
# Receive path under load: datagrams at fixed rates to a driver host pinned to
# one CPU, data messages read back from the broker.
./build/bench/udp_load 18832 "$pw" 5 5000 10000 15000 20000 40000
# The same path and the publish cost through the Kafka transport (mock cluster).
KAFKA_BENCH_BROKERS=$kafka ./build/bench/kafka_bench --benchmark_min_time=3
./build/bench/udp_load --kafka "$kafka" 5 5000 10000 20000 25000 30000
./build/bench/command_load ./build/src/udp-driver 18832 "$pw" 1000
