// The Ketra machine's records as the model keeps them: a base partition, a node card, an
// I/O node, a switch with its port connections, a wire, a partition and the machine. Each
// is a reference-counted record keyed by its id; the central manager's classes
// (cmKtComponents.h, cmKtMachine.h, cmKtPartition.h) extend them with counters and links.
#pragma once

#include <cstdint>

#include "cm/ketra/KtTypes.h"
#include "core/Context.h"
#include "core/SimpleVector.h"
#include "core/string.h"
#include "util/ContextList.h"

// Record type and sub-type codes of the Ketra records.
constexpr int KT_RECORD_TYPE = 17;
constexpr int KT_SUBTYPE_BP = 129;
constexpr int KT_SUBTYPE_MACHINE = 130;
constexpr int KT_SUBTYPE_SWITCH = 131;
constexpr int KT_SUBTYPE_WIRE = 133;
constexpr int KT_SUBTYPE_PARTITION = 135;
constexpr int KT_SUBTYPE_NODECARD = 136;
constexpr int KT_SUBTYPE_PORTCONNECTION = 137;
constexpr int KT_SUBTYPE_IONODE = 155;

// Log categories of the Ketra model beyond the printer's own: the wiring search's traces.
constexpr uint64_t D_KTWIRING = 1ULL << 61;

// The common part: a record keyed by its id.
class KtRecord : public Context {
 public:
  int type() const override { return KT_RECORD_TYPE; }
  // The id as a new text element; the caller deallocates it.
  Element* key() const { return Element::allocate_string(_id); }
  int matches(Element*) { return 0; }
  virtual int enableRoute() { return 1; }

  const string& id() const { return _id; }
  void id(const string& v) { _id = v; }

 protected:
  string _id;
};

class KtIONode : public KtRecord {
 public:
  int sub_type() const override { return KT_SUBTYPE_IONODE; }
  const char* type_name() const override { return "KtIONode"; }

  string fullName, nodeCardId, ipAddress, currentPartitionId;
  kt_partition_state_t currentPartitionState = KT_PARTITION_FREE;
};

class KtNodeCard : public KtRecord {
 public:
  KtNodeCard() : ioNodeList(0, 0, true) {}
  int sub_type() const override { return KT_SUBTYPE_NODECARD; }
  const char* type_name() const override { return "KtNodeCard"; }

  void ktNodeCardState(int32_t s) { state = s; }
  void ktNodeCardQuarter(int32_t q) { quarterIndex = (q >= KT_Q1 && q <= KT_Q4) ? q : KT_NO_QUARTER; }
  void currentPartitionState(int32_t s) { partitionState = rm_to_KtPartitionState_t(s); }

  string fullName, bpId, currentPartitionId;
  int32_t state = KT_UP;
  int32_t quarterIndex = KT_NO_QUARTER;
  int32_t ioNodeCount = 0;
  kt_partition_state_t partitionState = KT_PARTITION_FREE;
  int32_t sdb = 0;
  ContextList<KtIONode> ioNodeList;   // one reference per I/O node
};

class KtBP : public KtRecord {
 public:
  KtBP() : nodeCardList(0, 0, true) {}
  int sub_type() const override { return KT_SUBTYPE_BP; }
  const char* type_name() const override { return "KtBP"; }
  int enableRoute() override { return routeFlag; }

  void basePartitionState(int32_t s) { state = s; }
  void basePartitionCnodeMemory(int32_t m) { cnodeMemory = m; }
  void currentPartitionState(int32_t s) { partitionState = rm_to_KtPartitionState_t(s); }

  Size3D rm_loc, vt_loc;
  string currentPartitionId;
  kt_partition_state_t partitionState = KT_PARTITION_FREE;
  int32_t sdb = 0;
  int32_t drainedMark = 0;
  ContextList<KtNodeCard> nodeCardList;   // one reference per node card, bridge order
  int32_t routeFlag = 1;
  int32_t ioNodeCount = 0;
  int32_t minPartitionSize = 0;
  int32_t cnodeMemory = 0;
  // Last and at the start of a cache line: a search reads it with the flags a derived BP
  // keeps right after it.
  alignas(64) int32_t state = KT_UP;
};

// One port connection of a switch.
class KtPortConnection : public KtRecord {
 public:
  int sub_type() const override { return KT_SUBTYPE_PORTCONNECTION; }
  const char* type_name() const override { return "KtPortConnection"; }
  void fromSwitchPort(int32_t p) { fromPort = rm_to_KtPort_t(p); }
  void toSwitchPort(int32_t p) { toPort = rm_to_KtPort_t(p); }
  void currentPartitionState(int32_t s) { partitionState = rm_to_KtPartitionState_t(s); }

  kt_port_t fromPort = KT_PORT_NAV, toPort = KT_PORT_NAV;
  string partitionId;
  kt_partition_state_t partitionState = KT_PARTITION_FREE;
};

class KtSwitch : public KtRecord {
 public:
  KtSwitch() : connections(0, 0, true) {}
  int sub_type() const override { return KT_SUBTYPE_SWITCH; }
  const char* type_name() const override { return "KtSwitch"; }
  void ktSwitchState(int32_t s) { state = s; }
  void ktSwitchDimension(int32_t d) { dim = rm_to_KtDimension_t(d); }

  int32_t state = KT_UP;
  string bp_id;
  KtSwitchDimension_t dim = KT_DIM_NONE;
  ContextList<KtPortConnection> connections;   // one reference per connection
};

class KtWire : public KtRecord {
 public:
  int sub_type() const override { return KT_SUBTYPE_WIRE; }
  const char* type_name() const override { return "KtWire"; }
  void ktWireState(int32_t s) { state = s; }
  void currentPartitionState(int32_t s) { partitionState = rm_to_KtPartitionState_t(s); }

  string fromComponentId, toComponentId;
  kt_port_t fromPort = KT_PORT_NAV, toPort = KT_PORT_NAV;
  string currentPartitionId;
  kt_partition_state_t partitionState = KT_PARTITION_FREE;
  // Last and at the start of a cache line: a fit test reads it with the links, flags and
  // counters a derived wire keeps right after it.
  alignas(64) int32_t state = KT_UP;
};
