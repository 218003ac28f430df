// cmMachine: availability, START expression, requirement checks, adapters, load prediction
// and run-class records. The caller holds the machine lock.
#include <cstdlib>
#include <cstring>

#include "config/Expression.h"
#include "core/ValueElement.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "model/MachineVariables.h"
#include "model/VtAdapter.h"
#include "model/Node.h"
#include "cm/model/RequirementsExpression.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"

namespace {

constexpr uint64_t D_SCHEDULER = 0x20000;
// Stands for a priority that could not be worked out. evaluateMachprio returns this exact
// constant, so adjust_loadavg can compare the floats with != and meet no rounding.
constexpr float MACHPRIO_UNKNOWN = -1000000000.0f;

// 0 true, -9 false, -8 not evaluable; the text is logged as "requirement str %s \n".
int evaluate_requirements(const string& text, cmMachine* m, Context* step, Context* job) {
  dprintfx(D_SCHEDULER, "requirement str %s \n", text.c_str());
  Expression* e = scan(text.c_str());
  if (!e) return -8;
  int result = 1;
  int rc = evaluate_bool(e, &result, m, step, job);
  // Freed before the result is looked at, so both returns below leave nothing behind; this
  // expression is scanned anew on each call and not cached as START is.
  free_expr(e);
  if (rc < 0) return -8;
  return result == 1 ? 0 : -9;
}

}  // namespace

// The kind returned by fetch_own picks the element type. A name that is not one of the machine's
// own variables gives -1, matches no case and goes on to VtMachine::fetch.
Element* cmMachine::fetch(const char* name) {
  VariableValue v;
  switch (fetch_own(name, v)) {
    case VariableValue::INT:
      // Disk is the one 64-bit variable.
      return name[0] == 'D' ? Element::allocate_int64(v.i) : Element::allocate_int(static_cast<int>(v.i));
    case VariableValue::FLOAT: return Element::allocate_float(v.f);
    case VariableValue::STRING: return Element::allocate_string(v.s);
    case VariableValue::STRINGS: return new ElementArray(*v.strings);
  }
  return VtMachine::fetch(name);
}

namespace {

// The slot of a name among the machine's own variables (model/MachineVariables.h), -1 for
// another name.
int own_variable(const char* name) { return machine_variable(name); }

// The value of the machine's own variable in a slot: its kind, -1 for no slot.
int own_value(const cmMachine& m, int slot, VariableValue& out) {
  auto number = [&out](int64_t v) {
    out.kind = VariableValue::INT;
    out.i = v;
    return out.kind;
  };
  auto text = [&out](const string& v) {
    out.kind = VariableValue::STRING;
    out.s = v.c_str();
    return out.kind;
  };
  switch (slot) {
    case MV_LOAD_AVG:
      out.kind = VariableValue::FLOAT;
      out.f = m.load_average();
      return out.kind;
    case MV_MACHINE: return text(m.name());
    case MV_ARCH: return text(m.architecture());
    case MV_OPSYS: return text(m.opsys());
    case MV_DISK: return number(m.disk());
    case MV_KEYBOARD_IDLE: return number(m.keyboard_idle());
    case MV_CUSTOM_METRIC: return number(m.custom_metric());
    case MV_FEATURE:
      out.kind = VariableValue::STRINGS;
      out.strings = &m.features();
      return out.kind;
  }
  return -1;
}

}  // namespace

// The class number is made on the first call and shared by later ones. The machine's own variables
// are tried first; another name gets slot -1, own_value then returns -1, and the name passes to
// fetch_value_fields with the same memo.
int cmMachine::fetch_value(const char* name, VariableValue& out, VariableMemo* memo) {
  static const uint32_t cls = new_variable_class();
  if (own_value(*this, variable_slot(cls, name, memo, own_variable), out) >= 0) return FETCH_VALUE;
  return fetch_value_fields(name, memo);
}

int cmMachine::fetch_own(const char* name, VariableValue& out) const {
  return own_value(*this, own_variable(name), out);
}

// A state other than these three, an empty one included, gives 0. cmMachineGroup keeps this result
// as state_avail, so a machine whose answer changes no longer fits its group.
int cmMachine::check_state_avail() {
  string state = startd_state();
  int avail = state == string("Idle") || state == string("Running") || state == string("Busy");
  dprintfx(D_SCHEDULER, "Machine %s with state %s in check_state_avail\n", name().c_str(), state.c_str());
  return avail;
}

