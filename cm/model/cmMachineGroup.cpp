// cmMachineGroup and cmMachineGroupTable: groups of interchangeable machines.
#include "cm/model/cmMachineGroup.h"

#include <cstdio>

#include "log/Printer.h"
#include "log/VtAssert.h"
#include "cm/model/cmMachine.h"

namespace {

constexpr uint64_t D_SCHEDULER = 0x20000;

const char* const STATIC_TEST = "bool cmMachineGroup::isGroupable_static(cmMachine*)";
const char* const DYNAMIC_TEST = "bool cmMachineGroup::isGroupable_dynamic(cmMachine*)";
const char* const CONFIG_TEST = "bool cmMachineGroup::isGroupable_config(cmMachine*)";

// The longest value, -2147483648, takes 11 characters and an end mark, so 16 bytes are enough.
string text(int32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%d", v);
  return string(b);
}

// One attribute: equal, or the difference logged (only when the category is on).
bool sameAttr(const char* label, const string& mine, const string& group) {
  if (mine == group) return true;
  if (dprintf_flag_is_set(D_SCHEDULER))
    dprintfx(D_SCHEDULER, "CMP_MACH_ATTR(\"%s\"),\t[%s] vs. [%s],\trc = %d.\n", label, mine.c_str(), group.c_str(), 1);
  return false;
}

// Numbers become text only when the log category is on. Unequal numbers have unequal texts, so the
// string form logs them and returns false too.
bool sameAttr(const char* label, int32_t mine, int32_t group) {
  if (mine == group) return true;
  if (dprintf_flag_is_set(D_SCHEDULER)) return sameAttr(label, text(mine), text(group));
  return false;
}

template <class S>
bool sameSummary(const char* label, const S& mine, const S& group) {
  if (mine == group) return true;
  dprintfx(D_SCHEDULER, "CMP_MACH_SUMM(\"%s\"),\trc = %d.\n", label, 1);
  return false;
}

// The summaries are there from init until the next cleanAllSummary; reading one outside that span
// trips the assertion.
template <class S>
const S& founded(const std::unique_ptr<S>& p) {
  VT_ASSERT(p != nullptr, "the machine group was never founded");
  return *p;
}

}  // namespace

// Shared by all groups and raised in init. groupMachine calls init under the table's write lock,
// which keeps two groups from drawing the same number.
int32_t cmMachineGroup::nameCount = 1;

cmMachineGroup::cmMachineGroup() { dprintfx(D_SCHEDULER, "new cmMachineGroup %p\n", static_cast<void*>(this)); }

cmMachineGroup::~cmMachineGroup() {
  // Members hold references on the group, so only a group that was never counted can still
  // have some: they leave without touching its references.
  std::vector<cmMachine*> left;
  for (auto it = machineTable.begin(); it != machineTable.end(); ++it) left.push_back(it->value);
  for (cmMachine* m : left) {
    if (m->machine_group == this) m->machine_group = nullptr;
    // Gives back the reference that addMachine took on the machine.
    m->rel_ref("void cmMachineGroup::delMachine(cmMachine*)");
  }
  machineTable.clear();
  cleanAllSummary();
  dprintfx(D_SCHEDULER, "destroy cmMachineGroup %s\n", name.c_str());
}

int cmMachineGroup::get_ref(const char* label) {
  refLock.p();
  int n = ++refCount;
  refLock.v();
  dprintfx(D_REFCOUNT, "+REF(cmMachineGroup): %s: count incremented to %d, label %s.\n", name.c_str(), n,
           label ? label : "NULL");
  return n;
}

// The call that brings the count to 0 deletes the group, so a caller must not touch it afterwards
// unless it holds another reference. The lock is a member of the group and is therefore let go
// before the delete, and the result comes from the local copy.
int cmMachineGroup::rel_ref(const char* label) {
  refLock.p();
  int n = --refCount;
  refLock.v();
  dprintfx(D_REFCOUNT, "-REF(cmMachineGroup): %s: count decremented to %d, label %s.\n", name.c_str(), n,
           label ? label : "NULL");
  VT_ASSERT(n >= 0, "refCount >= 0");
  if (n == 0) delete this;
  return n;
}

int cmMachineGroup::display_ref() {
  refLock.p();
  int n = refCount;
  refLock.v();
  return n;
}

