// The checks of a step against the cluster as a whole: the job limits of its schedd and
// records, the task limits and free class initiators, and the floating resources.
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "cm/dispatch/Scheduler.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/dispatch/cmDispatch.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/StepScheduleResult.h"
#include "model/VtClusterResources.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/UserRec.h"

namespace {

// Declared ahead of its definition because bypass_text calls it first. The attribute lets the
// compiler check the values from the third parameter on against the format in the second.
string& format_text(string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A null cursor starts the walk at the head of the list, so this gives null for a step without
// nodes and callers must test for that.
Node* first_node(cmStep* step) {
  ContextList<Node>::cursor_t cur = nullptr;
  return step->nodes().list().next(cur);
}

// Sums over the nodes of instances (min or max) and of instances times initiators.
void step_size(cmStep* step, bool maximum, int64_t& nodes, int64_t& tasks) {
  nodes = tasks = 0;
  ContextList<Node>::cursor_t cur = nullptr;
  while (Node* n = step->nodes().list().next(cur)) {
    int64_t inst = maximum ? n->maxInstances() : n->minInstances();
    nodes += inst;
    // The product is taken in 64 bits because inst is already int64_t. Two nodes with minimum 2
    // and 1 instances and 4 and 3 initiators give nodes = 3 and tasks = 2*4 + 1*3 = 11.
    tasks += inst * n->initiatorCount();
  }
}

// Both sums in one walk of the nodes.
void step_sizes(cmStep* step, int64_t& min_nodes, int64_t& min_tasks, int64_t& max_nodes, int64_t& max_tasks) {
  min_nodes = min_tasks = max_nodes = max_tasks = 0;
  ContextList<Node>::cursor_t cur = nullptr;
  while (Node* n = step->nodes().list().next(cur)) {
    const int64_t lo = n->minInstances(), hi = n->maxInstances(), per = n->initiatorCount();
    min_nodes += lo;
    min_tasks += lo * per;
    max_nodes += hi;
    max_tasks += hi * per;
  }
}

// The closing text of a bypassed step, which most steps of a long queue get with the same
// two bounds: formatted again only when they differ from the last ones.
const string& bypass_text(int32_t max_nodes, int32_t max_tasks) {
  // The cache is per thread, so no lock is needed. The reference handed out shows these bounds
  // only until the same thread asks for a different pair.
  static thread_local int32_t nodes = -1, tasks = -1;
  static thread_local string text;
  // The empty-text test forces the first formatting even when the bounds asked for happen to equal
  // the initial -1 and -1.
  if (text.length() == 0 || nodes != max_nodes || tasks != max_tasks) {
    format_text(text,
                "Global resources could not meet the minimum nodes and/or tasks requirements: maximum possible nodes "
                "= %d, max possible tasks = %d\n",
                max_nodes, max_tasks);
    nodes = max_nodes;
    tasks = max_tasks;
  }
  return text;
}

// A scale-across step is sized by its clusters together: the main cluster needs no node of
// its own for it; a member cluster's smallest share is one node (of the last node's tasks
// without blocking, one task with unlimited blocking, the first node's remainder of its
// blocking factor, a whole block when there is none), unless a host list or a task geometry
// fixes the nodes.
void scale_across_minimum(cmStep* step, int64_t& nodes, int64_t& tasks) {
  cmModel* m = cmModel::themodel;
  if (!m) return;
  // Only the node minimum drops to zero here; the task minimum keeps the sum the caller computed,
  // so the initiator and task limit checks still apply to it.
  if (m->isScaleAcrossMain()) {
    nodes = 0;
    return;
  }
  // Both conditions are needed: the cluster takes part in scale-across and this very step is
  // flagged for it. Otherwise the minimums stay as they were passed in.
  if (!m->scaleAcrossLocal() || !(step->stepVars().flags() & StepVars::SCALE_ACROSS)) return;
  if (step->hostListCount() > 0 || step->taskGeometryCount() > 0) return;
  Node* first = nullptr;
  Node* last = nullptr;
  ContextList<Node>::cursor_t cur = nullptr;
  while (Node* n = step->nodes().list().next(cur)) {
    // One walk finds both ends of the list, since the rules below need the first node in one case
    // and the last in another.
    if (!first) first = n;
    last = n;
  }
  if (!first) return;
  nodes = 1;
  const int32_t blocking = step->stepVars().blocking();
  if (blocking == StepVars::BLOCKING_NONE) {
    tasks = last->initiatorCount();
  } else if (blocking == StepVars::BLOCKING_UNLIMITED) {
    tasks = 1;
  } else {
    // With a blocking factor of 4, a minimum of 10 instances leaves 10 % 4 = 2 tasks as the
    // smallest share, while 8 leaves no remainder and so takes a whole block of 4.
    const int64_t rest = first->minInstances() % blocking;
    tasks = rest == 0 ? blocking : rest;
  }
}

// Saturates instead of wrapping, so a 64-bit sum too large for an int shows as INT_MAX in texts
// and bounds and not as a small or negative number. Comparisons against the minimums use the
// unclamped values.
int32_t clamp32(int64_t v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int32_t>(v); }

// An absent record yields an empty name, so the texts below can be formatted without testing the
// record again.
const char* user_name(cmStep* s) { return s->_user_rec ? s->_user_rec->name : ""; }
const char* group_name(cmStep* s) { return s->_group_rec ? s->_group_rec->name : ""; }
const char* class_name(cmStep* s) { return s->_class_rec ? s->_class_rec->name : ""; }

// Formats a text into out (its buffer kept) as the decision's result formats its own.
string& format_text(string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  StepScheduleResult::vformatText(out, fmt, ap);
  va_end(ap);
  return out;
}

// A refusal text of literal pieces, the step's id and counts, written straight into a stack
// buffer: the bytes its printf form gives, without a scan of the format.
class Pieces {
 public:
  template <size_t N>
  Pieces& lit(const char (&s)[N]) {
    // The array parameter carries the literal's length at compile time; N counts the closing zero
    // byte, which must not be copied into the middle of the text.
    put(s, N - 1);
    return *this;
  }
  Pieces& text(const char* s, size_t n) {
    put(s, n);
    return *this;
  }
  Pieces& num(int v) {
    // The longest int, -2147483648, takes 11 characters, so 16 bytes hold any value and the
    // conversion's error code needs no test.
    char d[16];
    const std::to_chars_result r = std::to_chars(d, d + sizeof d, v);
    put(d, static_cast<size_t>(r.ptr - d));
    return *this;
  }
  // The text, or null when it did not fit the buffer.
  const char* c_str() {
    // At most 255 characters fit, as one byte is kept for the closing zero. The pointer is into
    // this object, so the object must outlive each use of the text.
    if (_n >= sizeof _buf) return nullptr;
    _buf[_n] = '\0';
    return _buf;
  }

 private:
  void put(const char* s, size_t n) {
    // The length grows even when the piece is dropped. Once one piece fails to fit, _n stays at or
    // above the buffer size, later pieces are dropped too, and c_str() reports the overflow
    // instead of giving a text with a gap.
    if (_n + n < sizeof _buf) memcpy(_buf + _n, s, n);
    _n += n;
  }
  char _buf[256];
  size_t _n = 0;
};

// "Not enough <what> to start step <id><first><a><second><b>\n": in p, or in long when it does
// not fit p's buffer.
template <size_t W, size_t F, size_t S>
const char* not_enough(Pieces& p, string& long_text, const char (&what)[W], const char* id,
                       const char (&first)[F], int a, const char (&second)[S], int b) {
  // p must be freshly made, because pieces are appended to whatever it already holds. On success
  // long_text is left untouched.
  if (const char* t = p.lit("Not enough ")
                          .lit(what)
                          .lit(" to start step ")
                          .text(id, strlen(id))
                          .lit(first)
                          .num(a)
                          .lit(second)
                          .num(b)
                          .lit("\n")
                          .c_str())
    return t;
  // Assignment discards what an earlier call left in long_text. The pointer returned from this
  // path is valid only until that string is next changed.
  long_text = "Not enough ";
  long_text += what;
  long_text += " to start step ";
  long_text += id;
  long_text += first;
  long_text += a;
  long_text += second;
  long_text += b;
  long_text += "\n";
  return long_text.c_str();
}

}  // namespace

// Returns 0 when no job limit stands in the way and -1 at the first refusal. Except when the
// schedd is down, a refusal also records its reason text.
int Scheduler::check_global_quotas(cmStep* step) {
  dprintfx(D_SCHED_TRACE, "check_global_quotas: Entered\n");
  const char* s = step->id().c_str();
  // Tested first, before any limit is looked at; this exit leaves query_flags and the recorded
  // reasons as they were.
  if (step->flag_is_set(cmStep::SCHEDD_DOWN)) {
    dprintfx(D_ALWAYS, "Schedd for step %s is not available.", s);
    return -1;
  }
  const int64_t limit = step->stepVars().wallClockHard();
  dprintfx(D_NEGOTIATE, "Job step %s limit is %d\n", s, clamp32(limit));
  if (limit == -1) {
    SchedulingReasons::record(nullptr, "Step is not scheduled because wall_clock_limit is not specified.\n");
    dprintfx(D_NEGOTIATE, "Step %s: check_global_quotas: %s", s, "Step is not scheduled because wall_clock_limit is not specified.\n");
    return -1;
  }
  // One row per limit, so a single loop tests them alike. The counter is null whenever applies is
  // false, which is why applies must be tested before the counter is read; a negative limit means
  // no limit.
  struct Quota {
    bool applies;
    int32_t limit;
    const ResourceAmount<int>* counter;
    uint32_t bit;
  };
  cmMachine* schedd = step->_schedd_machine;
  // The class-user record counts only for a BACKFILL scheduler. For other kinds the pointer is
  // null and its row drops out of the table.
  AuxClassRec* uclass = _kind == BACKFILL ? step->_user_class_rec : nullptr;
  // The order of the rows decides which limit is reported when several are reached: schedd, user,
  // group, class-user, then class.
  const Quota quotas[] = {
      {schedd != nullptr, schedd ? schedd->max_jobs_scheduled : -1, schedd ? &schedd->steps_scheduled : nullptr,
       cmStep::Q_SCHEDD_JOBS},
      {step->_user_rec != nullptr, step->_user_rec ? step->_user_rec->maxjobs : -1,
       step->_user_rec ? &step->_user_rec->steps_running : nullptr, cmStep::Q_USER_JOBS},
      {step->_group_rec != nullptr, step->_group_rec ? step->_group_rec->maxjobs : -1,
       step->_group_rec ? &step->_group_rec->steps_running : nullptr, cmStep::Q_GROUP_JOBS},
      {uclass != nullptr, uclass ? uclass->maxjobs : -1, uclass ? &uclass->steps_running : nullptr,
       cmStep::Q_UCLASS_JOBS},
      {step->_class_rec != nullptr, step->_class_rec ? step->_class_rec->maxjobs : -1,
       step->_class_rec ? &step->_class_rec->steps_running : nullptr, cmStep::Q_CLASS_JOBS},
  };
  for (const Quota& q : quotas) {
    if (!q.applies || q.limit < 0) continue;
    const int reserved = q.counter->getVirtual();
    // The virtual count decides, and equality already refuses because this step would add one
    // more. With a limit of 5, a count of 4 passes and 5 does not; a limit of 0 refuses from the
    // start. The real count is read only for the text.
    if (reserved < q.limit) continue;
    const int running = q.counter->getReal();
    string text;
    switch (q.bit) {
      case cmStep::Q_SCHEDD_JOBS:
        format_text(text, "max_jobs_scheduled=%d is exceeded on Schedd machine %s: %d is running, %d is reserved.\n",
                    q.limit, schedd->name().c_str(), running, reserved);
        break;
      case cmStep::Q_USER_JOBS:
        format_text(text, "maxjobs=%d is exceeded for user %s: %d is running, %d is reserved.\n", q.limit,
                    user_name(step), running, reserved);
        break;
      case cmStep::Q_GROUP_JOBS:
        format_text(text, "maxjobs=%d is exceeded for group %s: %d is running, %d is reserved.\n", q.limit,
                    group_name(step), running, reserved);
        break;
      case cmStep::Q_UCLASS_JOBS:
        format_text(text, "maxjobs=%d is exceeded for class-user %s-%s: %d is running, %d is reserved.\n", q.limit,
                    class_name(step), user_name(step), running, reserved);
        break;
      default:
        format_text(text, "maxjobs=%d is exceeded for class %s: %d is running, %d is reserved.\n", q.limit,
                    class_name(step), running, reserved);
        break;
    }
    // The earlier job bits are cleared before the new one is set, so the flags name the limit that
    // refused the step this time and not one from a previous pass.
    step->query_flags = (step->query_flags & ~cmStep::Q_JOB_BITS) | q.bit;
    SchedulingReasons::recordText(nullptr, text.c_str());
    dprintfx(D_NEGOTIATE, "check_global_quotas: Step %s: %s", s, text.c_str());
    return -1;
  }
  // Under BACKFILL a passing step keeps its job bits as they were; this method replaces them there
  // only on a new refusal.
  if (_kind != BACKFILL) step->query_flags &= ~cmStep::Q_JOB_BITS;
  dprintfx(D_SCHED_TRACE, "check_global_quotas: Exiting(%d)\n", __LINE__);
  return 0;
}

// Returns true when the step must be bypassed. maxNodes and maxTasks are pure outputs: they start
// at the step's own maximums and each check narrows them, also after a refusal, so the closing
// text can tell how much was possible.
bool Scheduler::globalResource_check(cmStep* step, int& maxNodes, int& maxTasks) {
  const char* s = step->id().c_str();
  int64_t min_nodes, min_tasks, max_nodes, max_tasks;
  step_sizes(step, min_nodes, min_tasks, max_nodes, max_tasks);
  // Must follow step_sizes, as it replaces the minimums just summed. The maximums are not changed
  // by it.
  scale_across_minimum(step, min_nodes, min_tasks);
  maxNodes = clamp32(max_nodes);
  maxTasks = clamp32(max_tasks);
  dprintfx(D_NEGOTIATE,
           "globalResource_check:: Step %s's nodes required[min/max] = %d/%d, tasks required[min/max] = %d/%d.\n", s,
           clamp32(min_nodes), maxNodes, clamp32(min_tasks), maxTasks);
  bool bypass = false;
  // Records the reason and marks the step but does not return, so the checks that follow still
  // narrow the bounds.
  auto refuse = [&](const char* text) {
    SchedulingReasons::add(text);
    dprintfx(D_NEGOTIATE, "globalResource_check: %s", text);
    bypass = true;
  };
  // One buffer serves the texts of all the checks in turn, so a pointer into it holds only until
  // the next text is built.
  string text;
  ClassRec* cls = step->_class_rec;
  if (cls) {
    // 1. Machines with free initiators of the class.
    const int m = cls->numMachAvail.getVirtual();
    dprintfx(D_NEGOTIATE, "globalResource_check:: Class \"%s\"'s avail machine = %d.\n", cls->name, m);
    // A step with blocking is never refused for its machine count, but its maxNodes is still
    // lowered below.
    if (step->stepVars().blocking() == 0 && m < min_nodes) {
      const int needed = clamp32(min_nodes);
      // The stored result and the reason are worded differently, and a Pieces only appends, so
      // each text needs an object of its own.
      Pieces result, reason;
      StepScheduleResult::storeGlobalScheduleText(
          714, not_enough(result, text, "machines", s, ", machines with available class initiators = ", m,
                          ", needed = ", needed));
      refuse(not_enough(reason, text, "machines", s, ", available = ", m, ", needed = ", needed));
    }
    if (m < maxNodes) maxNodes = m;
    // 2. Free initiators of the class.
    const int i = cls->numInitAvail.getVirtual();
    dprintfx(D_NEGOTIATE, "globalResource_check:: Class \"%s\"'s avail initiator = %d.\n", cls->name, i);
    // Compared in 64 bits; the clamped value is for the text only. With 6 free initiators and a
    // minimum of 8 tasks the step is refused, and a maxTasks of 20 falls to 6.
    if (i < min_tasks) {
      // The result and the reasons take the same text.
      const int needed = clamp32(min_tasks);
      Pieces pieces;
      const char* t = not_enough(pieces, text, "class initiators", s, ", initiators available = ", i,
                                 ", initiators needed = ", needed);
      StepScheduleResult::storeGlobalScheduleText(714, t);
      refuse(t);
    }
    if (i < maxTasks) maxTasks = i;
  }
  // Skipped for a step already refused, which therefore gets no job limit reason and keeps its job
  // bits. A job limit rules the step out entirely, hence both bounds become zero instead of being
  // narrowed.
  if (!bypass && check_global_quotas(step) == -1) {
    bypass = true;
    maxNodes = maxTasks = 0;
  }
  // 3. Task limits of the records.
  struct TaskLimit {
    const char* kind;
    const char* label;
    int32_t limit;
    const ResourceAmount<int>* counter;
    uint32_t bit;
  };
  AuxClassRec* uclass = _kind == BACKFILL ? step->_user_class_rec : nullptr;
  const TaskLimit limits[] = {
      {"UserRec", "user", step->_user_rec ? step->_user_rec->max_total_tasks : -1,
       step->_user_rec ? &step->_user_rec->cur_total_tasks : nullptr, cmStep::Q_USER_TASKS},
      {"GroupRec", "group", step->_group_rec ? step->_group_rec->max_total_tasks : -1,
       step->_group_rec ? &step->_group_rec->cur_total_tasks : nullptr, cmStep::Q_GROUP_TASKS},
      {"ClassRec", "class", cls ? cls->max_total_tasks : -1, cls ? &cls->cur_total_tasks : nullptr,
       cmStep::Q_CLASS_TASKS},
      {"UClassRec", "class-user", uclass ? uclass->max_total_tasks : -1, uclass ? &uclass->cur_total_tasks : nullptr,
       cmStep::Q_UCLASS_TASKS},
  };
  for (const TaskLimit& t : limits) {
    if (!t.counter) continue;
    const int used = t.counter->getVirtual();
    const char* who = t.bit == cmStep::Q_USER_TASKS    ? user_name(step)
                      : t.bit == cmStep::Q_GROUP_TASKS ? group_name(step)
                                                       : class_name(step);
    if (t.bit == cmStep::Q_UCLASS_TASKS)
      dprintfx(D_AFFINITY, "globalResource_check:: UClassRec %s-%s, max_total_tasks = %d, cur_total_tasks = %d.\n",
               class_name(step), user_name(step), t.limit, used);
    else
      dprintfx(D_NEGOTIATE, "globalResource_check:: %s %s, max_total_tasks = %d, cur_total_tasks = %d.\n", t.kind, who,
               t.limit, used);
    // Placed after the logging, so the use of a record without a limit still shows in the log.
    if (t.limit < 0) continue;
    // The sum is 64-bit because min_tasks is. With a limit of 10 and 7 in use, a step needing 3
    // tasks passes and one needing 4 is refused, and either way maxTasks is at most 3. After one
    // refusal the later rows only narrow the bound and add no further reason.
    if (!bypass && t.limit < used + min_tasks) {
      step->query_flags |= t.bit;
      if (t.bit == cmStep::Q_UCLASS_TASKS)
        format_text(text, "max_total_tasks(%d) exceeded for class-user %s-%s. %d in use, %d needed for this step.\n",
                    t.limit, class_name(step), user_name(step), used, clamp32(min_tasks));
      else
        format_text(text, "max_total_tasks(%d) exceeded for %s %s. %d in use, %d needed for this step.\n", t.limit,
                    t.label, who, used, clamp32(min_tasks));
      refuse(text.c_str());
    }
    if (t.limit - used < maxTasks) maxTasks = t.limit - used;
  }
  // Runs whether or not a limit was hit, so a scheduler of another kind leaves here with its task
  // bits cleared. Only under BACKFILL do the bits set in the loop outlast the call.
  if (_kind != BACKFILL) step->query_flags &= ~cmStep::Q_TASK_BITS;
  // 4. Floating resources.
  if (Node* node = first_node(step)) {
    // The node's requirement state is initialised just before the resources are resolved, here and
    // in getMaxTasksPossibleOnCluster. This check asks with NOW, the other with IDLE.
    VtClusterResources::initializeResourceReqState(node, 0);
    const int32_t f = VtClusterResources::resolveHowManyResources(node, VtAdapter::NOW, nullptr, 0, 0);
    dprintfx(D_NEGOTIATE,
             "globalResource_check:: Floating resource supports for step %s (STATE: %s), max_total_tasks = %d, "
             "required = %d.\n",
             s, Step::stateName(step->state()), f, clamp32(min_tasks));
    if (!bypass && f < min_tasks)
      refuse(format_text(text, "Floating resources allow %d tasks now, %d needed for this step.\n", f,
                         clamp32(min_tasks)).c_str());
    // A negative answer is not used as a bound.
    if (f >= 0 && f < maxTasks) maxTasks = f;
  }
  dprintfx(D_NEGOTIATE,
           "globalResource_check:: With the global resource constrains, Step %s's maximum possible nodes = %d, max "
           "possible tasks = %d\n\n",
           s, maxNodes, maxTasks);
  if (bypass) {
    // Built last, when the bounds have passed through all the narrowing above, so its numbers
    // match what the caller receives.
    const string& closing = bypass_text(maxNodes, maxTasks);
    SchedulingReasons::add(closing);
    dprintfx(D_NEGOTIATE, "globalResource_check:: The step %s will be bypassed: %s\n", s, closing.c_str());
  }
  return bypass;
}

// Looks only at configured limits and floating resources, not at the counters of current use.
// Gives INT_MAX when nothing limits the step, and appends a line to static_reasons for what falls
// short of the step's minimum tasks; text already there is kept, so a repeated call adds its lines
// again.
int Scheduler::getMaxTasksPossibleOnCluster(cmStep* step) {
  int64_t nodes, total64;
  step_size(step, false, nodes, total64);
  const int32_t total = clamp32(total64);
  int32_t n = INT_MAX;
  string text;
  if (Node* node = first_node(step)) {
    VtClusterResources::initializeResourceReqState(node, 0);
    n = VtClusterResources::resolveHowManyResources(node, VtAdapter::IDLE, nullptr, 0, 0);
    if (n < total)
      step->static_reasons += format_text(text, "Floating consumable resources can only support %d tasks\n", n);
  }
  AuxClassRec* uclass = _kind == BACKFILL ? step->_user_class_rec : nullptr;
  // The order user, group, class, class-user is shared by both arrays, the switch in the reason
  // lambda and the log line; a change to one must be made in all. A missing record counts as -1,
  // no limit.
  const int32_t tasks[4] = {step->_user_rec ? step->_user_rec->max_total_tasks : -1,
                            step->_group_rec ? step->_group_rec->max_total_tasks : -1,
                            step->_class_rec ? step->_class_rec->max_total_tasks : -1,
                            uclass ? uclass->max_total_tasks : -1};
  const int32_t jobs[4] = {step->_user_rec ? step->_user_rec->maxjobs : -1,
                           step->_group_rec ? step->_group_rec->maxjobs : -1,
                           step->_class_rec ? step->_class_rec->maxjobs : -1, uclass ? uclass->maxjobs : -1};
  auto reason = [&](const char* what, int i, int32_t value) {
    switch (i) {
      case 0:
        format_text(text, "%s = %d for user %s\n", what, value, user_name(step));
        break;
      case 1:
        format_text(text, "%s = %d for group %s\n", what, value, group_name(step));
        break;
      case 2:
        format_text(text, "%s = %d for class %s\n", what, value, class_name(step));
        break;
      default:
        format_text(text, "%s = %d for class %s and user %s\n", what, value, class_name(step), user_name(step));
        break;
    }
    step->static_reasons += text;
  };
  for (int i = 0; i < 4; ++i) {
    if (tasks[i] < 0) continue;
    // Each limit can lower the result, but only one below the step's minimum earns a reason. For a
    // minimum of 16 tasks, a user limit of 32 and a group limit of 8, with nothing else limiting,
    // n goes to 32 and then 8, and only the group is named.
    if (tasks[i] < n) n = tasks[i];
    if (tasks[i] < total) reason("max_total_tasks", i, tasks[i]);
  }
  for (int i = 0; i < 4; ++i) {
    // Only a limit of exactly zero matters here, as it leaves no room for even one job however
    // idle the cluster is. A positive limit depends on what is running, which check_global_quotas
    // tests.
    if (jobs[i] != 0) continue;
    n = 0;
    reason("maxjob", i, jobs[i]);
  }
  dprintfx(D_RESERVATION,
           "AR: %s: step %s: max_total_tasks=%d/%d/%d/%d(user/group/class/uclass), "
           "maxjobs=%d/%d/%d/%d(user/group/class/uclass)\n",
           "int Scheduler::getMaxTasksPossibleOnCluster(cmStep*)", step->id().c_str(), tasks[0], tasks[1], tasks[2],
           tasks[3], jobs[0], jobs[1], jobs[2], jobs[3]);
  return n;
}
