#include "peers/schedd/ScheddAccounting.h"

#include <grp.h>
#include <sys/types.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "client/JobFile.h"
#include "config/VtCluster.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/Job.h"
#include "model/Step.h"
#include "peers/schedd/ScheddSpool.h"
#include "sync/Clock.h"
#include "sync/Mutex.h"

namespace {

// What the configuration in force says; a leaf lock, nothing is taken while it is held.
struct Settings {
  Mutex lock;
  std::string history VT_GUARDED_BY(lock);
  bool detail VT_GUARDED_BY(lock) = false;
  // The job names read from the job command files, by job id: a job's file is read once
  // for all its steps. Emptied when it grows past its bound.
  std::unordered_map<std::string, std::string> names VT_GUARDED_BY(lock);
};
constexpr size_t MAX_NAMES = 1024;

Settings& settings() {
  static Settings* s = new Settings();   // never destroyed: step ends may come at exit
  return *s;
}

// The job_name of the job command file; empty when it names none or cannot be read.
std::string name_in_file(const SpooledJob& job) {
  if (job.file_text.find("job_name") == std::string::npos) return std::string();
  JobFile file;
  VtError* errors = nullptr;
  int rc = file.parse(job.file_name, job.file_text, errors);
  delete errors;
  return rc == 0 ? file.jobName() : std::string();
}

std::string job_name(const SpooledJob& job, const std::string& id) {
  Settings& s = settings();
  {
    MutexGuard g(s.lock);
    auto at = s.names.find(id);
    if (at != s.names.end()) return at->second;
  }
  std::string name = name_in_file(job);
  if (name.empty()) name = id;
  MutexGuard g(s.lock);
  if (s.names.size() >= MAX_NAMES) s.names.clear();
  s.names.emplace(id, name);
  return name;
}

std::string unix_group(int32_t gid) {
  if (gid < 0) return std::string();
  struct group gr, *res = nullptr;
  std::vector<char> buf(16384);
  if (getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &res) == 0 && res &&
      res->gr_name)
    return res->gr_name;
  return std::to_string(gid);
}

}  // namespace

void ScheddAccounting::configure(const VtCluster* c) {
  Settings& s = settings();
  MutexGuard g(s.lock);
  s.history = c ? c->history_file() : std::string();
  s.detail = c && (c->accounting_flags() & VtCluster::A_DETAIL) != 0;
}

bool ScheddAccounting::detail() {
  Settings& s = settings();
  MutexGuard g(s.lock);
  return s.detail;
}

HistoryRecord ScheddAccounting::record(const SpooledJob& job, const SpooledStep& run,
                                       const StepRusage& usage, int64_t completion) {
  HistoryRecord r;
  const Step* step = nullptr;
  if (job.job) {
    r.job_id = job.job->id().c_str();
    r.queue_time = job.job->queueDate();
    JobStepList::cursor_t cur = nullptr;
    for (Step* s = job.job->getFirstStep(cur); s && !step; s = job.job->getNextStep(cur))
      if (run.id == s->id().c_str()) step = s;
  }
  r.step_id = run.id;
  r.job_name = job_name(job, r.job_id);
  r.owner = job.owner;
  r.unix_group = unix_group(job.gid);
  if (step) {
    const StepVars& vars = step->stepVars();
    r.group = vars.group().c_str();
    r.job_class = vars.step_class().c_str();
    r.account = vars.account().c_str();
  }
  r.dispatch_time = run.dispatch_time;
  r.completion_time = completion;
  for (const SpooledStep::Machine& m : run.machines)
    if (std::find(r.hosts.begin(), r.hosts.end(), m.name) == r.hosts.end())
      r.hosts.push_back(m.name);
  r.cpu_seconds = usage.cpuSeconds();
  // The wait status of a step that ran to its end; a removed or vacated one has none.
  r.exit_status = run.state == SpooledStep::COMPLETED ? run.completion_code : -1;
  r.rusage = usage;
  return r;
}

int ScheddAccounting::stepEnded(bool on, const SpooledJob& job, const SpooledStep& run,
                                const StepRusage& usage) {
  if (!on) return 0;
  std::string path;
  bool detail;
  {
    Settings& s = settings();
    MutexGuard g(s.lock);
    path = s.history;
    detail = s.detail;
  }
  if (path.empty()) return 0;
  HistoryRecord r = record(job, run, usage, static_cast<int64_t>(Clock::now()));
  r.has_rusage = detail;
  std::string error;
  if (appendHistoryRecord(path, r, detail, error) != 0) {
    dprintfx(D_ALWAYS, "Vantrel_schedd: the accounting record of step %s is not kept: %s\n",
             r.step_id.c_str(), error.c_str());
    return -1;
  }
  return 1;
}
