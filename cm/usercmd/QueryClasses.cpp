/*
 * Answers a class query with four parallel lists, filled from one of two sources. do_command
 * decodes the request, stores the filter, and then either sums over the machines or copies the
 * cluster's class records; only when the locks are released does it write the lists. Both sources
 * enter classes through entry, which keeps the lists the same length, so one position serves all
 * four. The index, the hints and the stored maxjobs result live as long as the command object and
 * spare repeated look-ups when many machines serve the same classes.
 */
#include "cm/usercmd/QueryClasses.h"

#include <climits>
#include <vector>

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/ValueElement.h"
#include "log/Printer.h"
#include "model/MachineList.h"
#include "model/QueryParms.h"
#include "model/VtMCluster.h"
#include "model/VtRunpolicy.h"
#include "sync/Semaphore.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

#include "cm/model/SchedulerBase.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"

namespace {

constexpr uint64_t D_QUERY = 0x20000;            // the query's flow
constexpr uint64_t D_USER_REQUEST = 1ULL << 41;  // the arrival of every user request

// Turns "no limit" into the largest int, so later comparisons need no special case: -1 becomes
// INT_MAX, which is never below a class's initiators.
int32_t unlimited(int32_t v) { return v < 0 ? INT_MAX : v; }

// A list of ints in the array form: VT_TYPE_ARRAY, element type VT_TYPE_INT, count, values.
int route_ints(VtStream& s, SimpleVector<int32_t>& values) {
  // For encoding only: the count comes from the vector, which is never resized here. An empty list
  // still sends its two types and a count of 0.
  int32_t type = VT_TYPE_ARRAY, element = VT_TYPE_INT, n = values.size();
  if (!xdr_int(s.xdr(), &type) || !xdr_int(s.xdr(), &element) || !xdr_int(s.xdr(), &n)) return 0;
  for (int i = 0; i < n; ++i)
    if (!xdr_int(s.xdr(), &values[i])) return 0;
  return 1;
}

const char* name_of(Machine* m) { return m ? m->name().c_str() : ""; }

}  // namespace

QueryClasses::~QueryClasses() {
  class_names.clear();
  free_slots.clear();
  maximum_slots.clear();
  constraints.clear();
}

void QueryClasses::set_thread_control() { Thread::loseControl(); }

// The set is built from class_list on the first filtered call, so command_type and class_list must
// be filled before and not changed after. Names match exactly, case included, and an empty list
// under QUERY_CLASS selects nothing.
bool QueryClasses::selected(const char* name) {
  if (!(command_type & QueryParms::QUERY_CLASS)) return true;
  if (!_filter_made) {
    for (int i = 0; i < class_list.size(); ++i) _filter.insert(class_list[i].c_str());
    _filter_made = true;
  }
  return _filter.count(name) != 0;
}

QueryClasses::Entry& QueryClasses::entry(const string& name, const char* added_format, uint64_t category) {
  auto [at, added] = _positions.try_emplace(name.c_str());
  if (!added) return at->second;
  // The position is the size before the inserts, so the third new class gets 2. All four lists
  // must grow together here, or entry i would no longer mean the same class in each.
  at->second.position = class_names.size();
  class_names.insert(name);
  free_slots.insert(0);
  maximum_slots.insert(0);
  constraints.insert(0);
  dprintfx(category, added_format, name.c_str());
  return at->second;
}

bool QueryClasses::maxjobsReached(Entry& e, const char* name) {
  static const char* const who = "bool QueryClasses::maxjobsReached(Entry&, const char*)";
  if (e.maxjobs_reached >= 0) return e.maxjobs_reached != 0;
  // Stored before the look-up, so a missing model or class record also counts as "not reached" for
  // the rest of the query.
  e.maxjobs_reached = 0;
  cmModel* c = cmModel::themodel;
  if (!c) return false;
  vt_lock_read(who, c->classpath, "classpath");
  BT_Path::path_t path(0, 5);
  ClassRec* cls = c->classpath.do_find(path, const_cast<char*>(name));
  // A negative maxjobs is no limit. With maxjobs 2, the second running step makes the class
  // reached.
  if (cls && (cls->maxjobs == 0 || (cls->maxjobs > 0 && cls->steps_running.getReal() >= cls->maxjobs))) {
    dprintfx(1, "QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n", name,
             cls->steps_running.getReal(), cls->maxjobs);
    e.maxjobs_reached = 1;
  }
  vt_unlock(who, c->classpath, "classpath");
  return e.maxjobs_reached != 0;
}

bool QueryClasses::scaleAcrossMain() {
  ConfigReadGuard g("static bool QueryClasses::scaleAcrossMain()");
  VtCluster* cluster = VtConfig::this_cluster;
  if (!cluster) return false;
  VtMCluster* mc = VtMCluster::find(cluster->name());
  if (!mc) return false;
  bool main = mc->flagIsSet(CLUSTER_SCALE_ACROSS_MAIN) != 0;
  // find gave a reference that must be given back, so the flag is read into a local first.
  mc->rel_ref("static bool QueryClasses::scaleAcrossMain()");
  return main;
}

