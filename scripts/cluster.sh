# A one-host cluster for scripts/demo and bench/road (sourced, not run): a private munged,
# Vantrel_negotiator, Vantrel_schedd and one Vantrel_startd per loopback address, all in a
# work directory on free loopback ports. Needs bash with `set -u` safe variables.
#
#   cluster_build                 build the daemons and vtsubmit (Release, build/demo)
#   cluster_start WORK STARTERS [LINES]
#                                 start everything in WORK; each machine runs STARTERS steps
#                                 at once; LINES are added to the configuration's settings
#   cluster_submit FILE [ARGS..]  vtsubmit FILE as the jobs' owner
#   cluster_stop                  stop the daemons (SIGTERM) and munged; 0 when each ended 0
#
# Afterwards: $cluster_log (the daemons' logs), $cluster_bin (the programs), $cluster_jobs (a
# directory the jobs' owner can write).

cluster_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cluster_bin=""
cluster_work=""
cluster_log=""
cluster_jobs=""
cluster_pids=()
cluster_munged_pid=""
# Machine name and loopback address of each startd; the first also runs the central
# manager and the schedd.
cluster_machines=(localhost node2 node3)
cluster_addresses=(127.0.0.1 127.0.0.2 127.0.0.3)
# The schedd's spool directory; empty: WORK/spool.
cluster_spool=""
# The central manager's debug categories.
cluster_debug="D_NEGOTIATE"

cluster_build() {
  local build="$cluster_top/build/demo"
  cmake -S "$cluster_top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" --target Vantrel_negotiator Vantrel_schedd \
    Vantrel_startd vtsubmit vtstepnotify
  cluster_bin="$build"
}

