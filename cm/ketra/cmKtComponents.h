// The components of a Ketra machine model: base partitions (cmKtBP) with their four quarters
// (cmKtQuarter) and node cards (cmKtNodeCard), node cards' I/O nodes (cmKtIONode), switches
// (cmKtSwitch) and wires (cmKtWire). Each extends its record with use counters (used
// amounts over the backfill model's virtual spaces), reservation flags, links filled by the
// topology and a reuse weight. The values a component takes from the bridge come in plain
// records (the *Values structs): the bridge reader fills them, and a component applies them
// by the same rules whoever read them. No component takes a lock: the machine's lock, held
// by the caller, guards them all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cm/ketra/KtRecords.h"
#include "cm/model/ResourceAmount.h"
#include "util/Hashtable.h"

class cmKtBP;
class cmKtNodeCard;
class cmKtPartition;
class cmKtSwitch;
class cmKtWire;
class cmStep;

// Results of loading (KtManager::return_codes).
enum KtReturnCode : int32_t {
  KT_RC_OK = 0,
  KT_RC_FAILED = 1,
  KT_RC_NOT_ENABLED = 2,
  KT_RC_BRIDGE_INIT_FAILED = 3,
  KT_RC_CHANGED = 5,
};

// The smallest partition, in c-nodes, that a base partition of n I/O nodes can boot.
int32_t kt_min_partition_size(int32_t io_nodes);
// A base partition's state as the model takes it: a state of 0 counts as 3 (not up) unless
// the bridge's node count field reads 16.
int32_t kt_effective_bp_state(int32_t state, int32_t field2010);

// An I/O node as its record reads: id and address (at initialisation), partition (refresh).
struct KtIONodeValues {
  std::string id, ip;
  std::string partitionId;
  int32_t partitionState = 0;
};

// A node card as its record reads.
struct KtNodeCardValues {
  std::string id;
  int32_t quarter = KT_NO_QUARTER;
  int32_t state = KT_UP;
  int32_t ioNodeCount = 0;
  std::string partitionId;
  int32_t partitionState = 0;
  int32_t sdb = 0;
  std::vector<KtIONodeValues> ioNodes;
};

// A base partition as its record reads.
struct KtBPValues {
  std::string id;
  int32_t state = KT_UP;
  int32_t field2010 = 16;
  Size3D loc;
  int32_t sdb = 0;
  int32_t cnodeMemory = 0;
  std::string partitionId;
  int32_t partitionState = 0;
};

// A switch as its record reads.
struct KtPortConnectionValues {
  int32_t p1 = 0, p2 = 0;
  std::string partitionId;
  int32_t partitionState = 0;
};
struct KtSwitchValues {
  std::string id, bpId;
  int32_t dim = KT_DIM_NONE;
  int32_t state = KT_UP;
  std::vector<KtPortConnectionValues> connections;
};

// A wire as its record reads.
struct KtWireValues {
  std::string id, fromComponentId, toComponentId;
  int32_t fromPort = 0, toPort = 0;
  int32_t state = KT_UP;
  std::string partitionId;
  int32_t partitionState = 0;
};

// Zeroes a use counter: its real value and every virtual space; the requirement stays.
void kt_zero_counter(ResourceAmount<int>& counter);

// How a counter's requirement is applied: given back (the use goes down) or taken (up), in
// the virtual spaces of the current range or for real (the real value and every space).
enum KtCounterOp : int { KT_GIVE_VIRTUAL, KT_TAKE_VIRTUAL, KT_GIVE_REAL, KT_TAKE_REAL };
void kt_apply(ResourceAmount<int>& counter, KtCounterOp op);
// Moves a counter by exactly one in the way of op (requirement reset to 1, then applied).
void kt_move_one(ResourceAmount<int>& counter, KtCounterOp op);

// A node card's reuse weight. It lives in its BP's flat block of card weights once the BP
// has laid its cards out (a search reads the weights of a BP's cards at once), in the card
// until then and again once the BP is gone.
class KtCardWeight {
 public:
  KtCardWeight() = default;
  KtCardWeight(const KtCardWeight&) = delete;
  KtCardWeight& operator=(const KtCardWeight& o) { return *this = static_cast<int32_t>(o); }
  operator int32_t() const { return *_at; }
  KtCardWeight& operator=(int32_t v) {
    *_at = v;
    return *this;
  }
  // Moves the weight into the slot, which keeps it from now on.
  void bind(int32_t* slot) {
    *slot = *_at;
    _at = slot;
  }
  // Moves the weight back into the card.
  void unbind() {
    _own = *_at;
    _at = &_own;
  }