void QueryClasses::AddMachineClasses(VtMachine* machine) {
  // A machine that is down adds nothing, not even its maximum, while a draining, suspended or
  // flushed one below keeps its maximum and only loses its free slots.
  if (!machine || machine->startd_state() == "Down") return;
  VtRunpolicy* policy = machine->runpolicy();
  if (!policy) return;
  const string& state = machine->startd_state();
  const bool unavailable = state == "Drain" || state == "Suspend" || state == "Flush";

  cmModel* c = cmModel::themodel;
  cmMachine* cm = dynamic_cast<cmMachine*>(machine);
  // Decides what is held against MAX_STARTERS: running steps under hold-and-defer, which is also
  // assumed when there is no scheduler, and running tasks under the other kinds.
  const int32_t kind = c && c->scheduler ? c->scheduler->kind() : SchedulerBase::HOLD_AND_DEFER;
  int32_t running = 0, dstg_running = 0;
  if (cm) {
    running = kind == SchedulerBase::HOLD_AND_DEFER ? cm->steps_running.getReal() : cm->tasks_running.getReal();
    dstg_running = cm->dstg_tasks_run.getReal();
  }
  const int32_t max_starters = unlimited(policy->_max_starters);
  const int32_t dstg_max_starters = unlimited(policy->_max_dstg_starters);

  // The run-class records are found by a walk in name order that falls back on a look-up
  // where the run policy's order leaves it: one comparison a class when the policy lists
  // its classes in name order, as the records are kept.
  BT_Path::path_t path(0, 5);
  void* next_rec = cm ? cm->runclasspath.first(path) : nullptr;
  UiList<VtRunclass>::cursor_t cur = nullptr;
  for (int k = 0; VtRunclass* rc = policy->_classes.list().next(cur); ++k) {
    const char* name = rc->_name.c_str();
    // Skipping a class does not move the record walk on, so the next selected class may need the
    // look-up. The place k still advances, which keeps the hints aligned with the policy.
    if (!selected(name)) continue;
    RunClassRec* rec = nullptr;
    if (cm) {
      rec = static_cast<RunClassRec*>(next_rec);
      if (!rec || strcmpx(rec->class_rec->name, name) != 0)
        rec = static_cast<RunClassRec*>(cm->runclasspath.locate(path, const_cast<char*>(name)));
      next_rec = cm->runclasspath.next(path);
    }
    // Data-stage classes are measured against their own starter limit and count. A class without a
    // run-class record is taken as an ordinary one with nothing in use.
    const bool dstg = rec && rec->class_rec && rec->class_rec->is_data_stage;
    const int32_t limit = dstg ? dstg_max_starters : max_starters;
    const int32_t count = dstg ? dstg_running : running;
    const int32_t in_use = rec ? rec->tasks_running.getReal() : 0;
    const int32_t initiators = rc->_initiators;

    // MAX_STARTERS 2 with 4 initiators sets both bits, since it caps the maximum as well as the
    // free slots.
    int32_t constraint = limit < initiators ? (FREE_BY_STARTERS | MAX_BY_STARTERS) : 0;
    const bool full = limit <= count;
    int32_t free = 0;
    // A drained class or an unavailable machine frees nothing, but only a lack of starters sets
    // the bit.
    if ((rc->_drain & VtRunclass::DRAIN_CLASS) || unavailable || full) {
      if (full) constraint |= FREE_BY_STARTERS;
    } else {
      free = initiators - in_use;
      // More tasks in use than initiators must count as no free slot; a negative number would eat
      // into the slots other machines add.
      if (free < 0) free = 0;
      // The free slots are the smaller of the unused initiators and the unused starters. With
      // limit 3, 2 running and 3 unused initiators, room is 1, so free becomes 1 and the starters
      // bit is set.
      int64_t room = static_cast<int64_t>(limit) - count;
      if (room < 0) {
        room = 0;
        constraint |= FREE_BY_STARTERS;
      } else if (room < free || room == 0) {
        constraint |= FREE_BY_STARTERS;
      }
      if (room < free) free = static_cast<int32_t>(room);
    }

    // The entry of the class at this place of the previous machine's policy, else the index's.
    Entry* hint = k < static_cast<int>(_hints.size()) ? _hints[k] : nullptr;
    // Machines with like policies find the entry by one name comparison instead of a hash look-up.
    // The stored pointers stay good because an unordered_map does not move its elements when it
    // grows.
    Entry& e = hint && class_names[hint->position] == rc->_name
                   ? *hint
                   : entry(rc->_name, "QueryClasses: %s added to class_names\n", 1);
    if (k >= static_cast<int>(_hints.size())) _hints.resize(k + 1, nullptr);
    _hints[k] = &e;
    if (maxjobsReached(e, name)) {
      constraint |= FREE_BY_MAXJOBS;
      free = 0;
    }
    const int i = e.position;
    // Slots add up over the machines while the bits are joined, so a bit means that at least one
    // machine was limited that way. Two machines with 2 and 3 initiators and enough starters give
    // a maximum of 5.
    free_slots[i] += free;
    maximum_slots[i] += limit < initiators ? limit : initiators;
    constraints[i] |= constraint;
  }
}

