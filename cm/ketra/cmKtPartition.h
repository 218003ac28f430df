// Ketra partitions: KtPartition (the record: id, state, components by id, users, connection,
// owner, boot images, size and shape, partition type) and cmKtPartition, the scheduler's
// partition bound to the scheduling machine, whose components it points to (owning none);
// and cmKtPartitionManager, the partition table by id (one reference per partition). The
// machine's lock and the table's lock "kt_part_manager.lock", taken by the callers, guard
// them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "cm/ketra/KtBridgeReader.h"
#include "cm/ketra/cmKtMachine.h"

class cmStep;


// The description of the partitions the scheduler makes.
extern const char* const kKtSchedulerDescription;

// A new partition id "VT<yymmddHHMMSS><nn>" in a newly allocated text the caller frees; nn
// runs 01 to 99 and again from 01, one sequence for the process (stepped under a lock).
char* generatePartitionID();
// The same for a given time (local time); the sequence steps as for generatePartitionID.
std::string kt_partition_id_at(time_t when);
// Sets the sequence (the next id ends in n + 1, or 01 after 99); for tests.
void kt_set_partition_id_sequence(int n);

// A partition's switch copies with their port connections. A partition filled from a wiring
// notes them compactly (the copies' names and every pass's ports in one flat block, in pass
// order); the records are made from the notes at the first read, the same copies in the same
// order, each with its connections in pass order.
class KtSwitchList {
 public:
  KtSwitchList() : _records(1, 1, true) {}
  KtSwitchList(const KtSwitchList&) = delete;
  KtSwitchList& operator=(const KtSwitchList&) = delete;

  UiList<KtSwitch>& list() { return records().list(); }
  const UiList<KtSwitch>& list() const { return records().list(); }
  int count() const {
    return _notes.copies.empty() ? _records.count() : _records.count() + static_cast<int>(_notes.copies.size());
  }
  void insert_last(KtSwitch* s, UiList<KtSwitch>::cursor_t& cur) { records().insert_last(s, cur); }
  void clearList() {
    _notes.clear();
    _records.clearList();
  }
  operator ContextList<KtSwitch>&() { return records(); }
  operator const ContextList<KtSwitch>&() const { return records(); }
  ContextList<KtSwitch>& records() const {
    if (!_notes.copies.empty()) make();
    return _records;
  }

  // Whether nothing is listed or noted.
  bool empty() const { return _records.count() == 0 && _notes.copies.empty(); }
  // Notes a new copy (listed after those before it); its index.
  uint32_t noteCopy(const string& id, const string& bpId, KtSwitchDimension_t dim) {
    _notes.copies.push_back({id, bpId, dim});
    return static_cast<uint32_t>(_notes.copies.size() - 1);
  }
  // Notes a pass through the noted copy of that index.
  void notePass(uint32_t copy, kt_port_t fromPort, kt_port_t toPort) { _notes.passes.push_back({copy, fromPort, toPort}); }
  // The noted copy of that index.
  const string& notedId(uint32_t copy) const { return _notes.copies[copy].id; }
  uint32_t notedCount() const { return static_cast<uint32_t>(_notes.copies.size()); }
  void reserveNotes(size_t copies, size_t passes) {
    _notes.copies.reserve(copies);
    _notes.passes.reserve(passes);
  }

 private:
  struct Notes {
    struct Copy {
      string id, bpId;
      KtSwitchDimension_t dim;
    };
    struct Pass {
      uint32_t copy;
      kt_port_t fromPort, toPort;
    };
    std::vector<Copy> copies;
    std::vector<Pass> passes;
    void clear() {
      copies.clear();
      copies.shrink_to_fit();
      passes.clear();
      passes.shrink_to_fit();
    }
  };
  void make() const;

  mutable ContextList<KtSwitch> _records;   // owning
  mutable Notes _notes;
};

// A partition's list of component ids. A partition filled from a wiring notes the
// components themselves (those it points to); their ids are listed, in the order noted, at
// the first read.
class KtIdList {
 public:
  KtIdList() = default;
  KtIdList(const KtIdList&) = delete;
  KtIdList& operator=(const KtIdList&) = delete;

