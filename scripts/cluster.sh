# A one-host cluster for scripts/demo and bench/road (sourced, not run): a private munged and
# one Vantrel_master per simulated host (machines on the loopback addresses 127.0.0.1 to
# 127.0.0.3), each with its own communication directory, all in a work directory on free
# loopback ports. The first master starts Vantrel_negotiator, Vantrel_schedd and a
# Vantrel_startd, the others a Vantrel_startd each. Needs bash with `set -u` safe variables.
#
#   cluster_build                 build the master, the daemons, the configurator, the
#                                 checkpoint program and vtsubmit (Release, build/demo;
#                                 VT_JOBS jobs at once, default all cores), with a Ketra
#                                 machine also the bridge library, vtktsim and vtktrun; with
#                                 VT_CLUSTER_BIN set, nothing is built: the programs are those
#                                 of that build directory (e.g. build/test), which must hold
#                                 them all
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
# Several clusters in one work directory (one munged, each cluster in WORK/NAME with its own
# configuration, central manager, schedd, masters and startds, cluster i on 127.0.i.1 and
# 127.0.i.2 with machines NAME1 and NAME2; every configuration holds the multicluster
# stanzas of all, the first cluster the scale-across main one, the others local ones; the
# hosts of all in WORK/hosts, which VANTREL_HOSTS names):
#   clusters_start WORK STARTERS NAME... [-- LINES]
#                                 start them; LINES are added to every configuration
#   clusters_use NAME             make NAME the cluster the functions above act on
#   clusters_stop                 stop every cluster (cluster_stop each), then munged
#
# A Ketra machine (docs/ketra.md): set cluster_ketra to a machine description file before
# cluster_build and cluster_start. cluster_start then copies it to WORK/ketra/kt.desc (the
# state file it names, when relative, lives beside it, shared by every process of the
# cluster and kept across starts; the folder and the lock file the jobs' owner's),
# makes the drain file WORK/ketra/drain (empty when missing), adds to the configuration
# SCHEDULER_TYPE = BACKFILL, KETRA_ENABLED = true, KETRA_ACTIVE = true and
# KETRA_BRIDGE_LIBRARY = the bridge (cluster_ketra_bridge, default the build's
# libvtktbridge.so) before LINES (which may name a class for the Ketra steps, but none of
# these four keywords: the configuration refuses a keyword set twice), gives the
# masters, and so their daemons, VT_KT_DESCRIPTION and VT_BP_DRAIN_FILE, and exports both
# and a PATH with vtktsim and vtktrun first to the shell that sourced this file. Afterwards
# $cluster_ketra_desc, $cluster_ketra_drain and $cluster_ketra_tools (vtktsim's and
# vtktrun's directory).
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
# The directory of munged's socket and key; empty: WORK/munge. The central managers' stream
# port, the startds' and the schedds'; empty: a free one. Several clusters set all four for
# all (each daemon listens on its own machine's address).
cluster_munge=""
cluster_negotiator_port=""
cluster_startd_port=""
cluster_schedd_port=""
# The Ketra machine's description file (empty: none), the bridge library (empty: the
# build's), and what cluster_start made of them.
cluster_ketra=""
cluster_ketra_bridge=""
cluster_ketra_desc=""
cluster_ketra_drain=""
cluster_ketra_tools=""
# The clusters of clusters_start, and what each keeps of the variables above.
clusters_names=()
declare -A clusters_state=()

