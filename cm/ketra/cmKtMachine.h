// cmKtMachine: one complete model of a Ketra machine: its base partitions (BPs) with their
// node cards and I/O nodes, its switches and wires, each listed (one reference) and indexed
// by id, and, for the scheduling machine (full mode), the topology tables precomputed once
// per load: the BPs in cabling order along every line, the wires of every line in order, and
// for every BP count the shapes that hold it. The machine's lock guards all of it; the
// caller takes it (the scheduling machine "kt_machine.lock", a query machine
// "kt_query_machine.lock").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cm/ketra/cmKtComponents.h"
#include "cm/ketra/cmKtWiring.h"
#include "sync/Semaphore.h"

class cmKtPartition;
class cmKtPartitionManager;
class KtPartition;
class cmStep;

// Loading modes: full (the scheduling machine, with the topology tables) and query.
enum KtLoadMode : int { KT_MODE_FULL = 1, KT_MODE_QUERY = 2 };

// The machine record: lists of the components (one reference each), sizes, boot images,
// machine id, the job counts a query machine carries, the initialised flag, the minimum
// partition size.
class KtMachine : public KtRecord {
 public:
  explicit KtMachine(const char* lockName = "kt_machine.lock");
  ~KtMachine() override = default;
  int sub_type() const override { return KT_SUBTYPE_MACHINE; }
  const char* type_name() const override { return "KtMachine"; }

  Semaphore& lock() { return _lock; }
  const string& machineId() const { return _id; }
  void machineId(const string& v) { _id = v; }

  ContextList<KtBP> bpList;
  ContextList<KtSwitch> switchList;
  ContextList<KtWire> wireList;
  ContextList<KtRecord> partitionList;
  Size3D bpSize;                   // c-nodes
  Size3D derivedA, derivedB{1, 1, 1}, derivedC;
  Size3D machineSize;              // BPs
  string bootImages[9];
  int32_t allJobs = 0, runningJobs = 0;
  bool initialized = false;
  int32_t minPartitionSize = 0;

 private:
  Semaphore _lock;
};

// Everything a machine record of the bridge reads, for a load from plain values.
struct KtMachineValues {
  Size3D bpSize, machineSize;
  struct BP {
    KtBPValues values;
    std::vector<KtNodeCardValues> nodeCards;
  };
  std::vector<BP> bps;
  std::vector<KtSwitchValues> switches;
  std::vector<KtWireValues> wires;
};

class cmKtMachine : public KtMachine {
 public:
  explicit cmKtMachine(const char* lockName = "kt_machine.lock");
  ~cmKtMachine() override;

  // The arrays of the BPs' positions and, in full mode, of the topology; 1 when they exist
  // already (no wipe since).
  int allocDataStructures(int mode);
  // In full mode: links, BP order, shapes, wire indices; the first failing link ends it
  // with its code. 0 at once in any other mode.
  int setupDataStructures(int mode);
  // Frees the arrays, empties the tables (the drained table too: it names BPs the wipe
  // releases) and the lists; the machine is then not initialised.
  int wipeResources();

  // A load from plain values: sizes, BPs placed by location, switches, wires, then the
  // set-up. A failure wipes what was built, so the next load starts over. 0 or 1.
  int initResources(const KtMachineValues& v, int mode);
  // A refresh from plain values: KT_RC_CHANGED when the machine is not the one modelled
  // (sizes, counts, a BP location, switch, wire, node card or I/O node it lacks), 1 when the
  // values are out of range, else 0. A BP's node cards are read only when its refresh takes
  // them (cmKtBP::rereadsNodeCards).
  int updateResources(const KtMachineValues& v, int mode);
  // A load: the first builds the model and refreshes it; later ones refresh it, and a
  // refresh that finds another machine wipes and builds it again.
  int load(const KtMachineValues& v, int mode);
  // The faulty wires' end ids, pair by pair: the one midplane whose link card explains them
  // all is set not up (state 3); a single pair, or pairs that join the same two midplanes,
  // tell no midplane; pairs that no one midplane explains mark nothing and are logged.
  void find_bad_midplane_by_wires(std::vector<std::string> from, std::vector<std::string> to);
  // Zeroes the per-pass partition data of every BP, switch and wire.
  void cleanPartitionData();

  // Look-ups by id; null when absent.
  cmKtBP* findBP(const char* id);
  cmKtSwitch* findSwitch(const char* id);
  cmKtWire* findWire(const char* id);
  // The BP at a position of the scheduler's order, or null.
  cmKtBP* bpAt(int32_t x, int32_t y, int32_t z) const;
  int32_t bpCount() const { return machineSize.x * machineSize.y * machineSize.z; }
  // The c-nodes of one BP.
  int32_t cnodesPerBP() const { return bpSize.x * bpSize.y * bpSize.z; }

