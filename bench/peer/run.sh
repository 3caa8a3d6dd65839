#!/usr/bin/env bash
# The throughput comparison: the udp-driver binary and a general flow tool
# (Node-RED, pinned in package.json / package-lock.json) doing the same job,
# measured in the same session with the same load.
#
#   bash bench/peer/run.sh [--runs N] [--seconds S] [--only driver|flow] [--boost]
#                          [--during COMMAND] [rate...]
#
# --during runs COMMAND (a shell command; {pid} is the system's process id)
# when each measured load begins, e.g. a profiler:
#   --during 'perf record -g -e cpu-clock -p {pid} -o .run/peer/perf.data -- sleep 3'
#
# --boost gives the comparison (both systems, the broker, the emulator, the
# load tool) the CPUs before other work on a shared machine: it runs in a
# session of its own whose scheduling group gets the highest weight (nice -20
# through /proc/self/autogroup; every process also at nice -20 for kernels
# without autogroups). Other processes still get a few per cent. Say so with
# the figures. (A real-time class does not do: the flow tool's runtime spins
# waiting for its own helper threads, which a real-time thread on the same
# CPU never lets run.)
# Defaults: 2 runs of 5 s at 1000 5000 10000 20000 datagrams/s. Builds the
# driver, the driver-manager emulator and the load tool (build/, configured if
# needed), installs the flow tool from the lock file into .run/peer/node
# (npm ci; not part of the build or the tests), makes the job of
# bench/peer/job.json for both (make-job.mjs), and starts a mosquitto of its
# own on 127.0.0.1:${PEER_MQTT_PORT:-18871}. For every rate and run, each
# system in turn is started fresh, pinned to CPU 0, and driven by
# build/bench/peer_load on CPU 1 (with the broker and the emulator):
#   driver  the real udp-driver process with a copy of etc/config.yaml (ports
#           and broker password changed, metrics on as shipped) and the
#           packaged service's environment (packaging/default), started by
#           dm-emulator sending the job's start request;
#   flow    Node-RED with a UDP input, a function node running the same
#           parse script text and the driver's device look-up and tag rules,
#           and an MQTT output.
# One line per run (peer_load's columns); the lines are also appended to
# .run/peer/results.txt. Logs of the last run of each system are in
# .run/peer/<system>.log.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
args=("$@")
runs=2 seconds=5 only="" boost=0 prio=() during=()
rates=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --boost) boost=1 prio=(nice -n -20); shift ;;
    --during) during=(--during "$2"); shift 2 ;;
    -*) echo "usage: $0 [--runs N] [--seconds S] [--only driver|flow] [--boost] [--during COMMAND] [rate...]" >&2; exit 2 ;;
    *) rates+=("$1"); shift ;;
  esac