// The figures are assigned, not added, because a class record already speaks for the whole
// cluster. maxjobs is tested on the record in hand rather than through maxjobsReached, which would
// take the "classpath" lock that the caller holds.
void QueryClasses::addClassRecord(ClassRec* rec) {
  if (!rec || !selected(rec->name)) return;
  int32_t free = 0, constraint = 0;
  if (rec->maxjobs == 0 || (rec->maxjobs > 0 && rec->steps_running.getReal() >= rec->maxjobs)) {
    dprintfx(D_QUERY, "SA: QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n", rec->name,
             rec->steps_running.getReal(), rec->maxjobs);
    constraint = FREE_BY_MAXJOBS;
  } else {
    free = rec->max_total_tasks - rec->cur_total_tasks.getReal();
  }
  const int i = entry(string(rec->name), "SA: QueryClasses: %s added to class_names\n", D_QUERY).position;
  free_slots[i] = free;
  maximum_slots[i] = rec->max_total_tasks;
  constraints[i] = constraint;
}

void QueryClasses::AddClusterClasses() {
  static const char* const who = "void QueryClasses::AddClusterClasses()";
  cmModel* c = cmModel::themodel;
  if (!c) return;
  vt_lock_read(who, c->classpath, "classpath");
  BT_Path::path_t path(0, 5);
  // The scan only gathers pointers. They are used before the unlock, because the lock is what
  // keeps the records in place.
  std::vector<ClassRec*> records;
  c->classpath.do_scan(path, [](ClassRec* r, void* v, void*) { static_cast<std::vector<ClassRec*>*>(v)->push_back(r); },
                       &records, nullptr);
  for (ClassRec* r : records) addClassRecord(r);
  vt_unlock(who, c->classpath, "classpath");
}

void QueryClasses::do_command() {
  static const char* const who = "virtual void QueryClasses::do_command()";
  VtStream& s = inbound_stream();
  dprintfx(D_QUERY, "Got Query classes command\n");
  dprintfx(D_USER_REQUEST, "@@@ QueryClasses\n");
  proveRequester();

  QueryParms request;
  s.decode();
  Element* record = &request;
  if (!Element::route_decode(s, record)) {
    dprintfx(D_ALWAYS, "QueryClasses cannot receive QueryParms from %s at %s; the connection is closed.\n",
             log_escaped(requester().c_str()).c_str(), name_of(_machine));
    _status = 0;
    return;
  }
  // The filter must be in place before either source runs, since both call selected.
  static_cast<SimpleVector<string>&>(class_list) = request.list(QueryParms::CLASSES);
  command_type = request.flags;

  if (scaleAcrossMain()) {
    AddClusterClasses();
  } else {
    // Held over both loops, so the gathered machine pointers stay valid while each machine is
    // locked in turn. It ends with this block, before anything is sent.
    SemaphoreGuard g(who, Machine::MachineSync, "MachineSync", SemaphoreGuard::Read);
    std::vector<VtMachine*> current;
    MachineNamePath::cursor_t cur(0, 5);
    for (Machine* m = Machine::machineNamePath.first(cur); m; m = Machine::machineNamePath.next(cur))
      if (VtMachine* vm = dynamic_cast<VtMachine*>(m))
        if (cmModel::machineIsCurrent(vm)) current.push_back(vm);
    for (VtMachine* vm : current) {
      dprintfx(D_LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in QueryClasses::do_command\n",
               vm->name().c_str());
      vm->readLock(who);
      dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cm_machine for machine %s in QueryClasses::do_command\n",
               vm->name().c_str());
      // Tested under the machine's own lock, which AddMachineClasses also needs for the state and
      // run policy it reads.
      if (vm->flag_is_set(cmMachine::REPORTED)) AddMachineClasses(vm);
      vm->unlock(who);
      dprintfx(D_LOCKING, " LOCK: Released shared lock for cm_machine for machine %s in QueryClasses::do_command\n",
               vm->name().c_str());
    }
  }

  s.encode();
  ElementArray names(class_names);
  if (!s.route(static_cast<Element&>(names))) dprintfx(D_ALWAYS, "QueryClasses: failed to send class_names\n");
  // The maximum goes out before the free slots, and the reader must take the lists in this order.
  // A failed list is logged and the remaining ones are still tried.
  if (!route_ints(s, maximum_slots)) dprintfx(D_ALWAYS, "QueryClasses: failed to send maximum_slots\n");
  if (!route_ints(s, free_slots)) dprintfx(D_ALWAYS, "QueryClasses: failed to send free_slots\n");
  if (!route_ints(s, constraints)) dprintfx(D_ALWAYS, "QueryClasses: failed to send constraints\n");
  send_ending_integer();
}