// A machine without a run policy counts as shared.
bool cmMachineGroup::exclusive(cmMachine* m) {
  VtRunpolicy* p = m->runpolicy();
  return p && p->_machine_mode == string("exclusive");
}

char cmMachineGroup::modeLetter(cmMachine* m) { return exclusive(m) ? 'E' : 'S'; }

// Founds an empty group on one machine, whose attributes become those that later machines are
// compared with. It also serves a group that has emptied, which gets a new id and name, so the
// table must drop the old id before this runs.
void cmMachineGroup::init(cmMachine& m) {
  VT_ASSERT(countAll == 0, "countAll == 0");
  id = nameCount++;
  char addr[80];
  snprintf(addr, sizeof addr, "[%p]", static_cast<void*>(this));
  name = string("machGroup_") + text(id) + string(addr);
  dprintfx(D_SCHEDULER, "name cmMachineGroup %s\n", name.c_str());
  cleanAllSummary();
  // The machine builds its summaries here, and the moves below hand them to the group without a
  // copy. Afterwards the machine holds none of the six, so nothing may read them from it until
  // they are built again.
  m.doAllSummary();
  rset_support_type = m.get_rset_support_type();
  architecture = m.architecture();
  cpus = m.get_cpus();
  custom_metric = m.custom_metric();
  master_node_exclusive = m.master_node_exclusive();
  opsys = m.opsys();
  state_avail = m.check_state_avail();
  smt_state = m.get_smt_state();
  if (VtRunpolicy* p = m.runpolicy()) {
    machine_mode = p->_machine_mode;
    max_tasks_per_machine = p->_max_starters;
    dstg_max_tasks_per_machine = p->_max_dstg_starters;
  }
  pcore_sibling_cnt = m.getPCoreMgrSiblingCnt();
  start_expr = m.getSTARTExpr();
  p_rlSummary = std::move(m.p_rlSummary);
  p_adpSummary = std::move(m.p_adpSummary);
  p_mcmMgrSummary = std::move(m.p_mcmMgrSummary);
  p_flSummary = std::move(m.p_flSummary);
  p_plSummary = std::move(m.p_plSummary);
  p_runclassSummary = std::move(m.p_runclassSummary);
  dprintfx(D_SCHEDULER, "initialize cmMachineGroup %s, initial machine %s\n", name.c_str(), m.name().c_str());
}

// The first difference ends the comparison, so the log names one mismatch and not the full list.
// The machine's values are read afresh and the group's are those kept by init, which is how a
// changed machine is noticed. Without a run policy it does not fit.
bool cmMachineGroup::isGroupable_static(cmMachine* m) {
  dprintfx(D_SCHEDULER, "%s, %s vs. %s\n", STATIC_TEST, m->name().c_str(), name.c_str());
  if (!sameSummary("getResourceListSummary()", m->getResourceListSummary(), getResourceListSummary())) return false;
  if (!sameAttr("get_smt_state()", m->get_smt_state(), smt_state)) return false;
  if (!sameAttr("get_cpus()", m->get_cpus(), cpus)) return false;
  if (!sameSummary("getMcmMgrSummary()", m->getMcmMgrSummary(), getMcmMgrSummary())) return false;
  if (!sameAttr("getPCoreMgrSiblingCnt()", m->getPCoreMgrSiblingCnt(), pcore_sibling_cnt)) return false;
  if (!sameAttr("check_state_avail()", m->check_state_avail(), state_avail)) return false;
  if (!sameSummary("getFeatureListSummary()", m->getFeatureListSummary(), getFeatureListSummary())) return false;
  if (!sameSummary("getPoolListSummary()", m->getPoolListSummary(), getPoolListSummary())) return false;
  if (!sameAttr("get_rset_support_type()", m->get_rset_support_type(), rset_support_type)) return false;
  if (!sameAttr("get_master_node_exclusive()", m->master_node_exclusive(), master_node_exclusive)) return false;
  if (!sameAttr("get_opsys()", m->opsys(), opsys)) return false;
  if (!sameAttr("get_architecture()", m->architecture(), architecture)) return false;
  VtRunpolicy* p = m->runpolicy();
  if (!p) return false;
  if (!sameAttr("get_machine_mode()", p->_machine_mode, machine_mode)) return false;
  return sameAttr("getSTARTExpr()", m->getSTARTExpr(), start_expr);
}

