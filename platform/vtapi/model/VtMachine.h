// VtMachine: the daemons' machine record: what its startd and schedd report, the outbound
// queues to its daemons and its transaction counts.
#pragma once

#include <atomic>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/BitArray.h"
#include "model/Machine.h"
#include "model/VtResource.h"
#include "model/VtRunpolicy.h"
#include "net/TransActionCounter.h"
#include "sync/Mutex.h"

class CpuManager;
class McmManager;
class PCoreManager;
class MachineQueue;
class OutboundTransAction;
class VtAdapter;
class AdapterReq;
class StanzaTrees;

// Heartbeat status of a machine.
enum HeartbeatStatus_t : int32_t { HB_UNKNOWN = 0, HB_UP = 1, HB_DOWN = 2 };

// Field codes of machine fields (for the changed-field bits).
enum : int32_t {
  VT_MACHINE_FIRST_FIELD = 25000,
  VT_MACHINE_ARCHITECTURE = 25006,
  VT_MACHINE_CUSTOM_METRIC = 25012,
  VT_MACHINE_DISK = 25014,
  VT_MACHINE_KEYBOARD_IDLE = 25029,
  VT_MACHINE_LOAD_AVERAGE = 25031,
  VT_MACHINE_TMP = 25037,
  VT_MACHINE_MASTER_NODE_EXCLUSIVE = 25041,
  VT_MACHINE_OPSYS = 25054,
  VT_MACHINE_STARTD_CONFIGTIME = 25083,
  VT_MACHINE_STARTD_RUNNING = 25086,
  VT_MACHINE_STARTD_ENTEREDSTATE = 25090,
  VT_MACHINE_STARTD_STATE = 25091,
  VT_MACHINE_PAGES_PAGED_IN = 25116,
  VT_MACHINE_PAGES_PAGED_OUT = 25117,
  VT_MACHINE_PAGES_FREED = 25118,
  VT_MACHINE_PAGES_SCANNED = 25119,
  VT_MACHINE_FREE_REAL_MEMORY = 25120,
  VT_MACHINE_HIERARCHICAL_LEVEL_DELAY = 25132,
  VT_MACHINE_LARGE_PAGE_FREE = 25136,
  VT_MACHINE_STARTD_MICROSEC_TIME = 25149,
  VT_MACHINE_RESERVATIONS = 25154,
  VT_MACHINE_RUNPOLICY = 25155,
  VT_MACHINE_RESOURCES = 25156,
  VT_MACHINE_SCHEDD_STATE = 25157,
  VT_MACHINE_CPU_MANAGER = 25161,
  VT_MACHINE_MCM_MANAGER = 25162,
  VT_MACHINE_PCORE_MANAGER = 25163,
  VT_MACHINE_SMT_STATE = 25164,
  VT_MACHINE_RSET_SUPPORT_TYPE = 25165,
  VT_MACHINE_ADAPTERS = 25166,
  VT_MACHINE_FEATURES = 25167,
  VT_MACHINE_CPUS = 25168,
  VT_MACHINE_SWAP_SPACE = 25169,
  VT_MACHINE_REAL_MEMORY = 25170,
  // Written only in a machine query's answer (QueryFacts below).
  VT_MACHINE_STARTD_RUNS_HERE = 25171,
  VT_MACHINE_RUNNING_STEPS = 25172,
  VT_MACHINE_STEP_LIMIT = 25173,
  VT_MACHINE_LARGE_PAGE_SIZE = 25174,
  VT_MACHINE_WINDOWS_IN_USE = 25175,
  VT_MACHINE_SCHEDD_TOTAL_STEPS = 25176,
  VT_MACHINE_SCHEDD_ACTIVE_STEPS = 25177,
  VT_MACHINE_RUNCLASS_STEPS = 25178,
  VT_MACHINE_PROVISION_NODE = 25179,
  VT_MACHINE_LAST_FIELD = 25180,
};

// Route word of the machine query's answer (code 32): a machine record written or read
// under it carries the query fields as well.
inline constexpr int VT_ROUTE_MACHINE_QUERY = 0x38000020;