  int size() const { return ids().size(); }
  const string& operator[](int i) const { return ids()[i]; }
  string& operator[](int i) { return ids()[i]; }
  void insert(const string& id) { ids().insert(id); }
  void resize(int n) { ids().resize(n); }
  void clear() {
    _noted.clear();
    _noted.shrink_to_fit();
    _ids.clear();
  }
  operator const SimpleVector<string>&() const { return ids(); }
  operator SimpleVector<string>&() { return ids(); }
  SimpleVector<string>& ids() const {
    if (!_noted.empty()) make();
    return _ids;
  }

  // Notes a component whose id follows those before it.
  void note(const KtRecord* c) { _noted.push_back(c); }
  void reserveNotes(size_t n) { _noted.reserve(_noted.size() + n); }

 private:
  void make() const;

  mutable SimpleVector<string> _ids;
  mutable std::vector<const KtRecord*> _noted;
};

class KtPartition : public KtRecord {
 public:
  KtPartition() = default;
  ~KtPartition() override = default;
  int sub_type() const override { return KT_SUBTYPE_PARTITION; }
  const char* type_name() const override { return "KtPartition"; }
  int get_ref(const char* label = nullptr) override;
  int rel_ref(const char* label = nullptr) override;

  kt_partition_state_t state = KT_PARTITION_FREE;
  KtIdList bpIds, wireIds;
  SimpleVector<string> nodeCardIds, users;
  KtSwitchList switches;
  kt_connection_t connection = KT_MESH;
  kt_node_mode_t mode = KT_NODE_COPROCESSOR;
  string owner;
  string MloaderImage, DaximImage, LinuxImage, RamDiskImage;
  string description;
  int32_t small = 0;
  int32_t size = 0;
  Size3D shape;
  int32_t ioNodeCount = 0;
  string CnLoadImage, IoLoadImage;
  SimpleVector<string> ioNodeNames;
  kt_partition_type_t partitionType = KT_HPC;
  string LinuxSmpMloaderImage, LinuxSmpCnLoadImage, LinuxSmpIoLoadImage;
};

// A partition record as the bridge reads it.
struct KtPartitionValues {
  std::string id;
  int32_t state = 0;
  int32_t connection = 0;
  std::string owner, description, bootOption;
  int32_t small = 0;
  int32_t ioNodesPerBP = 0;
  std::string mloaderImage, cnLoadImage, ioLoadImage;
  std::vector<std::string> bps;
  std::vector<KtSwitchValues> switches;
  struct NodeCard {
    std::string id;
    int32_t ownIONodes = 0;
    std::vector<std::string> ioNodes;   // its I/O nodes in the partition
  };
  std::vector<NodeCard> nodeCards;
  std::vector<std::string> users;
};

// A partition record of the bridge: 0, or the sum of the failing reads' codes.
int kt_read_partition(const KtBridgeOps& ops, rm_partition_t* rec, KtPartitionValues& out);

class cmKtPartition : public KtPartition {
 public:
  explicit cmKtPartition(cmKtMachine* machine = nullptr);
  ~cmKtPartition() override = default;

  // Fills the partition from its record: 0, or non-zero (logged) when a node card or I/O
  // node is missing from the machine, node cards come with other than one BP, or no BP of
  // the record is known. A partition whose record gives no I/O nodes per BP is loaded but
  // not usable (its size cannot be reckoned).
  int initResources(const KtPartitionValues& v);
  // Reads the partition of its id from the bridge: 0, or 1 when it cannot be read or does
  // not load.
  int loadResources(const KtBridgeOps& ops);
  // Forgets the components read before; the users, scalars and texts stay.
  int wipeResources();
  // Fills the partition from a reservation's record of it; false at the first component
  // the machine lacks.
  bool initializeFromKtPartition(const KtPartition& src);
  // Fills a new partition from one wiring per dimension: its BPs (z fastest), then its wires
  // along Z, Y and X lines (X with the extra split wires when asked), and the switches its
  // wires pass with their port connections.
  void setWiring(const cmKtWiring& wiringX, const cmKtWiring& wiringY, const cmKtWiring& wiringZ, bool extraSplitWires);
  // The pass from wire in to wire out through a switch: the partition's copy of the switch
  // (made at the first pass) gets the port connection. Nothing when either end is a BP.
  int updateSwitches(cmKtWire* in, cmKtWire* out);
  // Makes the id lists and switch copies a fill noted (they read the components the
  // partition points to).
  void makeRecords() {
    bpIds.ids();
    wireIds.ids();
    switches.records();
  }
  // State 2, no bridge job, made by the scheduler, no owning step, usable, HPC.
  bool isReusable() const;