// Compares the starter limits, run classes and adapters. As a missing run policy gives false, a
// machine without one joins no existing group and founds its own.
bool cmMachineGroup::isGroupable_dynamic(cmMachine* m) {
  dprintfx(D_SCHEDULER, "%s, %s vs. %s\n", DYNAMIC_TEST, m->name().c_str(), name.c_str());
  VtRunpolicy* p = m->runpolicy();
  if (!p) return false;
  if (!sameAttr("get_max_tasks_per_machine()", p->_max_starters, max_tasks_per_machine)) return false;
  if (!sameAttr("get_dstg_max_tasks_per_machine()", p->_max_dstg_starters, dstg_max_tasks_per_machine))
    return false;
  if (!sameSummary("getRunclassSummary()", m->getRunclassSummary(), getRunclassSummary())) return false;
  return sameSummary("getAdapterSummary()", m->getAdapterSummary(), getAdapterSummary());
}

bool cmMachineGroup::isGroupable_config(cmMachine* m) {
  dprintfx(D_SCHEDULER, "%s, %s vs. %s\n", CONFIG_TEST, m->name().c_str(), name.c_str());
  // The cluster configuration has no workload-manager enforcement: nothing to compare.
  return true;
}

// The machine must have left its former group. The dynamic test runs first, so a difference in
// starters, run classes or adapters spares the longer static one.
bool cmMachineGroup::canGroup(cmMachine* m) {
  VT_ASSERT(m->getMachineGroup() == nullptr, "cm_machine->getMachineGroup()==__null");
  bool rc = isGroupable_dynamic(m) && isGroupable_static(m) && isGroupable_config(m);
  dprintfx(D_SCHEDULER, "cmMachineGroup::can [\"%s\":%c] be grouped into [\"%s\":%d:%d]? rc = %s\n", m->name().c_str(),
           modeLetter(m), name.c_str(), countAll, countExclusive, rc ? "true" : "false");
  return rc;
}

// Asks whether a member still matches what its group was founded on. The bit alone is not enough,
// since the machine may have changed since it was added.
bool cmMachineGroup::isIn(cmMachine* m) {
  VT_ASSERT(m->getMachineGroup() != nullptr, "cm_machine->getMachineGroup()!=__null");
  bool rc = members.test(m->index) && isGroupable_dynamic(m) && isGroupable_static(m);
  dprintfx(D_SCHEDULER, "cmMachineGroup::is [\"%s\":%c] in [\"%s\":%d:%d]? rc = %s\n", m->name().c_str(),
           modeLetter(m), name.c_str(), countAll, countExclusive, rc ? "true" : "false");
  return rc;
}

// Adding a member again does nothing, which keeps the counts and references right. The group takes
// a reference on the machine, given back in delMachine. Both callers of this code path hold the
// group's write lock.
void cmMachineGroup::addMachine(cmMachine* m) {
  if (members.test(m->index)) return;
  m->setMachineGroup(this);
  machineTable.insert(m->index, m);
  m->get_ref("void cmMachineGroup::addMachine(cmMachine*)");
  members.set(m->index);
  countAll += 1;
  if (exclusive(m)) countExclusive += 1;
  dprintfx(D_SCHEDULER, "add machine, [\"%s\":%c] to   group, [\"%s\":%d:%d]\n", m->name().c_str(), modeLetter(m),
           name.c_str(), countAll, countExclusive);
}

// Removing a machine that is not a member does nothing. A caller that holds the group's lock needs
// a reference of its own, because the last line can delete the group and the lock with it;
// groupMachine and clear both take one.
void cmMachineGroup::delMachine(cmMachine* m) {
  if (!members.test(m->index)) return;
  // The machine's reference may be the last one on this group: keep it alive here.
  get_ref("void cmMachineGroup::delMachine(cmMachine*)");
  m->setMachineGroup(nullptr);
  machineTable.erase(m->index);
  members.clear(m->index);
  pending.clear(m->index);
  countAll -= 1;
  if (exclusive(m)) countExclusive -= 1;
  dprintfx(D_SCHEDULER, "del machine, [\"%s\":%c] from group, [\"%s\":%d:%d]\n", m->name().c_str(), modeLetter(m),
           name.c_str(), countAll, countExclusive);
  // Comes after the log line, because the machine may go away with this reference.
  m->rel_ref("void cmMachineGroup::delMachine(cmMachine*)");
  rel_ref("void cmMachineGroup::delMachine(cmMachine*)");
}

