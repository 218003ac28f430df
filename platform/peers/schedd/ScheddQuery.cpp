/*
 * Answers a query for jobs: it establishes who asks, reads the request, selects the steps and
 * sends the matching jobs followed by an ending integer. Each job is first routed into a stream in
 * memory while the jobs are held, and the network is written only afterwards. The command object
 * is itself the selection set on those streams: enableRoute and enableField decide from _request
 * and _sending what goes in. _request must therefore be read first, and _sending set anew for each
 * job.
 */
#include "peers/schedd/ScheddQuery.h"

#include <pwd.h>

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "config/VtConfig.h"
#include "core/ValueElement.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Step.h"
#include "net/PeerIdentity.h"
#include "peers/schedd/Schedd.h"
#include "peers/schedd/ScheddSpool.h"
#include "process/PeerCheck.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

constexpr uint64_t D_QUERY = 0x20000;   // the query's flow

// Falls back to text such as "uid 1234" when the account is unknown or its entry does not fit the
// buffer, so the result is never empty for want of an entry.
std::string account_of(uid_t uid) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return pw.pw_name;
  return "uid " + std::to_string(uid);
}

std::unordered_set<std::string> names_of(const SimpleVector<string>& list) {
  std::unordered_set<std::string> out;
  for (int i = 0; i < list.size(); ++i) out.insert(list[i].c_str());
  return out;
}

}  // namespace

void ScheddQueryJobs::set_thread_control() { Thread::loseControl(); }

// Groups the chosen steps by job, jobs in the order first met. QUERY_ALL wins over the top dog
// flag, that over named jobs and steps, and those over the filters. The result borrows pointers
// from held, so it is good only while the caller keeps the jobs locked.
std::vector<ScheddQueryJobs::Selected> ScheddQueryJobs::select(const QueryParms& q,
                                                               const std::vector<SpooledJob*>& held) {
  std::vector<Selected> out;
  std::unordered_map<const SpooledJob*, size_t> at;
  std::unordered_set<const Step*> taken;
  auto add = [&](SpooledJob* job, Step* step) {
    // A step named both by its job and by its own id is sent once.
    if (!taken.insert(step).second) return;
    // Maps a job to its index in out; an index stays right when out grows. Steps A.0, B.0, A.1
    // enter A at 0 and B at 1, then find A at 0 again, giving A two steps and B one.
    auto [it, fresh] = at.emplace(job, out.size());
    if (fresh) out.push_back(Selected{job, {}});
    out[it->second].steps.push_back(step);
  };
  auto each_step = [&](const std::function<void(SpooledJob*, Step*)>& f) {
    for (SpooledJob* j : held) {
      JobStepList::cursor_t cur = nullptr;
      for (Step* s = j->job->getFirstStep(cur); s; s = j->job->getNextStep(cur)) f(j, s);
    }
  };
  if (q.flags & QueryParms::QUERY_ALL) {
    each_step(add);
    return out;
  }
  if (q.flags & QueryParms::QUERY_TOP_DOG) return out;   // a schedd keeps no top dogs
  const SimpleVector<string>& jobs = q.list(QueryParms::JOBS);
  const SimpleVector<string>& steps = q.list(QueryParms::STEPS);
  // Once a job or step is named, the filters further down are not looked at. A name not held here
  // is skipped without an error.
  if (jobs.size() > 0 || steps.size() > 0) {
    // Built once, so that each name asked for is a lookup and not a walk over all held jobs.
    std::unordered_map<std::string, SpooledJob*> job_at;
    std::unordered_map<std::string, std::pair<SpooledJob*, Step*>> step_at;
    for (SpooledJob* j : held) job_at.emplace(j->job->id().c_str(), j);
    each_step([&](SpooledJob* j, Step* s) { step_at.emplace(s->id().c_str(), std::make_pair(j, s)); });
    for (int i = 0; i < jobs.size(); ++i)
      if (auto it = job_at.find(jobs[i].c_str()); it != job_at.end()) {
        JobStepList::cursor_t cur = nullptr;
        for (Step* s = it->second->job->getFirstStep(cur); s; s = it->second->job->getNextStep(cur))
          add(it->second, s);
      }
    for (int i = 0; i < steps.size(); ++i)
      if (auto it = step_at.find(steps[i].c_str()); it != step_at.end()) add(it->second.first, it->second.second);
    return out;
  }
  // The filters, in their order; no step is bound to a reservation yet.
  const std::unordered_set<std::string> hosts = names_of(q.list(QueryParms::HOSTS)),
                                        users = names_of(q.list(QueryParms::USERS)),
                                        classes = names_of(q.list(QueryParms::CLASSES)),
                                        groups = names_of(q.list(QueryParms::GROUPS));
  const int32_t f = q.flags;
  // The filters are joined by "and": with the user and class flags both set, a step must match
  // both. A flag set with an empty list matches nothing, and with no filter flag each step is
  // taken.
  each_step([&](SpooledJob* j, Step* s) {
    if ((f & QueryParms::QUERY_HOST) && !hosts.count(j->job->scheddHost().c_str())) return;
    if ((f & QueryParms::QUERY_USER) && !users.count(j->job->owner().c_str())) return;
    if ((f & QueryParms::QUERY_CLASS) && !classes.count(s->stepVars().step_class().c_str())) return;
    if ((f & QueryParms::QUERY_GROUP) && !groups.count(s->stepVars().group().c_str())) return;
    // With this flag set no step is ever selected.
    if (f & QueryParms::QUERY_RESERVATION) return;
    if ((f & QueryParms::QUERY_KETRA_JOBS) && s->jobType() != 4) return;
    add(j, s);
  });
  return out;
}

