// START_CLASS limits under the backfill scheduler: the counts come from the model, the
// worst value of each machine counter over the current range of virtual spaces, plus, on
// request, the requirement of the step being tried. A limit holds only while the count
// stays below it.
#include <strings.h>

#include "cm/backfill/Hard.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/PreemptClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "config/StanzaType.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/Node.h"

namespace {

// Null when the machine has no entry for the class; callers then have no count to compare and pass
// over the name.
RunClassRec* class_entry(cmMachine* machine, const char* name) {
  return static_cast<RunClassRec*>(machine->runclasspath.find(const_cast<char*>(name)));
}


}  // namespace

// The old limits are dropped first, so a missing stanza or a missing start_class value leaves no
// cluster-wide limit in force.
void Hard::readClusterStartClass() {
  _cluster_start_class.reset();
  VtConfig* stanza = VtConfig::find_stanza(string("allclasses"), VT_CLASS_STANZA);
  if (!stanza) return;
  if (const std::string* text = stanza->value_of("start_class")) {
    std::string why;
    _cluster_start_class = VtStartClass::parse(*text, why);
  }
  // Releases the reference from find_stanza, after the parse, because text points at a value
  // obtained from the stanza.
  stanza->rel_ref("Hard::readClusterStartClass");
}

// Returns 0 if the step may start and -1 at the first limit reached, with the reason recorded. The
// limits of the step's own class come first, then the cluster-wide ones; a null step or machine
// passes.
int Hard::checkStartClass(cmStep* step, cmMachine* machine, int includeRequirement) {
  if (!step || !machine) return 0;
  ClassRec* cls = step->_class_rec;
  const char* cname = cls && cls->name ? cls->name : "";
  const char* sid = step->id().c_str();
  const char* mname = machine->name().c_str();
  const bool withReq = includeRequirement != 0;

  if (StartClassRec* rules = cls ? cls->start_class : nullptr) {
    // Names and limits are parallel lists; the shorter one bounds the walk, so a name without a
    // limit is ignored.
    for (int i = 0; i < rules->class_names.size() && i < rules->limits.size(); ++i) {
      const char* n = rules->class_names[i].c_str();
      const int limit = rules->limits[i];
      if (strcasecmp(n, "allclasses") == 0) {
        int excluded = 0;
        for (int j = 0; j < rules->excluded_classes.size(); ++j)
          if (RunClassRec* e = class_entry(machine, rules->excluded_classes[j].c_str()))
            excluded += e->tasks_running.getVirtual();
        // This limit is on the whole machine less the excluded classes. With a limit of 10, 12
        // tasks running and 4 of them excluded, the total is 8: a requirement of 1 passes, 2 gives
        // 10 and is refused.
        const int total = machine->tasks_running.getVirtual() - excluded;
        const int req = withReq ? machine->tasks_running.getAmountRequirement() : 0;
        if (limit <= total + req) {
          SchedulingReasons::record(nullptr, "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for "
                       "\"allclasses\". Total tasks running = %d, req = %d.\n",
                       sid, mname, cname, limit, total, req);
          return -1;
        }
        continue;
      }
      RunClassRec* e = class_entry(machine, n);
      if (!e) continue;
      const int running = e->tasks_running.getVirtual();
      const int req = withReq ? e->tasks_running.getAmountRequirement() : 0;
      // Reaching the limit already refuses: limit 2 with 1 running passes without the requirement,
      // but not with a requirement of 1.
      if (limit <= running + req) {
        SchedulingReasons::record(nullptr, "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for class %s. "
                     "Class %s tasks running = %d, req = %d.\n",
                     sid, mname, cname, limit, n, n, running, req);
        return -1;
      }
    }
  }

  // These limits also apply to a step without a class or whose class has no rules of its own.
  if (const VtStartClass* all = _cluster_start_class.get()) {
    for (size_t i = 0; i < all->class_names.size() && i < all->limits.size(); ++i) {
      const char* n = all->class_names[i].c_str();
      // The step's own class is not counted against it here. Without a class cname is empty, so no
      // named class is skipped.
      if (all->class_names[i] == cname) continue;
      RunClassRec* e = class_entry(machine, n);
      if (!e) continue;
      const int limit = all->limits[i];
      const int running = e->tasks_running.getVirtual();
      const int req = withReq ? e->tasks_running.getAmountRequirement() : 0;
      if (limit <= running + req) {
        SchedulingReasons::record(nullptr, "Step %s cannot run on machine %s because of the START_CLASS[\"allclasses\"] constraint of %d "
                     "for class %s. Class %s tasks running = %d, req = %d.\n",
                     sid, mname, limit, n, n, running, req);
        return -1;
      }
    }
  }
  return 0;
}

// Checks the machines currently listed under the step's nodes and stops at the first refusal. A
// null step, or one with no machines listed, gives 0, so the result means something only once
// machines have been chosen.
int Hard::checkStartClass(cmStep* step, int includeRequirement) {
  if (!step) return 0;
  int result = 0;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      if (!m) continue;
      result = checkStartClass(step, m, includeRequirement);
      if (result < 0) return result;
    }
  }
  return result;
}
