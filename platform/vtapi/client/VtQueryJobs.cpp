/*
 * Builds up a job query over one or more calls, sends it to one daemon and keeps the jobs of the
 * answer for the caller to walk through. setRequest merges checked flags and names into _request;
 * getObjs needs that done first, then finds the daemon, loads the configured machines and runs a
 * transaction whose reader is the static readAnswer. That reader takes a reference on each job,
 * getObjs moves the jobs into _jobs, and freeObjs drops them.
 */
#include "client/VtQueryJobs.h"

#include <pwd.h>
#include <unistd.h>

#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "core/Context.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/VtMachine.h"
#include "sync/SemaphoreConfig.h"

namespace {

const char* const kWho = "VtQueryJobs";
const char* const who_config = "Job* VtQueryJobs::getObjs(int, const char*, int*, int*)";

// The query as one transaction: the request, then the jobs of the answer.
class QueryJobsTransaction : public QueryTransaction {
 public:
  QueryJobsTransaction(int code, QueryParms& request) : QueryTransaction(code, request) {}

  std::vector<Job*> jobs;

 protected:
  // The static reader reports 0 for success while this hook reports 1, hence the comparison. After
  // a failed read the ending handed on is -1.
  int readAnswer(VtStream& s) override {
    int32_t ending = -1;
    std::string why;
    int rc = VtQueryJobs::readAnswer(s, jobs, ending, why);
    setEnding(ending);
    setWhy(why);
    return rc == 0;
  }
};

void release_all(std::vector<Job*>& jobs) {
  for (Job* j : jobs) j->rel_ref(kWho);
  jobs.clear();
}

// getpwuid_r also returns 0 when the uid has no entry and leaves res null, so both are tested;
// without an entry uid 1000 gives the text "1000".
std::string own_account() {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res) return pw.pw_name;
  return std::to_string(getuid());
}

}  // namespace

VtQueryJobs::VtQueryJobs() { _request.user_name = own_account().c_str(); }

VtQueryJobs::~VtQueryJobs() { freeObjs(); }

int VtQueryJobs::setRequest(int flags, char** list, int data_filter, int command_type) {
  std::vector<std::string> names;
  for (char** p = list; p && *p; ++p) names.emplace_back(*p);
  const int listed = QUERY_JOBS_LIST | QUERY_STEPS_LIST | QUERY_USER | QUERY_GROUP | QUERY_CLASS |
                     QUERY_HOST | QUERY_RESERVATION;
  if ((flags & listed) && !list) return fail(ERR_REQUEST, "a query by names was given no list");
  return setRequest(flags, names, data_filter, command_type);
}

int VtQueryJobs::setRequest(int flags, const std::vector<std::string>& list, int data_filter,
                            int command_type) {
  const struct {
    int flag;
    QueryParms::List into;
  } lists[] = {{QUERY_JOBS_LIST, QueryParms::JOBS},   {QUERY_STEPS_LIST, QueryParms::STEPS},
               {QUERY_USER, QueryParms::USERS},       {QUERY_GROUP, QueryParms::GROUPS},
               {QUERY_CLASS, QueryParms::CLASSES},    {QUERY_HOST, QueryParms::HOSTS},
               {QUERY_RESERVATION, QueryParms::RESERVATIONS}};
  int known = QUERY_ALL | QUERY_ANALYSIS | QUERY_KETRA_JOBS | QUERY_TOP_DOG;
  for (const auto& l : lists) known |= l.flag;
  // The known bits add up to 0x1387F, so 0x48 (users and hosts) passes while 0x100 or 0 is
  // refused.
  if (flags == 0 || (flags & ~known)) return fail(ERR_REQUEST, "unknown query flags " + std::to_string(flags));
  // What a daemon's reader takes: checked here, so that nothing is sent it would refuse.
  int64_t text = 0;
  for (const auto& n : list) {
    if (n.size() > VT_MAX_STRING || n.find('\0') != std::string::npos)
      return fail(ERR_REQUEST, "a name of the query is too long");
    text += static_cast<int64_t>(n.size());
  }
  for (int i = 0; i < QueryParms::LIST_COUNT; ++i)
    for (int k = 0; k < _request.list(static_cast<QueryParms::List>(i)).size(); ++k)
      text += _request.list(static_cast<QueryParms::List>(i))[k].length();
  if (text > QueryParms::MAX_TEXT) return fail(ERR_REQUEST, "the names of the query are too long");
  // A list already holding MAX_NAMES - 1 names takes one more but not two. Widening to 64 bits
  // keeps the sum from overflowing.
  if (!(flags & QUERY_ALL))
    for (const auto& l : lists)
      if ((flags & l.flag) && _request.list(l.into).size() + static_cast<int64_t>(list.size()) > QueryParms::MAX_NAMES)
        return fail(ERR_REQUEST, "the query names more than " + std::to_string(QueryParms::MAX_NAMES) + " names");
  // Nothing is changed before this point, so a refused call leaves the request as it was. Flags
  // accumulate (0x8, then 0x40, gives 0x48), but the latest command type replaces the earlier one.
  _request.flags |= flags;
  _request.options |= data_filter;
  _request.command_type = command_type;
  if (!(flags & QUERY_ALL))
    for (const auto& l : lists)
      if (flags & l.flag)
        for (const auto& n : list) _request.list(l.into).insert(string(n.c_str()));
  _error_text.clear();
  return 0;
}