class VtMachine : public Machine {
 public:
  // What the central manager knows of a machine beyond the startd's report, written with
  // it in a machine query's answer: whether a startd runs there (1, 0; -1 not known), the
  // steps running there, whether the running-step limit of enforced consumable resources
  // applies (nonzero), the ids of its reservations, and of the steps its schedd queues
  // (the central manager's schedd_steppath) how many there are and how many of them are
  // pending, remove-pending, starting or running; in the full form, of each run class the
  // ids of its steps on the machine (a reader puts them into the run policy's run classes,
  // VtRunclass::_steps).
  struct ClassSteps {
    string name;
    SimpleVector<string> steps{0, 5};
  };
  struct QueryFacts {
    int32_t startd_runs_here = -1;
    int32_t running_steps = 0;
    int32_t step_limit = 0;
    int32_t schedd_total_steps = 0;
    int32_t schedd_active_steps = 0;
    SimpleVector<string> reservations{0, 5};
    std::vector<ClassSteps> class_steps;
  };
  // Most reservation ids an answer may carry for one machine.
  static constexpr int MAX_RESERVATIONS = 4096;
  // Most run classes, and step ids over all of them, an answer may carry for one machine.
  static constexpr int MAX_RUNCLASSES = 4096;
  static constexpr int MAX_CLASS_STEPS = 65536;

  // The daemons a machine's outbound queues reach.
  enum Daemon { MASTER = 0, SCHEDD = 1, STARTD = 2, NUM_DAEMONS = 3 };

  VtMachine();
  ~VtMachine() override;

  const char* type_name() const override { return "VtMachine"; }

  // Routing of what the startd reports: the setter fields in code order, then the run
  // policy (25155, a record; left out while there is none), the consumable resources
  // (25156, a list), the adapters (25166, a count and each adapter as a record; left out
  // when there is none) and, when the machine holds one, its CPU description: the CPU
  // manager (25161), the MCM and core managers (25162, 25163, each left out when absent),
  // the SMT state (25164) and the resource-set support type (25165). A record is read into
  // the machine found by name; each field goes through its setter, so the changed-field
  // bits show what the report changed.
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  using Machine::fetch;
  int do_insert(VT_Specification id, Element* value) override;

  // The machine as a machine query's answer writes it (the caller holds its lock): the
  // record framing around the routed fields of encode, then the query fields (25171 to
  // 25179, 25154). A stream reading under VT_ROUTE_MACHINE_QUERY takes them into
  // queryFacts(), largePageSize, windowsInUse and the run classes' steps (a class the run
  // policy read before does not hold fails the record); any other stream refuses them.
  // The short form (the query's data filter 1) writes of encode's fields only those of
  // SHORT_FIELDS, the consumable resources, the resource-set support type and the MCM
  // manager: no run policy, adapters, CPU or core manager, no windows in use and no steps
  // of the run classes.
  int routeQueryAnswer(VtStream& s, const QueryFacts& facts, bool short_form = false);
  static const VT_Specification SHORT_FIELDS[];
  static const int SHORT_FIELD_COUNT;
  static bool isQueryAnswer(const VtStream& s);
  // What an answer read carried (the defaults on a record read from anywhere else).
  const QueryFacts& queryFacts() const { return _query_facts; }
  // Windows in use on each adapter, in the order of the adapter list (0 for an adapter
  // that counts none), as an answer carried them.
  const SimpleVector<int32_t>& windowsInUse() const { return _windows_in_use; }
  // The ids of the machine's reservations, as an answer carried them (empty: none).
  const SimpleVector<string>& get_reservation_list() const { return _query_facts.reservations; }

  // Outbound queues. Each takes the transaction over (see MachineQueue::enqueue) and
  // answers 1 when it is queued, 0 when refused (the transaction has then been released).
  // A stream queue is made on first use, to the machine's address (its name when it has
  // none) and the daemon's port; without a port the transaction is refused.
  int queueStreamMaster(OutboundTransAction* tx);
  int queueSchedd(OutboundTransAction* tx);
  int queueStartd(OutboundTransAction* tx);
  // Runs the transaction inside this process on the queue's delivery thread.
  int queueLocal(OutboundTransAction* tx);
  // The queue to a daemon, made on first use; null without a port.
  MachineQueue* queueFor(Daemon d);
  MachineQueue* localQueue();
  // Sends later connections of the existing stream queues to the current address and
  // ports (after a reconfiguration).
  void refreshDestinations();

