/*
 * Changes a held step as a modify order says and reports the outcome with a text for the log.
 * apply() takes the type from entry 0 of the order's type list and either sets the field itself or
 * hands over to a helper for resources, Ketra fields or wall clock limits. Values are fetched by
 * position and exact element type, and the helpers check them before they write, so a refused
 * order leaves the step as it was. The result also says whether the limits changed, which only the
 * two wall clock helpers report.
 */
#include "peers/schedd/ScheddModify.h"

#include <strings.h>

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "config/ConfigKeyword.h"
#include "core/Element.h"
#include "core/ValueElement.h"
#include "model/CmdParms.h"
#include "model/KtDimension.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtResource.h"

namespace ScheddModify {

namespace {

// Both a cap and a marker: set_limits lowers larger values to it, and add_minutes does not extend
// a limit that has reached it.
constexpr int64_t UNLIMITED = 2147483647;
// Keeps the low 12 bits of entry 0, which removes the change flags: WCLIMIT_ADD_MIN with both
// flags set still reads as WCLIMIT_ADD_MIN.
constexpr int32_t TYPE_MASK = 0xFFF;

using M = VtModifyParms;

// Value i of the order when it is of element type `type`; null otherwise.
const Element* value(const VtModifyParms& o, int i, int type) {
  // No conversion is made between kinds. An int sent where a 64-bit int is expected gives null
  // here, as does a position past the end, and the caller turns either into a refusal.
  if (i < 0 || i >= o.values.size()) return nullptr;
  const Element* e = o.values[i];
  return e && e->type() == type ? e : nullptr;
}

// On failure out keeps the value it had, because the number is read into a local first.
bool int_value(const VtModifyParms& o, int i, int32_t& out) {
  const Element* e = value(o, i, VT_TYPE_INT);
  int v = 0;
  if (!e || !e->to_int(v)) return false;
  out = v;
  return true;
}

bool int64_value(const VtModifyParms& o, int i, int64_t& out) {
  const Element* e = value(o, i, VT_TYPE_INT64);
  return e && e->to_int64(out);
}

bool text_value(const VtModifyParms& o, int i, std::string& out) {
  const Element* e = value(o, i, VT_TYPE_STRING);
  if (!e) return false;
  // The cast relies on value() having matched the string type just before. The text is copied, so
  // out does not depend on the order's lifetime.
  out = static_cast<const ElementString*>(e)->value().c_str();
  return true;
}

// Entry i of the type list, 0 when the list is shorter.
int32_t type_entry(const VtModifyParms& o, int i) {
  // Only the upper end is checked, so i must not be negative; the callers pass 0 and 1.
  return i < o.types.size() ? o.types[i] : 0;
}

Outcome refused(const std::string& why) {
  Outcome r;
  r.result = REFUSED;
  r.what = why;
  return r;
}

// limits stays false except for the wall clock changes, whose callers pass true to have the new
// limits passed on.
Outcome applied(const std::string& what, bool limits = false) {
  Outcome r;
  r.result = APPLIED;
  r.what = what;
  r.limits_changed = limits;
  return r;
}

Outcome not_kept(const std::string& what) {
  Outcome r;
  r.result = NOT_KEPT;
  r.what = what;
  return r;
}

std::string type_name(int32_t type) {
  const char* n = VtModifyParms::type_text(type);
  // A type without a text is shown by number, for example "type 22".
  return n ? n : "type " + std::to_string(type);
}

template <typename F>
void each_node(Step& step, F f) {
  ContextList<Node>::cursor_t nc = nullptr;
  for (Node* n = step.nodes().list().next(nc); n; n = step.nodes().list().next(nc)) f(*n);
}

// The amount of name in every node's per-task resources, added where a node names none.
Outcome consumable(Step& step, const char* name, int64_t amount) {
  // Must come before the casts below: -1 cast to an unsigned 64-bit number would become
  // 18446744073709551615.
  if (amount < 0) return refused(std::string(name) + " " + std::to_string(amount) + " is not an amount");
  const string key(name);
  each_node(step, [&](Node& n) {
    // An entry that exists is changed in place and keeps its position; a missing one is added.
    // With ConsumableCpus(2) Licence(1), setting ConsumableCpus to 4 gives ConsumableCpus(4)
    // Licence(1).
    if (VtResource* r = n.resourceReqs().find(key))
      r->set_total(static_cast<uint64_t>(amount));
    else
      n.resourceReqs().add(new VtResource(key, static_cast<uint64_t>(amount)));
  });
  return applied(std::string(name) + " " + std::to_string(amount));
}

// A resource statement read as the central manager reads it: a name given twice counts
// once (the first), an amount above the 64-bit range is clamped; a part that is not
// name(count), a name or an amount that is not valid refuses it.
Outcome statement(Step& step, int32_t type, const std::string& text) {
  std::vector<ConsumableResourceItem> items;
  if (ParseConsumableResourceNameCount(text, items) != RESOURCE_STATEMENT_OK)
    return refused("the statement \"" + text + "\" is not a list of name(count)");
  // Every item is checked into this list before any node is touched, so a bad item late in the
  // statement cannot leave some nodes changed and others not.
  std::vector<std::pair<std::string, int64_t>> kept;
  for (const ConsumableResourceItem& item : items) {
    if (item.name_flags & ConsumableResourceItem::NAME_INVALID)
      return refused("\"" + item.name + "\" is not a resource name");
    // Stands before the amount check, so a repeated name is skipped even when its own amount is
    // marked invalid.
    if (item.name_flags & ConsumableResourceItem::NAME_DUPLICATE) continue;
    if (item.value_flags & ConsumableResourceItem::VALUE_INVALID)
      return refused("the amount of \"" + item.name + "\" is not valid");
    kept.emplace_back(item.name, item.amount);
  }
  // Only NODE_RESOURCES goes to the per-node list; RESOURCES and DSTG_RESOURCES both replace the
  // per-task one.
  const bool per_node = type == M::NODE_RESOURCES;
  each_node(step, [&](Node& n) {
    VtResourceList& list = per_node ? n.nodeResourceReqs() : n.resourceReqs();
    // The statement replaces the whole list rather than merging into it. The loop asks for the
    // first entry again after each removal, so it never steps on from an entry that is gone. An
    // empty statement therefore clears the list and still counts as applied.
    VtResourceList::cursor_t cur = nullptr;
    while (VtResource* r = list.getFirstResource(cur)) list.remove(r);
    // New VtResource objects are made for each node, so no two nodes share one.
    for (const auto& [name, count] : kept)
      list.add(new VtResource(string(name.c_str()), static_cast<uint64_t>(count)));
  });
  return applied(type_name(type) + " \"" + text + "\"");
}

// 8 to 13, 18, 19: the Ketra partition the step asks for. A size, a shape and a named
// partition exclude each other, as the central manager keeps them.
Outcome ketra(Step& step, const VtModifyParms& o, int32_t type) {
  StepVars& v = step.stepVars();
  const bool wants_int = type == M::KT_SIZE || type == M::KT_CONNECTION || type == M::KT_ROTATE ||
                         type == M::KT_PARTITION_TYPE;
  int32_t n = 0;
  std::string text;
  // The kind of value follows from the type: four of the types carry an int, the others a text.
  // Exactly one of n and text is filled, and the messages further down choose between them by the
  // same test.
  if (wants_int ? !int_value(o, 0, n) : !text_value(o, 0, text))
    return refused(wants_int ? "its value is not an int" : "its value is not a text");
  const std::string name = type_name(type);
  // Stays true for KT_ROTATE, the one case with no validity result: any int is accepted, and 5 is
  // reported as True.
  bool valid = true;
  switch (type) {
    case M::KT_SIZE: valid = v.request_kt_size(n); break;
    case M::KT_SHAPE: valid = v.request_kt_shape(text.c_str()); break;
    case M::KT_CONNECTION: valid = v.request_kt_connection(n); break;
    case M::KT_PARTITION: valid = v.request_kt_partition(string(text.c_str())); break;
    case M::KT_ROTATE: v.request_kt_rotate(n != 0); break;
    case M::KT_REQUIREMENTS: valid = v.request_kt_requirements(string(text.c_str())); break;
    case M::KT_PARTITION_TYPE: valid = v.request_kt_partition_type(n); break;
    default: valid = v.request_kt_user_list(text.c_str()); break;   // KT_USER_LIST
  }
  if (!valid)
    return refused(wants_int ? "the value " + std::to_string(n) + " is not valid"
                             : "the value \"" + text + "\" is not valid");
  if (type == M::KT_ROTATE) return applied(name + (n != 0 ? " True" : " False"));
  return applied(name + " " + (wants_int ? std::to_string(n) : "\"" + text + "\""));
}

// 3: minutes added to each limit the central manager extended (its change flags).
Outcome add_minutes(Step& step, const VtModifyParms& o) {
  int32_t minutes = 0;
  if (!int_value(o, 0, minutes)) return refused("its value is not an int of minutes");
  if (minutes < 0) return refused("a negative increment of " + std::to_string(minutes) + " minutes");
  // Widened before the multiplication: 40000000 minutes are 2400000000 seconds, which do not fit
  // in 32 bits.
  int64_t increment = static_cast<int64_t>(minutes) * 60;
  int32_t flags = type_entry(o, 0);
  StepVars& v = step.stepVars();
  int64_t hard = v.wallClockHard(), soft = v.wallClockSoft();
  // Leaves out a negative limit such as -1 and one at or above UNLIMITED. An order whose flagged
  // limits are all of this kind ends as NOT_KEPT, even though its flags are set.
  auto extendable = [](int64_t limit) { return limit >= 0 && limit < UNLIMITED; };
  bool changed = false;
  // Each limit needs its own flag. From 3600,3000 an order of 10 minutes with only the hard flag
  // gives 4200,3000.
  if ((flags & M::HARD_LIMIT_CHANGED) && extendable(hard)) {
    hard = extend_limit(hard, increment);
    changed = true;
  }
  if ((flags & M::SOFT_LIMIT_CHANGED) && extendable(soft)) {
    soft = extend_limit(soft, increment);
    changed = true;
  }
  if (!changed) return not_kept("no limit of the step is extended by the order");
  // Both limits are written together; one that was not extended goes back with the value read
  // above.
  v.set_wallClock(hard, soft);
  return applied("wall clock limits " + std::to_string(hard) + "," + std::to_string(soft), true);
}

// 21: the new limits the central manager took (its change flags: the soft one's flag in
// entry 0 for a running step, in entry 1 for an idle one).
Outcome set_limits(Step& step, const VtModifyParms& o) {
  int64_t new_hard = 0, new_soft = 0;
  // Both values have to be present even when only one of them is flagged, since their positions
  // tell hard from soft.
  if (!int64_value(o, 0, new_hard) || !int64_value(o, 1, new_soft))
    return refused("its values are not two 64-bit ints (hard, soft)");
  // The two entries are merged, so the running and the idle form need no separate handling. The
  // type number is still in these bits, so test them only against the change flags.
  int32_t flags = type_entry(o, 0) | type_entry(o, 1);
  StepVars& v = step.stepVars();
  int64_t hard = v.wallClockHard(), soft = v.wallClockSoft();
  bool changed = false;
  // The pointers lead to the local copies, not to the step. A valid hard limit followed by a soft
  // limit of 0 is refused with the step unchanged, because set_wallClock is reached only after the
  // loop.
  for (auto [flag, given, limit] : {std::make_tuple(M::HARD_LIMIT_CHANGED, new_hard, &hard),
                                    std::make_tuple(M::SOFT_LIMIT_CHANGED, new_soft, &soft)}) {
    // The value of an unflagged limit is not looked at: an order of 9999,3500 with only the soft
    // flag turns 3600,3000 into 3600,3500.
    if (!(flags & flag)) continue;
    if (given <= 0) return refused("a limit of " + std::to_string(given) + " seconds");
    *limit = given < UNLIMITED ? given : UNLIMITED;
    changed = true;
  }
  if (!changed) return not_kept("no limit of the step is changed by the order");
  v.set_wallClock(hard, soft);
  return applied("wall clock limits " + std::to_string(hard) + "," + std::to_string(soft), true);
}

}  // namespace

int64_t extend_limit(int64_t limit, int64_t increment) {
  return StepVars::extend_wall_clock_limit(limit, increment);
}

int32_t type_of(const VtModifyParms& order) { return type_entry(order, 0) & TYPE_MASK; }

// Entries after the first are ignored.
std::string step_of(const VtModifyParms& order) {
  if (order.steps.size() < 1) return std::string();
  return order.steps[0].c_str();
}

Outcome apply(Step& step, const VtModifyParms& o) {
  int32_t type = type_of(o);
  StepVars& v = step.stepVars();
  std::string text;
  int32_t i = 0;
  int64_t i64 = 0;
  switch (type) {
    case M::CONSUMABLE_CPUS:
      if (!int_value(o, 0, i)) return refused("its value is not an int");
      return consumable(step, "ConsumableCpus", i);
    case M::CONSUMABLE_MEMORY:
      if (!int64_value(o, 0, i64)) return refused("its value is not a 64-bit int");
      return consumable(step, "ConsumableMemory", i64);
    case M::WCLIMIT_ADD_MIN:
      return add_minutes(step, o);
    case M::WALL_CLOCK_LIMIT:
      return set_limits(step, o);
    case M::JOB_CLASS:
      // An empty class is refused, whereas ACCOUNT_NO below accepts an empty text.
      if (!text_value(o, 0, text) || text.empty()) return refused("it names no class");
      v.set_step_class(string(text.c_str()));
      return applied("class " + text);
    case M::ACCOUNT_NO:
      if (!text_value(o, 0, text)) return refused("its value is not a text");
      v.set_account(string(text.c_str()));
      return applied("account \"" + text + "\"");
    case M::STARTDATE:
      if (!int_value(o, 0, i)) return refused("its value is not an int (a time)");
      v.set_start_date(i);
      return applied("start date " + std::to_string(i));
    case M::RESOURCES:
    case M::NODE_RESOURCES:
    case M::DSTG_RESOURCES:
      if (!text_value(o, 0, text)) return refused("its value is not a text");
      return statement(step, type, text);
    case M::CLUSTER_OPTION: {
      if (!text_value(o, 0, text)) return refused("its value is not a text");
      // The comparison ignores case but the text is stored as it was sent, so "NONE" is kept in
      // capitals.
      bool scale_across = strcasecmp(text.c_str(), "scale_across") == 0;
      if (!scale_across && strcasecmp(text.c_str(), "none") != 0)
        return refused("\"" + text + "\" is no cluster option");
      v.set_cluster_option(string(text.c_str()));
      // The flag is set or cleared along with the option, so that going back to "none" also takes
      // SCALE_ACROSS away.
      v.set_flags(scale_across ? v.flags() | StepVars::SCALE_ACROSS
                               : v.flags() & ~StepVars::SCALE_ACROSS);
      return applied("cluster option " + text);
    }
    case M::SYSPRIO: {
      int32_t n = 0;
      if (!int_value(o, 0, n)) return refused("its value is not an int");
      step.stepVars().fix_sysprio(n);
      return applied("SYSPRIO fixed at " + std::to_string(n));
    }
    case M::PREEMPTABLE: {
      int32_t n = 0;
      if (!int_value(o, 0, n)) return refused("its value is not an int");
      StepVars& v = step.stepVars();
      // The flag has the opposite sense of the value: 1 clears NOT_PREEMPTABLE and 0 sets it. Any
      // other number leaves the flags alone and is reported as NOT_KEPT, not as an error.
      if (n == 1) v.set_flags(v.flags() & ~StepVars::NOT_PREEMPTABLE);
      else if (n == 0) v.set_flags(v.flags() | StepVars::NOT_PREEMPTABLE);
      else return not_kept("a preemptable value of " + std::to_string(n) + " changes nothing");
      return applied(n ? "preemptable" : "not preemptable");
    }
    case M::KT_SIZE:
    case M::KT_SHAPE:
    case M::KT_CONNECTION:
    case M::KT_PARTITION:
    case M::KT_ROTATE:
    case M::KT_REQUIREMENTS:
    case M::KT_PARTITION_TYPE:
    case M::KT_USER_LIST:
      return ketra(step, o, type);
    default:
      return refused("unknown modify type " + std::to_string(type));
  }
}

}  // namespace ScheddModify