# A loopback port that nothing listens on.
cluster_free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Waits up to $1 tenths of a second for the command that follows to succeed.
cluster_wait_for() {
  local tenths=$1
  shift
  for _ in $(seq 1 "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# The jobs' owner: steps never run as root, so root submits as nobody.
cluster_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
  else
    "$@"
  fi
}

cluster_submit() {
  cluster_as_owner env VANTREL_CONFIG="$cluster_work/Vantrel.cfg" "$cluster_bin/commands/vtsubmit" "$@"
}

cluster_started() { grep -q "$2: started\." "$1" 2>/dev/null; }

cluster_start() {
  local work=$1 starters=$2 lines=${3:-}
  cluster_work=$work
  cluster_log="$work/log"
  cluster_jobs="$work/jobs"
  [ -n "$cluster_spool" ] || cluster_spool="$work/spool"
  mkdir -p "$work/log" "$cluster_spool" "$work/comm" "$work/munge" "$cluster_jobs"
  chmod 755 "$work" "$work/munge"
  # The owner reaches the schedd's socket and writes its jobs' output.
  chmod 711 "$work/comm"
  chmod 1777 "$cluster_jobs"
  local munged
  munged=$(command -v munged || echo /usr/sbin/munged)
  dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
  chmod 600 "$work/munge/munge.key"
  "$munged" --socket="$work/munge/munge.sock" --key-file="$work/munge/munge.key" \
    --pid-file="$work/munge/munged.pid" --log-file="$work/munge/munged.log" \
    --seed-file="$work/munge/munged.seed" --force || return 1
  cluster_wait_for 50 test -S "$work/munge/munge.sock" || return 1
  cluster_wait_for 50 test -s "$work/munge/munged.pid" || return 1
  cluster_munged_pid=$(cat "$work/munge/munged.pid")
  chmod 755 "$work/munge"

  local attempt
  for attempt in 1 2 3; do
    cluster_write_config "$starters" "$lines"
    if cluster_start_daemons; then return 0; fi
    # Another program took a port first: try again with others.
    echo "cluster: a daemon did not start (attempt $attempt):" >&2
    tail -n 5 "$work"/*.out "$cluster_log"/* >&2 2>/dev/null || true
    cluster_stop_daemons || true
    rm -f "$cluster_log"/*
  done
  return 1
}

cluster_write_config() {
  local starters=$1 lines=$2 w=$cluster_work i
  {
    echo "# A one-host cluster on loopback addresses and free ports."
    echo "NEGOTIATOR_STREAM_PORT = $(cluster_free_port)"
    echo "COLLECTOR_STREAM_PORT = $(cluster_free_port)"
    echo "SCHEDD_STREAM_PORT = $(cluster_free_port)"
    echo "STARTD_STREAM_PORT = $(cluster_free_port)"
    echo "MASTER_STREAM_PORT = $(cluster_free_port)"
    echo "LOG = $w/log"
    echo "SPOOL = $cluster_spool"
    echo "COMM = $w/comm"
    echo "MUNGE_SOCKET = $w/munge/munge.sock"
    echo "STEP_NOTIFY_PROGRAM = $cluster_bin/platform/peers/schedd/vtstepnotify"
    echo "NEGOTIATOR_DEBUG = $cluster_debug"
    [ -n "$lines" ] && printf '%s\n' "$lines"
    for i in "${!cluster_machines[@]}"; do
      echo "machine ${cluster_machines[$i]} {"
      [ "$i" -eq 0 ] && echo "    central_manager = true" && echo "    schedd_runs_here = true"
      echo "    address = ${cluster_addresses[$i]}"
      echo "    max_starters = $starters"
      echo "}"
    done
  } >"$w/Vantrel_config"
  echo "VantrelConfig = Vantrel_config" >"$w/Vantrel.cfg"
}

cluster_startds_up() {
  local n
  n=$(grep -c 'Vantrel_startd: started\.' "$cluster_log/StartLog" 2>/dev/null) || true
  [ "${n:-0}" -eq "${#cluster_machines[@]}" ]
}

cluster_start_daemons() {
  local w=$cluster_work i
  local env=(env VANTREL_CONFIG="$w/Vantrel.cfg")
  "${env[@]}" "$cluster_bin/cm/frame/Vantrel_negotiator" >"$w/negotiator.out" 2>&1 &
  cluster_pids+=($!)
  cluster_wait_for 100 cluster_started "$cluster_log/NegotiatorLog" Vantrel_negotiator || return 1
  "${env[@]}" "$cluster_bin/platform/peers/schedd/Vantrel_schedd" -f -c "$w/comm" \
    >"$w/schedd.out" 2>&1 &
  cluster_pids+=($!)
  cluster_wait_for 100 cluster_started "$cluster_log/ScheddLog" Vantrel_schedd || return 1
  chmod 777 "$w/comm/Vantrel_schedd_stream"
  for i in "${!cluster_machines[@]}"; do
    local m=${cluster_machines[$i]}
    mkdir -p "$w/comm_$m"
    "${env[@]}" VANTREL_MACHINE="$m" "$cluster_bin/platform/peers/startd/Vantrel_startd" -f \
      -c "$w/comm_$m" >"$w/startd_$m.out" 2>&1 &
    cluster_pids+=($!)
  done
  cluster_wait_for 100 cluster_startds_up || return 1
  # Each machine's report reached the central manager.
  for m in "${cluster_machines[@]}"; do
    cluster_wait_for 100 grep -q "Marking startd available in machine object for $m\$" \
      "$cluster_log/NegotiatorLog" || return 1
  done
}

cluster_stop_daemons() {
  local status=0 i
  # Startds first, then the schedd, then the central manager.
  for ((i = ${#cluster_pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${cluster_pids[$i]}" 2>/dev/null || true
    wait "${cluster_pids[$i]}" || status=1
  done
  cluster_pids=()
  return $status
}

cluster_stop() {
  local status=0
  cluster_stop_daemons || status=1
  if [ -n "$cluster_munged_pid" ]; then
    kill -TERM "$cluster_munged_pid" 2>/dev/null || true
    cluster_wait_for 50 bash -c "! kill -0 $cluster_munged_pid 2>/dev/null" || true
    cluster_munged_pid=""
  fi
  return $status
}