  // Ports of the daemons, process-wide, from the configuration. The master's is 9616
  // until the configuration says otherwise; the others are 0 (not known).
  static void setDaemonPort(Daemon d, int port);
  static int daemonPort(Daemon d);
  // This machine's own port of a daemon (its machine stanza's), used instead of the
  // process-wide one when above 0; 0 clears it.
  void setOwnDaemonPort(Daemon d, int port);
  // The port its queue to the daemon connects to; 0 when none is known.
  int portOf(Daemon d) const;

  // Bits of the daemons whose own ports loadMachineStanzas sets.
  static constexpr unsigned MASTER_PORT = 1u << MASTER;
  static constexpr unsigned STARTD_PORT = 1u << STARTD;
  // Every machine of the configuration's machine stanzas: `each` (when given) sees it
  // first; a VtMachine then takes its stanza's own `address` (empty: reached by name),
  // `provision_node` and `pool_list`, the own ports `ports` names (MASTER_PORT: the
  // stanza's own MASTER_STREAM_PORT, else 0; STARTD_PORT: its startd_stream_port) and
  // refreshes its destinations. `who` names the caller for the references taken.
  static void loadMachineStanzas(const StanzaTrees& trees, unsigned ports, const char* who,
                                 const std::function<void(Machine&)>& each = {});

  // Connection and transaction counts of this machine.
  TransActionCounter& transactionCounter() { return _counter; }

  // The startd's state text ("Idle", "Running", "Busy", "Down", "Drain", ...); "Down"
  // until the startd reports. The setters mark the field changed when the value differs.
  const string& startd_state() const { return _startd_state; }
  void set_startd_state(const string& s);
  int32_t startd_running() const { return _startd_running; }
  void set_startd_running(int32_t n);

  // What the startd reports. Each setter stores a value that differs from the stored
  // one and marks its field changed; an equal value changes nothing.
  virtual void set_architecture(const string& v) { setField(_architecture, v, VT_MACHINE_ARCHITECTURE); }
  virtual void set_custom_metric(int32_t v) { setField(_custom_metric, v, VT_MACHINE_CUSTOM_METRIC); }
  virtual void set_disk(int64_t v) { setField(_disk, v, VT_MACHINE_DISK); }
  virtual void set_free_real_memory(int64_t v) { setField(_free_real_memory, v, VT_MACHINE_FREE_REAL_MEMORY); }
  virtual void set_large_page_free(int64_t v) { setField(_large_page_free, v, VT_MACHINE_LARGE_PAGE_FREE); }
  virtual void set_load_average(double v) { setField(_load_average, v, VT_MACHINE_LOAD_AVERAGE); }
  virtual void set_master_node_exclusive(int32_t v) {
    setField(_master_node_exclusive, v, VT_MACHINE_MASTER_NODE_EXCLUSIVE);
  }
  virtual void set_opsys(const string& v) { setField(_opsys, v, VT_MACHINE_OPSYS); }
  virtual void set_pages_freed(int64_t v) { setField(_pages_freed, v, VT_MACHINE_PAGES_FREED); }
  virtual void set_pages_paged_in(int64_t v) { setField(_pages_paged_in, v, VT_MACHINE_PAGES_PAGED_IN); }
  virtual void set_pages_paged_out(int64_t v) { setField(_pages_paged_out, v, VT_MACHINE_PAGES_PAGED_OUT); }
  virtual void set_pages_scanned(int64_t v) { setField(_pages_scanned, v, VT_MACHINE_PAGES_SCANNED); }
  virtual void set_startd_configtime(int32_t v) { setField(_startd_configtime, v, VT_MACHINE_STARTD_CONFIGTIME); }
  virtual void set_startd_microsec_time(int32_t v) {
    setField(_startd_microsec_time, v, VT_MACHINE_STARTD_MICROSEC_TIME);
  }
  virtual void set_startd_enteredstate(int32_t v) {
    setField(_startd_enteredstate, v, VT_MACHINE_STARTD_ENTEREDSTATE);
  }
  virtual void set_keyboard_idle(int32_t v) { setField(_keyboard_idle, v, VT_MACHINE_KEYBOARD_IDLE); }
  virtual void set_tmp(int64_t v) { setField(_tmp, v, VT_MACHINE_TMP); }
  // CPUs of the machine as its startd counts them.
  virtual void set_cpus(int32_t v) { setField(_cpus, v, VT_MACHINE_CPUS); }
  // Swap space in KiB.
  virtual void set_swap_space(int64_t v) { setField(_swap_space, v, VT_MACHINE_SWAP_SPACE); }
  // Real memory in MiB.
  virtual void set_real_memory(int64_t v) { setField(_real_memory, v, VT_MACHINE_REAL_MEMORY); }
  // The machine's features (names a requirement tests with Feature == "name"), in report
  // order.
  void set_features(const SimpleVector<string>& v);
  // A negative or unordered delay is stored as 0.0.
  virtual void set_hierarchical_level_delay(double v) {
    setField(_hierarchical_level_delay, v >= 0.0 ? v : 0.0, VT_MACHINE_HIERARCHICAL_LEVEL_DELAY);
  }
  const string& architecture() const { return _architecture; }
  const string& opsys() const { return _opsys; }
  int32_t custom_metric() const { return _custom_metric; }
  int64_t disk() const { return _disk; }
  int64_t free_real_memory() const { return _free_real_memory; }
  int64_t large_page_free() const { return _large_page_free; }
  double load_average() const { return _load_average; }
  int32_t master_node_exclusive() const { return _master_node_exclusive; }
  int64_t pages_freed() const { return _pages_freed; }
  int64_t pages_paged_in() const { return _pages_paged_in; }
  int64_t pages_paged_out() const { return _pages_paged_out; }
  int64_t pages_scanned() const { return _pages_scanned; }
  int32_t startd_configtime() const { return _startd_configtime; }
  int32_t startd_microsec_time() const { return _startd_microsec_time; }
  int32_t startd_enteredstate() const { return _startd_enteredstate; }
  int32_t keyboard_idle() const { return _keyboard_idle; }
  int64_t tmp() const { return _tmp; }
  int32_t cpus() const { return _cpus; }
  int64_t swap_space() const { return _swap_space; }
  int64_t real_memory() const { return _real_memory; }
  const SimpleVector<string>& features() const { return _features; }
  bool hasFeature(const string& name) const;
  double hierarchical_level_delay() const { return _hierarchical_level_delay; }
  // Free paging space (KiB, as reported) and the size of a large page (bytes; no startd
  // reports it yet, so it stays 0 unless set).
  int64_t get_swap_space() const { return _swap_space; }
  int64_t get_large_page_size() const { return _large_page_size; }
  void set_large_page_size(int64_t bytes) { _large_page_size = bytes; }