  // ---- topology ----
  int wireBPsAndSwitches();
  int orderBPsRelativeToTopology();
  int orderBPsRelativeToTopology(KtSwitchDimension_t dim);
  int computeBPOrderCycle(KtSwitchDimension_t dim, int n, std::vector<cmKtSwitch*>& order, int depth);
  int computeBPOrderXOrder(KtSwitchDimension_t dim, int n, std::vector<cmKtSwitch*>& order);
  int applyBPOrder(const std::vector<cmKtSwitch*>& order, KtSwitchDimension_t dim);
  int printBPOrders();
  static bool SWinSWs(const cmKtSwitch* sw, cmKtSwitch* const* first, cmKtSwitch* const* last);
  void computeWireIndices();
  // The ends of every line's wires beside the lines (wireEnds_X, ..).
  void noteWireEnds();
  static void insertWireToWireIndex(cmKtWire* wire, std::vector<cmKtWire*>& line);
  // The wire vector of a line: along X at (a=y, b=z), along Y at (x, z), along Z at (x, y).
  std::vector<cmKtWire*>& wireLine(KtSwitchDimension_t dim, int32_t a, int32_t b);

  // ---- shapes ----
  void computeSizeToShapes();
  // The shapes of the smallest BP count at or above n that has any (x <= y <= z).
  const std::vector<Size3D>& shapesFor(int32_t n) const { return sizeToShapes[n]; }
  // Appends the rotations of shape that fit the machine and are not in out yet; a rotation
  // that does not fit is recorded once among the scheduling reasons.
  void addValidRotationsOf(const Size3D& shape, std::vector<Size3D>& out) const;
  // Sorts by rotation preference, best first.
  void sortShapesByRotationPreference(std::vector<Size3D>& shapes) const;
  // The preference score of a shape on this machine (higher is preferred).
  int32_t rotationScore(const Size3D& shape) const;

  // ---- wirings ----
  // Every candidate wiring of every connection, dimension and BP count, searched on the
  // dimension's reference line; a fully connected X ring adds its one- and two-gap variants.
  void computeSizeToWirings();
  // A breadth-first search for the fewest wires joining the mask's positions (closing at the
  // first one for TORUS): 0 with wires (wiring order) and bps (path order), 1 when none.
  int findWiring(KtSwitchDimension_t dim, kt_connection_t conn, const BitVector& mask, std::vector<cmKtWire*>& wires,
                 std::vector<cmKtBP*>& bps);
  void computeSizeToWiringsFromFullyConnectedTorusLoop(std::vector<cmKtWire*> wires, std::vector<cmKtBP*> bps);
  void computeSizeToWiringsFromFullyConnectedTorusLoop2(std::vector<cmKtWire*> wires, std::vector<cmKtBP*> bps);
  // Into its cell; a wiring of a mask already there replaces it only with fewer wires.
  void addNewWiring(KtSwitchDimension_t dim, kt_connection_t conn, const cmKtWiring& wiring);
  void printWiring(KtSwitchDimension_t dim, kt_connection_t conn, int index);
  void printWiring(KtSwitchDimension_t dim, kt_connection_t conn);
  // The X wire order of a wiring followed by the split wires between its positions that it
  // does not use (both directions present, forward first).
  void wireOrderWithExtraSplitWires(const cmKtWiring& wiringX, const std::vector<int32_t>& xs,
                                    std::vector<int32_t>& out);
  // The BP at position p of the dimension's reference line, or null.
  cmKtBP* referenceBP(KtSwitchDimension_t dim, int32_t p) const;
  int32_t extent(KtSwitchDimension_t dim) const;

