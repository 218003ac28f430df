#include "client/VtQueryJobs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "client/CmFile.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/Context.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/VtMachine.h"
#include "net/OutboundTransAction.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "process/ApiProcess.h"
#include "sync/SemaphoreConfig.h"

namespace {

const char* const who_config = "Job* VtQueryJobs::getObjs(int, const char*, int*, int*)";

// The query as one transaction on a connected stream: the request, then the answer.
class QueryJobsTransaction : public OutboundTransAction {
 public:
  QueryJobsTransaction(int code, QueryParms& request)
      : OutboundTransAction(code, VT_STREAM_SOCKET), _request(request) {}

  void do_command() override {
    VtStream& s = *_stream;
    if (!s.route(_request) || !s.endofrecord(1)) {
      sent = false;
      _status = 0;
      return;
    }
    sent = true;
    s.decode();
    if (!s.skiprecord()) {
      why = "the daemon closed the connection without an answer";
      result = VtQueryJobs::ERR_REPLY;
      _status = 0;
      return;
    }
    result = VtQueryJobs::readAnswer(s, jobs, ending, why);
    _status = result == 0 ? 1 : 0;
  }

  bool sent = false;
  int result = VtQueryJobs::ERR_REPLY;
  std::vector<Job*> jobs;
  int ending = -1;
  std::string why;

 private:
  QueryParms& _request;
};

void release_all(std::vector<Job*>& jobs) {
  for (Job* j : jobs) j->rel_ref("VtQueryJobs");
  jobs.clear();
}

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
  if (!(flags & QUERY_ALL))
    for (const auto& l : lists)
      if ((flags & l.flag) && _request.list(l.into).size() + static_cast<int64_t>(list.size()) > QueryParms::MAX_NAMES)
        return fail(ERR_REQUEST, "the query names more than " + std::to_string(QueryParms::MAX_NAMES) + " names");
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

int VtQueryJobs::destination(int daemon, const char* host, std::string& name, std::string& address,
                             int& port) {
  ApiProcess* p = ApiProcess::create(1);
  if (!p || !p->haveConfig()) return fail(ERR_CONFIG, "no configuration could be read");
  ConfigReadGuard g(who_config);
  const StanzaTrees* trees = VtConfig::current();
  VtCluster* cluster = trees ? trees->local_cluster() : nullptr;
  if (!cluster) return fail(ERR_CONFIG, "no configuration could be read");
  // Commands speak for no machine: the credential proves the user alone.
  PeerCredential::configure(cluster->get_string("MUNGE_SOCKET", ""), "");
  // The machines a step of the answer names are read against the configured ones.
  if (!Machine::_allocFcn) Machine::_allocFcn = [] { return static_cast<Machine*>(new VtMachine()); };
  VtMachine::loadMachineStanzas(*trees, 0, who_config, nullptr);
  name = host ? host : "";
  const char* port_key = daemon == VT_CENTRAL_MANAGER ? "NEGOTIATOR_STREAM_PORT" : "SCHEDD_STREAM_PORT";
  if (daemon == VT_CENTRAL_MANAGER && name.empty()) {
    std::string log = cluster->log_directory();
    if (char* rec = ReadCmRec(log.empty() ? nullptr : log.c_str())) {
      name = rec;
      free(rec);
    }
    if (name.empty() && !trees->central_manager_list().empty()) name = trees->central_manager_list()[0];
    if (name.empty()) return fail(ERR_CONFIG, "the configuration names no central manager");
  } else if (daemon == VT_SCHEDD && name.empty()) {
    name = trees->local_machine_name();
  }
  port = cluster->get_int(port_key);
  address = name;
  // A machine of the configuration: its own address and ports when its stanza gives them.
  if (VtConfig* st = trees->find(name, VT_MACHINE_STANZA); st && !st->is_default()) {
    if (std::string own = st->own_address(); !own.empty()) address = own;
    if (st->has_own_value(port_key)) port = st->get_int(port_key);
  }
  return 0;
}

Job* VtQueryJobs::getObjs(int daemon, const char* host, int* count, int* error) {
  int ignored_count = 0, ignored_error = 0;
  if (!count) count = &ignored_count;
  if (!error) error = &ignored_error;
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
  std::string address;
  int port = 0;
  if ((*error = destination(daemon, host, _host, address, port)) != 0) return nullptr;
  const char* what = daemon == VT_CENTRAL_MANAGER ? "the central manager" : "the schedd";

  std::string opening, cerr;
  if (PeerCredential::makeOpening(opening, cerr) < 0) {
    *error = fail(ERR_CONNECT, cerr);
    return nullptr;
  }
  string err;
  int fd = Socket::connectInet(address.c_str(), port, CONNECT_TIMEOUT_MS, err);
  if (fd < 0) {
    *error = fail(ERR_CONNECT, std::string(what) + " on " + _host + " (" + address + ":" + std::to_string(port) +
                                   ") cannot be reached: " + err.c_str());
    return nullptr;
  }
  Socket::setTimeout(fd, IO_TIMEOUT_S);
  if (PeerCredential::writeOpening(fd, opening, cerr) < 0) {
    ::close(fd);
    *error = fail(ERR_CONNECT, std::string(what) + " on " + _host + ": " + cerr);
    return nullptr;
  }
  VtStream stream(fd, true);
  QueryJobsTransaction* t = new QueryJobsTransaction(_code, _request);
  t->get_ref("VtQueryJobs");
  int ok = t->executeCommand(&stream);
  if (ok) {
    _jobs.swap(t->jobs);
    _ending = t->ending;
    _error_text.clear();
    *error = _jobs.empty() ? NOTHING_MATCHED : 0;
  } else if (!t->sent) {
    *error = fail(ERR_SEND, std::string("the request could not be sent to ") + what + " on " + _host);
  } else {
    *error = fail(t->result, std::string(what) + " on " + _host + ": " + t->why);
    release_all(t->jobs);
  }
  t->rel_ref("VtQueryJobs");
  *count = static_cast<int>(_jobs.size());
  _next = 0;
  return nextObj();
}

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
    job->get_ref("VtQueryJobs");
    jobs.push_back(job);
    last = job;
    steps += job->stepCount();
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
