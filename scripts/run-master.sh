#!/usr/bin/env bash
# Runs one quarnel master on this machine in the foreground:
#   scripts/run-master.sh [CONFIG]          (default conf/quarnel.conf)
# Installs what is missing, builds the master and its console client, starts a
# single-node etcd on loopback (data under ./run/etcd, flags of
# conf/etcd_store.flags) when the configuration names no etcd that answers,
# and runs the master with CONFIG from the root of the checkout. Ctrl-C stops
# the master and the etcd this script started.
#
# Needs root: the master's pid/lock file is /var/run/orvo_quarnel.pid (the
# script re-runs itself through sudo when it is not root).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=PATH "$0" "$@"
fi

CONFIG=${1:-conf/quarnel.conf}
[ -r "$CONFIG" ] || { echo "run-master: cannot read $CONFIG" >&2; exit 2; }

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target quarnel quarnel_console
BIN=build/src/store/master/quarnel

# The last value of KEY in CONFIG (any section), or DEFAULT.
option() {
  local value
  value=$(sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*\\(.*[^[:space:]]\\)[[:space:]]*$/\\1/p" "$CONFIG" | tail -n 1)
  echo "${value:-$2}"
}

ENDPOINTS=$(option qn_db_addr_list 127.0.0.1:2379)
# The largest record etcd takes: a pool's map and the topology are one record
# each. A new pool's map may take at most half of it (the rest is room for the
# recovery and migration shards a failure adds); the map of a 65,536-PG pool
# of 6 shards is about 6.5 MiB, the tree of 20,000 vdisks about 1.5 MiB, and
# 32 MiB holds either with room to spare (16 MiB would hold the map only just).
# The master's own limit is the same option.
MAX_REQUEST_BYTES=$(option qn_db_max_request_bytes 33554432)
# The rest of etcd's flags (compaction, quota, snapshot count), one a line,
# kept with the recovery store benchmark's.
mapfile -t ETCD_FLAGS < <(sed -e 's/#.*//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' \
  -e '/^$/d' conf/etcd_store.flags)
PORT=$(option qn_port 9210)
HOST=$(option data_network_addr 127.0.0.1)
HOST=${HOST%%,*}
LOG_SETTINGS=$(option log_config_file /etc/orvo/orvo_log.conf)
# A key of the log settings file, quotes removed.
log_setting() {
  sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*\"\{0,1\}\([^\"]*\)\"\{0,1\}[[:space:]]*$/\\1/p" \
    "$LOG_SETTINGS" 2>/dev/null | tail -n 1
}
LOG_DIR=$(log_setting FileDir)
LOG_ARCHIVE=$(log_setting Target)

etcd_answers() {
  ETCDCTL_API=3 etcdctl --endpoints="$ENDPOINTS" --dial-timeout=2s --command-timeout=3s \
    endpoint health >/dev/null 2>&1
}

ETCD_PID=""
stop_etcd() {
  if [ -n "$ETCD_PID" ] && kill -0 "$ETCD_PID" 2>/dev/null; then
    echo "run-master: stopping the local etcd (pid $ETCD_PID)"
    kill -TERM "$ETCD_PID" 2>/dev/null || true
    wait "$ETCD_PID" 2>/dev/null || true
  fi
}
trap stop_etcd EXIT

mkdir -p run
if etcd_answers; then
  echo "run-master: using the etcd at $ENDPOINTS (it must compact its revisions and have room"
  echo "  for the maps a recovery rewrites: see \"The store\" in docs/operations.md)"
else
  FIRST=${ENDPOINTS%%,*}
  FIRST=${FIRST#http://}
  ETCD_HOST=${FIRST%:*}
  ETCD_PORT=${FIRST##*:}
  case "$ETCD_HOST" in
    127.*|localhost) ;;
    *) echo "run-master: the etcd at $ENDPOINTS does not answer" >&2; exit 1 ;;
  esac
  PEER_PORT=$((ETCD_PORT + 1))
  echo "run-master: starting a local etcd on 127.0.0.1:$ETCD_PORT (data in $ROOT/run/etcd, log in $ROOT/run/etcd.log)"
  # A session of its own: Ctrl-C reaches the master only, which still needs
  # etcd to give up its leadership.
  setsid etcd --name quarnel-local --data-dir run/etcd \
    --listen-client-urls "http://127.0.0.1:$ETCD_PORT" \
    --advertise-client-urls "http://127.0.0.1:$ETCD_PORT" \
    --listen-peer-urls "http://127.0.0.1:$PEER_PORT" \
    --initial-advertise-peer-urls "http://127.0.0.1:$PEER_PORT" \
    --initial-cluster "quarnel-local=http://127.0.0.1:$PEER_PORT" \
    --max-request-bytes "$MAX_REQUEST_BYTES" "${ETCD_FLAGS[@]}" >run/etcd.log 2>&1 &
  ETCD_PID=$!
  for _ in $(seq 1 100); do
    etcd_answers && break
    kill -0 "$ETCD_PID" 2>/dev/null || { echo "run-master: etcd failed, see run/etcd.log" >&2; exit 1; }
    sleep 0.2
  done
  etcd_answers || { echo "run-master: etcd did not answer, see run/etcd.log" >&2; exit 1; }
fi

cat <<EOF
run-master: starting the master with $CONFIG (Ctrl-C stops it)
  logs:          $ROOT/${LOG_DIR:-<FileDir of $LOG_SETTINGS>}/quarnel_<pid>_*.log while it runs,
                 then in $ROOT/${LOG_ARCHIVE:-<Target of $LOG_SETTINGS>}/
  console:       $BIN/quarnel_console --addr=$HOST:$PORT config get --qn_port
                 $BIN/quarnel_console --addr=$HOST:$PORT config dump
  status pages:  http://$HOST:$PORT/status  http://$HOST:$PORT/vars  http://$HOST:$PORT/health
EOF

# Ctrl-C is for the master: the script waits for it to shut down, then stops
# etcd.
trap ':' INT
set +e
"$BIN/quarnel" --conf="$CONFIG"
STATUS=$?
set -e
echo "run-master: the master exited with status $STATUS"
exit "$STATUS"
