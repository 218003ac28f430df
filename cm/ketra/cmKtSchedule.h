// The Ketra step search: one partition for a step, by name, by size in c-nodes (a small
// partition inside one BP up to 256 c-nodes, cmKtSmall.cpp), or by shape in BPs over the
// precomputed wirings of every placement and rotation, the best candidate chosen by the
// reuse weights it disturbs. The search only reads the model: nothing is stored, booted or
// counted here; a named partition of an HTC type is booted at the start (kt_boot_for_htc).
// The backfill scheduler's entry forwards to cmKtScheduler::schedule_ketra with the
// scheduling machine and the partition table; the fit tests come through KtFitTests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cm/ketra/cmKtPartition.h"

class cmStep;

// The partition of a step's solution: it holds one reference on its partition.
class KtSolution {
 public:
  KtSolution() = default;
  KtSolution(const KtSolution&) = delete;
  KtSolution& operator=(const KtSolution&) = delete;
  ~KtSolution() { clear(); }

  cmKtPartition* partition() const { return _p; }
  // Releases the partition held, then holds p (one reference taken).
  void set(cmKtPartition* p);
  // Releases the partition held, then holds p with the caller's reference.
  void adopt(cmKtPartition* p);
  // Gives the partition with its reference to the caller; the solution is then empty.
  cmKtPartition* take();
  void clear();

 private:
  cmKtPartition* _p = nullptr;
};

// The step's Ketra request as the search reads it.
struct KtStepRequest {
  std::string stepId, owner;
  std::string partition;        // a named partition; empty: none
  int32_t size = 0;             // c-nodes
  Size3D shape;                 // BPs; x 0: none
  kt_connection_t connection = KT_MESH;
  bool rotate = false;
  std::string requirements;
  kt_partition_type_t partitionType = KT_HPC;
  std::vector<std::string> users;
  bool inReservation = false;   // bound to a reservation
  // The step's variables and identity (null step: only the values above).
  static KtStepRequest of(const cmStep* step);
};

// The cluster settings of the search.
struct KtScheduleSettings {
  bool configured = false, active = false, reuse = false;
  int32_t minPartitionSize = 0;
};

// The fit tests and the per-step checks the search asks for (the machine's fit tests, or a
// stand-in): 0 fits, 1 does not, each refusal recording its reason.
class KtFitTests {
 public:
  virtual ~KtFitTests() = default;
  // A new partition of three wirings.
  virtual int check_solution(cmKtWiring& x, cmKtWiring& y, cmKtWiring& z, cmStep* step, int mode,
                             bool extraSplitWires) = 0;
  // An existing partition, each of its components.
  virtual int test_schedule_with_requirements(cmStep* step, cmKtPartition* p, bool reusableCandidate, int mode,
                                              bool downAllowed) = 0;
  // A reusable partition for the step into the solution: 0, or non-zero for none.
  virtual int schedule_ketra_by_reusable_partition(cmStep* step, KtSolution& solution) = 0;
  // The step's class admits the BP; the step's Ketra requirements hold on it.
  virtual bool canUseBP(cmStep* step, cmKtBP* bp) = 0;
  virtual bool requirementsSatisfied(cmStep* step, cmKtBP* bp) = 0;
};

// The machine's own fit tests. The reusable-partition search is not wired in here yet: it
// answers none (logged), so every step is searched anew.
class KtMachineFitTests : public KtFitTests {
 public:
  explicit KtMachineFitTests(cmKtMachine& m) : _m(m) {}
  // With the partition table the reusable partitions are searched (the cluster's minimum
  // partition size for their size test); without it, none is.
  KtMachineFitTests(cmKtMachine& m, cmKtPartitionManager& table, int32_t clusterMinPartitionSize)
      : _m(m), _table(&table), _min_size(clusterMinPartitionSize) {}
  int check_solution(cmKtWiring& x, cmKtWiring& y, cmKtWiring& z, cmStep* step, int mode,
                     bool extraSplitWires) override;
  int test_schedule_with_requirements(cmStep* step, cmKtPartition* p, bool reusableCandidate, int mode,
                                      bool downAllowed) override;
  int schedule_ketra_by_reusable_partition(cmStep* step, KtSolution& solution) override;
  // A step without a class may use no BP (no class limits the BPs one may use).
  bool canUseBP(cmStep* step, cmKtBP* bp) override;
  bool requirementsSatisfied(cmStep* step, cmKtBP* bp) override;

