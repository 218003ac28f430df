# A one-host cluster for scripts/demo and bench/road (sourced, not run): a private munged and
# one Vantrel_master per simulated host (machines on the loopback addresses 127.0.0.1 to
# 127.0.0.3), each with its own communication directory, all in a work directory on free
# loopback ports. The first master starts Vantrel_negotiator, Vantrel_schedd and a
# Vantrel_startd, the others a Vantrel_startd each. Needs bash with `set -u` safe variables.
#
#   cluster_build                 build the master, the daemons, the configurator, the
#                                 checkpoint program and vtsubmit (Release, build/demo;
#                                 VT_JOBS jobs at once, default all cores)
#   cluster_start WORK STARTERS [LINES]
#                                 start everything in WORK; each machine runs STARTERS steps
#                                 at once; LINES are added to the configuration's settings
#   cluster_submit FILE [ARGS..]  vtsubmit FILE as the jobs' owner, run in $cluster_jobs (the
#                                 directory its steps run in)
#   cluster_daemons_of PID        "<name> <pid>" of each daemon the master PID runs, one a
#                                 line, in its order (negotiator, schedd, startd)
#   cluster_daemon_pids           the same for every master, the first machine's first
#   cluster_stop                  SIGTERM to each master (it stops its daemons), then munged,
#                                 then the configuration segment is removed (configurator -d);
#                                 0 when each master ended 0, each daemon stopped with 0 and
#                                 the segment went
#   cluster_attach WORK           take up the cluster that cluster_start left running in WORK
#                                 (its pid file), so that cluster_stop stops it
#
# A cluster started again in the same WORK keeps its spool and appends to its logs: what the
# start waits for is counted in the lines its logs gained since.
#
# Afterwards: $cluster_log (the logs), $cluster_bin (the programs), $cluster_jobs (a directory
# the jobs' owner can write), $cluster_pids (the masters' pids, one per machine).

cluster_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cluster_bin=""
cluster_work=""
cluster_log=""
cluster_jobs=""
cluster_pids=()
cluster_munged_pid=""
# Line counts of the logs before this start, per file.
declare -A cluster_log_base=()
# Machine name and loopback address of each simulated host; the first also runs the
# central manager and the schedd.
cluster_machines=(localhost node2 node3)
cluster_addresses=(127.0.0.1 127.0.0.2 127.0.0.3)
# The schedd's spool directory; empty: WORK/spool.
cluster_spool=""
# The central manager's debug categories.
cluster_debug="D_NEGOTIATE"

cluster_build() {
  local build="$cluster_top/build/demo"
  cmake -S "$cluster_top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "${VT_JOBS:-$(nproc)}" --target Vantrel_master Vantrel_negotiator \
    Vantrel_schedd Vantrel_startd Vantrel_configurator vt_qndl-checkpoint vtsubmit vtstepnotify
  cluster_bin="$build"
}

# A loopback port that nothing listens on, outside the kernel's range of ports for outgoing
# connections (a port an outgoing connection uses cannot be bound on every address, and the
# masters check their daemons' ports before they start them).
cluster_free_port() {
  local p low=32768 high=60999 from=20000 to
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  if [ "$low" -gt 11000 ]; then
    from=$((low > 21000 ? low - 11000 : 10000)) to=$((low - 1))
  else
    from=$((high + 1)) to=65535
  fi
  [ "$from" -lt "$to" ] || from=20000 to=59999
  for _ in $(seq 1 200); do
    p=$((from + RANDOM % (to - from + 1)))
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
  (cd "$cluster_jobs" &&
    cluster_as_owner env VANTREL_CONFIG="$cluster_work/Vantrel.cfg" "$cluster_bin/commands/vtsubmit" "$@")
}

cluster_started() { cluster_logged "$2: started\." "$1"; }

# The communication directory of machine $1: the first uses the cluster's COMM, where
# vtsubmit finds the schedd.
cluster_comm() {
  if [ "$1" = "${cluster_machines[0]}" ]; then echo "$cluster_work/comm"; else echo "$cluster_work/comm_$1"; fi
}