// A pending machine stays a member and stays counted. The mark goes when groupMachine finds that
// the machine still fits, or when the machine leaves.
void cmMachineGroup::setPending(cmMachine* m) {
  VT_ASSERT(members.test(m->index), "the machine is a member of the group");
  pending.set(m->index);
  dprintfx(D_SCHEDULER, "set machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n", m->name().c_str(),
           modeLetter(m), name.c_str(), countAll, countExclusive);
}

void cmMachineGroup::unsetPending(cmMachine* m) {
  VT_ASSERT(members.test(m->index), "the machine is a member of the group");
  pending.clear(m->index);
  dprintfx(D_SCHEDULER, "unset machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n", m->name().c_str(),
           modeLetter(m), name.c_str(), countAll, countExclusive);
}

bool cmMachineGroup::isPending(cmMachine* m) const { return pending.test(m->index) != 0; }
// A machine that is not a member is reported as pending too. The id is read under the same lock as
// the bits, because init gives a group that is founded again a new one.
bool cmMachineGroup::pendingUnderLock(cmMachine* m, int32_t& id_now) {
  VT_READ_GUARD(g, lock, "machine group");
  id_now = id;
  return members.test(m->index) == 0 || pending.test(m->index) != 0;
}

bool cmMachineGroup::isGrouped(cmMachine* m) const { return members.test(m->index) != 0; }

cmMachine* cmMachineGroup::getFirstMachine(iterator& it) {
  it = machineTable.begin();
  return getNextMachine(it);
}

// The iterator moves on before the machine is returned, and null marks the end. Code that removes
// members collects them first, as clear does, so that the table does not change during the walk.
cmMachine* cmMachineGroup::getNextMachine(iterator& it) {
  if (it == machineTable.end()) return nullptr;
  cmMachine* m = it->value;
  ++it;
  return m;
}

// After this the summary getters fail their assertion until init fills the group again. Resetting
// an empty pointer does nothing, so repeated calls are harmless.
void cmMachineGroup::cleanAllSummary() {
  const char* n = name.c_str();
  if (p_rlSummary)
    dprintfx(D_SCHEDULER, "clean ResourceListSummary %p on machineGroup %s\n", (void*)p_rlSummary.get(), n);
  p_rlSummary.reset();
  if (p_adpSummary) dprintfx(D_SCHEDULER, "clean AdapterSummary %p on machineGroup %s\n", (void*)p_adpSummary.get(), n);
  p_adpSummary.reset();
  if (p_mcmMgrSummary)
    dprintfx(D_SCHEDULER, "clean McmMgrSummary %p on machineGroup %s\n", (void*)p_mcmMgrSummary.get(), n);
  p_mcmMgrSummary.reset();
  if (p_flSummary)
    dprintfx(D_SCHEDULER, "clean FeatureListSummary %p on machineGroup %s\n", (void*)p_flSummary.get(), n);
  p_flSummary.reset();
  if (p_plSummary) dprintfx(D_SCHEDULER, "clean PoolListSummary %p on machineGroup %s\n", (void*)p_plSummary.get(), n);
  p_plSummary.reset();
  if (p_runclassSummary)
    dprintfx(D_SCHEDULER, "clean RunclassSummary %p on machineGroup %s\n", (void*)p_runclassSummary.get(), n);
  p_runclassSummary.reset();
}

// This getter and the five below return references into the group, which end with the next
// cleanAllSummary.
const ResourceListSummary_t& cmMachineGroup::getResourceListSummary() const { return founded(p_rlSummary); }
const AdapterSummary_t& cmMachineGroup::getAdapterSummary() const { return founded(p_adpSummary); }
const McmMgrSummary_t& cmMachineGroup::getMcmMgrSummary() const { return founded(p_mcmMgrSummary); }
const FeatureListSummary_t& cmMachineGroup::getFeatureListSummary() const { return founded(p_flSummary); }
const PoolListSummary_t& cmMachineGroup::getPoolListSummary() const { return founded(p_plSummary); }
const RunclassSummary_t& cmMachineGroup::getRunclassSummary() const { return founded(p_runclassSummary); }

// ---- cmMachineGroupTable ----

