/*
 * Computes a step's system priority by evaluating the cluster's SYSPRIO expression against the
 * step itself. build_step_context stores the stanza priorities and the relative queue date
 * beforehand; calculate_sysprio then refreshes the job counts and fair share figures from the user
 * and group records and the usage reader. The step answers variable names through one shared table
 * of its fields, so the values must be in those fields before evaluation starts.
 */
#include "cm/model/StepContext.h"

#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/StanzaType.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/Element.h"
#include "cm/model/FairShareUsage.h"
#include "cm/model/cmFairShare.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/Job.h"
#include "cm/model/cmStep.h"
#include "cm/queues/RecordStanza.h"
#include "cm/queues/UserRec.h"

namespace {

// The stanza's priority; without the stanza and a "default" one the daemon stops.
int32_t stanza_priority(const char* name, VT_Type type, const char* null_message) {
  VtConfig* stanza = record_stanza(name, type);
  if (stanza == nullptr) {
    dprintfx(D_ALWAYS, "%s", null_message);
    VT_FATAL(null_message);
  }
  int32_t prio = stanza->get_int("priority");
  // The priority has been copied out by now, so the reference on the stanza can go.
  stanza->rel_ref("void build_step_context(cmStep*)");
  return prio;
}

// Without a model the base is 0 and QDate becomes the plain queue date.
int32_t base_time() { return cmModel::themodel ? cmModel::themodel->start_time : 0; }

}  // namespace

// The step's queue date, group and class must be set before this runs. QDate counts from the
// model's start: a step queued 30 seconds after it gets 30, one queued before it a negative
// number.
void build_step_context(cmStep* step) {
  step->_exec_size = step->execSize();
  const char* owner = step->job() ? step->job()->owner().c_str() : "";
  step->UserPrio = stanza_priority(owner, VT_USER_STANZA, "cmStep::build_step_context: User stanza is NULL.\n");
  step->GroupPrio = stanza_priority(step->stepVars().group().c_str(), VT_GROUP_STANZA,
                                    "cmStep::build_step_context: Group stanza is NULL.\n");
  dprintfx(D_CONFIG, "Step %s group prio is %d\n", step->id().c_str(), step->GroupPrio);
  step->ClassPrio = stanza_priority(step->stepVars().step_class().c_str(), VT_CLASS_STANZA,
                                    "cmStep::build_step_context: Class stanza is NULL.\n");
  step->QDate = step->queue_date - base_time();
}

// All six figures are cleared first, so with fair share off, no reader or no record they read 0
// and not what an earlier call left.
void cmStep::get_fair_share_values() {
  UserTotalShares = UserUsedShares = UserUsedKtShares = 0;
  GroupTotalShares = GroupUsedShares = GroupUsedKtShares = 0;
  if (!fair_share_on()) return;
  // One positive rate is enough, whichever of the two it is.
  if (!(cmFairShare::cpu_per_share.load() > 0 || cmFairShare::cnode_seconds_per_share.load() > 0)) return;
  // The prefixes keep a user and a group of the same name apart in the usage reader.
  std::string user_key = std::string("USER_") + (job() ? job()->owner().c_str() : "");
  std::string group_key = std::string("GROUP_") + stepVars().group().c_str();
  if (FairShareUsage* usage = cmModel::themodel ? cmModel::themodel->fairShareUsage() : nullptr) {
    UserUsedShares = usage->get_used_shares(user_key, UserUsedKtShares);
    GroupUsedShares = usage->get_used_shares(group_key, GroupUsedKtShares);
  }
  if (_user_rec) UserTotalShares = _user_rec->fair_shares;
  if (_group_rec) GroupTotalShares = _group_rec->fair_shares;
  dprintfx(D_FAIRSHARE,
           "FAIRSHARE: %s: Step %s: %s: total_shares = %d, used_shares = %d, used_kt_shares = %d; %s: "
           "total_shares = %d, used_shares = %d, used_kt_shares = %d\n",
           "void cmStep::get_fair_share_values()", id().c_str(), user_key.c_str(), UserTotalShares, UserUsedShares,
           UserUsedKtShares, group_key.c_str(), GroupTotalShares, GroupUsedShares, GroupUsedKtShares);
}

