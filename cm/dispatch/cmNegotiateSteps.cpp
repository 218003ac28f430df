// cm::negotiate_steps: the steps of one class examined in step order against one machine,
// cheap step-side tests first. Refusals caused by the machine itself (START, master
// requirement, adapters, resources, requirements) answer -1, so that the cycle starts the
// defer clock of the class on the machine.
#include <algorithm>

#include "config/Expression.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/queues/Orderings.h"
#include "cm/dispatch/cmDispatch.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/Node.h"
#include "cm/model/CachedExpression.h"
#include "cm/model/RejectedStepMach.h"
#include "cm/model/RequirementsExpression.h"
#include "model/StepVars.h"
#include "model/VtAdapter.h"
#include "model/VtClusterResources.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "cm/queues/UserRec.h"

namespace {

// Longest REQUIREMENTS or PREFERENCES text, with its terminating NUL, that is evaluated.
constexpr size_t EXPR_BUFFER_SIZE = 24832;


bool rejected_by(cmStep* step, cmMachine* m) {
  UiList<RejectedStepMach>::cursor_t cur = nullptr;
  while (RejectedStepMach* r = step->_rejected_machines.next(cur))
    if (r->machine == m) return true;
  return false;
}

// The parse of text when the cache holds it under another stamp or not at all: found by the
// text, else composed and parsed now; null when it is composed but does not parse (scan has
// said why). The cache holds what is answered.
[[gnu::noinline]] const CachedExpression::Entry* parse_text(const char* keyword, const string& text, uint64_t stamp,
                                                             CachedExpression& cache) {
  CachedExpression::EntryPtr held = cache.confirm(text, stamp);
  if (held) return held.get();
  string expr;
  const bool composed = RequirementsExpression::compose(keyword, text, expr, EXPR_BUFFER_SIZE);
  held = cache.store(text, composed ? expr.c_str() : nullptr, stamp);
  if (!held && keyword[0] == 'R') dprintfx(D_NEGOTIATE, "requirement str %s \n", expr.c_str());
  return held.get();
}

// 1 true, 0 false, -1 the text is refused or cannot be evaluated. The parse is kept in cache
// while the text is unchanged (known by its stamp while the step's write lock is held, which
// the caller does); the log lines are those of a fresh parse.
int evaluate_text(const char* keyword, const string& text, uint64_t stamp, CachedExpression& cache, Context* a,
                  Context* b, Context* c) {
  const CachedExpression::Entry* entry = cache.peek(stamp);
  if (!entry && !(entry = parse_text(keyword, text, stamp, cache))) return -1;
  if (entry->refused) {
    dprintfx(D_NEGOTIATE, "\t%s of %d bytes refused: not one closed expression or longer than %d bytes\n", keyword,
             text.length(), static_cast<int>(EXPR_BUFFER_SIZE));
    return -1;
  }
  if (keyword[0] == 'R' && Printer::enabled(D_NEGOTIATE))
    dprintfx(D_NEGOTIATE, "requirement str %s \n", entry->full.c_str());
  int value = 0;
  if (evaluate_bool(entry->expr.get(), &value, a, b, c) < 0) return -1;
  return value ? 1 : 0;
}

// The machine's START expression with the step and the machine: true only when it can be
// evaluated and holds. The machine stays locked over the class's steps, so its START is
// looked up once, at the first step that gets this far; a START that does not parse is
// parsed (and its fault logged) again for every step, as on its own.
class StartCheck {
 public:
  explicit StartCheck(cmMachine* m) : _m(m) {}
  bool allows(cmStep* step) {
    if (!_start) _start = _m->startExpression();
    int value = 0;
    return _start && _m->evaluateSTART(*_start, step, value) >= 0 && value;
  }

 private:
  cmMachine* _m;
  CachedExpression::EntryPtr _start;
};

// The step's memory need against the machine; logs the refusal.
bool memory_fits(cmStep* step, cmMachine* m) {
  if (m->fitsImageSize(step)) return true;
  string reason;
  m->fitsImageSize(step, reason);
  dprintfx(D_NEGOTIATE, "%s", reason.c_str());
  return false;
}

// The walk over a class queue asks for the memory of the steps ahead of the one examined,
// in stages, so that a pointer is read only once the line holding it has been asked for
// one step earlier: a long queue does not fit the caches, and each step's lines are
// otherwise fetched one after another while the pair waits.
class StepPrefetch {
 public:
  // Stage 1: the lines of the step's record that the examination reads.
  static void record(cmStep* s) {
    const char* hot = reinterpret_cast<const char*>(&s->step_stamp);   // to requirements_expr
    __builtin_prefetch(hot);
    __builtin_prefetch(hot + 64);
    __builtin_prefetch(hot + 128);
    __builtin_prefetch(&s->id());
    __builtin_prefetch(&s->stepLock());
    __builtin_prefetch(&s->stepVars());
    __builtin_prefetch(&s->nodes());   // with the flag word, the job type and the job
    __builtin_prefetch(&s->nodes().list().head);
    __builtin_prefetch(&s->adapterReqs().list().count);
  }
  // Stage 2: what the record points to: the lock's state, the link to the first node.
  static void pointed(cmStep* s) {
    const char* lock = reinterpret_cast<const char*>(s->stepLock().internal());
    __builtin_prefetch(lock);
    __builtin_prefetch(lock + 64);
    __builtin_prefetch(s->nodes().list().head);
  }
  // Stage 3: the first node.
  static void node(cmStep* s) {
    if (UiLink<Node>* link = s->nodes().list().head) {
      const char* n = reinterpret_cast<const char*>(link->element);
      __builtin_prefetch(n);
      __builtin_prefetch(n + 64);
      __builtin_prefetch(n + 128);
      __builtin_prefetch(n + 192);
      __builtin_prefetch(&link->element->requirements());
    }
  }
};

bool holds_machine(cmStep* step, cmMachine* m) {
  for (int32_t i = 0; step->_run_machines && i < step->_machines_assigned && i < step->_run_machine_slots; ++i)
    if (step->_run_machines[i] == m) return true;
  return false;
}

}  // namespace

