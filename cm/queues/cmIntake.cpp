// Intake of the jobs that schedds send (new jobs, recurring occurrences and resends of all
// jobs) and the admission of their new steps by the scheduler kind.
#include <set>
#include <vector>

#include "config/StanzaType.h"
#include "core/Element.h"
#include "core/Specification.h"
#include "cm/queues/Orderings.h"
#include "cm/model/SchedulerBase.h"
#include "cm/model/cmModel.h"
#include "cm/model/StepReservationBinding.h"
#include "cm/model/ScaleAcrossIntake.h"
#include "log/Printer.h"
#include "sync/Clock.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "core/VtStream.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueCheck.h"
#include "cm/queues/RecordStanza.h"
#include "cm/queues/UserRec.h"
#include "cm/orders/JobNotRunCommand.h"

namespace {

const char* sid(cmStep* s) { return s->id().c_str(); }

cmStep* as_cm(Step* s) { return static_cast<cmStep*>(s); }

// The job's steps, in the job's order.
std::vector<cmStep*> steps_of(cmJob* job) {
  // The pointers carry no references, so the job has to stay alive for as long as the vector is
  // used.
  std::vector<cmStep*> out;
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) out.push_back(as_cm(s));
  return out;
}

// A received job whose steps could not be filed is refused before it is known: a step
// id that a known step (or another step of the job) has already. Logs the reason.
bool job_acceptable(cmModel* c, cmJob* job, const std::vector<cmStep*>& steps) {
  // The set catches two steps of this job that share an id, which the tree cannot show because
  // none of them is filed yet. With ids x.1 and x.1 the second insertion fails and the job is
  // refused.
  std::set<std::string> ids;
  for (cmStep* s : steps) {
    string key = s->id();
    cmStep* known = c->global_steppath.find_r(&key);
    if (known != nullptr || !ids.insert(s->id().c_str()).second) {
      // find_r returned the known step with a reference.
      if (known) known->rel_ref("void cm::process_received_steps(Vector<cmJob*>*)");
      dprintfx(D_ALWAYS, "Job %s refused: its step %s is already known as a step of another job.\n",
               job->id().c_str(), sid(s));
      return false;
    }
  }
  return true;
}

// Sent states that the queues cannot place, kept out of a known step.
bool placeable(int state) {
  switch (state) {
    case Step::REJECTED:
    case Step::VACATED:
    case Step::SUBMISSION_ERR:
    case Step::HOLD:
    case Step::DEFERRED:
    case Step::NOT_QUEUED:
      return false;
    default:
      // The state comes from the stream, so a number outside the known states is refused as well.
      return state >= 0 && state < Step::STATE_COUNT;
  }
}

// What the admission reads of a step's requirements.
bool master_task(Task* t) { return t->taskType() == Task::MASTER; }
bool interactive_job(cmStep* s) { return s->isInteractive(); }
bool blocking_given(cmStep* s) { return s->stepVars().blocking() != 0; }
// Null when the step has no adapter requirement; check_new_steps therefore tests the count before
// it reads the result.
AdapterReq* first_adapter(cmStep* s) {
  ContextList<AdapterReq>::cursor_t cur = nullptr;
  return s->adapterReqs().list().next(cur);
}

// Takes the machine's lock and logs both the wait and the success, so a thread stuck here shows in
// the log as a request without an acquisition. Each call needs its unlock_machine.
void lock_machine(const char* who, Machine* m) {
  dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", who, m->name().c_str());
  m->machineLock().p();
  dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", who, m->name().c_str());
}

void unlock_machine(const char* who, Machine* m) {
  m->machineLock().v();
  dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", who, m->name().c_str());
}

}  // namespace

// ---- reading ----

