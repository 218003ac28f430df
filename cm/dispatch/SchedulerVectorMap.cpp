// The machine vector map of a step: per node the machines that can ever run tasks of the
// step, the most tasks each can take or the reason it cannot, and the static reasons the
// user sees. Kept in the step between passes; only machines changed since it was built
// are evaluated again, and every machine is when the vectors are made new. Within a
// backfill pass, a new step whose walk would read nothing of it but its shape takes the
// walk of an earlier step of that shape, while the machines' change count stands.
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/dispatch/cmDispatch.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/StepScheduleResult.h"
#include "model/RSetReq.h"
#include "model/VtAdapter_Allocation.h"
#include "model/VtClusterResources.h"
#include "model/VtResource.h"
#include "model/VtRunpolicy.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmMachineGroup.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "sync/Clock.h"

namespace {

constexpr const char* WHO = "void Scheduler::do_create_vector_map(cmStep*)";
constexpr uint64_t D_MAP = D_NEGOTIATE | D_AFFINITY;

int32_t times_clamped(int32_t a, int32_t n) {
  int64_t v = int64_t(a) * n;
  return v > INT_MAX || v < 0 ? INT_MAX : static_cast<int32_t>(v);
}

// The static reasons' texts, formatted as the decision's result formats its own and added
// to out: one formatting into the stack for the usual text, a longer one through a string.
string& add_format(string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
string& add_format(string& out, const char* fmt, ...) {
  char small[512];
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  const int n = StepScheduleResult::vformatText(small, sizeof small, fmt, ap);
  if (n > 0 && n < static_cast<int>(sizeof small)) {
    out += small;
  } else if (n > 0) {
    string text;
    StepScheduleResult::vformatText(text, fmt, again);
    out += text;
  }
  va_end(again);
  va_end(ap);
  return out;
}

// The reason codes in the order of their summaries, with their texts.
struct Code {
  int32_t code;
  const char* machine_text;   // the first machine's text
  const char* summary;        // count, then the plural text
  bool does;                  // " does"/"s do" rather than ""/"s"
  bool with_class;
};
const Code CODES[] = {
    {-1, "Machine %s does not support job class %s.\n", "%d machine%s not support job class %s.\n", true, true},
    {-2, nullptr, nullptr, false, false},   // interactive or batch, below
    {-3, "Machine %s does not have enough consumable resources.\n",
     "%d machine%s not have enough consumable resources.\n", true, false},
    {-5, "Machine %s cannot be used: not enough class initiators in job class %s.\n",
     "%d machine%s not have enough initiators for class %s.\n", true, true},
    {-6, "Machine %s cannot be used: cannot meet the affinity requirement.\n",
     "%d machine%s cannot meet the affinity requirement.\n", false, false},
    {-7, "Machine %s cannot be used: cannot meet the adapter requirement.\n",
     "%d machine%s cannot meet the adapter requirement.\n", false, false},
    {-8, "Machine %s cannot be used: REQUIREMENTS cannot be determined.\n",
     "%d machine%s cannot be used: REQUIREMENTS cannot be evaluated.\n", false, false},
    {-9, "Machine %s cannot be used: REQUIREMENTS not met.\n", "%d machine%s cannot be used: REQUIREMENTS not met.\n",
     false, false},
};
constexpr int CODE_COUNT = sizeof CODES / sizeof CODES[0];

int code_slot(int32_t code) {
  for (int i = 0; i < CODE_COUNT; ++i)
    if (CODES[i].code == code) return i;
  return -1;
}

const char* class_name(cmStep* step) {
  return step->_class_rec ? step->_class_rec->name : step->stepVars().step_class().c_str();
}

void set_qualified(cmStep* step, int32_t index, int32_t seq) {
  SimpleVector<int32_t>& q = step->node_qualified;
  while (q.size() <= index) q.insert(-1);
  q[index] = seq;
}

// The node of position p: with a task geometry the node of sequence p.
Node* node_at(cmStep* step, int p, bool geometry) {
  int want = p;
  if (geometry && p < step->_node_order.size()) want = step->_node_order[p];
  int i = 0;
  ContextList<Node>::cursor_t cur = nullptr;
  while (Node* n = step->nodes().list().next(cur))
    if (i++ == want) return n;
  return nullptr;
}

// The shape of a step as its map's walk sees it, when the walk's result depends on
// nothing else of the step: no REQUIREMENTS (evaluated with the step and its job), no
// task geometry, no resource-set, affinity or adapter request, no preempted windows. The
// key holds the class, the job kind, the vector count, each node's initiators and the
// first node's resource requests (with whether each is served by a floating resource).
bool shape_key(cmStep* step, int32_t machines, int32_t bits, int vectors, std::string& key) {
  if (!step->taskGeometry().empty() || step->adapterReqCount() > 0 || step->_preempted_windows) return false;
  const RSetReq& rset = step->rsetReq();
  if (rset.requested() || rset.needsSniAffinity()) return false;
  key.clear();
  // Numbers as decimal digits, each closed by a mark: a key is written once per new step.
  auto number = [&key](unsigned long long v, char mark) {
    char digits[24];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v);
    key.append(digits, static_cast<size_t>(r.ptr - digits));
    key += mark;
  };
  auto signed_number = [&key, &number](long long v, char mark) {
    if (v < 0) key += '-';
    number(v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v), mark);
  };
  number(reinterpret_cast<uintptr_t>(step->_class_rec), '|');
  key += step->isInteractive() ? "1|" : "0|";
  signed_number(machines, '|');
  signed_number(bits, '|');
  signed_number(vectors, '|');
  key += class_name(step);
  bool first = true;
  ContextList<Node>::cursor_t cur = nullptr;
  while (Node* nd = step->nodes().list().next(cur)) {
    key += "|n";
    signed_number(nd->initiatorCount(), ',');
    if (!first) continue;
    first = false;
    if (!nd->requirements().empty()) return false;
    VtResourceList::cursor_t rc;
    for (int level = 0; level < 2; ++level) {
      VtResourceList& reqs = level == 0 ? nd->resourceReqs() : nd->nodeResourceReqs();
      key += level == 0 ? "|t" : "|a";
      for (VtResource* r = reqs.getFirstResource(rc); r; r = reqs.getNextResource(rc)) {
        const bool floating = VtClusterResources::floatingResources().find(r->name()) != nullptr;
        key += r->name().c_str();
        key += '=';
        number(static_cast<unsigned long long>(r->total()), floating ? 'f' : 'm');
        key += ';';
      }
    }
  }
  return true;
}

