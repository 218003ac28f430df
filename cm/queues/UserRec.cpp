/*
 * Builds the user and group records from their stanzas, makes their per-class records on demand,
 * and releases held steps once the limits leave room again. The create methods go through the
 * constructors, which copy the stanza's limits into the record. Both check_maxqueued methods run
 * one template: it asks test_maxqueued about the record itself and about the record on the other
 * side, picks one held step per pass from the not_queued trees, and hands it to cmModel. The
 * AT_QUEUED_LIMIT mark in rec_flags is left on the checked record as the last test answered.
 */
#include "cm/queues/UserRec.h"

#include <type_traits>

#include "cm/queues/Orderings.h"
#include "cm/model/cmModel.h"
#include "log/VtAssert.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueCheck.h"

#include "config/StanzaType.h"
#include "core/string.h"
#include "log/Printer.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/RecordStanza.h"

UserRec* UserRec::create(const char* name) {
  return create_from_stanza<UserRec>(name, VT_USER_STANZA, "UserRec: User stanza is NULL.\n",
                                     "UserRec::UserRec(char*)");
}

UserRec::UserRec(const char* n, VtConfig* stanza) : LimitRec(n), uclass_index(auxclass_name_compare) {
  copy_limits(stanza);
  dprintfx(D_CONFIG, "UserRec::UserRec for user %s, max_total_tasks = %d\n", name, max_total_tasks);
  dprintfx(D_RESERVATION,
           "RES: UserRec %s: max_reservations = %d, max_reservation_duration = %d, "
           "max_reservation_expiration = %d seconds\n",
           name, max_reservations, max_reservation_duration, max_reservation_expiration);
  if (fair_share_on()) dprintfx(D_FAIRSHARE, "FAIRSHARE: UserRec %s: fair_shares = %d\n", name, fair_shares);
}

GroupRec* GroupRec::create(const char* name) {
  return create_from_stanza<GroupRec>(name, VT_GROUP_STANZA, "GroupRec: Group stanza is NULL.\n",
                                      "GroupRec::GroupRec(char*)");
}

GroupRec::GroupRec(const char* n, VtConfig* stanza) : LimitRec(n), gclass_index(auxclass_name_compare) {
  copy_limits(stanza);
  dprintfx(D_CONFIG, "GroupRec::GroupRec for group %s, max_total_tasks = %d\n", name, max_total_tasks);
  dprintfx(D_RESERVATION,
           "RES: GroupRec %s: max_reservations = %d, max_reservation_duration = %d, "
           "max_reservation_expiration = %d seconds\n",
           name, max_reservations, max_reservation_duration, max_reservation_expiration);
  if (fair_share_on()) dprintfx(D_FAIRSHARE, "FAIRSHARE: GroupRec %s, fair_shares = %d\n", name, fair_shares);
}

// The sign is seen from the record's side: the record "alice" against the name "bob" gives a
// negative result. The name index must be searched and filled with this same order.
int user_name_compare(void* rec, void* name) {
  return strcmpx(static_cast<UserRec*>(rec)->name, static_cast<const char*>(name));
}

int group_name_compare(void* rec, void* name) {
  return strcmpx(static_cast<GroupRec*>(rec)->name, static_cast<const char*>(name));
}

// The at-limit number in the log line is the mark left by an earlier check, not the answer about
// to be returned. The idle number is taken with idle_count(1) whatever count_dependents is, so it
// does not change between a call with 0 and a call with 1.
bool UserRec::test_maxqueued(int count_dependents) {
  dprintfx(D_QUEUE_COUNTS,
           "test_maxqueued(%d): user %s (%d): %d queued (%d max), %d dependent, %d idle, (%d max).\n",
           count_dependents, name, at_limit() ? 1 : 0, steps_queued, maxqueued, dependent_steps_queued,
           idle_count(1), maxidle);
  return over_queued_limit(count_dependents);
}

bool GroupRec::test_maxqueued(int count_dependents) {
  dprintfx(D_QUEUE_COUNTS,
           "test_maxqueued(%d): group %s (%d): %d queued (%d max), %d dependent, %d idle (%d max).\n",
           count_dependents, name, at_limit() ? 1 : 0, steps_queued, maxqueued, dependent_steps_queued,
           idle_count(1), maxidle);
  return over_queued_limit(count_dependents);
}

