/*
 * Selects steps from the central manager's model and sends their jobs as separate records.
 * do_command decodes the request, gathers referenced steps in one of three ways, passes them
 * through check_step, and hands them on for routing; release_refs drops the references at the end.
 * routeJob first refreshes the query-only fields, then encodes the job into a memory stream, which
 * calls back into enableRoute and enableField to decide what goes in. _sending and _top_dogs carry
 * the selection to those later steps, so they must be filled before a job is routed.
 */
#include "cm/usercmd/QueryJobs.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <unordered_set>
#include <vector>

#include "core/ValueElement.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Step.h"
#include "sync/Clock.h"
#include "sync/Semaphore.h"
#include "sync/Thread.h"

#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/queues/ClassRec.h"

namespace {

constexpr uint64_t D_QUERY = 0x20000;            // the query's flow
constexpr uint64_t D_USER_REQUEST = 1ULL << 41;  // the arrival of every user request

// Field codes of the queue information (the waiting queue and position of a step).
constexpr int32_t QUEUE_INFO_FIELDS[] = {VT_STEP_QUEUE_ID, VT_STEP_QUEUE_POSITION};


const char* name_of(Machine* m) { return m ? m->name().c_str() : ""; }

}  // namespace

void QueryJobs::set_thread_control() { Thread::loseControl(); }

void QueryJobs::collectTopDogs(Vector<cmStep*>*) {}

// The reference is taken while the index lock is held, so a step cannot be dropped between being
// found and being kept. The caller owes one release for each step appended.
void QueryJobs::collectAllSteps(Vector<cmStep*>* steps, const char* who) {
  cmModel* c = cmModel::themodel;
  if (!c) return;
  SemaphoreGuard g(who, c->global_steppath, "global_steppath", SemaphoreGuard::Read);
  BT_Path::path_t path(0, 5);
  auto& index = c->global_steppath.bt_path();
  for (void* o = index.locate_first(path); o != nullptr; o = index.locate_next(path)) {
    cmStep* s = static_cast<cmStep*>(o);
    s->get_ref(who);
    steps->insert(s);
  }
}

