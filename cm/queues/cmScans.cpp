// Collecting steps through a ScanSteps filter (cm::scan_steps) and the debug listings of
// the user, group and class queues.
#include "config/VtConfig.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueCheck.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/UserRec.h"
#include "sync/SemaphoreConfig.h"

namespace {

void collect_tree(RecordTree& tree, Vector<cmStep*>* steps, ScanSteps* filter) {
  for (void* o = tree.first(); o != nullptr; o = tree.next())
    ScanSteps::update_step_list(static_cast<cmStep*>(o), steps, filter);
}

void collect_path(BTreePath<cmStep, cmStep>& path, Vector<cmStep*>* steps, ScanSteps* filter) {
  BT_Path::path_t v(0, 5);
  for (void* s = path.locate_first(v); s != nullptr; s = path.locate_next(v))
    ScanSteps::update_step_list(static_cast<cmStep*>(s), steps, filter);
}

void list_tree(RecordTree& tree) {
  for (void* o = tree.first(); o != nullptr; o = tree.next())
    dprintfx(D_QUEUE_COUNTS, "\t\t\tFound step %s\n", static_cast<cmStep*>(o)->id().c_str());
}

void list_user_class(const char* user, const char* cls, AuxClassRec* uc) {
  dprintfx(D_QUEUE_COUNTS, "\t\tUser %s class %s queued queue\n", user, cls);
  list_tree(uc->queued);
  dprintfx(D_QUEUE_COUNTS, "\t\tUser %s class %s not queued queue\n", user, cls);
  list_tree(uc->not_queued);
}

void list_group_class(const char* group, const char* cls, AuxClassRec* gc) {
  dprintfx(D_QUEUE_COUNTS, "\t\tGroup %s class %s queued queue\n", group, cls);
  list_tree(gc->queued);
  dprintfx(D_QUEUE_COUNTS, "\t\tGroup %s class %s not queued queue\n", group, cls);
  list_tree(gc->not_queued);
}

}  // namespace

void ClassRec::scan(ClassRec* rec, void* steps, void* filter) {
  collect_tree(rec->queued, static_cast<Vector<cmStep*>*>(steps), static_cast<ScanSteps*>(filter));
  collect_tree(rec->not_queued, static_cast<Vector<cmStep*>*>(steps), static_cast<ScanSteps*>(filter));
}

void cmModel::scan_steps(Vector<cmStep*>* steps, UserRec* user, ScanSteps* command) {
  for (void* r = user->uclass_index.first(); r != nullptr; r = user->uclass_index.next()) {
    AuxClassRec* uc = static_cast<AuxClassRec*>(r);
    collect_tree(uc->queued, steps, command);
    collect_tree(uc->not_queued, steps, command);
  }
}

void cmModel::scan_steps(Vector<cmStep*>* steps, cmMachine* machine, ScanSteps* filter) {
  machine->schedd_steppath.scan(
      [](cmStep* s, void* a, void* b) { ScanSteps::update_list(s, a, b); }, steps, filter);
}

void cmModel::scan_steps(Vector<cmStep*>* steps, ScanSteps* filter) {
  static const char* const label = "scan_steps - all";
  static const char* const who = "void cm::scan_steps(Vector<cmStep*>*, ScanSteps*)";
  SemaphoreGuard queues = lockUpdateQueues(label);
  vt_lock_read(who, Machine::MachineSync, "MachineSync");
  MachineNamePath::cursor_t cur(0, 5);
  for (Machine* m = Machine::machineNamePath.first(cur); m; m = Machine::machineNamePath.next(cur)) {
    if (!machineIsCurrent(m)) continue;
    cmMachine* machine = static_cast<cmMachine*>(m);
    machine->writeLock(who);
    for (RecordTree* index : {&machine->running_steppath, &machine->pending_steppath})
      collect_tree(*index, steps, filter);
    machine->unlock(who);
  }
  vt_unlock(who, Machine::MachineSync, "MachineSync");
  classpath.scan(ClassRec::scan, steps, filter);
  dprintfx(D_LOCKING, " LOCK: classpath released for scan_steps - all\n");
  deferred_queue.scan(ScanSteps::update_context_list, steps, filter);
  dprintfx(D_LOCKING, " LOCK: deferred released for scan_steps - all\n");
  collect_path(holdpath, steps, filter);
  collect_path(completedpath, steps, filter);
}

void cmModel::scan_steps(Vector<cmStep*>* steps, string* job_id, ScanSteps* command) {
  static const char* const who = "void cm::scan_steps(Vector<cmStep*>*, string*, ScanSteps*)";
  cmJob* job = jobpath.find_r(job_id);
  if (job == nullptr) return;
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
    string id = s->id();
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", who);
    cmStep* step = global_steppath.find_r(&id);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", who);
    if (step == nullptr) continue;
    if (command->check_step(step) != 0) {
      steps->insert(step);   // keeps the look-up's reference
    } else {
      step->rel_ref(nullptr);
    }
  }
  job->rel_ref(who);
}

void cmModel::show_queues(cmStep* step) {
  const char* cls = step->_class_rec->name;
  list_user_class(step->_user_rec->name, cls, step->_user_class_rec);
  list_group_class(step->_group_rec->name, cls, step->_group_class_rec);
  dprintfx(D_QUEUE_COUNTS, "\t\tClass %s waiting queue\n", cls);
  list_tree(step->_class_rec->queued);
  dprintfx(D_QUEUE_COUNTS, "\t\tClass %s not queued queue\n", cls);
  list_tree(step->_class_rec->not_queued);
}

void cmModel::show_queues_usergroup() {
  BT_Path::path_t v(0, 5);
  for (void* o = userpath.locate_first(v); o != nullptr; o = userpath.locate_next(v))
    for (UserRec* u = static_cast<UserRec*>(o); u != nullptr; u = nullptr)
    for (void* r = u->uclass_index.first(); r != nullptr; r = u->uclass_index.next()) {
      AuxClassRec* uc = static_cast<AuxClassRec*>(r);
      list_user_class(u->name, uc->class_rec->name, uc);
    }
  BT_Path::path_t w(0, 5);
  for (void* o = grouppath.locate_first(w); o != nullptr; o = grouppath.locate_next(w))
    for (GroupRec* g = static_cast<GroupRec*>(o); g != nullptr; g = nullptr)
    for (void* r = g->gclass_index.first(); r != nullptr; r = g->gclass_index.next()) {
      AuxClassRec* gc = static_cast<AuxClassRec*>(r);
      list_group_class(g->name, gc->class_rec->name, gc);
    }
}