// The end of a map's build: its time, its traces, the remade mark reset.
void finish_vector_map(cmStep* step, SimpleVector<BitVector*>& vectors, bool undetermined, bool res_trace) {
  const char* s = step->id().c_str();
  step->_vector_map_time = undetermined ? 0 : static_cast<int32_t>(Clock::now());
  for (int i = 0; res_trace && i < vectors.size(); ++i) {
    string bits;
    dprintfx(D_RESERVATION, "AR: Step %s vector[%d]: %s\n", s, i, vectors[i]->to_string(bits).c_str());
  }
  dprintfx(D_MAP, "step machine_usable = %d\n", step->machine_usable);
  dprintfx(D_MAP, "step %s static_reasons:\n%s\n", s, step->static_reasons.c_str());
  if (step->recreate_step_vector > 0) {
    dprintfx(D_MAP, "Resetting recreate_step_vector to 0\n");
    step->recreate_step_vector = 0;
  }
  dprintfx(D_SCHED_TRACE, "do_create_vector_map: Exiting(%d)\n", __LINE__);
}

}  // namespace

// One walk's result, as every step of its shape would get it from a walk of its own made
// afresh: the table, the node bits, the first machine's text of each reason in the order
// met, the counts of the reasons and the usable machines and tasks.
struct Scheduler::VectorMapShares {
  struct Entry {
    VectorMapTable table;
    std::vector<BitVector> bits;
    string text;
    int32_t counts[CODE_COUNT] = {0};
    int32_t machine_usable = 0;
    int64_t usable_tasks = 0;
    bool resources_initialized = false;
    // The static reasons after the first line as the last step of this shape got them:
    // they differ between steps of the shape only in the cluster's most tasks.
    string reasons;
    int32_t reasons_max_cluster_tasks = 0;
    bool reasons_set = false;
  };
  int64_t pass = -1;
  uint64_t generation = 0;
  std::unordered_map<std::string, Entry> entries;
  // Shapes kept at most; a pass of more starts over.
  static constexpr size_t MAX_ENTRIES = 64;
};

