/*
 * Holds the table of configuration keywords and turns the text of their values into integers,
 * seconds, truth values, numbers, word lists, choice codes and resource counts. scope_of maps a
 * stanza type to the scope bit that find takes, and the entry found judges a value with check,
 * which picks the parser by the entry's type and adds the range or the choices. The table is
 * constant and shared by every lookup. The parsers keep no state between calls and report bad
 * input by their result, most of them leaving the output untouched. check throws the parsed value
 * away, so code that needs it parses the text again.
 */
#include "config/ConfigKeyword.h"

#include <strings.h>

#include <cstring>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>

#include "config/ClassRules.h"
#include "config/Expression.h"
#include "config/StanzaType.h"

namespace {

// For keywords that may stand outside a stanza or in a cluster stanza. CLUSTER_NAME carries
// KW_AT_GLOBAL alone, which is why it is refused inside a cluster stanza.
constexpr uint32_t CLUSTER = KW_AT_GLOBAL | KW_AT_CLUSTER;
constexpr uint32_t USER_GROUP = KW_AT_USER | KW_AT_GROUP;
// The four places that take maxjobs and max_total_tasks. maxqueued and maxidle combine USER_GROUP
// with KW_AT_CLASS_USER instead, so a class stanza itself does not take them.
constexpr uint32_t LIMITS = KW_AT_USER | KW_AT_GROUP | KW_AT_CLASS | KW_AT_CLASS_USER;
// 32-bit bounds held in 64 bits, because check compares them with a 64-bit value. maxjobs =
// 4294967296 is thus seen as too large; cut to 32 bits first it would become 0 and pass.
constexpr int64_t I_MIN = INT32_MIN;
constexpr int64_t I_MAX = INT32_MAX;

// Columns: name, scopes, type, default text, min, max, choices, description. Min and max count for
// KW_INT, KW_SECONDS and KW_INT_LIST; the other types hold 0, 0 there. Choices are WORD=number
// pairs split at blanks, read for KW_CHOICE and KW_LIST. A null default differs from an empty one:
// the description then says what unset means. A name may occur twice, as include_users does for
// classes and multiclusters, but the scopes must not overlap, since find would return the first
// entry for the shared scope. Default texts are not run through check here.
const std::vector<ConfigKeyword> keywords = {
    // The local cluster: names, ports, cycle timing.
    {"CLUSTER_NAME", KW_AT_GLOBAL, KW_STRING, "vt_cluster", 0, 0, nullptr,
     "name of the local cluster's stanza (VtConfig::this_cluster)"},
    {"NEGOTIATOR_STREAM_PORT", CLUSTER | KW_AT_MACHINE, KW_INT, "9614", 1, 65535, nullptr,
     "TCP port of the central manager's stream listener"},
    {"COLLECTOR_STREAM_PORT", CLUSTER | KW_AT_MACHINE, KW_INT, "9612", 1, 65535, nullptr,
     "TCP port of the central manager's collector listener"},
    {"MASTER_STREAM_PORT", CLUSTER | KW_AT_MACHINE, KW_INT, "9616", 1, 65535, nullptr,
     "TCP port of the masters' stream listeners"},
    {"MASTER_DGRAM_PORT", CLUSTER | KW_AT_MACHINE, KW_INT, "9617", 1, 65535, nullptr,
     "UDP port of the masters' datagram listeners (heartbeats)"},
    // Who is talking: MUNGE and connection bounds.
    {"MUNGE_SOCKET", CLUSTER, KW_STRING, nullptr, 0, 0, nullptr,
     "socket of the local munged; unset: the system's"},
    {"MAX_CONNECTIONS", CLUSTER, KW_INT, "256", 1, 65536, nullptr,
     "connections each listener of a daemon serves at once"},
    {"MIN_CM_CYCLE_DELAY", CLUSTER, KW_SECONDS, "5", I_MIN, I_MAX, nullptr,
     "least time between two negotiation passes (Min_CM_cycle_delay)"},
    {"MAX_CM_CYCLE_DELAY", CLUSTER, KW_SECONDS, "60", I_MIN, I_MAX, nullptr,
     "longest time between two negotiation passes; 0 or less: passes only on request "
     "(Max_CM_cycle_delay)"},
    {"MAX_TOP_DOGS", CLUSTER, KW_INT, "1", I_MIN, I_MAX, nullptr,
     "most steps the backfill scheduler reserves a future start for"},
    {"SYSPRIO_THRESHOLD_TO_IGNORE_STEP", CLUSTER, KW_INT, "-2147483648", I_MIN, I_MAX, nullptr,
     "the backfill scheduler decides no step whose SYSPRIO is below this value"},
    {"NEGOTIATOR_CYCLE_TIME_LIMIT", CLUSTER, KW_SECONDS, "0", I_MIN, I_MAX, nullptr,
     "longest a backfill pass examines steps; 0 or less: no limit"},
    {"PREEMPTION_SUPPORT", CLUSTER, KW_INT, "0", 0, 3, nullptr,
     "3: a preempted step keeps its adapter windows counted on its machines; 0 to 2: it "
     "gives them back"},
    {"NEGOTIATOR_RESCAN_QUEUE_INTERVAL", CLUSTER, KW_SECONDS, nullptr, I_MIN, I_MAX, nullptr,
     "interval at which the hold-and-defer pass rescans the queues; unset: 3 x "
     "MIN_CM_CYCLE_DELAY"},
    {"NEGOTIATOR_PARALLEL_HOLD_INTERVAL", CLUSTER, KW_SECONDS, nullptr, I_MIN, I_MAX, nullptr,
     "how long a parallel step holds machines assigned to it; unset: 5 x MIN_CM_CYCLE_DELAY"},
    {"NEGOTIATOR_REMOVE_COMPLETED_INTERVAL", CLUSTER, KW_SECONDS, "0", I_MIN, I_MAX, nullptr,
     "how long a completed job is kept before it is removed"},
    {"NEGOTIATOR_REJECT_DEFER_INTERVAL", CLUSTER, KW_SECONDS, "120", I_MIN, I_MAX, nullptr,
     "how long a step rejected by a machine waits before it is tried again"},
    {"NEGOTIATOR_LOADAVG_INCREMENT", CLUSTER, KW_FLOAT, "0.5", 0, 0, nullptr,
     "load average a machine is expected to gain for each step started on it"},
    {"MACHINE_UPDATE_INTERVAL", CLUSTER, KW_SECONDS, "300", I_MIN, I_MAX, nullptr,
     "interval of the machine monitor: a machine that has not reported for longer is "
     "suspect"},
    {"NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL", CLUSTER, KW_SECONDS, "120", I_MIN, I_MAX,
     nullptr, "interval at which SYSPRIO of waiting steps is recomputed; 0: never"},
    {"LOCAL_CM_POLLING_INTERVAL", CLUSTER, KW_SECONDS, "300", I_MIN, I_MAX, nullptr,
     "interval at which the scale-across main cluster polls the local clusters' central "
     "managers"},
    {"MARK_REMOVED_MACHINES_DOWN", CLUSTER, KW_BOOL, "false", 0, 0, nullptr,
     "at a reconfiguration, bring down a machine that reported but is no longer configured"},
    // Scheduling.
    {"SCHEDULER_TYPE", CLUSTER, KW_CHOICE, "HOLD_AND_DEFER", 0, 0,
     "HOLD_AND_DEFER=0 BACKFILL=1 API=2",
     "scheduler kind; read at start-up only"},
    {"DEFAULT_PREEMPT_METHOD", CLUSTER, KW_CHOICE, "SUSPEND", 0, 0,
     "SUSPEND=0 VACATE=1 REMOVE=2 SYSTEM_HOLD=3 USER_HOLD=4",
     "how a step is preempted when the request names no method (vtpreempt without -m)"},
    {"SYSPRIO", CLUSTER, KW_EXPRESSION, nullptr, 0, 0, nullptr,
     "expression that orders waiting steps; unset: the central manager uses 0"},
    {"MACHPRIO", CLUSTER, KW_EXPRESSION, nullptr, 0, 0, nullptr,
     "expression that orders machines; unset: the central manager uses 0 - (LoadAvg)"},
    {"VM_IMAGE_ALGORITHM", CLUSTER, KW_STRING, "", 0, 0, nullptr,
     "free_paging_space_plus_free_real_memory: a step's image_size is measured against swap "
     "space, free real memory and, for large-page steps, free large pages; otherwise against "
     "swap space alone"},
    {"SCHEDULE_BY_RESOURCES", CLUSTER, KW_LIST, nullptr, 0, 0, nullptr,
     "consumable resources the scheduler counts (\"ConsumableCpus\", ...)"},
    {"FLOATING_RESOURCES", CLUSTER, KW_RESOURCES, nullptr, 0, 0, nullptr,
     "the cluster's floating consumable resources: name(count) items, shared by the steps of "
     "every machine"},
    {"SCALE_ACROSS_SCHEDULING", CLUSTER, KW_BOOL, "false", 0, 0, nullptr,
     "the cluster takes part in scale-across scheduling"},
    {"SCALE_ACROSS_TIMEOUT", CLUSTER, KW_SECONDS, "60", 1, I_MAX, nullptr,
     "seconds the scale-across main cluster waits for the clusters a step's job was sent to "
     "to report its arrival"},
    {"KETRA_ENABLED", CLUSTER, KW_BOOL, "false", 0, 0, nullptr,
     "the cluster has a Ketra machine"},
    {"KETRA_ACTIVE", CLUSTER, KW_BOOL, "false", 0, 0, nullptr,
     "the Ketra bridge is in use"},
    {"KETRA_BRIDGE_LIBRARY", CLUSTER, KW_STRING, "libvtktbridge.so", 0, 0, nullptr,
     "the Ketra bridge library the central manager loads (a path, or a name the dynamic "
     "loader finds)"},
    {"KETRA_PARTITION_REUSE", CLUSTER, KW_BOOL, "false", 0, 0, nullptr,
     "a Ketra partition the scheduler booted stays booted after its step for the next step "
     "of its size or shape"},
    {"KETRA_MIN_PARTITION_SIZE", CLUSTER, KW_INT, "0", 0, I_MAX, nullptr,
     "the smallest Ketra partition in c-nodes the scheduler gives a step (0: the machine's "
     "own minimum)"},
    {"ZORM", CLUSTER, KW_BOOL, "false", 0, 0, nullptr,
     "limit each machine to 64 running steps"},
    {"QUINDLE_ENABLEMENT", CLUSTER, KW_BOOL, "false", 0, 0, nullptr,
     "steps may be checkpointed (vtckpt)"},
    {"FAIR_SHARE_TOTAL_SHARES", CLUSTER, KW_INT, "0", 0, I_MAX, nullptr,
     "shares into which the cluster's resources are divided"},
    {"FAIR_SHARE_INTERVAL", CLUSTER, KW_INT, "168", 1, I_MAX, nullptr,
     "hours over which used shares decay"},
    {"DSTG_TIME", CLUSTER, KW_CHOICE, "JIT", 0, 0, "JIT=0 AT_SUBMIT=1",
     "when data-staging steps are scheduled: just in time or at submission"},
    {"DSTG_MIN_SCHEDULING_INTERVAL", CLUSTER, KW_SECONDS, "0", I_MIN, I_MAX, nullptr,
     "least time between the starts of two data-staging schedule windows; 0 or less: no spacing"},
    // Directories and the central manager's log.
    {"LOG", CLUSTER, KW_STRING, "", 0, 0, nullptr, "directory of the daemons' log files"},
    {"SPOOL", CLUSTER, KW_STRING, "", 0, 0, nullptr, "directory of the daemons' spool files"},
    {"SAVELOGS", CLUSTER, KW_STRING, "", 0, 0, nullptr,
     "directory the daemons' rotated logs are saved in; empty: none"},
    {"SAVELOGS_ENABLED", CLUSTER, KW_BOOL, "false", 0, 0, nullptr,
     "rotated logs are saved into SAVELOGS"},
    {"COMM", CLUSTER | KW_AT_MACHINE, KW_STRING, "", 0, 0, nullptr,
     "communication directory: the daemons' local sockets"},
    {"STEP_NOTIFY_PROGRAM", CLUSTER, KW_STRING, "", 0, 0, nullptr,
     "the step-notification program vtsubmit -s names; empty: -s is refused"},
    {"NEGOTIATOR_LOG", CLUSTER, KW_STRING, nullptr, 0, 0, nullptr,
     "the central manager's log file; unset: LOG/NegotiatorLog"},
    {"NEGOTIATOR_DEBUG", CLUSTER, KW_STRING, "", 0, 0, nullptr,
     "debug categories of the central manager's log"},
    {"MAX_NEGOTIATOR_LOG", CLUSTER, KW_INT, "67108864", 0, I_MAX, nullptr,
     "bytes after which the central manager's log is rotated"},
    {"NEGOTIATOR_LOG_BUFFER_SIZE", CLUSTER, KW_INT, "0", 0, I_MAX, nullptr,
     "bytes of recent log lines kept in memory; 0: none"},
    {"NEGOTIATOR_TRUNC_LOG_ON_OPEN", CLUSTER, KW_BOOL, "false", 0, 0, nullptr,
     "empty the central manager's log when it is opened"},
    // The master and the daemons it starts.
    {"MASTER", CLUSTER, KW_STRING, "", 0, 0, nullptr,
     "program of the master; a recycle executes it again"},
    {"MASTER_LOG", CLUSTER, KW_STRING, nullptr, 0, 0, nullptr,
     "the master's log file; unset: LOG/MasterLog"},
    {"MASTER_DEBUG", CLUSTER, KW_STRING, "", 0, 0, nullptr,
     "debug categories of the master's log"},
    {"MAX_MASTER_LOG", CLUSTER, KW_INT, "67108864", 0, I_MAX, nullptr,
     "bytes after which the master's log is rotated"},
    {"VANTREL_ADMIN", CLUSTER, KW_LIST, "", 0, 0, nullptr,
     "the cluster's administrators: accounts that may send control requests and get mail"},
    {"BIN", CLUSTER, KW_STRING, "", 0, 0, nullptr, "directory of the system's programs"},
    {"RELEASEDIR", CLUSTER, KW_STRING, "", 0, 0, nullptr,
     "the installation's directory; a local scale-across cluster forwards the cancel and hold "
     "of a distributed step to the main cluster by RELEASEDIR/bin/vtcancel and vthold; empty: "
     "not forwarded"},
    {"VT_RSH_COMMAND", CLUSTER, KW_STRING, "default", 0, 0, nullptr,
     "remote shell vtctl runs programs on other hosts with (host, -n, the command's words, "
     "each quoted for the remote shell); default: /usr/bin/rsh"},
    {"MAIL", CLUSTER, KW_STRING, "/usr/sbin/sendmail", 0, 0, nullptr,
     "mailer program; run directly with the recipients as arguments, the message on its "
     "standard input"},
    {"RESTARTS_PER_HOUR", CLUSTER, KW_INT, "12", I_MIN, I_MAX, nullptr,
     "how often a daemon may die in a burst before the master gives up (at most 120; "
     "negative: 0)"},
    {"PUBLISH_OBITUARIES", CLUSTER, KW_BOOL, "true", 0, 0, nullptr,
     "mail the administrators when a daemon dies"},
    {"OBITUARY_LOG_LENGTH", CLUSTER, KW_INT, "20", 0, 10000, nullptr,
     "lines of the daemon's log an obituary carries"},
    {"START_DAEMONS", CLUSTER, KW_BOOL, "true", 0, 0, nullptr,
     "false: the master refuses to start"},
    {"MACHINE_AUTHENTICATE", CLUSTER, KW_BOOL, "false", 0, 0, nullptr,
     "the master refuses to start on a host that is no machine of the configuration"},
    {"MASTER_SHUTDOWN_WAIT", CLUSTER, KW_SECONDS, "30", 1, 3600, nullptr,
     "how long a stopping master waits for its daemons before it kills their process "
     "groups"},
    {"FS_INTERVAL", CLUSTER, KW_INT, "0", I_MIN, I_MAX, nullptr,
     "minutes between two checks of the free space and inodes of the system's file systems; "
     "below 1: no checks"},
    {"FS_NOTIFY", CLUSTER, KW_LIST, "1GB 2GB", 0, 0, nullptr,
     "free bytes: below the first the administrators are mailed, above the second again"},
    {"FS_SUSPEND", CLUSTER, KW_LIST, "500MB 1GB", 0, 0, nullptr,
     "free bytes: below the first logging stops and the daemons on the file system are "
     "drained, above the second they are resumed"},
    {"FS_TERMINATE", CLUSTER, KW_LIST, "100MB 200MB", 0, 0, nullptr,
     "free bytes: below the first the master shuts this host's system down"},
    {"INODE_NOTIFY", CLUSTER, KW_LIST, "1000 2000", 0, 0, nullptr,
     "free inodes: as FS_NOTIFY"},
    {"INODE_SUSPEND", CLUSTER, KW_LIST, "500 1000", 0, 0, nullptr,
     "free inodes: as FS_SUSPEND"},
    {"INODE_TERMINATE", CLUSTER, KW_LIST, "100 200", 0, 0, nullptr,
     "free inodes: as FS_TERMINATE"},
    {"SECURITY_MECHANISM", CLUSTER, KW_CHOICE, "MUNGE", 0, 0, "MUNGE=0 DCE=1 VORSA=2",
     "how daemons and commands prove who they are; only MUNGE is supported: the master "
     "refuses to start with DCE or VORSA"},
    {"JOB_LIMIT_POLICY", CLUSTER, KW_INT, nullptr, I_MIN, I_MAX, nullptr,
     "seconds between the checks of a running step's limits; below 1: warned by the master, "
     "no daemon reads it yet"},
    {"JOB_ACCT_Q_POLICY", CLUSTER, KW_INT, "300", I_MIN, I_MAX, nullptr,
     "seconds between the accounting updates of running steps; below 1: warned by the "
     "master, no daemon reads it yet"},
    {"HISTORY", CLUSTER, KW_STRING, nullptr, 0, 0, nullptr,
     "the job history file of the schedd; unset: SPOOL/history"},
    {"RESERVATION_HISTORY", CLUSTER, KW_STRING, nullptr, 0, 0, nullptr,
     "the reservation history file of the schedd; unset: SPOOL/reservation_history"},
    // Advance reservations: the make request's limits.
    {"MAX_RESERVATIONS", CLUSTER, KW_INT, "10", I_MIN, I_MAX, nullptr,
     "most advance reservations in the cluster; below 0: no limit"},
    {"RESERVATION_MIN_ADVANCE_TIME", CLUSTER, KW_INT, "0", 0, 35791394, nullptr,
     "minutes a new reservation must start after its request at least"},
    {"RESERVATION_SETUP_TIME", CLUSTER, KW_SECONDS, "60", 0, I_MAX, nullptr,
     "seconds before its start that a reservation begins to set up"},
    {"RESERVATION_PRIORITY", CLUSTER, KW_STRING, nullptr, 0, 0, nullptr,
     "high: an administrator may reserve machines over running preemptable steps"},
    {"ACCT", CLUSTER, KW_LIST, "", 0, 0, "A_ON=1 A_DETAIL=2 A_RES=8",
     "accounting: A_ON job accounting, A_DETAIL its records with the steps' rusage, A_RES "
     "reservation accounting; empty: none"},
    {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", CLUSTER, KW_INT, "300", I_MIN, I_MAX, nullptr,
     "seconds between the heartbeats of the active central manager's master; below 1: 300"},
    {"CENTRAL_MANAGER_TIMEOUT", CLUSTER, KW_INT, "6", I_MIN, I_MAX, nullptr,
     "heartbeat intervals without a heartbeat after which an alternate counts a central "
     "manager as gone; below 1: 6"},
    {"NEGOTIATOR", CLUSTER, KW_STRING, "", 0, 0, nullptr, "program of the central manager"},
    {"NEGOTIATOR_COREDUMP_DIR", CLUSTER, KW_STRING, "", 0, 0, nullptr,
     "directory passed to the central manager with -C; empty: none"},
    {"SCHEDD", CLUSTER, KW_STRING, "", 0, 0, nullptr, "program of the schedd"},
    {"SCHEDD_LOG", CLUSTER, KW_STRING, nullptr, 0, 0, nullptr,
     "the schedd's log file; unset: LOG/ScheddLog"},
    {"SCHEDD_DEBUG", CLUSTER, KW_STRING, "", 0, 0, nullptr,
     "debug categories of the schedd's log"},
    {"MAX_SCHEDD_LOG", CLUSTER, KW_INT, "67108864", 0, I_MAX, nullptr,
     "bytes after which the schedd's log is rotated"},
    {"SCHEDD_STREAM_PORT", CLUSTER, KW_INT, "9605", 1, 65535, nullptr,
     "TCP port of the schedds' stream listeners"},
    {"SCHEDD_COREDUMP_DIR", CLUSTER, KW_STRING, "", 0, 0, nullptr,
     "directory passed to the schedd with -C; empty: none"},
    {"SCHEDD_STEP_STATUS_INTERVAL", CLUSTER, KW_SECONDS, "10", 1, 3600, nullptr,
     "seconds between the schedd's status orders to the startds of its running steps"},
    {"SCHEDD_START_TIMEOUT", CLUSTER, KW_SECONDS, "300", 1, 86400, nullptr,
     "seconds the schedd waits for a startd to take a start order before the step is rejected"},
    {"STARTD", CLUSTER, KW_STRING, "", 0, 0, nullptr, "program of the startd"},
    {"STARTD_LOG", CLUSTER, KW_STRING, nullptr, 0, 0, nullptr,
     "the startd's log file; unset: LOG/StartLog"},
    {"STARTD_STREAM_PORT", CLUSTER, KW_INT, "9611", 1, 65535, nullptr,
     "TCP port of the startds' stream listeners"},
    {"STARTD_DEBUG", CLUSTER, KW_STRING, "", 0, 0, nullptr, "debug categories of the startd"},
    {"STARTD_COREDUMP_DIR", CLUSTER, KW_STRING, "", 0, 0, nullptr,
     "directory passed to the startd with -C; empty: none"},
    {"EXECUTE", CLUSTER, KW_STRING, "", 0, 0, nullptr,
     "directory of the startds' records of their running steps; empty: each startd's COMM"},
    {"STARTER", CLUSTER, KW_STRING, "", 0, 0, nullptr, "program of the starter"},
    {"STARTER_LOG", CLUSTER, KW_STRING, nullptr, 0, 0, nullptr,
     "the starter's log file; unset: LOG/StarterLog"},
    {"KBDD", CLUSTER, KW_STRING, "", 0, 0, nullptr, "program of the keyboard daemon"},
    {"KBDD_LOG", CLUSTER, KW_STRING, nullptr, 0, 0, nullptr,
     "the keyboard daemon's log file; unset: LOG/KbdLog"},
    {"X_RUNS_HERE", CLUSTER, KW_BOOL, "false", 0, 0, nullptr,
     "the keyboard daemon runs on every machine"},
    // Limits of users, groups, classes and users within a class (negative: no limit).
    {"maxjobs", LIMITS, KW_INT, "-1", I_MIN, I_MAX, nullptr, "most steps running at once"},
    {"maxqueued", USER_GROUP | KW_AT_CLASS_USER, KW_INT, "-1", I_MIN, I_MAX, nullptr,
     "most steps counted as queued"},
    {"maxidle", USER_GROUP | KW_AT_CLASS_USER, KW_INT, "-1", I_MIN, I_MAX, nullptr,
     "most idle steps"},
    {"max_total_tasks", LIMITS, KW_INT, "-1", I_MIN, I_MAX, nullptr,
     "most tasks in use at once"},
    {"max_reservations", USER_GROUP, KW_INT, "-1", I_MIN, I_MAX, nullptr,
     "most advance reservations owned"},
    {"max_reservation_duration", USER_GROUP, KW_SECONDS, "-1", I_MIN, I_MAX, nullptr,
     "longest advance reservation"},
    {"max_reservation_expiration", USER_GROUP, KW_SECONDS, "-1", I_MIN, I_MAX, nullptr,
     "latest expiration of a recurring reservation"},
    {"fair_shares", USER_GROUP, KW_INT, "0", 0, I_MAX, nullptr, "fair shares allotted"},
    {"priority", USER_GROUP | KW_AT_CLASS, KW_INT, "0", I_MIN, I_MAX, nullptr,
     "user, group or class priority (SYSPRIO variables)"},
    {"max_top_dogs", KW_AT_CLASS, KW_INT, "-1", I_MIN, I_MAX, nullptr,
     "most top-dog steps of the class"},
    {"max_resources", KW_AT_CLASS, KW_RESOURCES, nullptr, 0, 0, nullptr,
     "most of each consumable resource a task of a step of the class may ask for"},
    {"max_node_resources", KW_AT_CLASS, KW_RESOURCES, nullptr, 0, 0, nullptr,
     "most of each consumable resource a node of a step of the class may ask for"},
    {"allow_scale_across", KW_AT_CLASS, KW_BOOL, "false", 0, 0, nullptr,
     "steps of the class may be scheduled across clusters"},
    {"master_node_requirement", KW_AT_CLASS, KW_BOOL, "false", 0, 0, nullptr,
     "one node of each step of the class runs on a master-node machine"},
    {"fast_path", KW_AT_CLASS, KW_BOOL, "false", 0, 0, nullptr,
     "backfill: steps of the class go to the fast-path queue"},
    {"provision_job", KW_AT_CLASS, KW_BOOL, "false", 0, 0, nullptr,
     "steps of the class are provisioning jobs"},
    {"preempt_class", KW_AT_CLASS, KW_PREEMPT_RULES, nullptr, 0, 0, nullptr,
     "classes whose steps a step of the class may preempt, with the rule type and method"},
    {"start_class", KW_AT_CLASS, KW_START_RULES, nullptr, 0, 0, nullptr,
     "most running tasks of other classes on a machine under which a step of the class "
     "may start there"},
    {"include_users", KW_AT_CLASS, KW_LIST, nullptr, 0, 0, nullptr,
     "the only users whose steps the class takes; unset: every user not excluded"},
    {"exclude_users", KW_AT_CLASS, KW_LIST, nullptr, 0, 0, nullptr,
     "users whose steps the class refuses (read only without include_users)"},
    {"include_groups", KW_AT_CLASS, KW_LIST, nullptr, 0, 0, nullptr,
     "the only groups whose steps the class takes; unset: every group not excluded"},
    {"exclude_groups", KW_AT_CLASS, KW_LIST, nullptr, 0, 0, nullptr,
     "groups whose steps the class refuses (read only without include_groups)"},
    // Machines and their roles.
    {"central_manager", KW_AT_MACHINE, KW_CHOICE, "false", 0, 0, "false=0 true=1 alt=2",
     "true: the primary central manager; alt: an alternate, in file order"},
    {"schedd_runs_here", KW_AT_MACHINE, KW_BOOL, "false", 0, 0, nullptr,
     "the machine runs a schedd"},
    {"startd_runs_here", KW_AT_MACHINE, KW_BOOL, "true", 0, 0, nullptr,
     "the machine runs a startd"},
    {"max_jobs_scheduled", KW_AT_MACHINE, KW_INT, "-1", I_MIN, I_MAX, nullptr,
     "most steps scheduled from the machine's schedd at once"},
    {"master_node_exclusive", KW_AT_MACHINE, KW_BOOL, "false", 0, 0, nullptr,
     "the machine serves only as a step's master node"},
    {"public_schedd", KW_AT_MACHINE, KW_BOOL, "false", 0, 0, nullptr,
     "the machine's schedd is among the public schedds the master lists (15)"},
    {"schedd_fenced", KW_AT_MACHINE, KW_BOOL, "false", 0, 0, nullptr,
     "the machine's schedd is fenced: its updates are discarded"},
    {"startd_stream_port", KW_AT_MACHINE, KW_INT, "0", 0, 65535, nullptr,
     "TCP port of this machine's startd; 0: STARTD_STREAM_PORT"},
    {"cpus", KW_AT_MACHINE, KW_INT, "0", 0, 65536, nullptr,
     "CPUs the startd reports (a simulated machine); 0: as the kernel shows them"},
    {"mcms", KW_AT_MACHINE, KW_INT, "0", 0, 1024, nullptr,
     "MCMs the startd reports, the CPUs split evenly; 0: as the kernel shows them"},
    {"rset_support", KW_AT_MACHINE, KW_CHOICE, "RSET_NONE", 0, 0, "RSET_MCM_AFFINITY=0 RSET_NONE=3",
     "resource-set support type the startd reports: RSET_MCM_AFFINITY binds task sets to its MCMs"},
    {"memory", KW_AT_MACHINE, KW_INT, "0", 0, I_MAX, nullptr,
     "memory in MiB the startd reports; 0: as /proc/meminfo shows it"},
    {"feature", KW_AT_MACHINE, KW_LIST, "", 0, 0, nullptr,
     "features of the machine its startd reports; a requirement tests them with Feature == \"name\""},
    {"pool_list", KW_AT_MACHINE, KW_INT_LIST, "", 0, I_MAX, nullptr,
     "pools the machine belongs to (numbers); machines of different pools are never grouped"},
    {"provision_node", KW_AT_MACHINE, KW_INT, "0", I_MIN, I_MAX, nullptr,
     "provisioning-node value; above 0: the machine is a cloud server"},
    {"address", KW_AT_MACHINE, KW_STRING, nullptr, 0, 0, nullptr,
     "host name or IP address of the machine; unset: its stanza name"},
    {"machine_group", KW_AT_MACHINE, KW_STRING, "default", 0, 0, nullptr,
     "the machine_group stanza of the machine's machine group; unset: the group default"},
    {"adapter_stanzas", KW_AT_MACHINE, KW_LIST, "", 0, 0, nullptr,
     "the adapter stanzas of the machine's network adapters, as its startd reports them"},
    {"max_starters", KW_AT_MACHINE, KW_INT, "0", 0, 65536, nullptr,
     "steps the machine's startd runs at once, the initiators of each of its classes; 0: its CPUs"},
    {"max_dstg_starters", KW_AT_MACHINE, KW_INT, "0", 0, 65536, nullptr,
     "data-staging steps the machine's startd runs at once, the initiators of its class data_stage"},
    {"start", KW_AT_MACHINE, KW_EXPRESSION, nullptr, 0, 0, nullptr,
     "START expression of the machine's run policy: a step may start there while it is true; "
     "unset: always"},
    // Adapters.
    {"adapter_name", KW_AT_ADAPTER, KW_STRING, nullptr, 0, 0, nullptr,
     "name of the adapter on its machine; unset: the stanza name"},
    {"network_type", KW_AT_ADAPTER, KW_STRING, "ethernet", 0, 0, nullptr,
     "network type of the adapter (ethernet, multilink or another name)"},
    {"network_id", KW_AT_ADAPTER, KW_INT, "0", 0, I_MAX, nullptr,
     "switch network of the adapter; 0: the adapter is no switch adapter"},
    {"windows", KW_AT_ADAPTER, KW_INT, "0", 0, 65536, nullptr,
     "windows of a switch adapter"},
    {"mcm", KW_AT_ADAPTER, KW_INT, "-1", -1, 1023, nullptr,
     "MCM a switch adapter is attached to; -1: none"},
    {"ready", KW_AT_ADAPTER, KW_BOOL, "true", 0, 0, nullptr,
     "a switch adapter is ready"},
    // Clusters of a multicluster installation (vtstatus -C shows them as the schedds answer).
    {"inbound_schedd_port", KW_AT_MCLUSTER, KW_INT, "9605", 1, 65535, nullptr,
     "port on which the cluster's inbound schedds take other clusters' requests"},
    {"secure_schedd_port", KW_AT_MCLUSTER, KW_INT, "0", 0, 65535, nullptr,
     "port of the cluster's inbound schedds for secured requests; 0: none"},
    {"multicluster_security", KW_AT_MCLUSTER, KW_CHOICE, nullptr, 0, 0, "SSL=1",
     "security of the requests between clusters; unset: none"},
    {"ssl_cipher_list", KW_AT_MCLUSTER, KW_STRING, nullptr, 0, 0, nullptr,
     "ciphers the secured requests may use"},
    {"inbound_hosts", KW_AT_MCLUSTER, KW_LIST, nullptr, 0, 0, nullptr,
     "schedd hosts that take the requests of other clusters"},
    {"outbound_hosts", KW_AT_MCLUSTER, KW_LIST, nullptr, 0, 0, nullptr,
     "schedd hosts that send the cluster's requests to other clusters"},
    {"include_users", KW_AT_MCLUSTER, KW_LIST, nullptr, 0, 0, nullptr,
     "users whose jobs the cluster takes from other clusters"},
    {"exclude_users", KW_AT_MCLUSTER, KW_LIST, nullptr, 0, 0, nullptr,
     "users whose jobs the cluster refuses from other clusters"},
    {"include_groups", KW_AT_MCLUSTER, KW_LIST, nullptr, 0, 0, nullptr,
     "groups whose jobs the cluster takes from other clusters"},
    {"exclude_groups", KW_AT_MCLUSTER, KW_LIST, nullptr, 0, 0, nullptr,
     "groups whose jobs the cluster refuses from other clusters"},
    {"include_classes", KW_AT_MCLUSTER, KW_LIST, nullptr, 0, 0, nullptr,
     "classes whose jobs the cluster takes from other clusters"},
    {"exclude_classes", KW_AT_MCLUSTER, KW_LIST, nullptr, 0, 0, nullptr,
     "classes whose jobs the cluster refuses from other clusters"},
    {"main_scale_across_cluster", KW_AT_MCLUSTER, KW_BOOL, "false", 0, 0, nullptr,
     "the cluster is the main cluster of scale-across scheduling"},
    {"allow_scale_across_jobs", KW_AT_MCLUSTER, KW_BOOL, "false", 0, 0, nullptr,
     "the cluster runs scale-across jobs"},
};

}  // namespace