done
[[ ${#rates[@]} -gt 0 ]] || rates=(1000 5000 10000 20000)
if ((boost)) && [[ -z ${PEER_BOOSTED:-} ]]; then
  PEER_BOOSTED=1 exec setsid -w bash "$0" "${args[@]}"
fi
if ((boost)); then
  echo -20 >/proc/self/autogroup 2>/dev/null || true
fi
work=$root/.run/peer
mkdir -p "$work"

# Build what the comparison runs.
[[ -f build/build.ninja ]] || cmake -S . -B build -G Ninja >/dev/null
ninja -C build udp-driver dm-emulator peer_load | { grep -vE '^\[[0-9]+/[0-9]+\] ' || true; }

# The flow tool, exactly as locked.
if ! cmp -s bench/peer/package-lock.json "$work/node/package-lock.json" || [[ ! -d $work/node/node_modules ]]; then
  rm -rf "$work/node"
  mkdir -p "$work/node"
  cp bench/peer/package.json bench/peer/package-lock.json "$work/node/"
  (cd "$work/node" && npm ci --no-audit --no-fund --loglevel=error)
fi

free_port() {  # a free port of the given kind (tcp or udp) on loopback
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
}

mqtt_port=${PEER_MQTT_PORT:-18871}
password=peer-$RANDOM$RANDOM
udp_port=$(free_port udp)
project=$(node -p 'require(process.argv[1]).project' "$root/bench/peer/job.json")
node bench/peer/make-job.mjs bench/peer/job.json "$work/job" "$mqtt_port" "$password" "$udp_port"

# The broker: unlimited queues, so a message is never dropped on its way to
# the load tool's subscriber.
mkdir -p "$work/mq"
rm -f "$work/mq/passwd"
touch "$work/mq/passwd" && chmod 600 "$work/mq/passwd"
mosquitto_passwd -b "$work/mq/passwd" admin "$password"
cat >"$work/mq/mosquitto.conf" <<CONF
listener $mqtt_port 127.0.0.1
allow_anonymous false
password_file $work/mq/passwd
log_dest file $work/mq/mosquitto.log
persistence false
max_queued_messages 0
max_queued_bytes 0
user $(id -un)
CONF
"${prio[@]}" taskset -c 1 mosquitto -c "$work/mq/mosquitto.conf" >/dev/null 2>&1 &
mq_pid=$!
sys_pid="" emu_pid=""
stop_system() {
  if [[ -n $sys_pid ]]; then kill -TERM "$sys_pid" 2>/dev/null || true; wait "$sys_pid" 2>/dev/null || true; fi
  if [[ -n $emu_pid ]]; then kill -TERM "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  sys_pid="" emu_pid=""
}
trap 'stop_system; kill $mq_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -u admin -P "$password" -t ready -m 1 2>/dev/null && break
  sleep 0.1
done

start_driver() {
  local emu_port dir=$work/driver
  emu_port=$(free_port tcp)
  mkdir -p "$dir/etc"
  # The shipped configuration; only the project, the ports and the broker
  # password differ.
  sed -e "s/^project: .*/project: $project/" -e "s/^\(  port: \)9100\b/\1$udp_port/" -e "s/^\(    port: \)1883\b/\1$mqtt_port/" \
    -e "s/^\(    password: \)[^ ]*/\1$password/" -e "s/^\(  port: \)9224\b/\1$emu_port/" \
    -e "s/^\(  port: \)9110\b/\10/" etc/config.yaml >"$dir/etc/config.yaml"
  "${prio[@]}" taskset -c 1 build/tools/dm-emulator --listen "127.0.0.1:$emu_port" --config "$work/job/instance.json" \
    </dev/null >"$work/emulator.log" 2>&1 &
  emu_pid=$!
  # The environment of the packaged service (packaging/default).
  env $(grep -E '^[A-Z_]+=' packaging/default | grep -v '^UDP_DRIVER_ARGS=') \
    "${prio[@]}" taskset -c 0 build/src/udp-driver --config "$dir/etc/" >"$work/driver.log" 2>&1 &
  sys_pid=$!
}

start_flow() {
  local dir=$work/job/flow
  "${prio[@]}" taskset -c 0 node "$work/node/node_modules/node-red/red.js" --userDir "$dir" --settings "$dir/settings.js" \
    >"$work/flow.log" 2>&1 &
  sys_pid=$!
}

systems=(driver flow)
[[ -z $only ]] || systems=("$only")
echo "# $(date -u +%FT%TZ) $(git rev-parse --short HEAD) runs=$runs seconds=$seconds ${prio[*]:+boost=$(cat /proc/self/autogroup 2>/dev/null | tr -d '\n')}" |
  tee -a "$work/results.txt"
build/bench/peer_load --header | tee -a "$work/results.txt"
for rate in "${rates[@]}"; do
  for run in $(seq "$runs"); do
    for system in "${systems[@]}"; do
      "start_$system"
      "${prio[@]}" build/bench/peer_load --job bench/peer/job.json --pid "$sys_pid" --udp-port "$udp_port" \
        --mqtt-port "$mqtt_port" --password "$password" --rate "$rate" --seconds "$seconds" --label "$system" "${during[@]}" |
        tee -a "$work/results.txt" || echo "$system $rate: run $run failed (see $work/$system.log)"
      stop_system
    done
  done
done