  // ---- use counters ----
  // The machine's side of the counters of its components and partitions. Operations named
  // increase give resources back (use goes down), decrease take them. A footprint adds (or
  // takes off) a partition's requirement on every counter it touches; appliers then move the
  // values by the requirements, in the future spaces (virtual) or for real. The caller holds
  // the machine's write lock. All answer 0 unless said.
  // Adds p's footprint; p joins the requirement list (one reference).
  int increaseRequirementsOnResourcesBy(cmKtPartition* p);
  // Takes p's footprint off; the requirement list keeps p.
  int decreaseRequirementsOnResourcesBy(cmKtPartition* p);
  // Requirements 0 on p's components, or on every component and partition of the table
  // (p null); the requirement list is emptied.
  int initializeRequirementsOnResources(cmKtPartition* p);
  // Give back / take in the future spaces: p's BPs (whole), wires and p, or every BP, wire
  // and listed partition (p null). The list stays.
  int increaseVirtualResourcesByRequirements(cmKtPartition* p);
  int decreaseVirtualResourcesByRequirements(cmKtPartition* p);
  // Give back for real on p's components and every listed partition; the list is emptied.
  // 1 (nothing done) for a null p.
  int increaseRealResourcesByRequirements(cmKtPartition* p);
  // Take for real on p's BPs and wires (every BP and wire for p null), p owned by step; the
  // machine's switches, BPs (or node cards) and wires are marked with every listed
  // partition, which takes its own counter; the list is emptied.
  int decreaseRealResourcesByRequirements(cmStep* step, cmKtPartition* p);
  // Space i of every counter takes the value of space i-1 (the real value for 0).
  int initializeVirtualResourcesFromVirtualSpace(const int& space);
  // Reservation flags: all cleared, then those of a reservation's partition set (1 at the
  // first component the machine lacks, or for no partition).
  int initializeReservationIncludeResources();
  int addReservationToIncludeResources(const KtPartition* r, const char* reservationId);
  // The reserved counters of a reservation's partition, each moved by one (1 at the first
  // component the machine lacks, or for no partition).
  int decreaseVirtualResourcesByReservedPartition(const KtPartition* r);
  int decreaseRealResourcesByReservedPartition(const KtPartition* r);
  int increaseRealResourcesByReservedPartition(const KtPartition* r);
  int increaseVirtualResourcesByReservedPartition(const KtPartition* r);

  // ---- fit tests (cmKtFit.cpp) ----
  // Selection modes: 1 while resources are chosen for an advance reservation, 0 otherwise.
  // Each test answers 0 when the step fits and 1 when it does not, recording one reason
  // text among the scheduling reasons (once per text). They change nothing.
  // An existing partition: its state, then each BP (a small one's I/O nodes and node cards
  // first) and each wire. A reusable candidate's own hold never counts as the step's.
  int test_schedule_with_requirements(cmStep* step, cmKtPartition* p, bool reusableCandidate, int mode,
                                      bool downAllowed);
  // A partition not made yet, one wiring per dimension: every BP of the product of their
  // BP sets, then the wires of every line (X with the extra split wires when asked).
  int check_solution(cmKtWiring& wiringX, cmKtWiring& wiringY, cmKtWiring& wiringZ, cmStep* step, int mode,
                     bool extraSplitWires);

  // The partitions whose footprints the requirements hold (one reference each).
  std::vector<cmKtPartition*> requirementList;
  // The partition table bound to this machine (it registers itself), or null.
  cmKtPartitionManager* partitionTable = nullptr;

  // Arrays (empty while not allocated).
  std::vector<cmKtBP*> BPs;
  std::vector<int32_t> rmToVTloc;
  std::vector<std::vector<Size3D>> sizeToShapes;
  std::vector<std::vector<cmKtWiring>> sizeToWirings[2][3];
  std::vector<std::vector<cmKtWire*>> wireIndexToWire_X, wireIndexToWire_Y, wireIndexToWire_Z;
  // Beside each wire line, the ends a fill reads of its wires (computeWireIndices): the
  // switch at each end by its index in endSwitches (KT_END_NONE not linked, KT_END_BP a BP)
  // and the ports. Empty (the fill reads the wires) when an end's id differs from its
  // switch's.
  struct WireEnds {
    uint32_t to, from;
    kt_port_t toPort, fromPort;
  };
  static constexpr uint32_t KT_END_NONE = 0, KT_END_BP = 1, KT_END_SWITCH = 2;
  std::vector<std::vector<WireEnds>> wireEnds_X, wireEnds_Y, wireEnds_Z;
  std::vector<cmKtSwitch*> endSwitches;   // no references
  // The ends of a line's wires, or null when not noted (or not in step with the line).
  const std::vector<WireEnds>* wireEndsLine(KtSwitchDimension_t dim, int32_t a, int32_t b);

  Hashtable<string, cmKtBP*> bpTable{19};
  Hashtable<string, cmKtSwitch*> switchTable{19};
  Hashtable<string, cmKtWire*> wireTable{19};
  Hashtable<string, cmKtBP*> drainedBPs{19};

 private:
  int movePartitionReserved(const KtPartition* r, KtCounterOp op, const char* name);
  void releaseRequirementList();
  // A MESH variant of a loop's chain, then the TORUS one closed by four loop wires.
  void addLoopVariant(const std::vector<cmKtWire*>& loop, const std::vector<cmKtBP*>& bps,
                      std::vector<cmKtWire*>& chain, const int closing[4]);
  bool _allocated = false;
  int fail(const char* text);
};