int cmModel::receive_steps(VtStream& stream, Vector<cmJob*>* jobs, int code, Machine* peer) {
  // Reads jobs until the end marker and then answers 1; 0 means that the reading stopped early.
  // Jobs read before such a stop stay in the vector with their references, so the caller has to
  // deal with them in both cases.
  static const char* const who = "int cm::receive_steps(VtStream&, Vector<cmJob*>*, int, Machine*)";
  stream.decode();
  for (;;) {
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || e == nullptr) {
      dprintfx(D_ALWAYS, "Cannot receive Job from schedd\n");
      return 0;
    }
    if (e->type() == VT_TYPE_END) {
      e->deallocate();
      return 1;
    }
    // The type numbers are compared before the cast, and any element that is not a job becomes
    // null and ends the reading.
    cmJob* job = e->type() == VT_TYPE_CONTEXT && e->sub_type() == VT_TYPE_JOB ? dynamic_cast<cmJob*>(e) : nullptr;
    if (job == nullptr) {
      dprintfx(D_ALWAYS, "Encountered unrecognized element type attempting to receive Job from schedd\n");
      Context::discard(e);
      return 0;
    }
    queues_changed = true;
    const char* host = job->scheddHost().c_str();
    // The machine comes with a reference, which each later way out of this pass has to give back.
    Machine* schedd = Machine::find_machine(host);
    if (schedd == nullptr) {
      dprintfx(D_ALWAYS, "Job %s discarded because get_machine returned NULL for the job's schedd host, %s.\n",
               job->id().c_str(), host);
      Context::discard(job);
      return 0;
    }
    // The job's schedd is the peer that sent it, whatever host name the job carries.
    if (peer != nullptr && schedd != peer) {
      dprintfx(D_ALWAYS, "Job %s discarded: it names the schedd %s but was sent by %s.\n", job->id().c_str(), host,
               peer->name().c_str());
      schedd->rel_ref(who);
      Context::discard(job);
      continue;
    }
    if (code == 181) {
      // The job's maps follow it on the stream; the multi-cluster exchange reads them.
      ScaleAcrossIntake* sa = scale_across_intake_;
      if (!sa) dprintfx(D_ALWAYS, "Job %s: the cluster maps of a job from another cluster cannot be read; the "
                                  "record is refused.\n", job->id().c_str());
      // The maps stand on the stream directly behind the job. If they are not read, the next
      // element cannot be found, so the whole reading ends instead of passing to the next job.
      if (!sa || !sa->receiveJobMaps(stream, job)) {
        schedd->rel_ref(who);
        Context::discard(job);
        return 0;
      }
    }
    // The vector's entry is covered by the reference taken on the next line.
    // process_received_steps does not give it back; that is left to whoever owns the vector.
    jobs->insert(job);
    job->get_ref(who);
    dprintfx(D_JOB_NEW, "@@@ JobNew jobid %s\n", job->id().c_str());
    if (dprintf_flag_is_set(0x28000)) {
      dprintfx(0x28000, "Received Job %s from schedd, step count is %d \n", job->id().c_str(), job->stepCount());
      for (cmStep* s : steps_of(job))
        if (s->flag_word() != 0) dprintfx(0x28000, "Step %s has _flags of %x \n", sid(s), s->flag_word());
    }

    dprintfx(D_LOCKING, " LOCK: Requested lock for jobpath in cm::receive_steps\n");
    jobpath.p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for jobpath in cm::receive_steps\n");
    string key = job->id();
    // do_find is the form used while the tree's lock is already held; a job it finds carries a
    // reference, given back at the end of the other branch.
    cmJob* known = jobpath.do_find(&key);
    if (known == nullptr) {
      dprintfx(D_ALWAYS, "Job %s is to be put in jobpath Btree\n", job->id().c_str());
      // Clears any mark the job brought along, since process_received_steps trusts this bit.
      // Nothing is filed here: the job enters jobpath there, after another lookup.
      job->_job_flags &= ~cmJob::KNOWN_DUPLICATE;
      if (scheduler && scheduler->kind() == SchedulerBase::BACKFILL) {
        std::vector<cmStep*> steps = steps_of(job);
        // Worked out over the whole job before any step is judged: a single data-staging step
        // keeps all steps of the job off the fast path, including those listed before it.
        bool any_dstg = false;
        for (cmStep* s : steps) any_dstg = any_dstg || s->isDataStaging();
        for (cmStep* s : steps) {
          // A class without a stanza costs the step its class options, nothing more; the job is
          // still taken in.
          VtConfig* cls = record_stanza(s->stepVars().step_class().c_str(), VT_CLASS_STANZA);
          if (cls == nullptr) {
            dprintfx(D_ALWAYS, "Step %s class not found.\n", sid(s));
            continue;
          }
          if (cls->get_bool("fast_path") && !(s->stepVars().flags() & StepVars::SCALE_ACROSS) && !any_dstg) {
            dprintfx(D_ALWAYS, "Step %s belongs to fastpath class %s.\n", sid(s), s->stepVars().step_class().c_str());
            s->fast_path = 1;
            fast_path_arrived = 1;
          }
          if (cls->get_bool("provision_job")) {
            dprintfx(D_ALWAYS, "Step %s belongs to provision job class %s.\n", sid(s),
                     s->stepVars().step_class().c_str());
            s->provision_job = 1;
          }
          cls->rel_ref(who);
        }
      }
    } else {
      // With code 171 the mark is left off, so process_received_steps can end an earlier
      // occurrence of a recurring job and take this one in as new. A job marked here goes to the
      // reconciliation whatever the later lookup finds.
      if (code != 171) {
        dprintfx(D_QUEUE_DETAIL, "Job %s already in jobpath Btree\n", job->id().c_str());
        job->_job_flags |= cmJob::KNOWN_DUPLICATE;
      }
      known->rel_ref(who);
    }
    jobpath.v();
    dprintfx(D_LOCKING, " LOCK: Released lock for jobpath in cm::receive_steps\n\n");
    schedd->rel_ref(who);
  }
}