 private:
  int32_t _own = 0;
  int32_t* _at = &_own;
};

class cmKtIONode : public KtIONode {
 public:
  cmKtIONode() : exclusive(USED), reserved(USED) {}
  ~cmKtIONode() override = default;

  // Identity from the record's values, under its node card.
  void initResources(const cmKtNodeCard& nc, const KtIONodeValues& v);
  void updateResources(const KtIONodeValues& v);
  void cleanPartitionData();

  // Use counters (the machine's counter operations call these; see cmKtMachine).
  void increaseVirtualResourcesByRequirements();
  void decreaseVirtualResourcesByRequirements();
  void increaseRealResourcesByRequirements();
  void decreaseRealResourcesByRequirements();
  void increaseRequirementsOnResources();
  void decreaseRequirementsOnResources();
  void initializeRequirementsOnResources();
  void initializeVirtualResourcesFromVirtualSpace(const int& space);
  void apply(KtCounterOp op, const char* sig);

  // Fit test (cmKtFit.cpp): 0 when the step may use the I/O node in the current range of
  // virtual spaces, else 1 with the reason recorded. No state test.
  int test_schedule_with_requirements(bool have_this_resource, cmStep* step, int mode, bool unused);

  ResourceAmount<int> exclusive;
  ResourceAmount<int> reserved;
  bool in_reservation = false;
};

class cmKtQuarter {
 public:
  cmKtQuarter() : steps(USED), reserved(USED) {}
  void addNodeCard(cmKtNodeCard* nc) { node_cards.push_back(nc); }
  void cleanPartitionData();
  void increaseVirtualResourcesByRequirements() { kt_apply(steps, KT_GIVE_VIRTUAL); }
  void decreaseVirtualResourcesByRequirements() { kt_apply(steps, KT_TAKE_VIRTUAL); }
  void increaseRealResourcesByRequirements() { kt_apply(steps, KT_GIVE_REAL); }
  void decreaseRealResourcesByRequirements() { kt_apply(steps, KT_TAKE_REAL); }
  void increaseRequirementsOnResources() { steps.increaseRequirement(1); }
  void decreaseRequirementsOnResources() { steps.decreaseRequirement(1); }
  void initializeRequirementsOnResources() { steps.resetRequirement(); }
  void initializeVirtualResourcesFromVirtualSpace(const int& space);

  ResourceAmount<int> steps;
  ResourceAmount<int> reserved;
  bool in_reservation = false;
  std::vector<cmKtNodeCard*> node_cards;   // bridge order; no references
};

class cmKtNodeCard : public KtNodeCard {
 public:
  cmKtNodeCard() : exclusive(USED), steps_running(USED), reserved(USED), reserved_part(USED) {}
  ~cmKtNodeCard() override = default;

  // Identity, quarter, I/O node count, state and SDB flag; the I/O nodes of the values are
  // made and listed.
  void initResources(const cmKtBP& bp, const KtNodeCardValues& v);
  // The state and partition of the values. When the card is or was not up, has or had its
  // SDB flag, or its I/O node count changed, its I/O nodes are refreshed by id: KT_RC_CHANGED
  // for an id it lacks.
  int32_t updateResources(const KtNodeCardValues& v);
  void cleanPartitionData();

  // The first of its I/O nodes with that id, or null.
  cmKtIONode* findIONode(const char* id) const;

  // Use counters. With p null the card's own I/O nodes are reached; with p, p's I/O nodes
  // when p is below 32 c-nodes (none otherwise). The real give-back needs p.
  void increaseVirtualResourcesByRequirements(cmKtPartition* p);
  void decreaseVirtualResourcesByRequirements(cmKtPartition* p);
  void increaseRealResourcesByRequirements(cmKtPartition* p);
  void decreaseRealResourcesByRequirements(cmKtPartition* p);
  // The footprint of p on the card (p small): exclusive (32 c-nodes and more) or p's I/O
  // nodes' exclusive, then steps_running; +1 or -1.
  void increaseRequirementsOnResources(cmKtPartition* p);
  void decreaseRequirementsOnResources(cmKtPartition* p);
  void initializeRequirementsOnResources();
  void initializeVirtualResourcesFromVirtualSpace(const int& space);
  void apply(KtCounterOp op, cmKtPartition* p, const char* sig);
  void footprint(cmKtPartition* p, int delta, const char* sig);
  void reservationInclude(bool in);