  // Its own use counter.
  void increaseVirtualResourcesByRequirements() { kt_apply(exclusive, KT_GIVE_VIRTUAL); }
  void decreaseVirtualResourcesByRequirements() { kt_apply(exclusive, KT_TAKE_VIRTUAL); }
  void increaseRealResourcesByRequirements() { kt_apply(exclusive, KT_GIVE_REAL); }
  void decreaseRealResourcesByRequirements() { kt_apply(exclusive, KT_TAKE_REAL); }
  void increaseRequirementsOnResources() { exclusive.increaseRequirement(1); }
  void decreaseRequirementsOnResources() { exclusive.decreaseRequirement(1); }
  void initializeRequirementsOnResources() { exclusive.resetRequirement(); }
  void initializeVirtualResourcesFromVirtualSpace(const int& space) { exclusive.resetVirtual(space); }
  // Fit test of its own use counter (cmKtFit.cpp): 0 free, 1 busy with the reason recorded.
  int test_schedule_with_requirements(bool have_this_resource);

  // ---- changes in the bridge (cmKtPartitionBridge.cpp); 0 done, 1 failed (logged) ----
  // Owner "root", free, the machine's default images, the scheduler's description, HPC,
  // made by the scheduler.
  void setDefaultParameters();
  // Stores the partition in the bridge's database for the step (a taken id retried under
  // new ids, at most ten tries), sets the boot type the step asks for and reads it back.
  // The id is marked as being started before it is stored, so the clean-up spares it until
  // the partition table holds it, its boot fails, or it is freed or removed.
  int addPartition(const KtBridgeOps& ops, cmStep* step);
  int addPartitionBPs(const KtBridgeOps& ops, rm_partition_t* rec);
  int addPartitionSwitches(const KtBridgeOps& ops, rm_partition_t* rec);
  // Boots; a failed boot also deletes the partition from the database (and ends its mark).
  int createPartition(const KtBridgeOps& ops);
  // Frees (not usable at once; destroyed once free or already free).
  int destroyPartition(const KtBridgeOps& ops);
  // Deletes it from the database; the partition table keeps its entry.
  int removePartition(const KtBridgeOps& ops);
  int setOwner(const KtBridgeOps& ops, const string& name);
  int addUser(const KtBridgeOps& ops, const string& name);
  // Makes the name the only user unless checkUser already admits it; the owner stays.
  int setUser(const KtBridgeOps& ops, const string& name);
  // Removes every user the bridge lists for the partition, then the local ones.
  int ClearUsers(const KtBridgeOps& ops);
  bool userExists(const string& name) const;
  // No owner and no users, or free, or the name is the owner or a user.
  bool checkUser(const string& name) const;
  // Only on a partition free here and in the bridge: sets an HTC boot type.
  int setPartitionTypeForHTC(const KtBridgeOps& ops, kt_partition_type_t type);
  // The boot images of the bridge's boot option: the Linux-SMP ones for "l", else defaults.
  int SetImageForHTC(const KtBridgeOps& ops);
  // True when a BP is drained or, with a step, when the step has no job class.
  bool isOnDrain(cmStep* step) const;

  // ---- reuse (cmKtReuse.cpp) ----
  // The distinct non-zero reuse weights of the components it would use, ascending, and
  // the partitions of weight 1 and 2 it would disturb.
  void compute_reuse_weight_vector();
  void reuse_weight_vector_insert(int weight, const string& partitionId);
  // True when this candidate disturbs more valuable reuse than the other.
  bool compare_reuse_weight_vector(const cmKtPartition* other) const;
  // The same rule on bare summaries: the distinct weights ascending, the sizes of W1 and W2.
  static bool reuse_weights_disturb_more(const std::vector<int32_t>& a, size_t w1a, size_t w2a,
                                         const std::vector<int32_t>& b, size_t w1b, size_t w2b);
  // "{w1, w2},|W2|=n,|W1|=m" of a bare summary.
  static string reuse_weights_string(const std::vector<int32_t>& weights, size_t w1, size_t w2);
  // "{w1, w2},|W2|=n,|W1|=m"
  string reuse_weight_vector_string() const;
  // Copies the reuse weight onto its node cards (small) or its BPs and wires.
  void update_reuse_weights();
  // Adds the partitions its components belong to that carry a reuse weight.
  void get_interfering_partitions(std::vector<string>& ids) const;