// ---- taking in ----

void cmModel::process_received_steps(Vector<cmJob*>* jobs) {
  // Handles each job on its own: a refused job is skipped and the next one is still taken. Each
  // way out of a pass has to give back the schedd's reference, those of the batch and that of the
  // known job, as far as they are held by then.
  static const char* const who = "void cm::process_received_steps(Vector<cmJob*>*)";
  // Steps taken in by this call, over all its jobs, with one reference each; they are kept for the
  // adapter windows at the end.
  std::set<cmStep*> new_steps;
  for (int j = 0; j < jobs->size(); ++j) {
    cmJob* job = (*jobs)[j];
    const char* jid = job->id().c_str();
    std::vector<cmStep*> sent = steps_of(job);
    // The code below takes the first step's flags for the whole job, so there must be one.
    if (sent.empty()) continue;

    // 1. The schedd must be up.
    cmStep* first = sent.front();
    uint32_t vflags = first->stepVars().flags();
    // Such a copy skips the check of its schedd, so schedd may be null from here on.
    bool distributed_copy = (vflags & StepVars::SCALE_ACROSS) && (vflags & 0x2000);
    cmMachine* schedd = static_cast<cmMachine*>(Machine::find_machine(job->scheddHost().c_str()));
    if (!distributed_copy) {
      bool up = false;
      if (schedd) {
        // The machine's lock covers just the reading of the flag; the schedd may go down right
        // afterwards.
        lock_machine(who, schedd);
        up = (schedd->flag_word() & cmMachine::SCHEDD_UP) != 0;
        unlock_machine(who, schedd);
      }
      if (!up) {
        dprintfx(D_ALWAYS, "%s: Schedd on %s has been marked down.  Job %s will be deleted.\n", who,
                 job->scheddHost().c_str(), jid);
        if (schedd) schedd->rel_ref(who);
        continue;
      }
    }

    // 2. The batch, each step with a reference, in the order of the user's queue (step
    // numbers as numbers: x.2 before x.10): the steps take their sequence numbers in that
    // order, so adding them to their user exchanges no keys.
    std::vector<cmStep*> batch = sent;
    std::sort(batch.begin(), batch.end(), [](cmStep* a, cmStep* b) { return step_numbered_compare(a, b) < 0; });
    UiList<string> ids;
    for (cmStep* s : batch) {
      // Keeps the step alive while it is queued, refused or reconciled, any of which may drop
      // other references to it.
      s->get_ref(who);
      ids.insert_last(new string(s->id()));
    }
    // Passes over null entries, which are copies already given back by the reconciliation, and
    // frees the id strings. After the batch has been cleared it frees the ids alone.
    auto release_batch = [&]() {
      for (cmStep* s : batch)
        if (s) s->rel_ref(who);
      batch.clear();
      for (string* id = ids.delete_first(); id != nullptr; id = ids.delete_first()) delete id;
    };

    // 3. and 4. The known job, and an earlier occurrence of a recurring job.
    string key = job->id();
    cmJob* known = jobpath.find_r(&key);
    // False as well when no job is known, so a job that was marked on arrival but has since left
    // jobpath is not reconciled either.
    bool same_schedd = known && Machine::nameCompare(known->scheddHost().c_str(), job->scheddHost().c_str()) == 0;
    if (known) {
      // Only the job's own schedd ends its earlier occurrence.
      if (first->recurringMark() && same_schedd && inactive_queue.dequeue(known)) {
        dprintfx(D_QUEUE_DETAIL, "Terminating job %s\n", jid);
        terminate_job_steps(known, who);
      } else {
        job->_job_flags |= cmJob::KNOWN_DUPLICATE;
      }
    }

    // 5. A known job: its steps are reconciled with the copies sent, never those of
    // another schedd.
    if (job->_job_flags & cmJob::KNOWN_DUPLICATE) {
      if (!same_schedd) {
        dprintfx(D_ALWAYS, "Job %s sent by the schedd on %s is a job of the schedd on %s; its steps are not "
                           "reconciled.\n", jid, job->scheddHost().c_str(),
                 known ? known->scheddHost().c_str() : "(unknown)");
      } else {
        // By reference, so that an entry given back below can be set to null and release_batch
        // does not give it back twice.
        for (cmStep*& s : batch) {
          dprintfx(D_LOCKING, " LOCK: Requested read lock for global_steppath in cm::process_received_steps "
                              "(duplicate) \n");
          BT_Path::path_t path(0, 5);
          string skey = s->id();
          global_steppath.pr();
          dprintfx(D_LOCKING, " LOCK: Acquired read lock for global_steppath in cm::process_received_steps "
                              "(duplicate)\n");
          cmStep* x = global_steppath.do_find(path, &skey);
          // The tree's lock is dropped before the step's write lock is requested; the reference
          // from the lookup keeps the step alive in between.
          global_steppath.v();
          dprintfx(D_LOCKING, " LOCK: Released read lock for global_steppath in cm::process_received_steps "
                              "(duplicate) \n\n");
          // A step that the tree does not know is passed over, not added; its reference stays with
          // the batch.
          if (x == nullptr) continue;
          if (x->_schedd_machine != schedd) {
            dprintfx(D_ALWAYS, "Step %s is a step of another schedd; the copy sent by %s is ignored.\n", sid(x),
                     job->scheddHost().c_str());
          } else {
            // update_step_queue moves the step between queues and relies on this lock, as it takes
            // none itself.
            x->writeLock(who, __LINE__);
            update_step_queue(x, s);
            x->unlock(who, __LINE__);
            if ((job->_job_flags & cmJob::SCALE_ACROSS_FROM_SEND_ALL) && scale_across_intake_)
              scale_across_intake_->duplicateStep(x, s);
          }
          s->rel_ref(who);
          s = nullptr;
          x->rel_ref(who);
        }
      }
      if (known) known->rel_ref(who);
      dprintfx(D_ALWAYS, " Deleting duplicate job %s and its job steps in cm::process_received_steps.\n", jid);
      release_batch();
      if (schedd) schedd->rel_ref(who);
      continue;
    }
    if (known) known->rel_ref(who);

    // 6. A new job.
    bool acceptable = job_acceptable(this, job, batch);
    // The insertion decides, not the lookup above: another thread may have filed the same id in
    // the meantime. An unacceptable job does not get as far as the insertion.
    if (acceptable && !jobpath.enqueue(job, &key)) {
      dprintfx(D_ALWAYS, "Job %s is a duplicate after all, its already in jobpath Btree. Duplicate job ignored.\n",
               jid);
      dprintfx(D_ALWAYS, "Deleting duplicate job %s and its job steps in cm::process_received_steps.\n", jid);
      acceptable = false;
    }
    if (!acceptable) {
      release_batch();
      if (schedd) schedd->rel_ref(who);
      continue;
    }
    dprintfx(D_STEP_INTAKE, "Job %s added to jobpath.\n", jid);
    for (cmStep* s : batch) {
      string skey = s->id();
      // The lock is held from the check to the insertion, so no other thread can file the same id
      // in between.
      global_steppath.p();
      QUEUE_CHECK(global_steppath.do_find(&skey) == nullptr, "Step %s already in step queue, but its job object is "
                  "not found.", sid(s));
      // Must come before the insertion, or a reader of the tree could find a step that is not set
      // up.
      s->initialize();
      global_steppath.do_enqueue(s, &skey);
      global_steppath.v();
      dprintfx(D_STEP_INTAKE, "Step %s added to global_steppath.\n", sid(s));
      s->recordJobKey();
      if (s->stepVars().flags() & StepVars::SCALE_ACROSS) {
        if (scale_across_intake_)
          scale_across_intake_->newStep(s);
        else
          dprintfx(D_ALWAYS, "Step %s is a scale-across step; its scale-across set-up is not part of the daemon "
                             "yet.\n", sid(s));
      }
    }
    // Queued once every step is set up: a step that its placement ends at once (one sent
    // as running without machines) must not end the job before its other steps are known.
    for (cmStep* s : batch) {
      add_step_queue(s);
      queues_changed = true;
    }
    if (!batch.empty()) dispatch_requested = 1;

    // 7. and 8.
    check_new_steps(&ids);
    // The batch's reference passes to new_steps; if the step is in the set already, the extra one
    // is given back.
    for (cmStep* s : batch)
      if (!new_steps.insert(s).second) s->rel_ref(who);
    // Emptied first, so that release_batch frees the ids without giving back the references that
    // new_steps now holds.
    batch.clear();
    release_batch();
    if (schedd) schedd->rel_ref(who);
  }
  // A step that arrived already placed rebuilds its adapter windows.
  for (cmStep* s : new_steps) {
    s->writeLock(who, __LINE__);
    int st = s->state();
    // Steps that are over or ending are left out, among them those that check_new_steps has just
    // set to NOT_RUN.
    if (st != Step::COMPLETE_PENDING && st != Step::REMOVE_PENDING && st != Step::COMPLETED &&
        st != Step::CANCELED && st != Step::NOT_RUN && st != Step::TERMINATED)
      s->recoveryStepWindowResources();
    s->unlock(who, __LINE__);
  }
  // Given back last, as this may be the final reference to a step that has already ended.
  for (cmStep* s : new_steps) s->rel_ref(who);
}