  // 0: the machine's schedd is available; any other value: not available.
  int32_t schedd_state() const { return _schedd_state; }
  void set_schedd_state(int32_t s) { _schedd_state = s; }
  // The machine stanza's provision_node (above 0: a provisioning node, reportable before
  // its startd reports); set by loadMachineStanzas under the machine lock.
  int32_t get_provision_node() const { return _provision_node; }
  void set_provision_node(int32_t v) { _provision_node = v; }
  // The pools of the machine stanza's pool_list, in the order written, duplicates kept; set
  // by loadMachineStanzas under the machine lock.
  const std::vector<int32_t>& get_pool_list() const { return _pool_list; }
  void set_pool_list(std::vector<int32_t> pools) { _pool_list = std::move(pools); }
  // Nonzero: updates from the machine's schedd are discarded.
  int32_t fenced() const { return _fenced; }
  void set_fenced(int32_t f) { _fenced = f; }

  // Heartbeat status; both traced under D_CONFIG.
  HeartbeatStatus_t machineHeartbeatStatusValue();
  void setMachineHeartbeatStatusValue(HeartbeatStatus_t status);

  // The current run policy (held with one reference), or null while the startd has sent
  // none. set_runpolicy takes a reference on the new one and releases the old one.
  VtRunpolicy* runpolicy() const { return _runpolicy; }
  void set_runpolicy(VtRunpolicy* p);
  // Consumable resources of the machine.
  VtResourceList& resources() { return _resources; }
  // Ids of the steps placed on the machine.
  const SimpleVector<string>& step_list() const { return _step_list; }
  void clear_step_list() { _step_list.clear(); }
  void append_step(const string& id) { _step_list.insert(id); }
  // Network adapters the machine reports, in report order; the machine owns them.
  static constexpr int MAX_ADAPTERS = 1024;
  int adapterCount() const { return _adapters.size(); }
  VtAdapter* adapter(int i) const { return _adapters[i]; }
  // Takes the adapter over.
  void addAdapter(VtAdapter* a) { _adapters.insert(a); }
  // The first adapter that serves the requirement (VtAdapter::servesRequirement), or null.
  VtAdapter* get_adapter(AdapterReq& req) const;
  // Replaces the adapter list by a reported one (taken over): an adapter of the same name
  // and class keeps its object and its window counts and takes what the report says.
  void mergeAdapters(SimpleVector<VtAdapter*>& reported);
  // Hands the adapter list over to the caller.
  void takeAdapters(SimpleVector<VtAdapter*>& out);

