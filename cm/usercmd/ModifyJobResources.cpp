// The modify types that change the consumable resources a step asks for: CONSUMABLE_CPUS
// (1) and CONSUMABLE_MEMORY (2) set one amount for every task, RESOURCES (14) and
// DSTG_RESOURCES (17) replace the tasks' statement, NODE_RESOURCES (15) the nodes' own.
// A resource is named per task or per node, never both; a statement must read, name
// resources by their form and stay within the class's maxima. A step on modify hold that
// gets a new statement is released.
#include "cm/usercmd/ModifyJobInboundTransaction.h"

#include <string>
#include <vector>

#include "config/ConfigKeyword.h"
#include "core/string.h"
#include "log/Printer.h"
#include "model/CmdParms.h"
#include "model/Node.h"
#include "model/VtClusterResources.h"
#include "model/VtResource.h"

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/orders/JobFlagsCommand.h"
#include "cm/queues/ClassRec.h"

namespace {

constexpr uint64_t D_MODIFY_TRACE = 0x28000;   // the flow of a request and its value
constexpr uint64_t D_RESOURCE_WARNING = 0x83;

const char* sid(cmStep* s) { return s->id().c_str(); }

// The refusal of a resource change: its text logged, code -28 with the text.
ModifyOutcome refuse_resources(const string& text) {
  dprintfx(D_ALWAYS, "%s", text.c_str());
  return ModifyOutcome::refused(ModifyJobInboundTransaction::BAD_RESOURCES, text);
}

// 2512-590: the resource is named at both levels.
ModifyOutcome refuse_both_levels(const string& name) {
  string text;
  dprintfToBuf(text, D_ALWAYS, 2, 215,
               "%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is specified by both the "
               "\"resources\" and \"node_resources\" statements.\n",
               dprintf_command(), log_escaped(name.c_str()).c_str());
  return refuse_resources(text);
}

// Replaces the list's entries by copies of the parsed requirements.
void replace_requirements(VtResourceList& list, const std::vector<ConsumableResourceItem>& reqs) {
  VtResourceList::cursor_t cur = nullptr;
  list.destroy(cur);
  for (const ConsumableResourceItem& r : reqs)
    list.add(new VtResource(string(r.name.c_str()), static_cast<uint64_t>(r.amount)));
}

// The class maximum of that name that the amount exceeds, or null.
const std::pair<std::string, int64_t>* exceeded(const std::vector<std::pair<std::string, int64_t>>& maxima,
                                                const ConsumableResourceItem& r) {
  for (const auto& m : maxima)
    if (m.first == r.name && m.second < r.amount) return &m;
  return nullptr;
}

// A step on modify hold that a resource change leaves with what it needs is released:
// back through its records and queues as a new arrival when no other hold keeps it, and
// its schedd is told its flags.
void release_modify_hold(cmStep* step) {
  if (!step->flag_is_set(cmStep::MODIFY_HOLD)) return;
  cmModel* c = cmModel::themodel;
  c->dequeue_step(step);
  step->clear_flag(cmStep::MODIFY_HOLD);
  if (!step->flag_is_set(cmStep::HOLD_FLAGS) && step->state() == Step::IDLE) {
    c->remove_from_user_records(step);
    c->add_to_user(step);
  }
  c->enqueue_step(step);
  dprintfx(D_USERCMD_FLOW, "Step %s is released from its modify hold.\n", sid(step));
  step->queueToSchedd(new JobFlagsCommand(step));
  c->setTapFlag();
}

}  // namespace

ModifyOutcome ModifyJobInboundTransaction::modify_consumable(cmStep* step) {
  const bool cpus = command_type == VtModifyParms::CONSUMABLE_CPUS;
  const char* name = cpus ? "ConsumableCpus" : "ConsumableMemory";
  int64_t amount = 0;
  if (cpus) {
    int32_t v = 0;
    if (!value_int(0, v)) return check_values();
    amount = v;
  } else if (!value_int64(0, amount)) {
    return check_values();
  }
  dprintfx(D_MODIFY_TRACE, "Modify %s to be %lld\n", name, static_cast<long long>(amount));
  // A negative amount would be read as a huge one that no machine could ever serve.
  if (amount < 0) {
    string text;
    dprintfToBuf(text, D_ALWAYS, 2, 175, "%1$s: The value associated with consumable resource \"%2$s\" is not valid.\n",
                 dprintf_command(), name);
    return refuse_resources(text);
  }
  const string key(name);
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc))
    if (node->nodeResourceReqs().find(key)) return refuse_both_levels(key);
  nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    if (VtResource* r = node->resourceReqs().find(key))
      r->set_total(static_cast<uint64_t>(amount));
    else
      node->resourceReqs().add(new VtResource(key, static_cast<uint64_t>(amount)));
  }
  step->recreate_step_vector = 1;
  return ModifyOutcome::accepted();
}