void QueryJobs::do_command() {
  static const char* const who = "virtual void QueryJobs::do_command()";
  VtStream& s = inbound_stream();
  dprintfx(D_USER_REQUEST, "@@@ QueryJobs\n");
  // The low 24 bits carry the command code, whatever the top byte holds: 0x38000093 masks to 0x93,
  // which is 147.
  _schedd_form = (s.route_flag() & 0xFFFFFF) == 147;
  dprintfx(D_QUERY, _schedd_form ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");
  proveRequester();

  s.decode();
  Element* record = &_request;
  if (!Element::route_decode(s, record)) {
    dprintfx(D_ALWAYS, "Query jobs request of %s from %s cannot be read; answered with the ending integer alone.\n",
             log_escaped(requester().c_str()).c_str(), name_of(_machine));
    send_ending_integer();
    return;
  }

  const QueryParms& q = _request;
  const struct {
    Vector<string>* into;
    QueryParms::List from;
  } lists[] = {{&user_list, QueryParms::USERS},   {&host_list, QueryParms::HOSTS},
               {&step_list, QueryParms::STEPS},   {&job_list, QueryParms::JOBS},
               {&group_list, QueryParms::GROUPS}, {&class_list, QueryParms::CLASSES},
               {&reservation_list, QueryParms::RESERVATIONS}};
  for (const auto& l : lists) static_cast<SimpleVector<string>&>(*l.into) = q.list(l.from);
  command_type = q.flags;
  dprintfx(D_QUERY, "vtq: by %s from %s: start\n", log_escaped(requester().c_str()).c_str(), name_of(_machine));

  cmModel* c = cmModel::themodel;
  if (!_schedd_form && c) {
    // The queue refresh is skipped when the answer will not show its result: it runs for an empty
    // field list or one that names either queue code. fillQueryFields later copies the queue id
    // and position from the steps.
    bool wanted = q.fields.size() == 0;
    for (int32_t code : QUEUE_INFO_FIELDS) wanted = wanted || q.fields.find(code);
    if (wanted) c->update_queue_info();
  }

  // Holds one reference for each step in it, in whichever mode fills it; release_refs below gives
  // them back once the answer is done.
  Vector<cmStep*> steps(0, 5);
  if (command_type & QueryParms::QUERY_ALL) {
    collectAllSteps(&steps, who);
    const int word = _schedd_form ? ROUTE_QUERY_SCHEDD_ALL : ROUTE_QUERY;
    // The index orders steps by id, so a job's steps follow each other: each job is
    // written once, after its steps were checked.
    for (int i = 0; i < steps.size(); ++i)
      if (steps[i]->job()) check_step(steps[i]);
    Job* previous = nullptr;
    for (int i = 0; i < steps.size(); ++i) {
      Job* job = steps[i]->job();
      if (!job || job == previous) continue;
      previous = job;
      dprintfx(D_QUERY, "vtq: send job %s\n", job->id().c_str());
      if (!routeJob(job, word)) break;
    }
    dprintfx(D_QUERY, "vtq: All steps sent\n");
    send_ending_integer();
  } else if (command_type & QueryParms::QUERY_TOP_DOG) {
    if (c) {
      // References under the index lock; the tests and the answer with nothing held.
      SemaphoreGuard g(who, c->global_steppath, "global_steppath", SemaphoreGuard::Read);
      collectTopDogs(&steps);
    }
    // A plain subset without references of its own: steps still holds them, so accepted must not
    // be released as well.
    Vector<cmStep*> accepted(0, 5);
    for (int i = 0; i < steps.size(); ++i) {
      cmStep* step = steps[i];
      if (!check_step(step)) continue;
      accepted.insert(step);
      // Has to come before route_joblist, because fillQueryFields looks the step up here to set
      // its top-dog mark.
      _top_dogs.insert(step);
      dprintfx(D_QUERY, "TD: QUERY_TOP_DOG: step %s: start time = %d, considered at %d, is_top_dog = %d\n",
               step->id().c_str(), step->estimatedStartTime(), step->consideredAt(), 1);
    }
    route_joblist(&accepted);
    send_ending_integer();
    dprintfx(D_QUERY, "TD: QUERY_TOP_DOG: %d top dogs were found.\n", accepted.size());
  } else {
    if (step_list.size() == 0 && job_list.size() == 0) {
      const Vector<string>* lists[FILTER_COUNT] = {&host_list, &user_list, &class_list, &group_list,
                                                   &reservation_list};
      for (int i = 0; i < FILTER_COUNT; ++i)
        for (int k = 0; k < lists[i]->size(); ++k) _filters[i].insert((*lists[i])[k].c_str());
      Vector<cmStep*> all(0, 5);
      collectAllSteps(&all, who);
      for (int i = 0; i < all.size(); ++i) {
        cmStep* step = all[i];
        // The order counts: passesFilters dereferences the job, so the null test comes first, and
        // check_step, which may take locks, runs last on the steps that passed.
        if (step->job() && passesFilters(step) && check_step(step)) {
          // A kept step gains a second reference before the scan's own is dropped below, so it
          // leaves the loop with one; a rejected step leaves with none from this query.
          step->get_ref(who);
          steps.insert(step);
        }
        step->rel_ref(who);
      }
    } else {
      if (job_list.size() > 0) scan_cmdjoblist(&steps);
      if (step_list.size() > 0) scan_cmdsteplist(&steps);
    }
    route_joblist(&steps);
    send_ending_integer();
  }
  release_refs(&steps);
  dprintfx(D_QUERY, "vtq: by %s from %s: end\n", log_escaped(requester().c_str()).c_str(), name_of(_machine));
}

// Filters combine with AND, the names inside one filter with OR: with the user and class bits set,
// the owner must be among the users and the step's class among the classes. The values here,
// FILTER_BITS and the lists in do_command share one order, so a new filter must take the same
// position in all three.
bool QueryJobs::passesFilters(cmStep* step) {
  const int32_t f = command_type;
  Job* job = step->job();
  const StepVars& vars = step->stepVars();
  const string* values[] = {&job->scheddHost(), &job->owner(), &vars.step_class(), &vars.group(),
                            &step->reservationId()};
  for (int i = 0; i < FILTER_COUNT; ++i)
    if ((f & FILTER_BITS[i]) && (!values[i] || !_filters[i].count(values[i]->c_str()))) return false;
  if ((f & QueryParms::QUERY_KETRA_JOBS) && step->jobType() != 4) return false;
  return true;
}

int QueryJobs::check_step(cmStep* step) {
  static const char* const who = "virtual int QueryJobs::check_step(cmStep*)";
  step_found = 1;
  // The wait list is built only while _wait_list_open is false. A result above 0 also clears the
  // step's messages, under the same write lock.
  if (!step->_wait_list_open) {
    JobStartPreemptCollection& coordinator = JobStartPreemptCollection::theInstance();
    SemaphoreGuard g(who, JobStartPreemptCollection::lock(), "JobStartPreemptCollection", SemaphoreGuard::Read);
    step->writeLock(who, __LINE__);
    if (coordinator.buildPreemptWaitList(step) > 0) step->clearMessages();
    step->unlock(who, __LINE__);
  }
  if (_request.options & OPTION_CLASS_LIMIT) {
    step->writeLock(who, __LINE__);
    const ClassRec* cls = step->_class_rec;
    // No class record or a negative maxjobs means no limit. With maxjobs 3, two running steps
    // leave room and three do not.
    const bool room = !cls || cls->maxjobs < 0 || cls->steps_running.getReal() < cls->maxjobs;
    if (room)
      step->query_flags &= ~cmStep::Q_CLASS_JOBS;
    else
      step->query_flags |= cmStep::Q_CLASS_JOBS;
    step->unlock(who, __LINE__);
  }
  return 1;
}

int QueryJobs::enableRoute(Element* member) {
  if (command_type & QueryParms::QUERY_ALL) return 1;
  if (!member || member->sub_type() != VT_TYPE_STEP) return 1;
  // Compared by address as Element pointers, the type _sending stores; members that are not steps
  // were already let through above.
  return _sending.count(member) ? 1 : 0;
}

int QueryJobs::enableField(int id) {
  return _request.fields.size() == 0 || _request.fields.find(id);
}

// The result is a reference into _owners, which stays valid when later owners are added, since
// unordered_map does not move its elements. An owner that is not found is stored too, with ids of
// -1 and an empty group, so the failed lookup is not repeated.
const QueryJobs::OwnerIds& QueryJobs::ownerIds(const string& owner) {
  auto found = _owners.find(owner.c_str());
  if (found != _owners.end()) return found->second;
  OwnerIds ids;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* p = nullptr;
  if (getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &p) == 0 && p) {
    ids.uid = static_cast<int32_t>(p->pw_uid);
    ids.gid = static_cast<int32_t>(p->pw_gid);
    struct group gr;
    struct group* g = nullptr;
    const gid_t gid = p->pw_gid;
    // Reusing buf overwrites the strings the passwd entry points to, so only its numeric ids are
    // used. If the group has no entry, its number serves as the name: gid 1001 gives "1001".
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &g) == 0 && g)
      ids.group = g->gr_name;
    else
      ids.group = std::to_string(gid);
  }
  return _owners.emplace(owner.c_str(), std::move(ids)).first->second;
}