// A fixed priority is returned before any variable is touched. Otherwise the counts are copied
// from the records on each call, so the expression sees the present load; without a record the
// step keeps the counts it had.
int cmStep::calculate_sysprio() {
  if (flag_is_set(SYSPRIO_FIXED)) return sysprio();
  if (_user_rec) {
    UserRunningJobs = _user_rec->steps_running.getReal();
    UserQueuedJobs = _user_rec->steps_queued;
    UserTotalJobs = _user_rec->total_steps;
  }
  if (_group_rec) {
    GroupRunningJobs = _group_rec->steps_running.getReal();
    GroupQueuedJobs = _group_rec->steps_queued;
    GroupTotalJobs = _group_rec->total_steps;
  }
  if (jobType() == 4) JobIsKetra = 1;
  get_fair_share_values();
  Expression* e = VtConfig::this_cluster ? VtConfig::this_cluster->sysprio() : nullptr;
  int result = 0;
  // The step is passed as the context in which names are looked up. A missing expression or a
  // failed evaluation gives 0, which a valid expression can give too; the log line tells them
  // apart.
  if (e == nullptr || evaluate_int(e, &result, this) < 0) {
    dprintfx(D_ALWAYS, "Cannot evaluate \"SYSPRIO\" for step %s\n", id().c_str());
    return 0;
  }
  if (fair_share_on())
    dprintfx(D_CONFIG, "FAIRSHARE: SYSPRIO for step %s is %d \n", id().c_str(), result);
  else
    dprintfx(D_CONFIG, "SYSPRIO for step %s is %d \n", id().c_str(), result);
  return result;
}

namespace {

// Ties a variable name to the field that holds its value. step_variable finds a name only if it is
// stored in lower case, has at most LONGEST characters and begins with a letter tested there, so a
// new row may need those changed too.
struct StepVariable {
  std::string_view name;   // lower case: the names are case-blind
  int32_t cmStep::*field;
};

// The step's own variables.
constexpr StepVariable kStepVariables[] = {
    {"groupqueuedjobs", &cmStep::GroupQueuedJobs},   {"grouprunningjobs", &cmStep::GroupRunningJobs},
    {"grouptotaljobs", &cmStep::GroupTotalJobs},     {"grouptotalshares", &cmStep::GroupTotalShares},
    {"groupusedshares", &cmStep::GroupUsedShares},   {"groupusedktshares", &cmStep::GroupUsedKtShares},
    {"userqueuedjobs", &cmStep::UserQueuedJobs},     {"userrunningjobs", &cmStep::UserRunningJobs},
    {"usertotaljobs", &cmStep::UserTotalJobs},       {"usertotalshares", &cmStep::UserTotalShares},
    {"userusedshares", &cmStep::UserUsedShares},     {"userusedktshares", &cmStep::UserUsedKtShares},
    {"jobisketra", &cmStep::JobIsKetra},             {"qdate", &cmStep::QDate},
    {"userholdtime", &cmStep::_user_hold_accumulated},
    {"userprio", &cmStep::UserPrio},                 {"groupprio", &cmStep::GroupPrio},
    {"classprio", &cmStep::ClassPrio},
};

// The index of the step's own variable of that name in kStepVariables, -1 for a name that
// is not one of them.
int step_variable(const char* name) {
  // Built once, at the first call. The keys are views of the table's string literals, which last
  // as long as the program.
  static const std::unordered_map<std::string_view, int> index = [] {
    std::unordered_map<std::string_view, int> m;
    for (size_t k = 0; k < std::size(kStepVariables); ++k) m.emplace(kStepVariables[k].name, static_cast<int>(k));
    return m;
  }();
  constexpr size_t LONGEST = 17;   // "groupusedktshares"
  // The table's names are ASCII: folding the ASCII letters finds them.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  // Every name of the table begins with one of these letters; others skip the table.
  const char first = name ? lower(name[0]) : '\0';
  if (first == 'g' || first == 'u' || first == 'j' || first == 'q' || first == 'c') {
    char folded[LONGEST + 1];
    size_t n = 0;
    // Copies at most 18 characters, which just fills the buffer. A count of 18 means the name is
    // too long, as with GroupUsedKtSharesX, and it is refused without a search.
    for (; name[n] != '\0' && n <= LONGEST; ++n) folded[n] = lower(name[n]);
    if (n <= LONGEST) {
      auto it = index.find(std::string_view(folded, n));
      if (it != index.end()) return it->second;
    }
  }
  return -1;
}

}  // namespace

// The step's own names come first; Context::fetch is asked only about the others.
Element* cmStep::fetch(const char* name) {
  int v = step_variable(name);
  if (v >= 0) return Element::allocate_int(this->*kStepVariables[v].field);
  return Context::fetch(name);
}

// Finds the same names as fetch, through the same table, but writes the integer into out, so there
// is no Element to release.
int cmStep::fetch_value(const char* name, VariableValue& out, VariableMemo* memo) {
  static const uint32_t cls = new_variable_class();
  int v = variable_slot(cls, name, memo, step_variable);
  if (v >= 0) {
    out.kind = VariableValue::INT;
    out.i = this->*kStepVariables[v].field;
    return FETCH_VALUE;
  }
  return fetch_value_fields(name, memo);
}