 private:
  cmKtMachine& _m;
  cmKtPartitionManager* _table = nullptr;
  int32_t _min_size = 0;
};

// The largest side of a shape the search handles.
constexpr int32_t KT_MAX_SHAPE_SIDE = 11;

class cmKtScheduler {
 public:
  // ops: the bridge, read for a named partition not yet loaded (null: it is not found).
  cmKtScheduler(cmKtMachine& machine, cmKtPartitionManager& table, KtFitTests& fit, const KtBridgeOps* ops,
                KtScheduleSettings settings);

  // The entry: the settings checked, both locks taken (machine, then table), the reusable
  // pass, then the search by name, size or shape, and the PREFER_TORUS fall-back to a held
  // back reusable MESH partition. 0 with the partition in the solution, or -1. Mode 1 chooses
  // for a reservation.
  int schedule_ketra(cmStep* step, KtSolution& solution, int mode);
  // The same for a request given apart from the step (the step is passed to the fit tests).
  int schedule_ketra(const KtStepRequest& req, cmStep* step, KtSolution& solution, int mode);
  // Whether the step can use an existing partition (a free one for an HTC type, booted at
  // the start, not here).
  int schedule_ketra_by_partition(cmStep* step, KtSolution& solution, cmKtPartition* p, int mode);
  int schedule_ketra_by_size(cmStep* step, KtSolution& solution, int mode);
  int schedule_ketra_by_shapes(cmStep* step, std::vector<Size3D>& shapes, KtSolution& solution, int mode);
  int schedule_ketra_by_shape(cmStep* step, Size3D& shape, kt_connection_t conn, KtSolution& solution, int mode);
  // 16, 32, 64, 128 or 256 c-nodes inside one BP (cmKtSmall.cpp).
  int schedule_ketra_by_small(cmStep* step, int size, KtSolution& solution, int mode);
  // Keeps the better of cur and prev (either holding the search's one reference; the one
  // dropped is released); true when the search stops.
  bool evaluate_and_compare_ketra_solutions(cmKtPartition*& cur, cmKtPartition*& prev, const char* caller);

  // The size the search gives a request of c-nodes: a small size, or whole BPs (k BPs of
  // n c-nodes each); what schedule_ketra_by_size searches.
  struct SizeChoice {
    int32_t effective = 0, represented = 0, bps = 0;
  };
  SizeChoice sizeChoice(int32_t requested) const;

  // Candidates (placements that fit, each weighed) of the last entry, for the logs and the
  // bench; only the one chosen is made into a partition.
  int64_t candidatesMade = 0;
  // The partitions the step interferes with, emptied by the entry before the reusable pass
  // (which fills it).
  std::vector<string> interferingPartitions;

 private:
  cmKtPartition* newShapeCandidate(cmKtWiring& x, cmKtWiring& y, cmKtWiring& z, bool extraSplitWires,
                                   kt_connection_t conn, const Size3D& shape);
  bool reuseWeighed() const;
  void record(const std::string& text);

  cmKtMachine& _machine;
  cmKtPartitionManager& _table;
  KtFitTests& _fit;
  const KtBridgeOps* _ops;
  KtScheduleSettings _settings;
  KtStepRequest _req;
};

// At the start of a step given a named partition of an HTC type: the partition's boot type
// set (it must be free), its users cleared and set from the step's list (the owner when the
// list is empty; "ALL" skipped), its owner, the boot images, then the boot. 0, or 1 at the
// first failing step (logged); what the bridge did before stays.
int kt_boot_for_htc(const KtBridgeOps& ops, cmKtPartition& p, const KtStepRequest& req);
// Whether the start must boot the step's partition for its HTC type: a type is asked for
// and the partition was not made by the scheduler (those the start stores and boots).
bool kt_needs_htc_boot(const cmKtPartition& p, const KtStepRequest& req);