// Members that are not steps pass; a step passes only if it was put in _sending, unless everything
// was asked for.
int ScheddQueryJobs::enableRoute(Element* member) {
  if (_request.flags & QueryParms::QUERY_ALL) return 1;
  if (!member || member->sub_type() != VT_TYPE_STEP) return 1;
  return _sending.count(member) ? 1 : 0;
}

// An empty field list means no restriction: each field is routed.
int ScheddQueryJobs::enableField(int id) { return _request.fields.size() == 0 || _request.fields.find(id); }

// Ends the answer with 1 for an administrator and 0 for anyone else. It also closes answers
// without jobs, so the requester sees an end in those cases too.
int ScheddQueryJobs::sendEndingInteger(bool administrator) {
  VtStream& s = *_stream;
  s.encode();
  Element* e = Element::allocate_int(administrator ? 1 : 0);
  int ok = s.route(*e);
  // Released before ok is tested, so the failing path needs no cleanup of its own.
  e->deallocate();
  if (!ok) {
    dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    return 0;
  }
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "Cannot send end of record\n");
    return 0;
  }
  return 1;
}

void ScheddQueryJobs::do_command() {
  static const char* const who = "virtual void ScheddQueryJobs::do_command()";
  VtStream& s = *_stream;
  const PeerIdentity* p = peer();
  const std::string peer_text = log_escaped(p ? p->describe() : "an unknown peer");
  const char* from = peer_text.c_str();
  // Only the kernel's word or the connection's credential names the requester.
  const bool proven = p && p->has_credentials() &&
                      (p->source() == PeerIdentity::SOURCE_LOCAL || p->source() == PeerIdentity::SOURCE_MUNGE);
  // The name is for the log; the rights below go by the uid.
  const std::string requester = proven ? account_of(p->uid()) : std::string();
  bool administrator = false;
  if (proven) {
    ConfigReadGuard g(who);
    administrator = PeerCheck::isAdministrator(p->uid(), VtConfig::current());
  }

  s.decode();
  // Decodes straight into the member, where select, enableRoute and enableField read it later.
  Element* record = &_request;
  if (!Element::route_decode(s, record)) {
    dprintfx(D_ALWAYS, "Query jobs request of %s from %s cannot be read; answered with the ending integer alone.\n",
             proven ? log_escaped(requester).c_str() : "nobody proven", from);
    _status = sendEndingInteger(administrator);
    return;
  }
  // Placed after the decode, so the request is off the stream before the reply is written.
  if (!proven) {
    dprintfx(D_ALWAYS, "Query jobs request from %s: the connection proves no user; no job is sent.\n", from);
    _status = sendEndingInteger(false);
    return;
  }
  dprintfx(D_QUERY, "vtq: by %s from %s: start\n", log_escaped(requester).c_str(), from);

  // Each selected job routed into memory under the jobs lock, then its command file.
  struct Answer {
    // A stream of its own for each job lets the slow sending happen after the jobs are released.
    std::unique_ptr<VtStream> record;
    std::string file;
    std::string id;
  };
  std::vector<Answer> answers;
  // With no schedd object there are no answers, and only the ending integer is sent.
  if (Schedd* sd = Schedd::theSchedd) {
    sd->withHeldJobs([&](const std::vector<SpooledJob*>& held) {
      for (const Selected& sel : select(_request, held)) {
        // Holds the steps of the current job only; left-over entries would belong to the job
        // before.
        _sending.clear();
        for (Step* st : sel.steps) _sending.insert(st);
        Answer a;
        a.id = sel.job->job->id().c_str();
        a.record = std::make_unique<VtStream>();
        a.record->set_route_flag(ROUTE_QUERY);
        // The record is written for the version of the peer that will read it, not for that of a
        // fresh stream.
        a.record->set_peer_version(s.peer_version());
        a.record->set_selection(this);
        if (!a.record->route(*sel.job->job)) {
          dprintfx(D_ALWAYS, "Cannot send job %s\n", a.id.c_str());
          break;
        }
        // The job's command file goes only to an administrator or to the job's owner. For others
        // the text stays empty but is still sent, so each job is one record and one string.
        if (administrator || static_cast<int32_t>(p->uid()) == sel.job->uid) a.file = sel.job->file_text;
        answers.push_back(std::move(a));
      }
      // Leaves no step pointer behind once the jobs are released.
      _sending.clear();
    });
  }

  s.encode();
  int ok = 1;
  for (Answer& a : answers) {
    string file(a.file.c_str());
    ElementString text(file);
    if (!s.put_record(*a.record) || !s.route(text)) {
      dprintfx(D_ALWAYS, "Cannot send job %s\n", a.id.c_str());
      ok = 0;
      break;
    }
    dprintfx(D_QUERY, "vtq: send job %s\n", a.id.c_str());
  }
  // The ending integer comes first in the test so that it is attempted even after a job failed to
  // go out; ok then still makes the status 0.
  _status = sendEndingInteger(administrator) && ok;
  dprintfx(D_QUERY, "vtq: by %s from %s: end\n", log_escaped(requester).c_str(), from);
}