cluster_build() {
  local build="$cluster_top/build/demo" ketra=() p
  if [ -n "${VT_CLUSTER_BIN:-}" ]; then
    build=$(cd "$VT_CLUSTER_BIN" && pwd) || return 1
    for p in master/Vantrel_master cm/Vantrel_negotiator platform/peers/schedd/Vantrel_schedd \
      platform/peers/startd/Vantrel_startd configurator/Vantrel_configurator commands/vtsubmit \
      platform/peers/schedd/vtstepnotify; do
      [ -x "$build/$p" ] || { echo "cluster: $build/$p is not built" >&2; return 1; }
    done
    cluster_bin="$build"
    return 0
  fi
  [ -z "$cluster_ketra" ] || ketra=(vtktbridge vtktsim vtktrun)
  cmake -S "$cluster_top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "${VT_JOBS:-$(nproc)}" --target Vantrel_master Vantrel_negotiator \
    Vantrel_schedd Vantrel_startd Vantrel_configurator vt_qndl-checkpoint vtsubmit vtstepnotify \
    ${ketra[@]+"${ketra[@]}"}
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
  mkdir -p "$work/log" "$cluster_spool" "$cluster_jobs"
  for m in "${cluster_machines[@]}"; do mkdir -p "$(cluster_comm "$m")"; done
  chmod 755 "$work"
  # The owner reaches the schedd's socket and writes its jobs' output.
  chmod 711 "$work/comm"
  chmod 1777 "$cluster_jobs"
  # The masters mail obituaries to the administrator through this mailer.
  printf '#!/bin/sh\n{ echo "=== mail to $*"; cat; } >>"%s/mailbox"\n' "$work" >"$work/mailer"
  chmod 700 "$work/mailer"
  if [ -z "$cluster_munge" ]; then
    cluster_start_munged "$work/munge" || return 1
  fi
  if [ -n "$cluster_ketra" ]; then
    cluster_ketra_prepare "$work/ketra" || return 1
    lines="SCHEDULER_TYPE = BACKFILL
KETRA_ENABLED = true
KETRA_ACTIVE = true
KETRA_BRIDGE_LIBRARY = $cluster_ketra_bridge${lines:+
$lines}"
  fi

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

# Starts munged with a new key in directory $1.
cluster_start_munged() {
  local dir=$1 munged
  mkdir -p "$dir"
  chmod 755 "$dir"
  munged=$(command -v munged || echo /usr/sbin/munged)
  dd if=/dev/urandom of="$dir/munge.key" bs=1024 count=1 status=none
  chmod 600 "$dir/munge.key"
  "$munged" --socket="$dir/munge.sock" --key-file="$dir/munge.key" \
    --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" \
    --seed-file="$dir/munged.seed" --force || return 1
  cluster_wait_for 50 test -S "$dir/munge.sock" || return 1
  cluster_wait_for 50 test -s "$dir/munged.pid" || return 1
  cluster_munged_pid=$(cat "$dir/munged.pid")
}

# The Ketra machine in directory $1: the description, the drain file, the state file's lock,
# the bridge and the tools checked, the shell's environment set.
cluster_ketra_prepare() {
  local dir=$1 state shown p
  cluster_ketra_bridge=${cluster_ketra_bridge:-$cluster_bin/platform/ketra/libvtktbridge.so}
  cluster_ketra_tools="$cluster_bin/platform/ketra"
  for p in "$cluster_ketra_bridge" "$cluster_ketra_tools/vtktsim" "$cluster_ketra_tools/vtktrun"; do
    [ -f "$p" ] || { echo "cluster: $p is not built" >&2; return 1; }
  done
  [ -r "$cluster_ketra" ] || { echo "cluster: no Ketra description $cluster_ketra" >&2; return 1; }
  mkdir -p "$dir"
  # The jobs' owner replaces the state file (a new file renamed over it) through vtktrun: the
  # folder is theirs (root, the daemons' user then, writes it anyway).
  chmod 755 "$dir"
  [ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$dir" || return 1
  cluster_ketra_desc="$dir/kt.desc"
  cluster_ketra_drain="$dir/drain"
  cp "$cluster_ketra" "$cluster_ketra_desc"
  chmod 644 "$cluster_ketra_desc"
  [ -f "$cluster_ketra_drain" ] || : >"$cluster_ketra_drain"
  chmod 644 "$cluster_ketra_drain"
  # The bridge makes the lock writable by its own user only: made here for the jobs' owner.
  shown=$("$cluster_ketra_tools/vtktsim" -f "$cluster_ketra_desc" show) || {
    echo "cluster: the Ketra machine does not load: $cluster_ketra" >&2
    return 1
  }
  state=$(printf '%s\n' "$shown" | sed -n 's/.*state file \([^ ]*\).*/\1/p' | head -n 1)
  [ -n "$state" ] || { echo "cluster: vtktsim shows no state file" >&2; return 1; }
  : >>"$state.lock" || return 1
  [ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$state.lock" || return 1
  export VT_KT_DESCRIPTION="$cluster_ketra_desc"
  export VT_BP_DRAIN_FILE="$cluster_ketra_drain"
  case ":$PATH:" in *":$cluster_ketra_tools:"*) ;; *) export PATH="$cluster_ketra_tools:$PATH" ;; esac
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
    echo "NEGOTIATOR_STREAM_PORT = ${cluster_negotiator_port:-$(cluster_free_port)}"
    echo "COLLECTOR_STREAM_PORT = $(cluster_free_port)"
    echo "SCHEDD_STREAM_PORT = ${cluster_schedd_port:-$(cluster_free_port)}"
    echo "STARTD_STREAM_PORT = ${cluster_startd_port:-$(cluster_free_port)}"
    echo "MASTER_STREAM_PORT = $(cluster_free_port)"
    echo "MASTER_DGRAM_PORT = $(cluster_free_port)"
    echo "LOG = $w/log"
    echo "SPOOL = $cluster_spool"
    echo "COMM = $w/comm"
    echo "MUNGE_SOCKET = ${cluster_munge:-$w/munge}/munge.sock"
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
  if [ -z "$cluster_munge" ] && [ -n "$cluster_munged_pid" ] &&
    [ "$(ps -o comm= -p "$cluster_munged_pid" 2>/dev/null)" = munged ]; then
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

# ---- several clusters

# Saves the current cluster's variables under its name, and takes them up again.
clusters_save() {
  clusters_state["$1"]="$(declare -p cluster_work cluster_log cluster_jobs cluster_spool cluster_pids \
    cluster_machines cluster_addresses cluster_log_base cluster_ketra_desc cluster_ketra_drain | sed -e 's/^declare -- /declare -g /' -e 's/^declare -\([aAx]*\) /declare -g\1 /')"
}
clusters_use() {
  [ -n "${clusters_state[$1]:-}" ] || { echo "cluster: no cluster $1" >&2; return 1; }
  eval "${clusters_state[$1]}"
}

clusters_start() {
  local work=$1 starters=$2 lines="" i=0 name stanzas="" hosts=""
  shift 2
  clusters_names=()
  while [ $# -gt 0 ]; do
    if [ "$1" = "--" ]; then lines=${2:-}; break; fi
    clusters_names+=("$1")
    shift
  done
  [ ${#clusters_names[@]} -ge 1 ] || return 1
  mkdir -p "$work"
  chmod 755 "$work"
  cluster_munge="$work/munge"
  cluster_start_munged "$cluster_munge" || return 1
  cluster_negotiator_port=$(cluster_free_port)
  cluster_startd_port=$(cluster_free_port)
  cluster_schedd_port=$(cluster_free_port)
  for name in "${clusters_names[@]}"; do
    i=$((i + 1))
    hosts+="127.0.$i.1 ${name}1"$'\n'"127.0.$i.2 ${name}2"$'\n'
    stanzas+="multicluster $name {"$'\n'"    inbound_hosts = ${name}1"$'\n'"    outbound_hosts = ${name}1"$'\n'
    if [ "$i" -eq 1 ]; then stanzas+="    main_scale_across_cluster = true"$'\n'
    else stanzas+="    allow_scale_across_jobs = true"$'\n'; fi
    stanzas+="}"$'\n'
  done
  printf '%s' "$hosts" >"$work/hosts"
  export VANTREL_HOSTS="$work/hosts"
  i=0
  for name in "${clusters_names[@]}"; do
    i=$((i + 1))
    cluster_machines=("${name}1" "${name}2")
    cluster_addresses=("127.0.$i.1" "127.0.$i.2")
    cluster_spool=""
    cluster_pids=()
    cluster_start "$work/$name" "$starters" "CLUSTER_NAME = $name
SCALE_ACROSS_SCHEDULING = true
$stanzas$lines" || return 1
    clusters_save "$name"
  done
}

clusters_stop() {
  local status=0 name
  for name in "${clusters_names[@]}"; do
    clusters_use "$name" || continue
    cluster_stop || status=1
  done
  if [ -n "$cluster_munged_pid" ] && [ "$(ps -o comm= -p "$cluster_munged_pid" 2>/dev/null)" = munged ]; then
    kill -TERM "$cluster_munged_pid" 2>/dev/null || true
    cluster_wait_for 50 bash -c "! kill -0 $cluster_munged_pid 2>/dev/null" || true
  fi
  cluster_munged_pid=""
  cluster_munge=""
  cluster_negotiator_port=""
  cluster_startd_port=""
  cluster_schedd_port=""
  return $status
}