AuxClassRec* UserRec::get_uclass(ClassRec* class_rec) {
  AuxClassRec* rec = static_cast<AuxClassRec*>(uclass_index.find(class_rec->name));
  if (rec != nullptr) return rec;
  // Steps within a user's class record are kept in the order of step_uprio_compare, while
  // get_gclass uses step_prio_compare.
  rec = new AuxClassRec(class_rec, step_uprio_compare);
  // The limits are set before the record goes into the index, so a record found there by a later
  // call is already complete.
  rec->initialize(this);
  if (!uclass_index.insert(rec, class_rec->name)) VT_FATAL("No storage for a uclass.");
  return rec;
}

AuxClassRec* GroupRec::get_gclass(ClassRec* class_rec) {
  AuxClassRec* rec = static_cast<AuxClassRec*>(gclass_index.find(class_rec->name));
  if (rec != nullptr) return rec;
  rec = new AuxClassRec(class_rec, step_prio_compare);
  if (!gclass_index.insert(rec, class_rec->name)) VT_FATAL("No storage for creation of gclass.");
  return rec;
}

namespace {

// The release loop that the user and the group forms share: the record itself is tested
// first, then the other record of each held step, then the step's class-user record.
template <class First>
int check_maxqueued_of(First* self, RecordTree& index, const char* label) {
  // This test comes before the two summary lines, so a record that is already full gets its mark
  // and leaves without them.
  if (self->test_maxqueued(0)) {
    self->set_at_limit(true);
    return 0;
  }
  dprintfx(D_QUEUE_DETAIL, "%s %s queued %d & running %d steps, maximum %d queued & %d idle.\n", label, self->name,
           self->steps_queued, self->running_steps_queued, self->maxqueued, self->maxidle);
  dprintfx(D_QUEUE_DETAIL, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
           self->sys_preempted_steps_queued, self->user_preempted_steps_queued);
  for (;;) {
    // Asked again on each pass, because the step released by the pass before may have used up the
    // last room.
    if (self->test_maxqueued(0)) {
      self->set_at_limit(true);
      return 0;
    }
    // One step is released per pass, after both scans have ended, so the release cannot disturb a
    // tree that is still being walked.
    cmStep* candidate = nullptr;
    for (void* r = index.first(); r != nullptr; r = index.next()) {
      RecordTree& held = static_cast<AuxClassRec*>(r)->not_queued;
      for (void* o = held.first(); o != nullptr; o = held.next()) {
        cmStep* s = static_cast<cmStep*>(o);
        // A not_queued tree also holds steps that wait there for other reasons, such as a schedd
        // that is down; those are not released here.
        if (!s->flag_is_set(cmStep::MAXQUEUED_FLAGS)) continue;
        int dep = s->flag_is_set(cmStep::DEPENDENCY_PENDING) ? 1 : 0;
        // The record passed this test with 0 above, but a step with a pending dependency asks with
        // 1 and can still be refused. The scan then goes on, since a later step without a
        // dependency may fit.
        if (self->test_maxqueued(dep)) {
          self->set_at_limit(true);
          continue;
        }
        // The other record: the group of a user's step, the user of a group's step.
        bool other_at;
        // A step without a record on the other side counts as not limited there.
        if constexpr (std::is_same_v<First, UserRec>) {
          other_at = s->_group_rec && s->_group_rec->test_maxqueued(dep);
          if (other_at) s->_group_rec->set_at_limit(true);
        } else {
          other_at = s->_user_rec && s->_user_rec->test_maxqueued(dep);
          if (other_at) s->_user_rec->set_at_limit(true);
        }
        if (other_at) continue;
        if (s->_user_class_rec && s->_user_class_rec->test_maxqueued(dep)) {
          dprintfx(D_QUEUE_DETAIL, "\tFound max queued step %s\n", s->id().c_str());
          // A later step replaces the candidate when it sorts strictly before it; on a tie the one
          // found first stays.
          if (candidate == nullptr || step_prio_compare(candidate, s) > 0) candidate = s;
          break;
        }
      }
    }
    if (candidate == nullptr) break;
    // Both calls must leave the candidate no longer eligible: the next pass chooses from scratch
    // and would otherwise find the same step again, without end.
    if (candidate->dependencyCanBeEvaluated(nullptr))
      cmModel::themodel->addmax_step(candidate);
    else
      cmModel::count_dependent_queued(candidate, true);
  }
  // With the dependent steps counted: the mark stays while the record is at a limit.
  self->set_at_limit(self->test_maxqueued(1));
  return 0;
}

}  // namespace

int UserRec::check_maxqueued_user() { return check_maxqueued_of(this, uclass_index, "User"); }

int GroupRec::check_maxqueued_group() { return check_maxqueued_of(this, gclass_index, "Group"); }