// Cuts blanks, tabs and carriage returns from both ends, so "  backfill  \r" becomes "backfill".
// Inner blanks stay, and a newline is not cut.
std::string ConfigKeyword::trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  // Text of nothing but blanks, or no text, ends here; substr with a start of npos would throw.
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  // At least one other character exists at this point, so e is not below b and the length is 1 or
  // more.
  return s.substr(b, e - b + 1);
}

// Hands out the table itself, not a copy. It is constant, so references and the pointers from find
// stay valid while the program runs.
const std::vector<ConfigKeyword>& ConfigKeyword::all() { return keywords; }

// Splits "name(count) name(count)" into items. A bad name, a repeated name or a bad count is only
// flagged on its item and reading goes on; a part without its parentheses ends it, with the start
// of that part in malformed_at if the caller passed one. For "Licenses(8) Tokens" the item
// Licenses with 8 is stored, reading resumes at 11, skips the blank, finds no "(" from 12 on and
// returns RESOURCE_STATEMENT_MALFORMED with 12. Items are appended, so what the vector held before
// takes part in the duplicate test.
int ParseConsumableResourceNameCount(const std::string& statement, std::vector<ConsumableResourceItem>& items,
                                     size_t* malformed_at) {
  // A letter or underscore, then letters, digits or underscores. The casts matter: where char is
  // signed, a byte above 127 would be a negative argument, which the ctype functions do not
  // define.
  auto is_name = [](const std::string& s) {
    if (s.empty() || !(isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s)
      if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
  };
  // Running out of memory becomes a return code for the caller. Items stored before that stay in
  // the vector.
  try {
    size_t i = 0;
    while (i < statement.size()) {
      while (i < statement.size() && (statement[i] == ' ' || statement[i] == '\t')) ++i;
      // Blanks at the end are no item. An empty or blank statement reaches the end as well and is
      // OK with no items.
      if (i >= statement.size()) break;
      // Both searches run over the rest of the statement, not just the next word. "a b(1)" is
      // therefore one item with the name "a b", flagged as invalid, and not a malformed part. A
      // comma between items likewise ends up in the next name and spoils it.
      size_t open = statement.find('(', i), close = statement.find(')', i);
      // The last test catches a ")" that comes before the "(", as in "a)(1"; without it the length
      // of the value text below would wrap around.
      if (open == std::string::npos || close == std::string::npos || close < open) {
        if (malformed_at) *malformed_at = i;
        return RESOURCE_STATEMENT_MALFORMED;
      }
      ConsumableResourceItem item;
      // The item as written, both parentheses included, so that a message can quote it.
      item.text = statement.substr(i, close - i + 1);
      // Trimming the name and the count allows blanks around the parentheses: "Licenses ( 8 )"
      // reads like "Licenses(8)".
      item.name = ConfigKeyword::trimmed(statement.substr(i, open - i));
      item.value_text = ConfigKeyword::trimmed(statement.substr(open + 1, close - open - 1));
      if (!is_name(item.name)) item.name_flags |= ConsumableResourceItem::NAME_INVALID;
      // The item is not in the vector yet, so it cannot match itself. The first of two equal names
      // stays unflagged and the later one carries the flag. Case counts: "licenses" and "Licenses"
      // are two names.
      for (const ConsumableResourceItem& o : items)
        if (o.name == item.name) item.name_flags |= ConsumableResourceItem::NAME_DUPLICATE;
      // Empty parentheses count as a bad value, and so does a sign: "-1" fails at its first
      // character.
      bool digits = !item.value_text.empty();
      for (char c : item.value_text)
        if (c < '0' || c > '9') digits = false;
      // With a bad value, amount is not assigned, so the flags have to be tested before it is
      // used.
      if (!digits) {
        item.value_flags |= ConsumableResourceItem::VALUE_INVALID;
      } else {
        // Decimal digits, summed with a check: past INT64_MAX the amount stays there.
        int64_t v = 0;
        for (char c : item.value_text) {
          int d = c - '0';
          // The test comes before the multiplication because signed overflow is undefined. It asks
          // whether v * 10 + d still fits: with v = 922337203685477580 a final 7 gives exactly
          // INT64_MAX and passes, while a final 8 makes the bound 922337203685477579 and clamps.
          if (v > (INT64_MAX - d) / 10) {
            v = INT64_MAX;
            item.value_flags |= ConsumableResourceItem::VALUE_CLAMPED;
            // Further digits could only make the amount larger, so they are not read.
            break;
          }
          v = v * 10 + d;
        }
        item.amount = v;
      }
      items.push_back(std::move(item));
      // Goes on right behind the ")". No blank is needed between items, so "a(1)b(2)" gives two.
      i = close + 1;
    }
  } catch (const std::bad_alloc&) {
    return RESOURCE_STATEMENT_NO_MEMORY;
  }
  return RESOURCE_STATEMENT_OK;
}

// The strict reading of a resource list: what ParseConsumableResourceNameCount merely flags is
// refused here, with a reason in why. Accepted items are appended to out as they are met, so after
// a false result out may hold the items before the bad one and should not be used.
bool ConfigKeyword::parse_resources(const std::string& text, std::vector<std::pair<std::string, int64_t>>& out,
                                    std::string& why) {
  std::vector<ConsumableResourceItem> items;
  size_t at = 0;
  // The result is kept and looked at after the loop, because items can be filled even when the
  // call stopped early.
  int rc = ParseConsumableResourceNameCount(text, items, &at);
  // The items before a malformed part are judged first, as they come.
  for (const ConsumableResourceItem& item : items) {
    // Any value flag refuses the item, a clamped amount included. The limit of 18 characters is
    // tighter still: the largest count is 999999999999999999, which fits in 64 bits. Leading zeros
    // count towards the 18.
    if ((item.name_flags & ConsumableResourceItem::NAME_INVALID) || item.value_flags ||
        item.value_text.size() > 18) {
      why = "\"" + item.text + "\" is not name(count)";
      return false;
    }
    // Reached only with a good name and count, so for "Licenses(1) Licenses(2)" the second item is
    // reported as named twice and not as badly formed.
    if (item.name_flags & ConsumableResourceItem::NAME_DUPLICATE) {
      why = "the resource \"" + item.name + "\" is named twice";
      return false;
    }
    out.emplace_back(item.name, item.amount);
  }
  // Only this result sets at, so the tail is quoted only here. It runs to the end of the text:
  // "Licenses(8) Tokens" gives "Tokens".
  if (rc == RESOURCE_STATEMENT_MALFORMED) {
    why = "\"" + text.substr(at) + "\" is not name(count)";
    return false;
  }
  // The remaining failure is lack of memory. The list may be cut short then, so it must not pass
  // for complete.
  if (rc != RESOURCE_STATEMENT_OK) {
    why = "no memory to read the resources";
    return false;
  }
  return true;
}

// Looks a name up in any case and prefers the entry allowed in scope; scope 0 takes the first
// entry of the name. If the name exists but not for this scope, that entry is returned all the
// same, and null means an unknown name. A caller can so tell "unknown keyword" from "not allowed
// here", but has to test where itself. With the class user scope, priority comes back although its
// entry lacks that bit.
const ConfigKeyword* ConfigKeyword::find(const std::string& name, uint32_t scope) {
  const ConfigKeyword* other = nullptr;
  for (const ConfigKeyword& k : keywords) {
    if (strcasecmp(k.name, name.c_str()) != 0) continue;
    // The scope decides between entries of one name: include_users gives the class entry for
    // KW_AT_CLASS and the multicluster entry for KW_AT_MCLUSTER.
    if (scope == 0 || (k.where & scope)) return &k;
    // Remembers the first entry of the name and keeps searching, since a later one may fit the
    // scope.
    if (!other) other = &k;
  }
  return other;
}

// The scope bit of a stanza type, or 0 when keywords are not defined for it. find takes 0 as any
// scope, so a caller must treat that result on its own before a lookup. KW_AT_GLOBAL is not among
// the results, because a line outside a stanza has no type.
uint32_t ConfigKeyword::scope_of(VT_Type type, bool is_substanza) {
  // A substanza is judged apart from the top-level types: maxqueued is allowed for a user within a
  // class although the class around it does not take it.
  if (is_substanza) return type == VT_USER_SUBSTANZA ? uint32_t{KW_AT_CLASS_USER} : 0u;
  switch (type) {
    case VT_CLUSTER_STANZA: return KW_AT_CLUSTER;
    case VT_USER_STANZA: return KW_AT_USER;
    case VT_GROUP_STANZA: return KW_AT_GROUP;
    case VT_CLASS_STANZA: return KW_AT_CLASS;
    case VT_MACHINE_STANZA: return KW_AT_MACHINE;
    case VT_ADAPTER_STANZA: return KW_AT_ADAPTER;
    case VT_MCLUSTER_STANZA: return KW_AT_MCLUSTER;
    default: return 0;
  }
}

// Reads an optionally signed decimal integer, with blanks around it, into 64 bits. Narrower ranges
// are the business of check. On false, out keeps its old value.
bool ConfigKeyword::parse_int(const std::string& text, int64_t& out) {
  std::string t = trimmed(text);
  if (t.empty()) return false;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  // A sign alone has no digits; the loop below would find nothing wrong with it and strtoll would
  // give 0.
  if (i == t.size()) return false;
  // Every character is tested first because strtoll stops quietly at the first one it cannot use:
  // "5 # five" would read as 5.
  for (size_t j = i; j < t.size(); ++j)
    if (t[j] < '0' || t[j] > '9') return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  long long v = strtoll(t.c_str(), nullptr, 10);
  // Past the 64-bit range strtoll returns the nearest limit, which would otherwise pass as the
  // value written.
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

// Takes true, yes, false and no in any case. Numbers such as 1 or 0 are no truth values here, and
// on false the output is untouched.
bool ConfigKeyword::parse_bool(const std::string& text, bool& out) {
  std::string t = trimmed(text);
  if (strcasecmp(t.c_str(), "true") == 0 || strcasecmp(t.c_str(), "yes") == 0) {
    out = true;
    return true;
  }
  if (strcasecmp(t.c_str(), "false") == 0 || strcasecmp(t.c_str(), "no") == 0) {
    out = false;
    return true;
  }
  return false;
}

// Reads plain seconds or a form with colons: "90" and "1:30" both give 90. Without a colon the
// rules of parse_int hold, sign included, which lets a limit be -1; with one, a sign is refused.
bool ConfigKeyword::parse_seconds(const std::string& text, int64_t& out) {
  std::string t = trimmed(text);
  if (t.find(':') == std::string::npos) return parse_int(t, out);
  // [[hh:]mm:]ss: at most three parts of digits, minutes and seconds below 60 after a colon.
  int64_t parts[3];
  int n = 0;
  size_t start = 0;
  while (true) {
    size_t colon = t.find(':', start);
    std::string part = t.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // The count is tested before parts is written, so a fourth part cannot run past the array. An
    // empty part refuses ":30", "5:" and "1::2". Nine digits at most keep the conversion and the
    // sum in range: even 999999999 hours are about 3.6 million million seconds.
    if (n == 3 || part.empty() || part.size() > 9) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    parts[n++] = strtoll(part.c_str(), nullptr, 10);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Starts at the second part, so the leading one may exceed 59: "90:00" is 5400 seconds, while
  // "1:75" is refused.
  for (int i = 1; i < n; ++i)
    if (parts[i] >= 60) return false;
  int64_t v = 0;
  // Each step shifts what was read so far by one place of 60. For "1:02:03" v goes 1, 62, 3723.
  for (int i = 0; i < n; ++i) v = v * 60 + parts[i];
  out = v;
  return true;
}

// Reads a finite decimal number, with an exponent if wanted. strtod takes the decimal point from
// the C locale in force. On false, out is unchanged.
bool ConfigKeyword::parse_float(const std::string& text, double& out) {
  std::string t = trimmed(text);
  if (t.empty()) return false;
  char* end = nullptr;
  // Cleared for the same reason as in parse_int: the test for ERANGE must see this call's error
  // alone.
  errno = 0;
  double v = strtod(t.c_str(), &end);
  // In order: no number at the start, text left after it, a size a double cannot hold such as
  // 1e400, and the words for infinity and NaN that strtod understands.
  if (end == t.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
  // Only decimal forms: no hexadecimal floats, infinities or NaNs.
  for (char c : t)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  out = v;
  return true;
}

// Splits at blanks, tabs and commas in any mixture. Runs of them count as one, so "1, two" gives
// "1" and "two", and no word in the result is empty. Text without words gives an empty list.
std::vector<std::string> ConfigKeyword::split_list(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  // The last word has no separator behind it and would be lost without this.
  if (!word.empty()) words.push_back(word);
  return words;
}

// Finds the number that belongs to a choice word, in any case. The number is the one written in
// the table and not the position: for rset_support, RSET_NONE is 3 although it is the second word.
// False, with code untouched, for an unknown word or a keyword without choices.
bool ConfigKeyword::choice_code(const std::string& word, int32_t& code) const {
  if (!choices) return false;
  std::string w = trimmed(word);
  // The pairs hold no blanks or commas, so the splitter for values serves here too.
  for (const std::string& pair : split_list(choices)) {
    size_t eq = pair.find('=');
    if (strcasecmp(pair.substr(0, eq).c_str(), w.c_str()) == 0) {
      // Conversion starts behind the "=". This relies on each word of choices having one; for
      // "BACKFILL=1" it reads the "1".
      code = static_cast<int32_t>(strtol(pair.c_str() + eq + 1, nullptr, 10));
      return true;
    }
  }
  return false;
}

// The way back from choice_code: for SCHEDULER_TYPE, 1 gives "BACKFILL" in the table's spelling. A
// code without a word gives an empty string. Codes are compared whole, so for ACCT, whose words
// are 1, 2 and 8, a combined 3 finds nothing.
std::string ConfigKeyword::choice_word(int32_t code) const {
  if (!choices) return std::string();
  for (const std::string& pair : split_list(choices)) {
    size_t eq = pair.find('=');
    if (strtol(pair.c_str() + eq + 1, nullptr, 10) == code) return pair.substr(0, eq);
  }
  return std::string();
}

// The words for a message, numbers cut off and in table order: "HOLD_AND_DEFER, BACKFILL, API" for
// SCHEDULER_TYPE. Empty without choices.
std::string ConfigKeyword::choice_words() const {
  std::string words;
  if (choices)
    for (const std::string& pair : split_list(choices))
      words += (words.empty() ? "" : ", ") + pair.substr(0, pair.find('='));
  return words;
}

// Judges a value by the keyword's type. The texts written to error here begin with a verb, as in
// "is out of range [1, 65535]", because the message puts "the value" in front of them. The text of
// the value itself is not changed, and no default is filled in.
bool ConfigKeyword::check(const std::string& value, std::string& error) const {
  int64_t v = 0;
  switch (type) {
    case KW_INT:
    case KW_SECONDS: {
      bool ok = type == KW_INT ? parse_int(value, v) : parse_seconds(value, v);
      if (!ok) {
        error = type == KW_INT ? "is not an integer" : "is not a number of seconds or [[hh:]mm:]ss";
        return false;
      }
      // Both ends are allowed. The limits apply to the converted seconds, so "1:00" is tested as
      // 60.
      if (v < min || v > max) {
        error = "is out of range [" + std::to_string(min) + ", " + std::to_string(max) + "]";
        return false;
      }
      return true;
    }
    case KW_BOOL: {
      bool b;
      if (!parse_bool(value, b)) {
        error = "is not true, false, yes or no";
        return false;
      }
      return true;
    }
    case KW_FLOAT: {
      double d;
      // Min and max are not looked at for this type, so a negative number passes too.
      if (!parse_float(value, d)) {
        error = "is not a decimal number";
        return false;
      }
      return true;
    }
    case KW_CHOICE: {
      int32_t code;
      if (!choice_code(value, code)) {
        error = "is not one of " + choice_words();
        return false;
      }
      return true;
    }
    case KW_EXPRESSION: {
      std::string why;
      // scan gets a complete statement, the name in the table's spelling, " = " and the value, and
      // fills why when it returns null. The joined string is a temporary that lives until the call
      // is over.
      Expression* e = scan((std::string(name) + " = " + value).c_str(), &why);
      if (!e) {
        error = "is not a valid expression: " + why;
        return false;
      }
      // Only whether the text parses matters here, so the tree is given back at once; leaving this
      // out would leak one tree per checked expression.
      free_expr(e);
      return true;
    }
    case KW_PREEMPT_RULES:
      // The rule classes have their own syntax and receive error directly. A null result means
      // refused.
      return VtPreemptClass::parse(value, error) != nullptr;
    case KW_START_RULES:
      return VtStartClass::parse(value, error) != nullptr;
    case KW_RESOURCES: {
      std::vector<std::pair<std::string, int64_t>> items;
      std::string why;
      // The parsed pairs are dropped; why names the item at fault and becomes the end of the
      // message.
      if (!parse_resources(value, items, why)) {
        error = "is not a list of name(count): " + why;
        return false;
      }
      return true;
    }
    case KW_INT_LIST:
      // Each number is tested by itself and the first bad one is named: "3 -1" passes 3 and stops
      // at -1 when the minimum is 0. An empty value has no words and is accepted, which fits
      // pool_list with its empty default.
      for (const std::string& word : split_list(value)) {
        if (!parse_int(word, v)) {
          // Quotes at most 40 characters, so a long run of text does not flood the message.
          error = "holds \"" + word.substr(0, 40) + "\", which is not an integer";
          return false;
        }
        if (v < min || v > max) {
          error = "holds " + word + ", which is out of range [" + std::to_string(min) + ", " +
                  std::to_string(max) + "]";
          return false;
        }
      }
      return true;
    case KW_LIST:
      // A list with choices holds only those words.
      if (choices) {
        int32_t code;
        for (const std::string& w : split_list(value))
          if (!choice_code(w, code)) {
            error = "holds \"" + w + "\", which is not one of " + choice_words();
            return false;
          }
      }
      return true;
    case KW_STRING:
      // Any text is a valid string, the empty one included.
      return true;
  }
  // Every case above returns, so this is reached only by a type that has no case. Such a value is
  // accepted unchecked, so a new type needs its own case to be tested at all.
  return true;
}
