/*
 * Keeps the queue counts and limits of one user within one class and decides whether another step
 * fits. The limits come from the user substanza of the class stanza, and callers move the counters
 * up and down. test_maxqueued compares the two and raises at_queued_limit on a refusal, while
 * check_maxqueued walks the not_queued list and takes in held steps while there is room. class_rec
 * must be set before any of this runs.
 */
#include "cm/queues/AuxClassRec.h"

#include "config/StanzaType.h"
#include "config/VtConfig.h"
#include "core/string.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueCheck.h"
#include "cm/queues/RecordStanza.h"
#include "cm/queues/UserRec.h"

// Both stanzas are given back with rel_ref on the normal path, and the class stanza also before
// the fatal exit on a missing substanza. user must not be null, as its name selects the substanza.
void AuxClassRec::initialize(UserRec* user) {
  static const char* const who = "void AuxClassRec::initialize(UserRec*)";
  owner = user;
  VtConfig* class_stanza = record_stanza(class_rec->name, VT_CLASS_STANZA);
  if (class_stanza == nullptr) {
    dprintfx(D_ALWAYS, "Cannot find the class stanza in AuxClassRec::initialize.\n");
    VT_FATAL("Cannot find the class stanza in AuxClassRec::initialize.");
  }
  VtConfig* sub = class_stanza->get_substanza(string(user->name), VT_USER_SUBSTANZA);
  if (sub == nullptr) {
    dprintfx(D_ALWAYS, "Cannot find the user substanza in AuxClassRec::initialize.\n");
    class_stanza->rel_ref(who);
    VT_FATAL("Cannot find the user substanza in AuxClassRec::initialize.");
  }
  maxqueued = sub->get_int("maxqueued");
  maxidle = sub->get_int("maxidle");
  maxjobs = sub->get_int("maxjobs");
  max_total_tasks = sub->get_int("max_total_tasks");
  sub->rel_ref(who);
  class_stanza->rel_ref(who);
}

// Gives an empty name while no owner is set, so the counter messages can be logged before
// initialize.
const char* AuxClassRec::owner_name() const { return owner ? owner->name : ""; }

void AuxClassRec::incrementStepsQueued() {
  ++steps_queued;
  dprintfx(D_QUEUE_COUNTS, "class-user %s-%s steps_queued incremented to %d.\n", class_rec->name, owner_name(),
           steps_queued);
}

void AuxClassRec::decrementStepsQueued() {
  --steps_queued;
  dprintfx(D_QUEUE_COUNTS, "class-user %s-%s steps_queued decremented to %d.\n", class_rec->name, owner_name(),
           steps_queued);
  QUEUE_CHECK(steps_queued >= 0, "class-user %s-%s steps_queued below zero.", class_rec->name, owner_name());
}

void AuxClassRec::incrementDependentStepsQueued() {
  ++dependent_steps_queued;
  dprintfx(D_QUEUE_COUNTS, "class-user %s-%s dependent_steps_queued incremented to %d.\n", class_rec->name,
           owner_name(), dependent_steps_queued);
}

void AuxClassRec::decrementDependentStepsQueued() {
  --dependent_steps_queued;
  dprintfx(D_QUEUE_COUNTS, "class-user %s-%s dependent_steps_queued decremented to %d.\n", class_rec->name,
           owner_name(), dependent_steps_queued);
  QUEUE_CHECK(dependent_steps_queued >= 0, "class-user %s-%s dependent_steps_queued below zero.", class_rec->name,
              owner_name());
}

// Returns 1 when there is room and 0 at a limit. A negative limit means unlimited; a limit of 0
// admits nothing. Success leaves at_queued_limit as it was.
int AuxClassRec::test_maxqueued(int count_dependents) {
  // Used for the log line only; it includes dependent steps whatever the argument says.
  int32_t idle_all = steps_queued - running_steps_queued - sys_preempted_steps_queued - user_preempted_steps_queued;
  dprintfx(D_QUEUE_COUNTS,
           "test_maxqueued(%d): class %s user %s (%d): %d queued (%d max) %d dependent %d idle (%d max).\n",
           count_dependents, class_rec->name, owner_name(), at_queued_limit, steps_queued, maxqueued,
           dependent_steps_queued, idle_all, maxidle);
  int32_t n = count_dependents ? steps_queued : steps_queued - dependent_steps_queued;
  if (maxqueued >= 0 && n >= maxqueued) {
    at_queued_limit = 1;
    return 0;
  }
  // With 6 queued, 3 running, 1 dependent, none preempted and maxidle 3, counting dependents gives
  // 3 idle and refuses; leaving them out gives 2 and passes.
  if (maxidle >= 0 && maxidle <= n - running_steps_queued - sys_preempted_steps_queued - user_preempted_steps_queued) {
    at_queued_limit = 1;
    return 0;
  }
  return 1;
}

int AuxClassRec::check_maxqueued() {
  for (;;) {
    // The looser count comes first: if it fails, no held step can fit.
    if (!test_maxqueued(0)) return 0;
    cmStep* candidate = nullptr;
    for (void* o = not_queued.first(); o != nullptr; o = not_queued.next()) {
      cmStep* s = static_cast<cmStep*>(o);
      if (!s->flag_is_set(cmStep::MAXQUEUED_FLAGS)) continue;
      int dep = s->flag_is_set(cmStep::DEPENDENCY_PENDING) ? 1 : 0;
      if (!test_maxqueued(dep)) continue;
      if (s->_user_rec && s->_user_rec->test_maxqueued(dep)) {
        s->_user_rec->set_at_limit(true);
        continue;
      }
      if (s->_group_rec && s->_group_rec->test_maxqueued(dep)) {
        s->_group_rec->set_at_limit(true);
        continue;
      }
      candidate = s;
      break;
    }
    if (candidate == nullptr) {
      // The flag drops only when the stricter count, dependents included, also has room.
      if (test_maxqueued(1)) at_queued_limit = 0;
      return 0;
    }
    if (candidate->dependencyCanBeEvaluated(nullptr)) {
      cmModel::themodel->addmax_step(candidate);
      continue;
    }
    cmModel::count_dependent_queued(candidate, false);
  }
}

int auxclass_name_compare(void* rec, void* name) {
  return strcmpx(static_cast<AuxClassRec*>(rec)->class_rec->name, static_cast<const char*>(name));
}
