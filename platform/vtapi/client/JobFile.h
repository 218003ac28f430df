// JobFile: a job command file read into its steps. The file is a shell script; its
// directive lines ("# @ keyword = value") set the keywords of the step being built, and
// "# @ queue" ends that step (the next one starts with a copy of its keywords). Every fault
// is named with the file, the line and the keyword; a file with any fault gives no job.
// docs/jobfile.md describes the form.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class Job;
class VtError;

// One consumable resource a task asks for.
struct JobFileResource {
  std::string name;
  int64_t count = 0;
};

// The keywords of one step as the file gives them.
struct JobFileStep {
  int line = 0;                   // of its queue directive
  std::string step_name;
  int32_t job_type = 0;           // 0 serial, 1 parallel, 4 Ketra
  std::string job_class;
  std::string group;
  std::string account;
  int64_t wall_clock_hard = -1;   // seconds; -1 none
  int64_t wall_clock_soft = -1;
  int32_t node_min = 1;
  int32_t node_max = 1;
  int32_t tasks_per_node = 1;
  int32_t total_tasks = 0;        // 0: not given
  std::vector<JobFileResource> resources;
  std::string requirements;
  std::string preferences;
  std::string dependency;
  int32_t start_date = 0;         // seconds since the epoch; 0 at once
  std::string input;
  std::string output;
  std::string error;
  std::string environment;        // as written: "NAME=value; $NAME; !NAME; COPY_ALL"
  std::string executable;         // empty: the job command file itself
  std::string arguments;
  std::string comment;
  std::string shell;              // empty: the "#!" line
  std::string initial_dir;        // as written; empty: where vtsubmit runs
  int32_t notification = 4;       // StepVars::NOTIFY_*; complete
  std::string notify_user;        // empty: the owner
  int32_t hold = 0;               // StepVars::NO_HOLD, USER_HOLD, SYSTEM_HOLD, USERSYS_HOLD
  // StepVars::Limit order, hard then soft; -1 none. Seconds, bytes or counts.
  int64_t limits[13][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1},
                           {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
  int64_t image_size = 0;         // KB; 0 not given
  int32_t large_page = 0;         // StepVars::LARGE_PAGE_*
  // The resource-set request (Step::rsetReq): its type (RSetSupportType; RSET_NONE, 3, not
  // given), the MCM options (McmReq: memory, adapter, placement) and the processor-core
  // request (PCoreReq: kind, count, CPUs per core, parallel threads). The CPUs per task
  // come from the ConsumableCpus of resources.
  int32_t rset = 3;
  int32_t mcm_mem = 0;            // McmReq::MEM_NONE, MEM_PREF, MEM_REQ
  int32_t mcm_adapter = 5;        // McmReq::ADP_REQ, ADP_PREF, ADP_NONE
  int32_t mcm_placement = 0;      // 0 fill each MCM, McmReq::PLACE_CYCLE one per MCM in turn
  int32_t task_affinity = 0;      // PCoreReq::AFFINITY_NONE, AFFINITY_CORE, AFFINITY_CPU
  int32_t task_affinity_count = 0;
  int32_t cpus_per_core = 0;      // 0: no per-core limit
  int32_t parallel_threads = 0;
  bool quindle_job = false;       // StepVars::QUINDLE_JOB
  // How the step shares its machines (Step::SHARED, NOT_SHARED, SLICE_NOT_SHARED).
  int32_t node_usage = 0;
  // The blocking word (StepVars::BLOCKING_NONE, BLOCKING_UNLIMITED or the factor).
  int32_t blocking = 0;
  // The task geometry as written (empty: none) and its groups of task numbers, one node a
  // group.
  std::string task_geometry;
  std::vector<std::vector<int32_t>> geometry;
  // The machines named by host_list, one node each, in order.
  std::vector<std::string> host_list;
  bool coschedule = false;        // StepVars::COSCHEDULE
  // A Ketra step's partition: by size in c-nodes, by shape in BPs or by name (one of the
  // three); its connection (StepVars::KT_MESH, KT_TORUS, KT_PREFER_TORUS), whether the shape
  // may be rotated, its requirements expression, type (StepVars::KT_HPC ...) and users.
  int32_t kt_size = 0;
  int32_t kt_shape[3] = {0, 0, 0};
  std::string kt_partition;
  int32_t kt_connection = 0;
  bool kt_rotate = true;
  std::string kt_requirements;
  int32_t kt_partition_type = 0;
  std::vector<std::string> kt_users;
  // Data staging, of this step only: StepVars::DSTG_IN or DSTG_OUT (0 none), and where it
  // runs (Task::DSTG_NODE_*).
  uint32_t data_staging = 0;
  int32_t dstg_node = 0;
  // Set for a step whose dependency names a data-staging step (StepVars::DSTG_DEPENDENT).
  bool dstg_dependent = false;
  std::map<std::string, int> lines;   // keyword -> the line its value was written on
  // Set by JobFile::prepare: the step's directory (absolute) and its environment as it
  // travels ("NAME=value" items joined by ";").
  std::string iwd;
  std::string environment_sent;
};

// What the submitting host and the configuration it reads show: a job is checked against
// it before it is sent (JobFile::prepare).
struct SubmitSide {
  std::string directory;                  // where vtsubmit runs: absolute
  std::vector<std::string> environment;   // the submitting environment, "NAME=value"
  bool configured = false;                // classes and machines come from a configuration
  std::set<std::string> classes;          // the classes the startds serve
  // The configured machines that run a startd; -1 when the configuration names no machine
  // (the node counts are then not checked).
  int machines = -1;
};

class JobFile {
 public:
  // Largest job command file read, and most steps in one file.
  static constexpr size_t MAX_FILE_SIZE = 1u << 20;
  static constexpr int MAX_STEPS = 4096;
  // Largest count of the affinity keywords (CPUs or cores per task set, CPUs per core,
  // parallel threads, the CPUs per task of a step asking for affinity).
  static constexpr int MAX_AFFINITY_COUNT = 65536;