// START is evaluated without a step here, so an expression that cannot be decided from the machine
// alone makes it unavailable. An empty START text ends the same way, because evaluateSTART returns
// -1 for it. The starter and flag tests come first and spare the evaluation.
int cmMachine::check_server_avail() {
  static const char* const who = "int cmMachine::check_server_avail()";
  if (max_starters < 1 || flag_is_set(HELD_FROM_SERVERPATH)) return 0;
  int result = 1;
  int rc = evaluateSTART(nullptr, result);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Machine %s - start expression cannot be evaluated\n", name().c_str());
    return 0;
  }
  dprintfx(D_SCHEDULER, "%s: %s START expression evaluates to %s\n", who, name().c_str(), result ? "TRUE" : "FALSE");
  return result ? 1 : 0;
}

// The key is the bare expression text, but what is stored for it is an assignment: the text
// LoadAvg < 2 goes in as START = LoadAvg < 2. A changed text misses the cache and gets an entry of
// its own.
CachedExpression::EntryPtr cmMachine::startExpression() {
  const string& text = getSTARTExpr();
  if (text.empty()) return nullptr;
  CachedExpression::EntryPtr entry = start_expr.find(text);
  if (!entry) {
    string assignment("START = ");
    assignment += text;
    entry = start_expr.store(text, assignment.c_str());
  }
  return entry;
}

// With no entry the result is -1 and value is left as it was, so callers must look at the return
// code before they read value.
int cmMachine::evaluateSTART(cmStep* step, int& value) {
  CachedExpression::EntryPtr entry = startExpression();
  return entry ? evaluateSTART(*entry, step, value) : -1;
}

// A positive code from evaluate_bool is folded into 0. Callers test for a negative code and take
// the truth from value.
int cmMachine::evaluateSTART(const CachedExpression::Entry& start, cmStep* step, int& value) {
  const Expression* e = start.expr.get();
  // The step, when given, is the first context: its names come before the machine's.
  int rc = step ? evaluate_bool(e, &value, step, this, nullptr) : evaluate_bool(e, &value, this, nullptr, nullptr);
  return rc < 0 ? rc : 0;
}

// Without the cluster's vm_image_paging_plus_real setting, swap alone counts and large_page M is
// refused outright. With it, M is held against free large pages alone, Y against swap, real memory
// and large pages together, and other values against swap and real memory. The step must not be
// null; reason may be null and is written on a refusal only.
bool cmMachine::image_fits(cmStep* step, string* reason) {
  VtCluster* cluster = VtConfig::this_cluster;
  const bool paging_plus_real = cluster && cluster->vm_image_paging_plus_real();
  const int32_t large_page = step->stepVars().large_page();
  const long long image = static_cast<long long>(step->stepVars().image_size());
  if (!paging_plus_real) {
    if (large_page == StepVars::LARGE_PAGE_M) {
      if (reason)
        dprintfToBuf(*reason, 0,
                     "Step %s has specified large_page = M. Machine %s can not be used for this step unless "
                     "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
                     step->id().c_str(), name().c_str());
      return false;
    }
    // Not clamped, unlike the figures below: a reported -1 refuses even an image size of 0.
    const long long swap = static_cast<long long>(get_swap_space());   // as reported
    if (image <= swap) return true;
    if (reason)
      dprintfToBuf(*reason, 0,
                   "Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n", swap,
                   name().c_str(), image, step->id().c_str());
    return false;
  }
  // A negative report counts as nothing. Otherwise it would take away from the sum, and two values
  // of -1 multiplied for the large pages would come out as a positive 1.
  auto positive = [](int64_t v) { return v < 0 ? int64_t(0) : v; };
  const long long swap = positive(get_swap_space());
  // The sums are in KB, so real memory is scaled up and the large page product down by 1024. With
  // swap 100000, real memory 512 and 10 free pages of 16777216, real is 524288 and large is
  // 163840: an M step fits up to 163840 KB, a Y step up to 788128 and others up to 624288.
  const long long real = positive(free_real_memory()) * 1024;
  const long long large = positive(get_large_page_size()) * positive(large_page_free()) / 1024;
  if (large_page == StepVars::LARGE_PAGE_M) {
    if (image <= large) return true;
    if (reason)
      dprintfToBuf(*reason, 0,
                   "Step %s has specified large_page = M. The free Large Page memory (%lld KB) of machine %s is "
                   "less than the image_size requirement (%lld KB) of step.\n",
                   step->id().c_str(), large, name().c_str(), image);
    return false;
  }
  if (large_page == StepVars::LARGE_PAGE_Y) {
    if (image <= swap + real + large) return true;
    if (reason)
      dprintfToBuf(*reason, 0,
                   "Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page memory (%lld KB) "
                   "of machine %s is less than  image_size requirement (%lld KB) of Step %s.\n",
                   swap, real, large, name().c_str(), image, step->id().c_str());
    return false;
  }
  if (image <= swap + real) return true;
  if (reason)
    dprintfToBuf(*reason, 0,
                 "Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less than "
                 "image_size requirement (%lld KB) of Step %s.\n",
                 swap, real, name().c_str(), image, step->id().c_str());
  return false;
}