namespace {
const char* const TABLE_LOCK = "globalMachineGroup_lock";
}

cmMachineGroupTable::~cmMachineGroupTable() { clear(); }

int cmMachineGroupTable::count() {
  VT_READ_GUARD(g, tableLock, TABLE_LOCK);
  return groups.count();
}

// The groups are taken out under the table lock and emptied after it is released, so the table
// lock and a group lock are not held together here. Once out of the table, a group can no longer
// be found there by groupMachine.
void cmMachineGroupTable::clear() {
  std::vector<cmMachineGroup*> all;
  {
    VT_WRITE_GUARD(g, tableLock, TABLE_LOCK);
    for (auto it = groups.begin(); it != groups.end(); ++it) all.push_back(it->value);
    groups.clear();
  }
  for (cmMachineGroup* group : all) {
    // Keeps the group, and the lock inside it, alive while its members leave.
    group->get_ref("cmMachineGroupTable::clear");
    std::vector<cmMachine*> left;
    {
      VT_WRITE_GUARD(gl, group->lock, "machine group");
      cmMachineGroup::iterator it;
      for (cmMachine* m = group->getFirstMachine(it); m; m = group->getNextMachine(it)) left.push_back(m);
      for (cmMachine* m : left) group->delMachine(m);
    }
    // The first release gives back the table's reference and the second the one taken above. Both
    // come after the guard's scope, since the group may be deleted here.
    group->rel_ref("globalMachineGroup");
    group->rel_ref("cmMachineGroupTable::clear");
  }
}

// Locks are taken in the order machine, table, group; other code that needs several must keep that
// order. A machine that still fits stays where it is. Otherwise it leaves, joins the first other
// group that accepts it, or founds one. The table lock is held throughout the search, so two
// machines that match cannot each found a group at the same time.
void cmMachineGroupTable::groupMachine(cmMachine* m) {
  static const char* const who = "void cmMachineGroupTable::groupMachine(cmMachine*)";
  m->writeLock(who);
  {
    VT_WRITE_GUARD(g, tableLock, "globalMachineGroup_lock, current group reusable?");
    cmMachineGroup* old = m->getMachineGroup();
    bool emptied = false;
    if (old) {
      // This working reference keeps the old group alive through delMachine and until its guard is
      // gone.
      old->get_ref(who);
      VT_WRITE_GUARD(gl, old->lock, "machine group");
      if (old->isIn(m)) {
        old->unsetPending(m);
        // The guard lets go of the lock before the working reference is dropped, so it does not
        // touch the group afterwards.
        gl.release();
        old->rel_ref(who);
        old = nullptr;
        g.release();
        m->cleanAllSummary();
        m->unlock(who);
        return;
      }
      old->delMachine(m);
      // Read while the group lock is held and used after it is released.
      emptied = old->countAll == 0;
    }
    if (old && emptied) {
      // Must use the old id, before init can replace it. Dropping the table's reference here
      // leaves the working one to keep the group for a possible new founding.
      groups.erase(old->id);
      old->rel_ref("globalMachineGroup");
    }
    cmMachineGroup* joined = nullptr;
    for (auto it = groups.begin(); it != groups.end() && !joined; ++it) {
      cmMachineGroup* h = it->value;
      // A group that still has other members stays in the table, but the machine has just failed
      // its test, so comparing again would be wasted.
      if (h == old) continue;
      VT_WRITE_GUARD(hl, h->lock, "machine group");
      if (h->canGroup(m)) {
        h->addMachine(m);
        joined = h;
      }
    }
    if (!joined) {
      // The group just left and emptied is founded again; otherwise a new one.
      cmMachineGroup* fresh = old && emptied ? old : new cmMachineGroup();
      {
        VT_WRITE_GUARD(fl, fresh->lock, "machine group");
        fresh->init(*m);
        fresh->addMachine(m);
      }
      // The table's own reference, matched by the release in clear or when the group empties. The
      // insert waits for init because the key is the id given there.
      fresh->get_ref("globalMachineGroup");
      groups.insert(fresh->id, fresh);
    }
    // When the emptied group was not founded again, this can be its last reference and delete it.
    if (old) old->rel_ref(who);
  }
  // The summaries built for the comparisons are dropped; a group founded here has already taken
  // its own by move.
  m->cleanAllSummary();
  m->unlock(who);
}
