#!/usr/bin/env bash
# Ketra steps on a cluster of masters (scripts/cluster.sh) with the simulated bridge on the
# 2x2x2 machine: a step of 1024 c-nodes submitted with vtsubmit runs through vtktrun on the
# partition the backfill pass chose, READY with the step's owner among its users while it
# runs, and the partition is freed at its end; a base partition whose link card fails (its
# wires faulty) reads ERROR at the next pass and the next step's partition leaves it out;
# so does one a drain-file line names. VT_CLUSTER_BIN names the build directory whose
# programs run. Every wait polls a log, a file or a command's answer under a deadline.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/cluster.sh"
[ -n "${VT_CLUSTER_BIN:-}" ] || { echo "VT_CLUSTER_BIN must name a build directory" >&2; exit 2; }

cluster_ketra="$top/platform/ketra/testdata/kt2x2x2.desc"
cluster_build
work=$(mktemp -d "${TMPDIR:-/tmp}/vt_ktcluster.XXXXXX")
running=""
finish() {
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "---- logs of $work" >&2
    tail -n 60 "$work"/log/NegotiatorLog "$work"/log/ScheddLog "$work"/log/StartLog "$work"/*.out \
      "$work"/jobs/*.err >&2 2>/dev/null || true
    [ -n "$running" ] && vtktsim show >&2 2>/dev/null || true
  fi
  if [ -n "$running" ]; then cluster_stop || true; fi
  rm -rf "$work"
  exit "$rc"
}
trap finish EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Polls the command that follows until it succeeds, for at most $1 seconds.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

vt() {
  local command=$1
  shift
  env VANTREL_CONFIG="$cluster_work/Vantrel.cfg" "$cluster_bin/commands/$command" "$@"
}
owner=$(id -un)
[ "$(id -u)" -ne 0 ] || owner=nobody

# Passes follow each change at once; the schedd hears of a step's state every second. A
# start that fails part way is stopped too (munged, a master left).
running=1
cluster_start "$work" 2 "MIN_CM_CYCLE_DELAY = 0
MAX_CM_CYCLE_DELAY = 5
SCHEDD_STEP_STATUS_INTERVAL = 1
class ketra {
}" || fail "the cluster did not start"

bp_state() { vt vtstatus -B "$1" | sed -n 's/^  Base Partition State: //p'; }
bp_reads() { [ "$(bp_state "$1")" = "$2" ]; }
seen() { [ -s "$cluster_jobs/$1.seen" ]; }
ended() { cluster_logged "Step $1: ended (" "$cluster_log/ScheddLog"; }
# vtq shows the step running on its partition of 1024 c-nodes (the schedd's view follows).
# (Answers are read whole first: grep -q ending early would fail the writer under pipefail.)
vtq_shows() {
  local out
  out=$(vt vtq -f %id %st %BB %BS) && grep -Eq "^$1 +R +$2 +1024 *\$" <<<"$out"
}
freed() {
  local out
  out=$(vtktsim show) && ! grep -Eq "^partition $1 (READY|DEALLOCATING|CONFIGURING) " <<<"$out"
}

# Runs Ketra step NAME to its end; afterwards $step_bps holds the BPs its partition had.
step_bps=""
run_step() {
  local name=$1 said job step id shown row bps
  local prog="$cluster_jobs/$name.sh" go="$cluster_jobs/$name.go"
  # The program records its partition, then holds it until the test has looked.
  cat >"$prog" <<EOF
#!/bin/sh
exec $(command -v vtktrun) -f $cluster_ketra_desc -t 300 -- /bin/sh -c 'echo "\$VT_KT_PARTITION" >$cluster_jobs/$name.seen; n=0; while [ ! -e $go ] && [ \$n -lt 3000 ]; do sleep 0.1; n=\$((n + 1)); done'
EOF
  chmod 755 "$prog"
  printf '%s\n' "# @ job_type = ketra" "# @ kt_size = 1024" "# @ class = ketra" \
    "# @ wall_clock_limit = 600" "# @ executable = $prog" "# @ output = $name.out" \
    "# @ error = $name.err" "# @ queue" >"$cluster_jobs/$name.cmd"
  said=$(cluster_submit "$cluster_jobs/$name.cmd") || fail "$name: vtsubmit: $said"
  job=$(printf '%s\n' "$said" | sed -n 's/.*The job "\([^"]*\)" has been submitted.*/\1/p')
  [ -n "$job" ] || fail "$name: vtsubmit named no job: $said"
  step="$job.0"
  wait_until 240 seen "$name" || fail "$name: the step's program did not start on a partition"
  id=$(head -n 1 "$cluster_jobs/$name.seen")
  [[ "$id" =~ ^VT[0-9]{14}$ ]] || fail "$name: the program's partition is '$id'"

  # While it runs: booted, the owner a user, vtktrun's bridge job on it, vtq showing both.
  shown=$(vtktsim show)
  row=$(printf '%s\n' "$shown" | grep -E "^partition $id READY ") ||
    fail "$name: partition $id is not READY while its step runs: $shown"
  [[ "$row" =~ \ users\ ([^ ]*)\ BPs\ (.*)\ \"Vantrel\ Partition\"$ ]] ||
    fail "$name: partition row '$row'"
  [[ ",${BASH_REMATCH[1]}," == *",$owner,"* ]] || fail "$name: $owner is not a user of $id: $row"
  bps=${BASH_REMATCH[2]}
  grep -Eq "^job [0-9]+ $step RUNNING on $id\$" <<<"$shown" ||
    fail "$name: no running bridge job of $step on $id: $shown"
  wait_until 60 vtq_shows "$step" "$id" ||
    fail "$name: vtq does not show $step running on $id: $(vt vtq -f %id %st %BB %BS)"

  touch "$go"
  wait_until 240 ended "$step" || fail "$name: $step did not end"
  cluster_logged "Step $step: ended (JobCompleted, exit code 0)\." "$cluster_log/ScheddLog" ||
    fail "$name: $step did not complete with 0: $(grep "Step $step: ended" "$cluster_log/ScheddLog")"
  wait_until 120 freed "$id" || fail "$name: partition $id was not freed at its step's end"
  step_bps=$bps
}

# Two BPs of the machine, without $2.
has_two_bps_without() {
  local bps=$1 left_out=$2 n
  n=$(wc -w <<<"$bps")
  [ "$n" -eq 2 ] || fail "the partition has $n BPs: $bps"
  [[ " $bps " != *" $left_out "* ]] || fail "the partition holds $left_out: $bps"
}

# A whole machine: the first placement takes R000, so leaving it out below is the cause's doing.
run_step kt0
[[ " $step_bps " == *" R000 "* ]] || fail "the whole machine's first partition is $step_bps"
[ "$(wc -w <<<"$step_bps")" -eq 2 ] || fail "the partition has the BPs $step_bps"

# R000's link card fails: its wires faulty, the BP ERROR at the next pass, left out.
vtktsim linkcard R000 error >/dev/null
wait_until 120 bp_reads R000 ERROR || fail "R000 reads '$(bp_state R000)' with its link card failed"
run_step kt1
has_two_bps_without "$step_bps" R000
vtktsim linkcard R000 up >/dev/null
wait_until 120 bp_reads R000 UP || fail "R000 reads '$(bp_state R000)' with its link card up again"

# A drain-file line drains R000: left out likewise.
echo R000 >"$cluster_ketra_drain"
wait_until 120 bp_reads R000 "UP (drained) " || fail "R000 reads '$(bp_state R000)' once drained"
run_step kt2
has_two_bps_without "$step_bps" R000
: >"$cluster_ketra_drain"

n=$(cluster_count 'KT: ERROR \(adding\|booting\)' "$cluster_log/NegotiatorLog")
[ "$n" -eq 0 ] || fail "the start coordinator logged $n partition errors"
running=""
cluster_stop || fail "the cluster did not stop cleanly"
echo "ok"