  // Reads and checks the file. 0 with the steps set; -1 with every fault in errors (a
  // chain the caller deletes), and no steps.
  int read(const char* path, VtError*& errors);
  // Checks text as the content of a file named path.
  int parse(const std::string& path, const std::string& text, VtError*& errors);
  // After a parse: resolves each step's directory and environment from side, and checks
  // what side shows can never run (an unknown class, more nodes than machines, a
  // requirement naming a variable no machine answers, a missing executable, input or
  // initialdir). 0, or -1 with every fault in errors (nothing of the steps changed).
  int prepare(const SubmitSide& side, VtError*& errors);

  // The values of wall_clock_limit ("hard[,soft]": seconds, -1 unlimited) and startdate
  // (seconds since the epoch) in the job command file's forms: false with why.
  static bool parseWallClockLimit(const std::string& value, int64_t& hard, int64_t& soft,
                                  std::string& why);
  static bool parseStartDate(const std::string& value, int32_t& when, std::string& why);

  // Most items an environment travels with, and the longest item (as the startd takes them).
  static constexpr size_t MAX_ENV_ITEMS = 4096;
  static constexpr size_t MAX_ENV_ITEM = 65536;
  // The items of an environment keyword applied, left to right, to the submitting
  // environment env: "NAME=value" items joined by ";" in out. False with why for an item
  // that cannot travel (a value holding ";" or beginning or ending with a blank, as the
  // item form cannot carry it); left_out names the variables COPY_ALL could not take so.
  static bool expandEnvironment(const std::string& items, const std::vector<std::string>& env,
                                std::string& out, std::vector<std::string>& left_out,
                                std::string& why);

  const std::string& path() const { return _path; }
  const std::string& text() const { return _text; }
  const std::string& jobName() const { return _job_name; }
  const std::vector<JobFileStep>& steps() const { return _steps; }
  // One line per keyword the file uses that travels with the job but that the daemons do
  // not act on yet, naming the file, the line and the keyword.
  const std::vector<std::string>& notices() const { return _notices; }

  // A new Job (no reference taken) with one Step per step of the file, owned by owner.
  // The fields the model carries are set from the keywords.
  Job* buildJob(const std::string& owner) const;
  // Bytes of a step's program: the job command file's text when executable is empty, else
  // the file (relative: in the directory iwd); 0 when it cannot be seen.
  int64_t executableSize(const std::string& executable, const std::string& iwd) const;

 private:
  std::string _path;
  std::string _text;
  std::string _job_name;
  std::vector<JobFileStep> _steps;
  std::vector<std::string> _notices;
  bool _prepared = false;
};