// Brings one new step into its schedd's tree, its user's counts and the queue for its state. The
// order matters: state, hold times and reservation are settled first, since the placing calls at
// the end work from them. The method's own reference keeps the step alive until its lock is
// released.
void cmModel::add_step_queue(cmStep* step) {
  static const char* const who = "void cm::add_step_queue(cmStep*)";
  step->get_ref(who);
  // The insertion is part of the checked condition, so the check has to evaluate it even where
  // nothing is reported. A step without a schedd machine fails the check as well.
  QUEUE_CHECK(step->_schedd_machine && step->_schedd_machine->schedd_steppath.enqueue(step),
              "Step %s already in schedd queue.", sid(step));
  if (dprintf_flag_is_set(D_QUEUE_COUNTS)) dprintfx(D_QUEUE_COUNTS, "Adding new step %s to system\n", sid(step));
  step->writeLock(who, __LINE__);
  // Hold, Deferred and Not Queued are the central manager's own placements: a step that
  // arrives in one of them is placed again from its flags, its start date and its limits.
  int state = step->state();
  if (state == Step::HOLD || state == Step::DEFERRED || state == Step::NOT_QUEUED) {
    dprintfx(D_ALWAYS, "Step %s arrived in state %s; it is placed as an idle step.\n", sid(step),
             Step::stateName(state));
    // For example, a step sent as HOLD with its USER_HOLD flag becomes IDLE here; the flag stays
    // set and the calls below see it.
    make_state(step, Step::IDLE);
  }
  // A step that arrives held (its job file's hold) is held from now on.
  int32_t now = static_cast<int32_t>(Clock::time_of_day().tv_sec);
  // A time that came with the step is kept; just a zero is filled in.
  if (step->flag_is_set(cmStep::USER_HOLD) && step->_user_hold_time == 0) step->_user_hold_time = now;
  if (step->flag_is_set(cmStep::SYSTEM_HOLD) && step->_system_hold_time == 0) step->_system_hold_time = now;
  // Done before counting and queueing, because a step bound firmly to a reservation does not wait
  // in the queues.
  if (step_reservations_) step_reservations_->arriving_step(step);
  add_to_user(step);
  enqueue_step(step);
  step->unlock(who, __LINE__);
  step->rel_ref(who);
}