void Scheduler::create_vector_map(cmStep* step) {
  static const char* const who = "void Scheduler::create_vector_map(cmStep*)";
  if (!step->coscheduled()) {
    do_create_vector_map(step);
    return;
  }
  SimpleVector<cmStep*> group(0, 5);
  step->coscheduleGroup(group);
  for (int i = 0; i < group.size(); ++i) {
    cmStep* g = group[i];
    if (g == step) {
      if (Printer::enabled(D_LOCKING))
        dprintfx(D_LOCKING, "%s-%d: Attempting to promote lock on Step %s to write, value = %d\n", who, __LINE__,
                 step->id().c_str(), step->stepLock().shared_count());
      step->stepLock().promote();
      if (Printer::enabled(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Promoted to Step write lock, value = %d\n", who, step->stepLock().shared_count());
      do_create_vector_map(step);
      if (Printer::enabled(D_LOCKING))
        dprintfx(D_LOCKING, "%s-%d: Demoting lock on Step %s to read, value = %d\n", who, __LINE__,
                 step->id().c_str(), step->stepLock().shared_count());
      step->stepLock().demote();
    } else {
      g->writeLock(who, __LINE__);
      do_create_vector_map(g);
      g->unlock(who, __LINE__);
    }
  }
}

void Scheduler::do_create_vector_map(cmStep* step) {
  cmDispatch* c = cmDispatch::thedispatch;
  const char* s = step->id().c_str();
  step->machine_usable = 0;
  dprintfx(D_SCHED_TRACE, "do_create_vector_map: Entered\n");
  dprintfx(D_RESERVATION, "AR: Create_vector_map is called for step %s\n", s);

  // The vectors: kept, or made new (and then every machine is evaluated again).
  const bool geometry = !step->taskGeometry().empty();
  const int n = geometry ? 1 : step->nodeCount();
  const int32_t machines = c->machine_count;
  SimpleVector<BitVector*>& vectors = step->step_vector;
  bool remade = false;
  // A step set up afresh holds empty places for its vectors: they are made here.
  bool missing = false;
  for (int i = 0; i < vectors.size() && !missing; ++i) missing = vectors[i] == nullptr;
  if (n > vectors.size() || missing || step->recreate_step_vector > 0 || NumberOfBits < machines) {
    if (n > vectors.size())
      dprintfx(D_MAP, "Step previously had %d Node objects, reallocating step_vector with %d entries\n", vectors.size(),
               n);
    else
      dprintfx(D_MAP, "create_vector_map: recreate_step_vector = %d\n", step->recreate_step_vector);
    for (int i = 0; i < vectors.size(); ++i) delete vectors[i];
    vectors.clear();
    dprintfx(D_MAP, "create_vector_map: server path count:%d; MachineNumber:%d; NumberOfBits %d\n",
             c->serverpath.count(), machines, NumberOfBits);
    while (NumberOfBits <= machines) NumberOfBits += 32;
    for (int i = 0; i < n; ++i) vectors.insert(new BitVector(NumberOfBits));
    step->node_qualified.clear();
    remade = true;
  }
  step->_vector_map_machine_count = machines;

  if (step->adapterReqCount() > 0)
    dprintfx(D_MAP, "Step %s has adapter req't; count is %d\n", s, step->adapterReqCount());
  Node* first = node_at(step, 0, false);
  int32_t per_machine = 0;
  int64_t total64 = 0;
  {
    ContextList<Node>::cursor_t cur = nullptr;
    while (Node* nd = step->nodes().list().next(cur)) {
      per_machine = nd->initiatorCount();
      total64 += int64_t(nd->minInstances()) * nd->initiatorCount();
    }
  }
  const int32_t total = total64 > INT_MAX ? INT_MAX : static_cast<int32_t>(total64);
  step->static_reasons.clear();
  add_format(step->static_reasons, "Minimum initiators needed: %d per machine, %d total.\n", per_machine, total);

  step->max_cluster_tasks = getMaxTasksPossibleOnCluster(step);
  dprintfx(D_RESERVATION, "AR: Create_vector_map: step %s: min_tasks=%d cm_step->max_cluster_tasks=%d\n", s, total,
           step->max_cluster_tasks);
  const bool scale_across = (step->stepVars().flags() & StepVars::SCALE_ACROSS) != 0;
  bool walk = true;
  if (step->max_cluster_tasks < total) {
    if (scale_across && step->max_cluster_tasks > 0) {
      dprintfx(D_RESERVATION,
               "AR: Create_vector_map: step %s: 0 < max_tasks_possible_on_cluster < min_tasks of step, we are still "
               "trying to create the vector_map since it's a scale across step.\n",
               s);
    } else {
      dprintfx(D_RESERVATION,
               "AR: Create_vector_map: step %s: max_tasks_possible_on_cluster < min_tasks, vector_map will not be "
               "created.\n",
               s);
      step->static_reasons += "The total resources in the cluster is not enough to run this step.\n";
      step->setMessages(step->static_reasons);
      for (int i = 0; i < vectors.size(); ++i) vectors[i]->clear_all();
      if (geometry)
        for (int32_t i = 0; i < machines; ++i) set_qualified(step, i, -1);
      walk = false;
    }
  }

  bool undetermined = false;
  int32_t counts[CODE_COUNT] = {0};
  int64_t usable_tasks = 0;
  // Machines covered in this build, the evaluated one's group members included.
  std::vector<bool> covered(static_cast<size_t>(machines > 0 ? machines : 0), false);
  // Per-machine scratch, kept for the whole build: the node bits of the evaluation and
  // the machines that take its result.
  std::vector<char> bits(static_cast<size_t>(vectors.size()));
  std::vector<cmMachine*> targets;
  const bool interactive = step->isInteractive();
  // The per-machine traces, asked once for the build.
  const bool map_trace = Printer::enabled(D_MAP), res_trace = Printer::enabled(D_RESERVATION);
  // Without adapter requirements the adapter walk answers INT_MAX on every machine whose
  // adapters are all present, and keeps nothing: such a machine is not walked.
  const bool no_adapter_reqs = step->adapterReqCount() == 0 && !step->_preempted_windows;
  // The first machine's text of each reason, in the order met; the static reasons take
  // them after the walk.
  string walk_text;
  // What makes this walk's result one that steps of its shape cannot take: the adapter
  // walk (it reads the step's adapter usage), an unknown code, undetermined REQUIREMENTS.
  bool unshareable = false;
  bool resources_initialized = false;
  // What one machine gives the step: its value in the table, its bits, its reason counted
  // and, when usable, its tasks. t is locked (shared).
  auto apply = [&](cmMachine* t, int32_t& slot, int32_t value, int32_t seq, bool evaluate) {
    const int32_t ti = t->index;
    const char* tn = t->name().c_str();
    covered[ti] = true;
    int32_t v = value;
    if (evaluate) {
      int32_t qualified = seq;
      if (v >= 1) {
        const int rq = t->checkStepRequirements(step);
        if (rq == -9 || rq == -8) {
          v = rq;
          qualified = -1;
        }
      }
      if (v == -8) {
        undetermined = true;
        dprintfx(D_MAP, "\tRequirements cannot yet be determined for step %s on machine %s\n", s, tn);
      } else if (v == -9) {
        dprintfx(D_MAP, "\tRequirements fails for step %s\n on machine %s\n", s, tn);
      }
      slot = v;
      for (int i = 0; i < vectors.size(); ++i) {
        if (v > 0 && bits[i]) vectors[i]->set(ti);
        else vectors[i]->clear(ti);
      }
      if (geometry) set_qualified(step, ti, qualified);
    }
    if (v < 0) {
      const int code = code_slot(v);
      if (code < 0) {
        unshareable = true;
        dprintfx(D_ALWAYS, "%s: Warning: machine %s max_total_tasks = %d\n", WHO, tn, v);
      } else if (counts[code]++ == 0) {
        if (v == -2)
          add_format(walk_text,
                     interactive ? "Machine %s cannot run a interactive job.\n" : "Machine %s cannot run a batch job.\n",
                     tn);
        else if (CODES[code].with_class)
          add_format(walk_text, CODES[code].machine_text, tn, class_name(step));
        else
          add_format(walk_text, CODES[code].machine_text, tn);
      }
    } else if (v > 0) {
      usable_tasks += v;
      step->machine_usable += 1;
      if (evaluate) {
        if (res_trace) dprintfx(D_RESERVATION, "AR: cm_step->max_machine_tasks[%d] = %d\n", ti, v);
        StepScheduleResult::storeMachineTasksMet(v);
      }
    }
  };
  VectorMapTable& table = step->_vector_map_index;
  // A step made afresh whose shape an earlier step of the pass walked takes that walk's
  // result, while no machine has changed what the walk reads since it began. No machine is
  // evaluated for it, so, as with a map kept from an earlier pass, the current schedule
  // result gets no per-machine records from the map.
  VectorMapShares::Entry* shared = nullptr;
  bool record = false;
  std::string key;
  const uint64_t generation = cmMachine::mapInputsGeneration();
  if (walk && _share_pass >= 0 && remade && table.empty() && !map_trace && !res_trace &&
      !Printer::enabled(D_SCHED_TRACE) && shape_key(step, machines, NumberOfBits, vectors.size(), key)) {
    if (!_map_shares) _map_shares = std::make_shared<VectorMapShares>();
    VectorMapShares& shares = *_map_shares;
    if (shares.pass != _share_pass || shares.generation != generation) {
      shares.entries.clear();
      shares.pass = _share_pass;
      shares.generation = generation;
    }
    auto it = shares.entries.find(key);
    if (it != shares.entries.end()) {
      shared = &it->second;
    } else {
      if (shares.entries.size() >= VectorMapShares::MAX_ENTRIES) shares.entries.clear();
      record = true;
    }
  }
  if (shared) {
    table = shared->table;
    for (int i = 0; i < vectors.size(); ++i) *vectors[i] = shared->bits[static_cast<size_t>(i)];
    // Its texts are needed only where the shape's reasons are not kept for this step.
    if (!shared->reasons_set || shared->reasons_max_cluster_tasks != step->max_cluster_tasks) walk_text = shared->text;
    for (int i = 0; i < CODE_COUNT; ++i) counts[i] = shared->counts[i];
    step->machine_usable = shared->machine_usable;
    usable_tasks = shared->usable_tasks;
    // The walk gave back what the first node's resolutions held.
    if (shared->resources_initialized) VtClusterResources::initializeResourceReqState(first, 0);
  }
  const bool walk_machines = walk && !shared;
  if (walk_machines) table.cover(machines);
  for (int32_t idx = 0; walk_machines && idx < machines; ++idx) {
    if (covered[idx]) continue;
    cmMachine* m = c->machines_by_index[idx];
    if (!m) continue;
    m->readLock(WHO);
    const char* mn = m->name().c_str();
    if (map_trace) dprintfx(D_MAP, "create_vector_map is looking at machine %s.\n", mn);
    // A machine not in the table yet has 0 there.
    int32_t& entry = table[idx];
    const bool evaluate = remade || m->last_change_time >= step->_vector_map_time || entry == 0;
    int32_t value = entry;
    if (evaluate) {
      for (int i = 0; i < vectors.size(); ++i) vectors[i]->clear(idx);
      if (geometry) set_qualified(step, idx, -1);
      value = 0;
      if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());
      RunClassRec* rc =
          step->_class_rec ? static_cast<RunClassRec*>(m->runclasspath.find(step->_class_rec->name)) : nullptr;
      VtRunpolicy* policy = m->runpolicy();
      static const string no_mode;
      const string& mode = policy ? policy->_machine_mode : no_mode;
      if (!rc) {
        value = -1;
      } else {
        if (map_trace) dprintfx(D_MAP, "create_vector_map: pass runclass check\n");
        if (map_trace) dprintfx(D_MAP, "create_vector_map: machine %s mode is %s\n", mn, mode.c_str());
        if ((interactive && mode == "batch") || (!interactive && mode == "interactive")) {
          value = -2;
        } else {
          // The provisioning of nodes is not kept on machines, so no machine is refused
          // for it.
          if (map_trace) dprintfx(D_MAP, "create_vector_map: pass machine mode check\n");
          VtClusterResources::initializeResourceReqState(first, 0);
          resources_initialized = true;
          const int32_t res =
              first ? VtClusterResources::resolveHowManyResources(first, VtAdapter::IDLE, m, 0, 0) : INT_MAX;
          int32_t starters = policy ? (rc->class_rec->is_data_stage ? policy->_max_dstg_starters : policy->_max_starters)
                                    : INT_MAX;
          if (starters < 0) starters = INT_MAX;
          if (res < per_machine) {
            value = -3;
          } else if (per_machine > rc->max_count) {
            value = -5;
          } else {
            if (res_trace)
              dprintfx(D_RESERVATION, "AR: %s: machine_max_starters = %d, initiators for job class %s = %d\n",
                       WHO, starters, rc->class_rec->name, rc->max_count);
            int32_t count = res;
            if (rc->max_count < count) count = rc->max_count;
            if (starters < count) count = starters;
            // The affinity test is skipped where neither the machine nor the step asks
            // for resource sets.
            const bool shortcut = !rsetCheckApplies(step, m);
            bool walk_adapters = !step->rsetReq().needsSniAffinity();
            if (walk_adapters && no_adapter_reqs) {
              walk_adapters = false;
              for (int k = 0; k < m->adapterCount() && !walk_adapters; ++k) walk_adapters = m->adapter(k) == nullptr;
            }
            if (walk_adapters) unshareable = true;
            int32_t a = 0, adapters = 0;
            // The machine's allocation for this evaluation, made only for the tests that
            // fill one: the affinity test asks about the idle machine, so it keeps no CPUs.
            Machine_Allocation* alloc = nullptr;
            if (!shortcut || walk_adapters) {
              alloc = new Machine_Allocation();
              alloc->get_ref(WHO);
              alloc->machine = m;
            }
            const int positions = geometry ? step->nodeCount() : n;
            for (int p = 0; p < positions; ++p) {
              Node* node = node_at(step, p, geometry);
              if (!node || node->initiatorCount() > count) continue;
              if (map_trace) dprintfx(D_MAP, "passed checking max count,consumable resource and MAX_STARTERS\n");
              a = INT_MAX;
              if (!shortcut) {
                const int r = check_rset_usage(step, node, alloc, VtAdapter::IDLE, a);
                if (r != 0) {
                  if (p == positions - 1) value = -6;
                  if (r == -1) continue;
                  if (r == -2) break;
                }
              }
              if (step->rsetReq().needsSniAffinity())
                adapters = a;
              else if (!walk_adapters)
                adapters = INT_MAX;
              else
                adapters = check_adapter_usage(step, node, m, alloc->adapter_allocations, VtAdapter::IDLE, 2);
              if (adapters == 0) {
                if (p == positions - 1) value = -7;
                continue;
              }
              if (map_trace) dprintfx(D_MAP, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n", WHO, adapters);
              a = times_clamped(a, node->initiatorCount());
              adapters = times_clamped(adapters, node->initiatorCount());
              if (res_trace) dprintfx(D_RESERVATION, "AR: Pass adapter check, max_adapter_tasks=%d\n", adapters);
              if (geometry) {
                vectors[0]->set(idx);
                set_qualified(step, idx, p);
                dprintfx(D_MAP, "Step %s seq = %d, n = %d, machine index = %d\n", s, p, node->initiatorCount(), idx);
                break;
              }
              vectors[p]->set(idx);
            }
            if (alloc) alloc->rel_ref(WHO);
            if (value >= 0) {
              value = adapters < count ? adapters : count;
              if (!shortcut && a < value) value = a;
            }
          }
        }
      }
    }
    // What the evaluation gave, before each machine's own REQUIREMENTS: the value and bits
    // that the group's other members take.
    int32_t seq = -1;
    if (evaluate) {
      for (int i = 0; i < vectors.size(); ++i) bits[i] = vectors[i]->test(idx) != 0;
      if (geometry && idx < step->node_qualified.size()) seq = step->node_qualified[idx];
    }
    // Steps carry no host list: a group shares the result of its evaluated member.
    cmMachineGroup* group = evaluate ? m->getMachineGroup() : nullptr;
    if (!group) {
      // No member to share with: the machine takes its own result under the lock held.
      apply(m, entry, value, seq, evaluate);
      m->unlock(WHO);
      continue;
    }
    group->get_ref("broadcast vector map");
    m->unlock(WHO);
    targets.assign(1, m);
    {
      VT_READ_GUARD(gl, group->lock, "machine group");
      if (!group->isPending(m)) {
        cmMachineGroup::iterator it;
        for (cmMachine* o = group->getFirstMachine(it); o; o = group->getNextMachine(it)) {
          if (o == m || group->isPending(o) || o->index < 0 || o->index >= machines || covered[o->index]) continue;
          dprintfx(D_MAP, "broadcast map result to machine %s\n", o->name().c_str());
          o->get_ref("broadcast vector map");
          targets.push_back(o);
        }
      }
    }
    group->rel_ref("broadcast vector map");
    for (cmMachine* t : targets) {
      t->readLock(WHO);
      apply(t, t == m ? entry : table[t->index], value, seq, evaluate);
      t->unlock(WHO);
      if (t != m) t->rel_ref("broadcast vector map");
    }
  }

  if (record && !unshareable && !undetermined) {
    VectorMapShares::Entry e;
    e.table = table;
    e.bits.reserve(static_cast<size_t>(vectors.size()));
    for (int i = 0; i < vectors.size(); ++i) e.bits.push_back(*vectors[i]);
    e.text = walk_text;
    for (int i = 0; i < CODE_COUNT; ++i) e.counts[i] = counts[i];
    e.machine_usable = step->machine_usable;
    e.usable_tasks = usable_tasks;
    e.resources_initialized = resources_initialized;
    shared = &_map_shares->entries.emplace(std::move(key), std::move(e)).first->second;
  }
  if (shared && shared->reasons_set && shared->reasons_max_cluster_tasks == step->max_cluster_tasks) {
    step->static_reasons += shared->reasons;
    finish_vector_map(step, vectors, undetermined, res_trace);
    return;
  }
  // Where the reasons after the first line begin (kept for the steps of a shared shape).
  const int reasons_from = step->static_reasons.length();
  step->static_reasons += walk_text;

  // The summaries in the order of the codes.
  for (int i = 0; i < CODE_COUNT; ++i) {
    const int k = counts[i];
    if (k == 0) continue;
    if (CODES[i].code == -2)
      add_format(step->static_reasons,
                 step->isInteractive() ? "%d machine%s cannot run a interactive job.\n"
                                       : "%d machine%s cannot run a batch job.\n",
                 k, k == 1 ? "" : "s");
    else if (CODES[i].with_class)
      add_format(step->static_reasons, CODES[i].summary, k, k == 1 ? " does" : "s do", class_name(step));
    else
      add_format(step->static_reasons, CODES[i].summary, k,
                 CODES[i].does ? (k == 1 ? " does" : "s do") : (k == 1 ? "" : "s"));
  }
  if (step->machine_usable > 0) {
    int64_t shown = usable_tasks < step->max_cluster_tasks ? usable_tasks : step->max_cluster_tasks;
    add_format(step->static_reasons, "%d machine%s can run at least %d tasks per machine, %d tasks total.\n",
               step->machine_usable, step->machine_usable == 1 ? "" : "s", per_machine, static_cast<int32_t>(shown));
  } else {
    step->static_reasons += "No machine can be used to run this job step.\n";
  }
  if (shared) {
    shared->reasons = step->static_reasons.c_str() + reasons_from;
    shared->reasons_max_cluster_tasks = step->max_cluster_tasks;
    shared->reasons_set = true;
  }
  finish_vector_map(step, vectors, undetermined, res_trace);
}