int cmDispatch::negotiate_steps(Machine_Allocation* allocation, RunClassRec* record, RecordTree* queue, cmStep*& selected,
                        int pass) {
  static const char* const fn = "cm::negotiate_steps";
  if (!allocation) VT_FATAL("mach_alloc!=__null");
  cmMachine* m = allocation->machine;
  const char* mname = m->name().c_str();
  int result = 0;
  StartCheck start(m);
  // ahead[0] is examined; ahead[k] is k steps further in the queue (nothing here changes
  // the queue), its memory asked for in stage 4 - k.
  cmStep* ahead[4] = {};
  for (int k = 0; k < 4; ++k) {
    ahead[k] = static_cast<cmStep*>(k == 0 ? queue->first() : ahead[k - 1] ? queue->next() : nullptr);
    if (!ahead[k]) break;
    StepPrefetch::record(ahead[k]);
    if (k >= 1) StepPrefetch::pointed(ahead[k - 1]);
  }
  if (ahead[0]) StepPrefetch::node(ahead[0]);
  if (ahead[1]) StepPrefetch::node(ahead[1]);
  while (cmStep* step = ahead[0]) {
    ahead[0] = ahead[1];
    ahead[1] = ahead[2];
    ahead[2] = ahead[3];
    ahead[3] = ahead[2] ? static_cast<cmStep*>(queue->next()) : nullptr;
    if (ahead[3]) StepPrefetch::record(ahead[3]);
    if (ahead[2]) StepPrefetch::pointed(ahead[2]);
    if (ahead[1]) StepPrefetch::node(ahead[1]);
    const char* sid = step->id().c_str();
    step->writeLock(fn, __LINE__);
    bool found = false;
    do {
      // A step not changed since the class was last examined on this machine to the end.
      if (record->run_stamp > step->step_stamp) {
        dprintfx(D_NEGOTIATE, "Step %s bypassed by machine %s, run_stamp=%f,step_stamp=%f.\n", sid, mname,
                 record->run_stamp, step->step_stamp);
        break;
      }
      if (Printer::enabled(D_NEGOTIATE)) dprintfx(D_NEGOTIATE, "Machine %s looking at step %s:\n", mname, sid);
      if (rejected_by(step, m)) {
        dprintfx(D_NEGOTIATE, "\tStep %s was recently rejected by machine %s - step skipped\n", sid, mname);
        break;
      }
      if (step->flag_is_set(cmStep::SCHEDD_DOWN)) {
        dprintfx(D_NEGOTIATE, "Schedd for step %s is not available.\n", sid);
        break;
      }
      cmMachine* schedd = step->_schedd_machine;
      if (schedd && schedd->max_jobs_scheduled >= 0 &&
          schedd->steps_scheduled.getVirtual() >= schedd->max_jobs_scheduled) {
        dprintfx(D_NEGOTIATE, "\tSchedd on machine %s running %d steps with maximum of %d; step skipped\n",
                 schedd->name().c_str(), schedd->steps_scheduled.getVirtual(), schedd->max_jobs_scheduled);
        step->clear_flag(cmStep::NOT_RUN_LIMIT_FLAGS);
        step->set_flag(cmStep::NOT_RUN_SCHEDD_LIMIT);
        break;
      }
      UserRec* user = step->_user_rec;
      if (user && user->maxjobs >= 0 && user->steps_running.getVirtual() >= user->maxjobs) {
        dprintfx(D_NEGOTIATE, "\tUser %s running %d real steps, %d virtual steps with maximum of %d; step skipped\n",
                 user->name, user->steps_running.getReal(), user->steps_running.getVirtual(), user->maxjobs);
        step->clear_flag(cmStep::NOT_RUN_LIMIT_FLAGS);
        step->set_flag(cmStep::NOT_RUN_USER_LIMIT);
        break;
      }
      GroupRec* group = step->_group_rec;
      if (group && group->maxjobs >= 0 && group->steps_running.getVirtual() >= group->maxjobs) {
        dprintfx(D_NEGOTIATE, "\tGroup %s running %d real steps, %d virtual steps with maximum of %d; step skipped\n",
                 group->name, group->steps_running.getReal(), group->steps_running.getVirtual(), group->maxjobs);
        step->clear_flag(cmStep::NOT_RUN_LIMIT_FLAGS);
        step->set_flag(cmStep::NOT_RUN_GROUP_LIMIT);
        break;
      }
      step->clear_flag(cmStep::NOT_RUN_LIMIT_FLAGS);

      // The class's slots on the machine take the step's tasks there, not just one: a step
      // of more tasks than the slots left waits while a smaller one may start.
      UiList<Node>::cursor_t fc = nullptr;
      const Node* first = step->nodes().list().next(fc);
      const int32_t tasks = first ? first->initiatorCount(0) : 1;
      const int32_t in_use = record->tasks_running.getVirtual();
      if (static_cast<int64_t>(in_use) + tasks > record->max_count) {
        dprintfx(D_NEGOTIATE, "\tClass %s has %d of its %d slots on machine %s in use, step %s needs %d; step skipped\n",
                 record->class_rec ? record->class_rec->name : "", in_use, record->max_count, mname, sid, tasks);
        break;
      }

      if (!start.allows(step)) {
        dprintfx(D_NEGOTIATE, "\tStart expression could not be evaluated or evaluated to FALSE\n");
        result = -1;
        break;
      }

      bool master_only = m->flag_is_set(cmMachine::MASTER_NODE_EXCLUSIVE);
      if (step->_machines_assigned > 0) {
        if (master_only) {
          dprintfx(D_NEGOTIATE, "\tSkip master only machine for step with machines assigned\n");
          break;
        }
        if (holds_machine(step, m)) {
          dprintfx(D_NEGOTIATE, "\tMachine %s already assigned to step %s; step skipped\n", mname, sid);
          break;
        }
      } else {
        int type = step->jobType();
        if (master_only && type != 1 && type != 2) {
          dprintfx(D_NEGOTIATE, "\tThis machine can only be used as a parallel job master\n");
          break;
        }
        if (!master_only && step->_class_rec && (step->_class_rec->class_flags & ClassRec::NEEDS_MASTER)) {
          dprintfx(D_NEGOTIATE, "\tThis machine is not reserved for master use only, and job requires a master\n");
          result = -1;
          break;
        }
      }

      UiList<Node>::cursor_t nc = nullptr;
      Node* node = step->nodes().list().next(nc);

      if (step->adapterReqCount() > 0 && check_adapter_usage(step, node, allocation, VtAdapter::NOW, 2) == 0) {
        dprintfx(D_NEGOTIATE, "\tUser space step cannot be assigned, adapter not available.\n");
        result = -1;
        break;
      }
      // Consumable resources: the cluster's floating resources alone, else with the machine's.
      VtClusterResources::initializeResourceReqState(node, 0);
      VtClusterResources::floatingResources().initResolveResources();
      m->resources().initResolveResources();
      if (VtClusterResources::resolveResources(node, VtAdapter::NOW, nullptr, 0, 0) < 0 &&
          VtClusterResources::resolveResources(node, VtAdapter::NOW, m, 0, 0) < 0) {
        VtClusterResources::undoResolveResources(node, m);
        VtClusterResources::undoResolveResources(node, nullptr);
        dprintfx(D_NEGOTIATE, "\tNot enough consumable resources on machine %s or in the cluster; step skipped\n",
                 mname);
        result = -1;
        break;
      }

      if (!memory_fits(step, m)) break;
      if (m->disk() < step->_exec_size) {
        dprintfx(D_NEGOTIATE, "\tdisk space %lld does not meet required value %lld\n", (long long)m->disk(),
                 (long long)step->_exec_size);
        break;
      }

      bool value = true;
      if (node && !node->requirements().empty()) {
        int r = evaluate_text("REQUIREMENTS", node->requirements(), node->requirementsStamp(),
                              step->requirements_expr, m, step, step->job());
        if (r < 0) {
          dprintfx(D_NEGOTIATE, "\tRequirements cannot yet be determined for step %s\n", sid);
          result = -1;
          break;
        }
        value = r == 1;
      }
      if (pass == 1 && value && node && !node->preferences().empty()) {
        int r = evaluate_text("PREFERENCES", node->preferences(), node->preferencesStamp(), step->preferences_expr,
                              step, m, nullptr);
        if (r < 0) dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n", sid);
        value = r == 1;
      }
      if (!value) {
        if (Printer::enabled(D_NEGOTIATE)) dprintfx(D_NEGOTIATE, "\tRequirements FALSE; step skipped\n");
        break;
      }
      found = true;
    } while (false);
    step->unlock(fn, __LINE__);
    if (found) {
      if (!selected || step_prio_compare(selected, step) > 0) selected = step;
      return 1;
    }
  }
  return result;
}