int VtQueryJobs::setTransactionCode(int code) {
  if (code != QUERY_JOBS && code != QUERY_JOB_SCHEDD)
    return fail(ERR_REQUEST, "transaction " + std::to_string(code) + " is no job query");
  _code = code;
  return 0;
}

int VtQueryJobs::fail(int code, const std::string& why) {
  _error_text = why;
  return code;
}

Job* VtQueryJobs::getObjs(int daemon, const char* host, int* count, int* error) {
  int ignored_count = 0, ignored_error = 0;
  if (!count) count = &ignored_count;
  if (!error) error = &ignored_error;
  // Runs before the arguments are checked, so jobs of the previous answer are released even when
  // this call is refused.
  freeObjs();
  *count = 0;
  _host.clear();
  if (daemon != VT_SCHEDD && daemon != VT_CENTRAL_MANAGER) {
    *error = fail(ERR_REQUEST, "daemon " + std::to_string(daemon) + " answers no job query");
    return nullptr;
  }
  if (_request.flags == 0) {
    *error = fail(ERR_REQUEST, "the query selects nothing: setRequest was not called");
    return nullptr;
  }
  QueryConnection::Destination d;
  std::string why;
  *error = QueryConnection::find(daemon, host, d, why);
  _host = d.host;
  if (*error != 0) {
    fail(*error, why);
    return nullptr;
  }
  {
    // The machines a step of the answer names are read against the configured ones.
    ConfigReadGuard g(who_config);
    if (!Machine::_allocFcn) Machine::_allocFcn = [] { return static_cast<Machine*>(new VtMachine()); };
    if (const StanzaTrees* trees = VtConfig::current()) VtMachine::loadMachineStanzas(*trees, 0, who_config, nullptr);
  }
  QueryJobsTransaction* t = new QueryJobsTransaction(_code, _request);
  // This reference keeps the transaction alive after the exchange, until its jobs and ending have
  // been taken.
  t->get_ref(kWho);
  *error = QueryConnection::exchange(d, *t, why);
  if (*error == 0) {
    _jobs.swap(t->jobs);
    _ending = t->ending();
    _error_text.clear();
    if (_jobs.empty()) *error = NOTHING_MATCHED;
  } else {
    fail(*error, why);
    release_all(t->jobs);
  }
  t->rel_ref(kWho);
  *count = static_cast<int>(_jobs.size());
  _next = 0;
  // Returns the first job and steps past it: with two jobs, nextObj then gives the second and
  // after that null.
  return nextObj();
}

// Reads elements until the ending integer. A job, a text, a job and the integer 1 give two jobs,
// the first with a command file, and ending 1. A failure releases the jobs read so far and empties
// the vector.
int VtQueryJobs::readAnswer(VtStream& s, std::vector<Job*>& jobs, int& ending, std::string& why) {
  ending = -1;
  int steps = 0;
  Job* last = nullptr;   // the job a following command file belongs to
  for (;;) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) {
      why = "the answer breaks off or is malformed";
      Context::discard(e);
      release_all(jobs);
      return ERR_REPLY;
    }
    if (e->type() == VT_TYPE_INT) {
      int v = -1;
      e->to_int(v);
      e->deallocate();
      ending = v;
      return 0;
    }
    if (e->type() == VT_TYPE_STRING && last) {
      // A schedd's answer: the job command file of the job before it.
      string text;
      last->addAttribute(JOB_COMMAND_FILE, Element::allocate_string(e->to_string(text)));
      e->deallocate();
      // One text per job: a second in a row finds last null and is refused below as no job.
      last = nullptr;
      continue;
    }
    Job* job = dynamic_cast<Job*>(e);
    if (!job) {
      why = std::string("the answer holds an element of type ") + e->type_name() + " where a job belongs";
      Context::discard(e);
      release_all(jobs);
      return ERR_REPLY;
    }
    job->get_ref(kWho);
    jobs.push_back(job);
    last = job;
    steps += job->stepCount();
    // Tested after the job is stored, so release_all covers it as well; exactly MAX_JOBS jobs
    // still pass.
    if (static_cast<int>(jobs.size()) > MAX_JOBS || steps > MAX_STEPS) {
      why = "the answer holds more than " + std::to_string(MAX_JOBS) + " jobs or " + std::to_string(MAX_STEPS) +
            " steps";
      release_all(jobs);
      return ERR_REPLY;
    }
  }
}

Job* VtQueryJobs::nextObj() {
  if (_next >= _jobs.size()) return nullptr;
  return _jobs[_next++];
}

// Pointers given out by getObjs and nextObj must not be used afterwards unless the caller took its
// own reference.
void VtQueryJobs::freeObjs() {
  release_all(_jobs);
  _next = 0;
  _ending = -1;
}

std::string VtQueryJobs::jobCommandFile(const Job* job) {
  if (!job) return std::string();
  Element* e = job->attribute(JOB_COMMAND_FILE);
  if (!e) return std::string();
  string text;
  e->to_string(text);
  e->deallocate();
  return text.c_str();
}
