// model/cmMachine.h: cmMachine, the central manager's record of one machine (the core
// library's VtMachine plus the central manager's bookkeeping). Every machine the core
// library creates through Machine::_allocFcn (cm::alloccmMachine) is one. A machine is
// numbered at construction under cm's "MachineNumber" lock.
#pragma once

#include <cstdint>

#include "model/ResourceAmount.h"
#include "model/VtMachine.h"
#include "model/cmStep.h"
#include "queues/RecordTree.h"
#include "util/BTreeManager.h"
#include "util/UiList.h"

class cmStep;
class cmMachineGroup;

class cmMachine : public VtMachine {
 public:
  // Machine flag word bits, all the central manager's.
  static constexpr uint32_t SCHEDD_CONNECTED = 0x0001;
  static constexpr uint32_t SCHEDD_UP = 0x0002;
  static constexpr uint32_t STARTD_UP = 0x0004;
  static constexpr uint32_t SERVERPATH_CHANGE = 0x0008;
  static constexpr uint32_t STARTD_VERIFY_WANTED = 0x0010;
  static constexpr uint32_t SCHEDD_VERIFY_ACTIVE = 0x0020;
  static constexpr uint32_t ON_SERVERPATH = 0x0040;
  static constexpr uint32_t ASSIGNED_THIS_PASS = 0x0080;
  static constexpr uint32_t HELD_FROM_SERVERPATH = 0x0100;
  static constexpr uint32_t REPORTED = 0x0200;
  static constexpr uint32_t MASTER_NODE_EXCLUSIVE = 0x0400;
  static constexpr uint32_t STEPS_RECOVERED = 0x1000;
  static constexpr uint32_t STARTD_VERIFY_SENT = 0x2000;
  static constexpr uint32_t INITIATORS_UNACCOUNTED = 0x4000;
  static constexpr uint32_t STARTD_REVERIFY = 0x8000;

  // Schedd state of a machine whose schedd is not available.
  static constexpr int32_t SCHEDD_NOT_AVAILABLE = 7;

  cmMachine();
  ~cmMachine() override;

  // Start-up set-up of a configured machine; the caller holds the machine lock for write.
  void cmInit(string name);
  // On: sets SCHEDD_CONNECTED; 0: clears it.
  void set_connected(int on);
  // The machine mode of the current run policy is "exclusive"; false (logged) without a
  // run policy.
  bool isExclusive();
  // Copies what the startd reports from another machine object through the setters.
  void update_status_from_startd(VtMachine& source);
  // 25154: the ids of the machine's reservations as a string array; others: VtMachine's.
  Element* fetch(VT_Specification code) override;
  Element* fetch(const char* name) override { return VtMachine::fetch(name); }

  // A machine that stopped reporting: schedd and startd down. The caller holds
  // "Update Queues" and the machine's write lock.
  void machine_down();
  // The machine's schedd went away.
  void schedd_down();

  int32_t consumable_cpus = 0;
  int32_t startd_configtime_seen = 0;
  int32_t startd_microsec_seen = 0;
  float predicted_loadavg = 0.0f;
  int32_t loadavg_adjustments = 0;
  float machprio = 0.0f;
  float new_machprio = 0.0f;
  int32_t down_count = 0;
  ResourceAmount<int> steps_running{USED};    // steps running on the machine
  ResourceAmount<int> steps_scheduled{USED};
  ResourceAmount<int> tasks_running{USED};
  ResourceAmount<int> dstg_tasks_run{USED};
  ResourceAmount<int> exclusive_use{USED};
  int32_t marked = 0;
  int32_t virtuallyPreemptedStepCount = 0;
  ResourceAmount<int> reservation_use{USED};
  int32_t max_jobs_scheduled = 0;   // negative: no limit
  int32_t preempt_count = 0;
  int32_t dstg_preempt_count = 0;
  int32_t max_starters = 0;
  int32_t max_dstg_starters = 0;
  int64_t last_swap_space = 0;
  int64_t last_disk = 0;
  int32_t last_change_time = 0;
  int32_t index = 0;
  RecordTree pending_steppath;   // steps by id, no references; the machine lock guards them
  RecordTree running_steppath;
  RecordTree runclasspath;       // RunClassRec by class name
  RecordTree machine_steppath;
  BTreeManager<cmStep, cmStep> schedd_steppath;   // "schedd_steppath", one reference per step
  UiList<cmStep> unaccounted_recovery_steps_list;
  UiList<cmStep> preemption_recovery_steps_list;
  int32_t RESprio = 0;
  int32_t latest_end_time = 0;
  int32_t already_reserved = 0;
  cmMachineGroup* machine_group = nullptr;
  string start_expr_text;
  int32_t pcore_sibling_cnt = -1;
  uint8_t reservation_handover = 0;
  string reserved_by;
};

// Order of a reservation's machines: the higher machine index first.
int machine_index_compare(void* a, void* b);
// qsort comparator of an array of cmMachine pointers: by name.
int mach_compare_qsort(const void* a, const void* b);

// Default listing line of the machine indexes, written under the machine's shared lock:
// "\t\tmachine %s   priority=%f   loadavg=%f\n" with MACHPRIO and the predicted load.
template <>
void BTreeManager<cmMachine, cmMachine>::print_element(cmMachine* machine);