  cmStep* owningStep = nullptr;
  string jobId;
  cmKtMachine* machine = nullptr;
  std::vector<cmKtBP*> BPs;
  std::vector<cmKtWire*> wires;
  std::vector<cmKtNodeCard*> nodeCards;
  std::vector<cmKtIONode*> ioNodes;
  bool loaded = false;
  bool inBridge = false;
  bool schedulerMade = false;
  bool usable = true;
  bool topDogInterference = false;
  int32_t reuseWeight = 0;
  bool destroyed = false;
  ResourceAmount<int> exclusive{USED};
  std::vector<int32_t> reuseWeights;
  std::vector<std::string> w1Set, w2Set;
  string componentText;
};

class cmKtPartitionManager {
 public:
  explicit cmKtPartitionManager(cmKtMachine* machine);
  ~cmKtPartitionManager();

  Semaphore& lock() { return _lock; }
  cmKtMachine* machine() const { return _machine; }
  // The machine is going away before the table.
  void forgetMachine() { _machine = nullptr; }

  // Rebuilds the table from records: a record that does not load is logged and skipped.
  int loadPartitions(const std::vector<KtPartitionValues>& records);
  // Rebuilds the table from the bridge's partitions in use; 1 (the table kept) when the
  // list cannot be read.
  int loadPartitions(const KtBridgeOps& ops);
  // For a partition query: the partitions named (every one for "all") read into the target
  // machine's partition list, bound to the table's machine; the table is not touched.
  int loadPartitions(const KtBridgeOps& ops, KtMachine* target, const std::vector<std::string>& names) const;
  cmKtPartition* findPartition(const string& id);
  // The partition of the id, an empty one made in the table when absent; never null.
  cmKtPartition* getPartition(const string& id);
  // 1 when an entry was removed, else 0.
  int removePartition(const string& id);
  int count() const { return _table.count(); }
  // Every partition of the table, in the table's order.
  std::vector<cmKtPartition*> partitions() const;

  // Deletes from the bridge the partitions the scheduler made that are free or in error,
  // not in the table and not being started (cmKtCleanup.cpp). The number removed, or -1
  // when the bridge's list cannot be read.
  int garbageCollector(const KtBridgeOps& ops);

  // The partitions whose steps are ending, which the fit tests may plan onto; guarded by
  // a lock of their own (the step end handlers and the pass use them at once). The reinit
  // reads the table: its caller holds the table lock.
  void addTerminatingAndAvailablePartition(const string& id);
  bool isOnTerminatingAndAvailablePartitions(const string& id);
  void reinitTerminatingAndAvailablePartitions();
  std::vector<std::string> terminatingAndAvailablePartitions();

  // ---- reuse (cmKtReuse.cpp); the caller holds the table lock ----
  // The reusable partitions appended, TORUS ones moved before the others.
  void getReusablePartitions(std::vector<cmKtPartition*>& out);
  // Marks the partitions the top dog's partition interferes with (ids given).
  void setReusablePartitionTopDogInterference(const std::vector<string>& topDogInterfering);
  // Around a dispatch pass (cmKtReusable.cpp), on the table's machine: release the reusable
  // partitions' components in the virtual spaces of the current range (those interfering
  // with the top dog only in its first space when the range starts now and reaches on),
  // and take them again by the same walk. The caller holds the machine lock for writing.
  void increaseVirtualByReusablePartitions();
  void decreaseVirtualByReusablePartitions();

 private:
  void clearTable();

  Semaphore _listLock{LockRank::Unranked, "kt_terminating_list.lock"};
  std::vector<std::string> _terminatingAndAvailable;
  Semaphore _lock;
  cmKtMachine* _machine;
  Hashtable<string, cmKtPartition*> _table{19};
};