void QueryJobs::fillQueryFields(Job* job) {
  static const char* const who = "void QueryJobs::fillQueryFields(Job*)";
  // Looked up before the job's lock is taken, so a slow user or group lookup does not hold up
  // others waiting for the job.
  const OwnerIds& ids = ownerIds(job->owner());
  job->jobLock().p();
  job->set_ownerIds(ids.group.c_str(), ids.uid, ids.gid);
  job->jobLock().v();
  // The steps under the job's read lock, as the routing takes them.
  job->jobLock().pr();
  const int32_t now = static_cast<int32_t>(Clock::now());
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) {
    cmStep* step = dynamic_cast<cmStep*>(s);
    if (!step) continue;
    step->writeLock(who, __LINE__);
    const uint32_t f = step->flag_word();
    const bool user_hold = (f & cmStep::USER_HOLD) != 0;
    int32_t held = step->_user_hold_accumulated;
    // Adds the hold still running to the finished ones: 100 seconds accumulated and a hold begun
    // at 5000 give 160 at 5060. The sum goes to the query field and leaves _user_hold_accumulated
    // alone, so repeated queries do not count the time twice.
    if (user_hold && step->_user_hold_time > 0 && now > step->_user_hold_time) held += now - step->_user_hold_time;
    step->set_userHoldTime(held);
    // A system hold for any reason: ordered, or set by a modification.
    const bool system_hold = (f & (cmStep::SYSTEM_HOLD | cmStep::MODIFY_HOLD)) != 0;
    step->set_holdType((user_hold ? Step::HOLD_USER : 0) | (system_hold ? Step::HOLD_SYSTEM : 0));
    step->set_queryFlags(step->query_flags);
    step->set_eligibilityTime(step->_eligible_time);
    step->set_queueInfo(step->queue_id, step->queue_position);
    step->set_topDog(_top_dogs.count(step) ? 1 : 0);
    step->unlock(who, __LINE__);
  }
  job->jobLock().v();
}

int QueryJobs::routeJob(Job* job, int route_word) {
  // The query-only fields from the central manager's own records (the job's under its
  // lock, each step's under its write lock); then the job is routed under the read locks.
  fillQueryFields(job);
  VtStream memory;
  memory.set_route_flag(route_word);
  // The memory stream must look like the requester's: the job is encoded here for that peer's
  // version, and put_record later passes on the finished record.
  memory.set_peer_version(inbound_stream().peer_version());
  memory.set_selection(this);
  job->jobLock().pr();
  int ok = memory.route(*job);
  job->jobLock().v();
  if (ok) {
    VtStream& s = inbound_stream();
    s.encode();
    ok = s.put_record(memory);
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "Cannot send job %s\n", job->id().c_str());
    _status = 0;
  }
  return ok;
}

int QueryJobs::route_joblist(Vector<cmStep*>* steps) {
  Vector<Job*> jobs(0, 5);
  std::unordered_set<const Job*> seen;
  for (int i = 0; i < steps->size(); ++i) {
    cmStep* step = (*steps)[i];
    // Filled for the whole list before the first job is routed, since a job's steps need not be
    // adjacent. Steps A.0, B.0, A.2 give jobs A and B, and A goes out once with both of its steps.
    // A step listed twice also collapses here.
    _sending.insert(step);
    Job* job = step->job();
    if (job && seen.insert(job).second) jobs.insert(job);
  }
  int ok = 1;
  for (int i = 0; i < jobs.size() && ok; ++i) ok = routeJob(jobs[i], ROUTE_QUERY);
  // Emptied after a failed write too, so a later call cannot let through steps of this one.
  _sending.clear();
  return ok;
}