  // The CPU, MCM and core description of the last report that carried one (owned until
  // taken), with the SMT state and the resource-set support type sent with it.
  bool hasCpuDescription() const { return _cpu_desc != nullptr; }
  CpuManager* cpuDescription() const { return _cpu_desc; }
  McmManager* mcmDescription() const { return _mcm_desc; }
  PCoreManager* pcoreDescription() const { return _pcore_desc; }
  int32_t smt_state() const { return _smt_state; }
  int32_t rset_support_type() const { return _rset_support_type; }
  // Installs a description to send (the machine takes the managers over; any may be null).
  void setCpuDescription(CpuManager* cpus, McmManager* mcms, PCoreManager* cores,
                         int32_t smt_state, int32_t rset_support_type);
  // Hands the description over to the caller, who then owns the managers.
  void takeCpuDescription(CpuManager*& cpus, McmManager*& mcms, PCoreManager*& cores);

  // Changed-field bits: bit (code - VT_MACHINE_FIRST_FIELD - 1) of each field a setter
  // changed.
  int fieldChanged(int32_t code) const;
  void clearChangedFields() { _changed.clear_all(); }

 protected:
  void markChanged(int32_t code);
  template <class T>
  void setField(T& field, const T& v, int32_t code) {
    if (field == v) return;
    field = v;
    markChanged(code);
  }

 private:
  // A query field of an answer; refused on a stream that is not reading one.
  int decodeQueryField(VT_Specification id, VtStream& s);
  int enqueueTo(MachineQueue* q, OutboundTransAction* tx);
  string destinationHost() const;

  TransActionCounter _counter;
  Mutex _queues_lock;   // guards the creation of the queues
  MachineQueue* _queues[NUM_DAEMONS] VT_GUARDED_BY(_queues_lock) = {nullptr, nullptr, nullptr};
  std::atomic<int> _own_ports[NUM_DAEMONS] = {{0}, {0}, {0}};
  MachineQueue* _local_queue VT_GUARDED_BY(_queues_lock) = nullptr;

  string _startd_state{"Down"};
  int32_t _startd_running = 0;
  int32_t _schedd_state = 0;
  int32_t _fenced = 0;
  int32_t _provision_node = 0;
  HeartbeatStatus_t _heartbeat = HB_UNKNOWN;
  BitVector _changed{VT_MACHINE_LAST_FIELD - VT_MACHINE_FIRST_FIELD};
  VtRunpolicy* _runpolicy = nullptr;
  string _architecture;
  string _opsys;
  int32_t _custom_metric = 0;
  int64_t _disk = 0;
  int64_t _free_real_memory = 0;
  int64_t _large_page_free = 0;
  double _load_average = 0.0;
  int32_t _master_node_exclusive = 0;
  int64_t _pages_freed = 0;
  int64_t _pages_paged_in = 0;
  int64_t _pages_paged_out = 0;
  int64_t _pages_scanned = 0;
  int32_t _startd_configtime = 0;
  int32_t _startd_microsec_time = 0;
  int32_t _startd_enteredstate = 0;
  int32_t _keyboard_idle = 0;
  int64_t _tmp = 0;
  int32_t _cpus = 0;
  int64_t _swap_space = 0;
  int64_t _real_memory = 0;
  SimpleVector<string> _features{0, 5};
  std::vector<int32_t> _pool_list;
  double _hierarchical_level_delay = 0.0;
  int64_t _large_page_size = 0;
  VtResourceList _resources;
  SimpleVector<string> _step_list{0, 5};
  CpuManager* _cpu_desc = nullptr;
  McmManager* _mcm_desc = nullptr;
  PCoreManager* _pcore_desc = nullptr;
  SimpleVector<VtAdapter*> _adapters{0, 2};
  int32_t _smt_state = 0;
  int32_t _rset_support_type = 3;
  QueryFacts _query_facts;
  SimpleVector<int32_t> _windows_in_use{0, 2};
};