// Brings a known step in line with the copy its schedd sent. The caller holds the known step's
// write lock. The copy is scratch: its state is rewritten below to make the two comparable.
void cmModel::update_step_queue(cmStep* known, cmStep* sent) {
  QUEUE_CHECK(!(known->flag_is_set(cmStep::SCHEDD_DOWN) && known->state() == Step::IDLE),
              "Step %s schedd is down but step is IDLE.", sid(known));
  if (known->flag_is_set(cmStep::SCHEDD_DOWN) && known->state() == Step::NOT_QUEUED) {
    // The step leaves its queue while its state still names that queue, then leaves both class
    // trees. Its flags are cleared before add_to_user and enqueue_step, which would otherwise
    // place it by the old reasons.
    dequeue_step(known);
    QUEUE_CHECK(known->_user_class_rec->not_queued.remove(known), "Step %s not in user class not queued queue.",
                sid(known));
    QUEUE_CHECK(known->_group_class_rec->not_queued.remove(known), "Step %s not in group class not queued queue.",
                sid(known));
    known->clear_flag(cmStep::MAXQUEUED_FLAGS);
    dprintfx(D_QUEUE_DETAIL, "Moving step %s to queued queue.\n", sid(known));
    known->clear_flag(cmStep::SCHEDD_DOWN);
    add_to_user(known);
    enqueue_step(known);
    queues_changed = true;
  } else {
    known->clear_flag(cmStep::SCHEDD_DOWN);
  }
  // The schedd has now accounted for this step, whichever branch was taken.
  known->queue_flags &= ~cmStep::SCHEDD_VERIFY;
  // Read after the move above, which can change the state.
  int ks = known->state();
  if (ks == Step::REMOVE_PENDING) return;

  // Passing states of the copy are turned into the states they are compared as. A known RUNNING
  // step whose copy says COMPLETE_PENDING gives RUNNING on both sides, and nothing changes.
  switch (sent->state()) {
    case Step::UNEXPANDED:
      sent->changeState(Step::IDLE);
      break;
    case Step::REMOVE_PENDING:
      sent->changeState(Step::REMOVED);
      break;
    case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING:
      sent->changeState(Step::RUNNING);
      break;
    case Step::PENDING:
      sent->changeState(Step::STARTING);
      break;
    default:
      break;
  }
  int ss = sent->state();
  // This relies on the numbering of the states: those above NOT_QUEUED are not reconciled at all.
  if (ss == ks || ks > Step::NOT_QUEUED) return;

  bool adopt = false, differs = false;
  switch (ks) {
    // In these states the central manager's view stands. Known IDLE against sent RUNNING is logged
    // and the step stays IDLE.
    case Step::IDLE:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN:
      differs = true;
      break;
    case Step::PENDING:
      // A schedd that still says IDLE is simply behind here, so this case is not even logged; for
      // STARTING it is.
      adopt = ss != Step::IDLE;
      break;
    case Step::STARTING:
      adopt = ss != Step::IDLE;
      differs = !adopt;
      break;
    case Step::RUNNING:
      // IDLE and STARTING would take a running step backwards, so they are logged and not adopted.
      adopt = ss != Step::IDLE && ss != Step::STARTING;
      differs = !adopt;
      break;
    case Step::HOLD:
    case Step::DEFERRED:
    case Step::NOT_QUEUED:
      // The schedd does not keep these placements and sees such a step as IDLE, so IDLE is no
      // difference here.
      differs = ss != Step::IDLE;
      break;
    default:
      break;
  }
  // Known RUNNING and sent VACATED, for example, passes the table above but has no queue to go to,
  // so it ends as a logged difference.
  if (adopt && !placeable(ss)) {
    // A state the queues cannot place is not taken over: the step keeps its own.
    adopt = false;
    differs = true;
  }
  if (differs)
    dprintfx(D_ALWAYS, "Central Manager status (%d) for step %s differs from Schedd status (%d)\n", ks, sid(known), ss);
  if (!adopt) return;
  // The exit code is copied before the state changes, so the step is already complete when it
  // enters its new queue.
  if (ss == Step::COMPLETED) {
    known->set_exitCode(sent->exitCode());
    known->setExitCodeForDstgSteps();
  }
  dprintfx(D_QUEUE_DETAIL, "Changing status of step %s from %d to %d.\n", sid(known), ks, ss);
  // The step leaves its queue under the old state and enters the next under the new one; changing
  // the state first would have it looked for in the wrong place.
  dequeue_step(known);
  make_state(known, ss);
  if (scheduler) scheduler->manage_wallclockqueue(known);
  enqueue_step(known);
  queues_changed = true;
}