  // Fit test of the card for partition p (cmKtFit.cpp): 0 fits, 1 with the reason recorded.
  int test_schedule_with_requirements(cmKtPartition* p, bool have_this_resource, cmStep* step, int mode,
                                      bool downAllowed);

  KtCardWeight reuseWeight;
  ResourceAmount<int> exclusive;
  ResourceAmount<int> steps_running;
  ResourceAmount<int> reserved;
  ResourceAmount<int> reserved_part;
  bool in_reservation = false;
  bool partly_in_reservation = false;
  cmKtQuarter* quarter = nullptr;
  std::vector<cmKtIONode*> io_nodes;   // bridge order; no references
};

class cmKtBP : public KtBP {
 public:
  cmKtBP() : exclusive(USED), steps_running(USED), reserved(USED), reserved_part(USED) {}
  ~cmKtBP() override;

  // Identity, location, SDB flag and state, then its node cards: each made, initialised and
  // refreshed from its values, put into its quarter (none for quarter 4), listed and entered
  // in the node-card table. The I/O node count and minimum partition size follow.
  void initResources(const KtBPValues& v, const std::vector<KtNodeCardValues>& nodeCards);
  // State, memory, partition and SDB flag of the values. In full mode (1) a base partition
  // that is up, was up and has no SDB flag now or before keeps its node cards; otherwise
  // (and always in query mode, 2) every node card is refreshed: KT_RC_CHANGED for a node card
  // the table lacks, or one whose I/O nodes changed.
  int32_t updateResources(const KtBPValues& v, const std::vector<KtNodeCardValues>& nodeCards, int mode);
  // Whether updateResources with these values reads the node cards again.
  bool rereadsNodeCards(const KtBPValues& v, int mode) const;
  void cleanPartitionData();

  cmKtNodeCard* findNodeCard(const char* id);
  // The node cards in bridge order.
  std::vector<cmKtNodeCard*> nodeCards() const;
  // The first switch of that dimension, or null.
  cmKtSwitch* getSwitch(KtSwitchDimension_t dim) const;
  // Its wire into its switch of the dimension, and the wire from that switch into it.
  cmKtWire* toSwitchWire(KtSwitchDimension_t dim) const;
  cmKtWire* fromSwitchWire(KtSwitchDimension_t dim) const;

  // Use counters. With p null the whole BP (every node card, I/O node and quarter); with p
  // small p's node cards and the quarters; with p whole only the BP's own counters.
  void increaseVirtualResourcesByRequirements(cmKtPartition* p);
  void decreaseVirtualResourcesByRequirements(cmKtPartition* p);
  void increaseRealResourcesByRequirements(cmKtPartition* p);
  void decreaseRealResourcesByRequirements(cmKtPartition* p);
  // The footprint of p on the BP: a small p on its node cards and the quarters of its first
  // and fifth node cards, a whole one on exclusive; steps_running always. +1 or -1.
  void increaseRequirementsOnResources(cmKtPartition* p);
  void decreaseRequirementsOnResources(cmKtPartition* p);
  void initializeRequirementsOnResources();
  void initializeVirtualResourcesFromVirtualSpace(const int& space);
  void apply(KtCounterOp op, cmKtPartition* p, const char* sig);
  void footprint(cmKtPartition* p, int delta, const char* sig);
  void reservationInclude(bool in);
  void initializeReservationIncludeResources();

  // Fit test of the BP for partition p (cmKtFit.cpp): 0 fits, 1 with the reason recorded.
  int test_schedule_with_requirements(cmKtPartition* p, bool have_this_resource, cmStep* step, int mode,
                                      bool downAllowed);

  // The flags, weight and card list a search reads of every BP follow the state, in the
  // state's cache line; each counter starts a line of its own, which holds what reading it
  // in its first spaces touches (a large search is bound by the misses on its components).
  bool in_reservation = false;
  bool partly_in_reservation = false;
  bool drained = false;
  int32_t reuseWeight = 0;
  // The node cards of nodeCardList in its order, for walks that read every card (no
  // references; it lists what initResources put into the list).
  std::vector<cmKtNodeCard*> nodeCardsInOrder;
  // The reuse weights of nodeCardsInOrder's cards, in its order: the cards' own weights
  // (see KtCardWeight), laid out by initResources.
  std::vector<int32_t> cardWeights;
  alignas(64) ResourceAmount<int> exclusive;
  alignas(64) ResourceAmount<int> steps_running;
  alignas(64) ResourceAmount<int> reserved;
  alignas(64) ResourceAmount<int> reserved_part;
  std::vector<cmKtSwitch*> switches;
  std::vector<cmKtWire*> wiresFrom;
  std::vector<cmKtWire*> wiresTo;
  cmKtQuarter quarters[4];
  Hashtable<string, cmKtNodeCard*> nodeCardTable{19};   // no references
};