cluster_start() {
  local work=$1 starters=$2 lines=${3:-} m
  cluster_work=$work
  cluster_log="$work/log"
  cluster_jobs="$work/jobs"
  [ -n "$cluster_spool" ] || cluster_spool="$work/spool"
  mkdir -p "$work/log" "$cluster_spool" "$work/munge" "$cluster_jobs"
  for m in "${cluster_machines[@]}"; do mkdir -p "$(cluster_comm "$m")"; done
  chmod 755 "$work" "$work/munge"
  # The owner reaches the schedd's socket and writes its jobs' output.
  chmod 711 "$work/comm"
  chmod 1777 "$cluster_jobs"
  # The masters mail obituaries to the administrator through this mailer.
  printf '#!/bin/sh\n{ echo "=== mail to $*"; cat; } >>"%s/mailbox"\n' "$work" >"$work/mailer"
  chmod 700 "$work/mailer"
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
    cluster_mark_logs
    if cluster_start_masters; then
      cluster_write_pids
      return 0
    fi
    # Another program took a port first: try again with others.
    echo "cluster: a daemon did not start (attempt $attempt):" >&2
    tail -n 5 "$work"/*.out "$cluster_log"/* >&2 2>/dev/null || true
    cluster_stop_masters || true
  done
  return 1
}

# Remembers how long each log is, so that a start in a used WORK counts only its own lines.
cluster_mark_logs() {
  local f
  cluster_log_base=()
  for f in MasterLog StartLog NegotiatorLog ScheddLog; do
    cluster_log_base["$cluster_log/$f"]=$( [ -f "$cluster_log/$f" ] && wc -l <"$cluster_log/$f" || echo 0)
  done
}

# WORK/cluster.pids: the master log's length before this start, munged's pid, then the
# masters' in machine order.
cluster_write_pids() {
  printf '%s\n' "${cluster_log_base[$cluster_log/MasterLog]}" "$cluster_munged_pid" \
    "${cluster_pids[@]}" >"$cluster_work/cluster.pids.new" &&
    mv "$cluster_work/cluster.pids.new" "$cluster_work/cluster.pids"
}

cluster_attach() {
  local work=$1 pids
  [ -s "$work/cluster.pids" ] || return 1
  cluster_work=$work
  cluster_log="$work/log"
  cluster_jobs="$work/jobs"
  mapfile -t pids <"$work/cluster.pids"
  cluster_mark_logs
  cluster_log_base["$cluster_log/MasterLog"]=${pids[0]}
  cluster_munged_pid=${pids[1]}
  cluster_pids=("${pids[@]:2}")
}

# Whether a cluster started in WORK still has a master running.
cluster_running() {
  local pid
  [ -s "$1/cluster.pids" ] || return 1
  for pid in $(tail -n +3 "$1/cluster.pids"); do
    [ "$(ps -o comm= -p "$pid" 2>/dev/null)" = Vantrel_master ] && return 0
  done
  return 1
}

cluster_write_config() {
  local starters=$1 lines=$2 w=$cluster_work i me
  me=$(id -un)
  {
    echo "# A one-host cluster on loopback addresses and free ports; every master listens on"
    echo "# its machine's address, so that they share the masters' ports."
    echo "NEGOTIATOR_STREAM_PORT = $(cluster_free_port)"
    echo "COLLECTOR_STREAM_PORT = $(cluster_free_port)"
    echo "SCHEDD_STREAM_PORT = $(cluster_free_port)"
    echo "STARTD_STREAM_PORT = $(cluster_free_port)"
    echo "MASTER_STREAM_PORT = $(cluster_free_port)"
    echo "MASTER_DGRAM_PORT = $(cluster_free_port)"
    echo "LOG = $w/log"
    echo "SPOOL = $cluster_spool"
    echo "COMM = $w/comm"
    echo "MUNGE_SOCKET = $w/munge/munge.sock"
    echo "STEP_NOTIFY_PROGRAM = $cluster_bin/platform/peers/schedd/vtstepnotify"
    echo "NEGOTIATOR_DEBUG = $cluster_debug"
    echo "MASTER = $cluster_bin/master/Vantrel_master"
    echo "NEGOTIATOR = $cluster_bin/cm/Vantrel_negotiator"
    echo "SCHEDD = $cluster_bin/platform/peers/schedd/Vantrel_schedd"
    echo "STARTD = $cluster_bin/platform/peers/startd/Vantrel_startd"
    echo "VANTREL_ADMIN = $me"
    echo "MAIL = $w/mailer"
    [ -n "$lines" ] && printf '%s\n' "$lines"
    for i in "${!cluster_machines[@]}"; do
      echo "machine ${cluster_machines[$i]} {"
      [ "$i" -eq 0 ] && echo "    central_manager = true" && echo "    schedd_runs_here = true"
      echo "    address = ${cluster_addresses[$i]}"
      [ "$i" -eq 0 ] || echo "    COMM = $(cluster_comm "${cluster_machines[$i]}")"
      echo "    max_starters = $starters"
      echo "}"
    done
  } >"$w/Vantrel_config"
  # A master that is not root runs only as the configured user. Every process takes its
  # configuration from the segment the configurator writes (one for the three hosts).
  printf 'VantrelUserid = %s\nVantrelConfig = Vantrel_config\nVantrelConfigurator = %s\n' \
    "$me" "$cluster_bin/configurator/Vantrel_configurator" >"$w/Vantrel.cfg"
}

# Lines of file $2 that match $1 (0 without the file), of those written since this start.
cluster_count() {
  local n base=${cluster_log_base[$2]:-0}
  n=$(tail -n +$((base + 1)) "$2" 2>/dev/null | grep -c "$1") || true
  echo "${n:-0}"
}

# Whether a line written to file $2 since this start matches $1.
cluster_logged() { [ "$(cluster_count "$1" "$2")" -gt 0 ]; }

cluster_startds_up() { [ "$(cluster_count 'Vantrel_startd: started\.' "$cluster_log/StartLog")" -eq "$1" ]; }

# The master that ended (its start failed) or whose log has n "started." lines.
cluster_master_up() {
  kill -0 "$1" 2>/dev/null || return 0
  [ "$(cluster_count 'Vantrel_master: started\.' "$cluster_log/MasterLog")" -ge "$2" ]
}

cluster_start_masters() {
  local w=$cluster_work i m pid
  for i in "${!cluster_machines[@]}"; do
    m=${cluster_machines[$i]}
    # A session of its own: a cluster left running outlives the terminal that started it.
    env VANTREL_CONFIG="$w/Vantrel.cfg" VANTREL_MACHINE="$m" \
      setsid "$cluster_bin/master/Vantrel_master" -f >>"$w/master_$m.out" 2>&1 </dev/null &
    pid=$!
    cluster_pids+=("$pid")
    cluster_wait_for 100 cluster_master_up "$pid" $((i + 1)) || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    if [ "$i" -eq 0 ]; then
      cluster_wait_for 100 cluster_started "$cluster_log/NegotiatorLog" Vantrel_negotiator || return 1
      cluster_wait_for 100 cluster_started "$cluster_log/ScheddLog" Vantrel_schedd || return 1
      chmod 777 "$w/comm/Vantrel_schedd_stream"
    fi
    cluster_wait_for 100 cluster_startds_up $((i + 1)) || return 1
  done
  # Each machine's report reached the central manager.
  for m in "${cluster_machines[@]}"; do
    cluster_wait_for 100 cluster_logged "Marking startd available in machine object for $m\$" \
      "$cluster_log/NegotiatorLog" || return 1
  done
}

# "<name> <pid>" of the daemons master $1 runs, in its slot order (argv[0] is the name).
cluster_daemons_of() {
  local d
  for d in Vantrel_negotiator Vantrel_schedd Vantrel_startd; do
    ps -o args=,pid= --ppid "$1" | awk -v d="$d" '$1 == d { print $1, $NF }'
  done
}

cluster_daemon_pids() {
  local pid
  for pid in "${cluster_pids[@]}"; do cluster_daemons_of "$pid"; done
}

cluster_stop_masters() {
  local status=0 i pid
  # The last machine's master first; the first (the central manager's) last.
  for ((i = ${#cluster_pids[@]} - 1; i >= 0; i--)); do
    pid=${cluster_pids[$i]}
    if [ -n "$(jobs -p | grep -x "$pid")" ]; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" || status=1
    elif [ "$(ps -o comm= -p "$pid" 2>/dev/null)" = Vantrel_master ]; then
      # A master that another shell started: its end is seen, its status is not.
      kill -TERM "$pid" 2>/dev/null || true
      cluster_wait_for 600 bash -c "! kill -0 $pid 2>/dev/null" || status=1
    fi
  done
  cluster_pids=()
  return $status
}

cluster_stop() {
  local status=0 daemons
  daemons=$(cluster_count ' started, pid = ' "$cluster_log/MasterLog")
  cluster_stop_masters || status=1
  # Every daemon a master started ended with 0 after its SIGTERM.
  [ "$(cluster_count ' stopped with exit status 0\.$' "$cluster_log/MasterLog")" -eq "$daemons" ] ||
    status=1
  if [ -n "$cluster_munged_pid" ] && [ "$(ps -o comm= -p "$cluster_munged_pid" 2>/dev/null)" = munged ]; then
    kill -TERM "$cluster_munged_pid" 2>/dev/null || true
    cluster_wait_for 50 bash -c "! kill -0 $cluster_munged_pid 2>/dev/null" || true
  fi
  cluster_munged_pid=""
  cluster_remove_segment || status=1
  rm -f "$cluster_work/cluster.pids"
  return $status
}

# Removes the configuration segment of the cluster's master file and its lock, so that none
# is left on the machine (the configurator the master file names, -d).
cluster_remove_segment() {
  local cfg="$cluster_work/Vantrel.cfg" configurator
  [ -f "$cfg" ] || return 0
  configurator=$(sed -n 's/^[[:space:]]*VantrelConfigurator[[:space:]]*=[[:space:]]*//p' "$cfg" | tail -n 1)
  [ -n "$configurator" ] && [ -x "$configurator" ] || return 0
  env VANTREL_CONFIG="$cfg" "$configurator" -d >/dev/null
}