// ---- admission ----

bool cmModel::send_job_not_run(cmStep* step) {
  return step->queueToSchedd(new JobNotRunCommand(step)) != 0;
}

// Tests new steps against what the scheduler kind supports. A step that fails gets every reason
// collected in one message, its schedd is told, and it becomes NOT_RUN. Without a scheduler, or
// with the API kind, nothing is tested.
void cmModel::check_new_steps(UiList<string>* step_ids) {
  static const char* const who = "void cm::check_new_steps(UiList<string>*)";
  if (scheduler == nullptr || scheduler->kind() == SchedulerBase::API) return;
  int kind = scheduler->kind();
  dprintfx(D_LOCKING, " LOCK: Requested read lock for global_steppath in cm::check_new_steps \n");
  // Held until the loop has ended, so no step is filed or removed while the ids are worked
  // through.
  global_steppath.pr();
  dprintfx(D_LOCKING, " LOCK: Acquired read lock for global_steppath in cm::check_new_steps \n");
  UiList<string>::cursor_t cur = nullptr;
  for (string* id = step_ids->next(cur); id != nullptr; id = step_ids->next(cur)) {
    BT_Path::path_t path(0, 5);
    cmStep* step = global_steppath.do_find(path, id);
    if (step == nullptr) continue;
    // A step that arrived already placed, or that a limit keeps out of the queue, is not tested
    // here.
    if (step->state() != Step::IDLE && step->state() != Step::HOLD) {
      step->rel_ref(who);
      continue;
    }
    dprintfx(D_QUEUE_DETAIL, "Checking Step %s for scheduler-specific limitations in cm::check_new_steps\n", sid(step));
    string reasons, catalog, line;
    int count = 0;
    // Builds the same reason twice: plain for the daemon's log, and as a catalog message that is
    // stored with the step. The count, not the text, decides on refusal.
    auto reason = [&](const char* plain, int number, const char* text) {
      reasons += string(plain);
      dprintfToBuf(line, 0x82, 30, number, text, dprintf_command());
      catalog += line;
      ++count;
    };
    step->clearMessages();
    // What the schedd routed is checked again: a step whose layout of its tasks does not
    // hold is refused, naming the field.
    std::string layout;
    // This reason carries variable text and so does not go through the helper; it has to raise the
    // count itself, or the step would be admitted.
    if (!step->checkLayout(layout)) {
      string text;
      dprintfToBuf(text, 0, "The routed field %s.\n", log_escaped(layout).c_str());
      reasons += text;
      catalog += string(dprintf_command()) + ": " + text;
      ++count;
    }
    if (step->_run_machines == nullptr)
      reason("Cannot allocate storage for array of machines.\n", 1,
             "%s: 2544-850 Cannot allocate storage for array of machines.\n");
    if (kind == SchedulerBase::BACKFILL) {
      // -1 stands for a limit that was not given.
      if (step->stepVars().wallClockHard() == -1)
        reason("Wall_clock_limit not specified, but is required when using Backfill scheduler.\n", 2,
               "%s: 2544-851 Wall_clock_limit not specified, but is required when using this scheduler.\n");
    } else {
      const char* multi = "The default scheduler does not support multiple tasks per node.\n";
      const char* multi_cat = "%s: 2544-852 The default scheduler does not support multiple tasks per node.\n";
      if (step->nodeCount() > 1) reason(multi, 3, multi_cat);
      bool found = false;
      ContextList<Node>::cursor_t ncur = nullptr;
      for (Node* n = step->nodes().list().next(ncur); n != nullptr && !found; n = step->nodes().list().next(ncur)) {
        ContextList<Task>::cursor_t tcur = nullptr;
        // The master task is left out; any other task with more than one instance is enough, and
        // both loops then stop.
        for (Task* t = n->tasks().list().next(tcur); t != nullptr; t = n->tasks().list().next(tcur))
          if (!master_task(t) && t->instances() > 1) {
            found = true;
            break;
          }
      }
      // total_tasks spread over the node's machines: more tasks than machines puts several
      // on one machine.
      ncur = nullptr;
      // With 8 total tasks and at most 4 machines some machine gets several tasks, so the step is
      // refused; 4 tasks on up to 4 machines pass.
      for (Node* n = step->nodes().list().next(ncur); n != nullptr && !found; n = step->nodes().list().next(ncur))
        if (n->totalTasks() > 0 && n->totalTasks() > n->maxInstances()) found = true;
      if (found) reason(multi, 3, multi_cat);
      if (step->adapterReqCount() > 1)
        reason("The default scheduler does not support multiple adapter requirements.\n", 4,
               "%s: 2544-853 The default scheduler does not support multiple adapter requirements.\n");
      if (step->taskGeometry().length() > 0)
        reason("The default scheduler does not support task geometry function.\n", 21,
               "%s: 2544-871 The default scheduler does not support task geometry function.\n");
      if (interactive_job(step))
        reason("The default scheduler does not support interactive jobsteps.\n", 5,
               "%s: 2544-854 The default scheduler does not support interactive jobsteps.\n");
      if (blocking_given(step))
        reason("The default scheduler does not support the blocking function.\n", 22,
               "%s: 2544-872 The default scheduler does not support the blocking function.\n");
      // The count of exactly one is tested first, which ensures that first_adapter has something
      // to return.
      if (step->adapterReqCount() == 1 && first_adapter(step)->_mode == 1 && first_adapter(step)->_instances > 1)
        reason("The default scheduler does not support adapter requests for more than one instance.\n", 28,
               "%s: 2544-878 The default scheduler does not support adapter requests for more than one instance.\n");
      if (step->stepVars().flags() & StepVars::RESTART_SAME_NODES)
        reason("The default scheduler does not support the restart on same node option.\n", 26,
               "%s: 2544-876 The default scheduler does not support the restart on same node option.\n");
    }
    if (count == 0) {
      // One task per machine: a node given its total tasks runs on that many machines.
      if (kind != SchedulerBase::BACKFILL) {
        // True when the machine counts still have to change. Total 4 with minimum 1 and maximum 4
        // becomes 4 and 4; after that it is false, so a second run changes nothing. A total above
        // the maximum was refused earlier.
        auto spread = [](Node* n) {
          return n->totalTasks() > 0 && n->totalTasks() >= n->minInstances() &&
                 (n->minInstances() != n->totalTasks() || n->maxInstances() != n->totalTasks());
        };
        bool any = false;
        ContextList<Node>::cursor_t ncur = nullptr;
        for (Node* n = step->nodes().list().next(ncur); n != nullptr; n = step->nodes().list().next(ncur))
          any = any || spread(n);
        // The write lock is taken just when some node has to change.
        if (any) {
          step->writeLock(who, __LINE__);
          ncur = nullptr;
          for (Node* n = step->nodes().list().next(ncur); n != nullptr; n = step->nodes().list().next(ncur))
            if (spread(n)) n->set_instances(n->totalTasks(), n->totalTasks());
          step->unlock(who, __LINE__);
        }
      }
      // The lookup keeps a step from entering the list twice.
      if (step->flag_is_set(cmStep::IMMEDIATE) && !immediate_steps_list.find(step)) {
        immediate_steps_list.insert(step);
        dprintfx(D_QUEUE_DETAIL, "Added Step %s to immediate_steps_list\n", sid(step));
      }
      step->rel_ref(who);
      continue;
    }
    dprintfx(D_ALWAYS, "Step %s cannot be scheduled because of the following reasons: %s\n", sid(step),
             reasons.c_str());
    // Stored before the command is made from the step, so the reasons are in place by then.
    step->messages(catalog);
    // If the command cannot be queued, just this log line is missing; the step still becomes
    // NOT_RUN.
    if (send_job_not_run(step))
      dprintfx(D_ALWAYS, "Sent JobNotRunCommand to schedd on %s for step %s that cannot be scheduled.\n",
               step->_schedd_machine ? step->_schedd_machine->name().c_str() : "", sid(step));
    step->writeLock(who, __LINE__);
    // As in update_step_queue, the state changes between leaving one queue and entering the next.
    dequeue_step(step);
    make_state(step, Step::NOT_RUN);
    enqueue_step(step);
    step->unlock(who, __LINE__);
    step->rel_ref(who);
  }
  global_steppath.v();
  dprintfx(D_LOCKING, " LOCK: Released read lock for global_steppath in cm::check_new_steps \n\n");
}