class cmKtSwitch : public KtSwitch {
 public:
  ~cmKtSwitch() override = default;
  void initResources(const KtSwitchValues& v);
  // State, then the port connections rebuilt from the values.
  void updateResources(const KtSwitchValues& v);
  void cleanPartitionData();
  // Appends a port connection (the list takes a reference).
  void addConnection(int32_t p1, int32_t p2, const char* partitionId, int32_t partitionState);

  cmKtBP* bp = nullptr;
  std::vector<cmKtWire*> wiresFrom;
  std::vector<cmKtWire*> wiresTo;
};

class cmKtWire : public KtWire {
 public:
  cmKtWire() : exclusive(USED), reserved(USED) {}
  ~cmKtWire() override = default;
  void initResources(const KtWireValues& v);
  void updateResources(const KtWireValues& v);
  void cleanPartitionData();

  bool isFromBP() const { return fromComponent && fromComponent->sub_type() == KT_SUBTYPE_BP; }
  bool isToBP() const { return toComponent && toComponent->sub_type() == KT_SUBTYPE_BP; }
  // The switch at the from (to) end, or null for a BP end or none. The kind of each end is
  // noted when the topology links the wire (noteEnds); an end changed since is read anew.
  cmKtSwitch* fromSwitch() const {
    if (_notedFrom == fromComponent) return _fromIsSwitch ? static_cast<cmKtSwitch*>(fromComponent) : nullptr;
    return fromComponent && !isFromBP() ? static_cast<cmKtSwitch*>(fromComponent) : nullptr;
  }
  cmKtSwitch* toSwitch() const {
    if (_notedTo == toComponent) return _toIsSwitch ? static_cast<cmKtSwitch*>(toComponent) : nullptr;
    return toComponent && !isToBP() ? static_cast<cmKtSwitch*>(toComponent) : nullptr;
  }
  void noteEnds() {
    _notedFrom = fromComponent;
    _fromIsSwitch = fromComponent && !isFromBP();
    _notedTo = toComponent;
    _toIsSwitch = toComponent && !isToBP();
  }
  // The dimension of its switch end (the from end first); KT_DIM_NONE, logged, without one.
  KtSwitchDimension_t ktDimension() const;
  // The base partition its from end belongs to: the from BP, or the from switch's BP.
  cmKtBP* fromBP() const;
  // Wire order along a line: dimension, the from BP's coordinate along it, the from port.
  bool operator<(const cmKtWire& o) const;

  void increaseVirtualResourcesByRequirements() { kt_apply(exclusive, KT_GIVE_VIRTUAL); }
  void decreaseVirtualResourcesByRequirements() { kt_apply(exclusive, KT_TAKE_VIRTUAL); }
  void increaseRealResourcesByRequirements() { kt_apply(exclusive, KT_GIVE_REAL); }
  void decreaseRealResourcesByRequirements() { kt_apply(exclusive, KT_TAKE_REAL); }
  void increaseRequirementsOnResources() { exclusive.increaseRequirement(1); }
  void decreaseRequirementsOnResources() { exclusive.decreaseRequirement(1); }
  void initializeRequirementsOnResources() { exclusive.resetRequirement(); }
  void initializeVirtualResourcesFromVirtualSpace(const int& space);

  // Fit tests (cmKtFit.cpp): of a wire of an existing partition, and of a wire of a new
  // partition (no have flag, no requirement read). 0 fits, 1 with the reason recorded.
  int test_schedule_with_requirements(bool have_this_resource, cmStep* step, int mode, bool downAllowed);
  int check_solution(cmStep* step, int mode);

  // What a search reads of every wire follows the state, in the state's cache line: the
  // flags, links, end notes and weight; each counter starts a line of its own, which holds
  // what reading it in its first spaces touches.
  bool in_reservation = false;

 private:
  bool _fromIsSwitch = false, _toIsSwitch = false;

 public:
  KtRecord* fromComponent = nullptr;
  KtRecord* toComponent = nullptr;

 private:
  const KtRecord* _notedFrom = nullptr;
  const KtRecord* _notedTo = nullptr;

 public:
  int32_t lineIndex = 0;
  int32_t reuseWeight = 0;
  alignas(64) ResourceAmount<int> exclusive;
  alignas(64) ResourceAmount<int> reserved;
};
