// cmMachineGroup: machines whose grouping attributes are identical, so that a scheduler
// that evaluated one member for a step may reuse the result for the others. The group's
// attributes and summaries are copies taken from the machine that founded it.
// cmMachineGroupTable: the central manager's groups by id ("globalMachineGroup_lock") and
// the regrouping of a machine after its startd reported.
//
// Locks: a machine's lock, then "globalMachineGroup_lock", then one group's lock, then its
// reference lock. The membership operations take no lock but the reference lock: the
// caller holds the group's lock for writing (shared while it iterates).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/BitArray.h"
#include "core/string.h"
#include "cm/model/cmMachineSummary.h"
#include "sync/Semaphore.h"
#include "util/Hashtable.h"

class cmMachine;

class cmMachineGroup {
 public:
  using iterator = Hashtable<int, cmMachine*>::iterator;

  cmMachineGroup();
  virtual ~cmMachineGroup();
  cmMachineGroup(const cmMachineGroup&) = delete;
  cmMachineGroup& operator=(const cmMachineGroup&) = delete;

  virtual int get_ref(const char* label);
  // Destroys the group when the count reaches 0.
  virtual int rel_ref(const char* label);
  virtual int display_ref();

  // Gives an empty group its id, name, attribute copies and the founder's summaries (which
  // the machine gives up); does not add the machine.
  void init(cmMachine& founder);
  // For a machine without a group: the dynamic, static and configuration tests hold.
  bool canGroup(cmMachine* m);
  // For a machine with a group: it is a member and the dynamic and static tests hold.
  bool isIn(cmMachine* m);
  bool isGroupable_static(cmMachine* m);
  bool isGroupable_dynamic(cmMachine* m);
  bool isGroupable_config(cmMachine* m);
  void addMachine(cmMachine* m);
  void delMachine(cmMachine* m);
  void setPending(cmMachine* m);
  void unsetPending(cmMachine* m);
  bool isPending(cmMachine* m) const;
  // The member's pending mark (true also for a machine that is no longer a member) and the
  // group's id, read together under the group's lock (shared), for a reader that holds no
  // group lock (the backfill selection).
  bool pendingUnderLock(cmMachine* m, int32_t& id_now);
  bool isGrouped(cmMachine* m) const;
  // The first member (null when empty), then each next one until null.
  cmMachine* getFirstMachine(iterator& it);
  cmMachine* getNextMachine(iterator& it);
  void cleanAllSummary();

  const ResourceListSummary_t& getResourceListSummary() const;
  const AdapterSummary_t& getAdapterSummary() const;
  const McmMgrSummary_t& getMcmMgrSummary() const;
  const FeatureListSummary_t& getFeatureListSummary() const;
  const PoolListSummary_t& getPoolListSummary() const;
  const RunclassSummary_t& getRunclassSummary() const;

  const string& getName() const { return name; }
  int32_t getId() const { return id; }

  string name{"UNKNOWN"};
  int32_t id = 0;
  Semaphore lock{1, 0, 0};   // traced as "machine group %p"
  BitArray members{32};
  BitArray pending{32};
  Hashtable<int, cmMachine*> machineTable{19};
  int32_t countAll = 0;
  int32_t countExclusive = 0;

  // Copies of the founding machine's attributes. The machine keeps no memory sizes, speed,
  // level, provisioning setting or enforcement switches: those are not compared.
  int32_t rset_support_type = 3;
  string architecture{"UNKNOWN"};
  int32_t cpus = 0;
  int32_t custom_metric = 0;
  int32_t master_node_exclusive = 0;
  string opsys{"UNKNOWN"};
  int32_t state_avail = 0;
  int32_t smt_state = 2;
  string machine_mode{"UNKNOWN"};
  int32_t max_tasks_per_machine = 0;
  int32_t dstg_max_tasks_per_machine = 0;
  string start_expr;
  int32_t pcore_sibling_cnt = 0;
  std::unique_ptr<ResourceListSummary_t> p_rlSummary;
  std::unique_ptr<AdapterSummary_t> p_adpSummary;
  std::unique_ptr<McmMgrSummary_t> p_mcmMgrSummary;
  std::unique_ptr<FeatureListSummary_t> p_flSummary;
  std::unique_ptr<PoolListSummary_t> p_plSummary;
  std::unique_ptr<RunclassSummary_t> p_runclassSummary;
  // The scheduler's cached result of the group's sample member (-255: none).
  std::vector<int32_t> sampleRcs{-255, -255};
  int32_t free_machine_slots = -1;

  // The id the next founded group takes (the first is 1).
  static int32_t nameCount;

 private:
  // "E" for a member whose run policy's machine mode is "exclusive", else "S".
  static char modeLetter(cmMachine* m);
  static bool exclusive(cmMachine* m);

  Semaphore refLock{1, 0, 0};
  int32_t refCount = 0;
};

class cmMachineGroupTable {
 public:
  cmMachineGroupTable() = default;
  // Every group is emptied and the table's references are released.
  ~cmMachineGroupTable();
  cmMachineGroupTable(const cmMachineGroupTable&) = delete;
  cmMachineGroupTable& operator=(const cmMachineGroupTable&) = delete;

  // After a startd report: the machine stays in its group when it still matches, else moves
  // to the first other group that takes it or founds one; its own summaries are dropped.
  // Takes the machine's lock; the caller holds none of these locks.
  void groupMachine(cmMachine* m);
  // Empties every group and releases the table's references.
  void clear();
  // The number of groups (under the table's lock).
  int count();

  Hashtable<int, cmMachineGroup*> groups{19};
  Semaphore tableLock{1, 0, 0};   // "globalMachineGroup_lock"
};