// The text is brought in line with the run policy on each call, and the reference leads to the
// machine's own copy, which a later call may change. With no policy or an empty START the text is
// empty, which startExpression answers with null.
string& cmMachine::getSTARTExpr() {
  VtRunpolicy* p = runpolicy();
  if (!p || p->_start_expr.empty()) {
    start_expr_text = "";
  } else if (start_expr_text != p->_start_expr) {
    // A run policy reported with another START expression replaces the cached text.
    start_expr_text = p->_start_expr;
  }
  return start_expr_text;
}

// The fail_format must take exactly one string, the machine name. A missing cluster, a missing
// MACHPRIO expression and a failed evaluation all end in MACHPRIO_UNKNOWN.
float cmMachine::evaluateMachprio(const char* fail_format) {
  VtCluster* cluster = VtConfig::this_cluster;
  Expression* e = cluster ? cluster->machprio() : nullptr;
  float v = 0.0f;
  if (!e || evaluate_float(e, &v, this, nullptr, nullptr) < 0) {
    dprintfx(D_ALWAYS, fail_format, name().c_str());
    return MACHPRIO_UNKNOWN;
  }
  return v;
}

// The first adjustment starts from the current load average, later ones from the last prediction,
// so they add up. With load 1.0 and increment 0.5, a count of 2 predicts 2.0, and a count of 1
// after it predicts 2.5. Without a model the increment is 0.
int cmMachine::adjust_loadavg(int count) {
  float current = static_cast<float>(load_average());
  double increment = cmModel::themodel ? cmModel::themodel->loadavg_increment : 0.0;
  double base = loadavg_adjustments > 0 ? predicted_loadavg : current;
  predicted_loadavg = static_cast<float>(base + count * increment);
  loadavg_adjustments += 1;
  // MACHPRIO reads the load through load_average(), so the prediction takes its place during the
  // evaluation. The value read at the start is put back below; otherwise later readers would take
  // the prediction for the real load.
  set_load_average(predicted_loadavg);
  machprio = evaluateMachprio("Cannot evaluate \"MACHPRIO\" for machine %s\n");
  if (machprio != MACHPRIO_UNKNOWN)
    dprintfx(D_SCHEDULER, "MACHPRIO for machine %s is %f\n", name().c_str(), machprio);
  new_machprio = machprio;
  set_load_average(current);
  return 0;
}

// The requirements are read from the step's first node. No step, no node or empty requirements
// count as met, and a text that compose refuses gives -8, the code for not evaluable.
int cmMachine::checkStepRequirements(cmStep* step) {
  if (!step) return 0;
  UiList<Node>::cursor_t cur = nullptr;
  Node* first = step->nodes().list().next(cur);
  if (!first || first->requirements().empty()) return 0;
  string text;
  if (!RequirementsExpression::compose(first->requirements(), text)) {
    dprintfx(D_ALWAYS, "Requirements of step %s are refused: \"%s\" is not one closed expression.\n",
             step->id().c_str(), first->requirements().c_str());
    return -8;
  }
  return evaluate_requirements(text, this, step, step->job());
}

// The type becomes a feature requirement evaluated without step or job, so the machine alone
// decides it. An empty type is met by any machine.
int cmMachine::checkMachineTypeRequirements(const string& type) {
  if (type.empty()) return 0;
  string text;
  if (!RequirementsExpression::composeFeature(type, text)) {
    dprintfx(D_ALWAYS, "Machine type \"%s\" is refused: a machine type holds no quote, backslash or control character.\n",
             type.c_str());
    return -8;
  }
  return evaluate_requirements(text, this, nullptr, nullptr);
}

int cmMachine::hasAdapter(VtAdapter* wanted) {
  if (!wanted) return 0;
  for (int i = 0; i < adapterCount(); ++i)
    if (VtAdapter* a = adapter(i); a && a->match(*wanted)) return 1;
  return 0;
}

// Asking for a class the machine has no record of adds one to runclasspath, so even a plain lookup
// can change the machine. A null class is the one case that returns null.
RunClassRec* cmMachine::get_runclass(ClassRec* cls) {
  if (!cls) return nullptr;
  RunClassRec* rec = static_cast<RunClassRec*>(runclasspath.find(cls->name));
  if (rec) return rec;
  rec = new RunClassRec(cls);
  // A new record follows the deferred copies its machine's counters follow.
  if (tasks_running.followsCopies()) rec->tasks_running.followCopies();
  runclasspath.insert(rec, cls->name);
  // Noted when a record is added, not when one is found, since a found record leaves the path
  // unchanged.
  noteMapInputsChange();
  return rec;
}