ModifyOutcome ModifyJobInboundTransaction::modify_resource_statement(cmStep* step) {
  const int32_t type = command_type;
  const bool per_node = type == VtModifyParms::NODE_RESOURCES;
  const char* type_name = VtModifyParms::type_text(type);
  string value;
  if (!value_string(0, value)) return check_values();
  const std::string statement(value.c_str());
  dprintfx(D_MODIFY_TRACE, "Modify %s to be \"%s\".\n", type_name, log_escaped(statement.c_str()).c_str());

  // The resource-submission enforcement has no settings here: checkConsumableResourceReq
  // would never hold the step, so it is not asked.
  std::vector<ConsumableResourceItem> items;
  const int rc = ParseConsumableResourceNameCount(statement, items);
  if (rc == RESOURCE_STATEMENT_NO_MEMORY) {
    string text;
    dprintfToBuf(text, D_ALWAYS, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", dprintf_command());
    return refuse_resources(text);
  }
  if (rc != RESOURCE_STATEMENT_OK) {
    string text;
    dprintfToBuf(text, D_ALWAYS, 2, 216,
                 "%1$s: 2512-355 The string \"%2$s\" associated with the \"%3$s\" keyword does not contain valid "
                 "consumable resources information.\n",
                 dprintf_command(), log_escaped(statement.c_str()).c_str(), type_name);
    return refuse_resources(text);
  }

  std::vector<ConsumableResourceItem> reqs;
  for (const ConsumableResourceItem& item : items) {
    const std::string shown = log_escaped(item.name.c_str());
    if (item.name_flags & ConsumableResourceItem::NAME_INVALID) {
      string text;
      dprintfToBuf(text, D_ALWAYS, 2, 145,
                   "%1$s: The string \"%2$s\" is not a valid consumable resource name. Ignoring this resource.\n",
                   dprintf_command(), shown.c_str());
      return refuse_resources(text);
    }
    if (item.name_flags & ConsumableResourceItem::NAME_DUPLICATE) {
      dprintfx(D_RESOURCE_WARNING, 2, 146,
               "%1$s: The consumable resource \"%2$s\" is specified more than once. Accepting only the first "
               "specification.\n",
               dprintf_command(), shown.c_str());
      continue;
    }
    if (item.value_flags & ConsumableResourceItem::VALUE_INVALID) {
      string text;
      dprintfToBuf(text, D_ALWAYS, 2, 175,
                   "%1$s: The value associated with consumable resource \"%2$s\" is not valid.\n", dprintf_command(),
                   shown.c_str());
      return refuse_resources(text);
    }
    if (item.value_flags & ConsumableResourceItem::VALUE_CLAMPED)
      dprintfx(D_RESOURCE_WARNING, 2, 147,
               "%1$s: The value associated with consumable resource \"%2$s\" is greater than INT64_MAX. It is set "
               "to: %3$lld.\n",
               dprintf_command(), shown.c_str(), static_cast<long long>(item.amount));
    reqs.push_back(item);
  }

  // Each requirement against the step: a floating resource is never a node's, a name is
  // never at both levels (on any node), and no amount exceeds the class's maximum.
  const ClassRec* cls = step->_class_rec;
  const string class_name = step->stepVars().step_class();
  for (const ConsumableResourceItem& r : reqs) {
    const string key(r.name.c_str());
    if (per_node && VtClusterResources::isFloating(key)) {
      string text;
      dprintfToBuf(text, D_ALWAYS, 2, 214,
                   "%1$s: 2512-589 Syntax error: The floating resource \"%2$s\" cannot be specified using the "
                   "\"%3$s\" keyword.\n",
                   dprintf_command(), log_escaped(r.name.c_str()).c_str(), "node_resources");
      return refuse_resources(text);
    }
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes().list().next(nc)) {
      VtResourceList& other = per_node ? node->resourceReqs() : node->nodeResourceReqs();
      if (other.find(key)) return refuse_both_levels(key);
    }
    if (cls) {
      if (exceeded(per_node ? cls->max_node_resources : cls->max_resources, r)) {
        string text;
        dprintfToBuf(text, D_ALWAYS, 2, 223,
                     "%1$s: 2512-596 The amount of the \"%2$s\" resource requested exceeds the maximum allowed for "
                     "the \"%3$s\" class.\n",
                     dprintf_command(), log_escaped(r.name.c_str()).c_str(), log_escaped(class_name.c_str()).c_str());
        return refuse_resources(text);
      }
    }
  }

  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc))
    replace_requirements(per_node ? node->nodeResourceReqs() : node->resourceReqs(), reqs);
  step->recreate_step_vector = 1;
  release_modify_hold(step);
  return ModifyOutcome::accepted();
}
