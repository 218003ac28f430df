// MetaData: the Meta messages between the central managers of a scale-across installation,
// carried as the members of a ContextList<MetaData> in MetaCmd (172). Orders go from the
// main cluster to the local clusters, responses back. The step-scheduling messages travel
// inside a scheduling wrapper (MetaOrderForScheduling, MetaResponseForScheduling).
//   MetaData                      base: _step_id (empty: the dispatch cycle), sender cluster
//   MetaOrder                     base of the orders
//     MetaOrderForScheduling        wrapper of one inner order
//     MetaOrderUnassignResources    no fields
//     MetaOrderAssignResources      the MetaResourceAllocation to take on
//     MetaOrderStartStep            the dispatch time
//     MetaOrderScheduleMaxSubStep   proposed start times (deltas to T_NOW)
//     MetaOrderSynchronize, MetaOrderUnSynchronize   no fields
//     MetaOrderSchedulingAid        seconds from the previous attempt's T_NOW
//   MetaResponse                  base of the responses
//     MetaResponseForScheduling     wrapper of one inner response
//     MetaResponseStepArrived       no fields
//     MetaResponseMaxSubStep        one allocation per start time that fits
//     MetaResponseSchedulingAid     consume and release times, flags (peers above 180)
//     MetaResponseSynchronize       no fields
// Fast path only: encode() (the full form) fails. See docs/wire.md, "Meta messages".
#pragma once

#include <cstdint>
#include <ctime>

#include "cm/multicluster/MetaResourceAllocation.h"
#include "core/Context.h"
#include "core/Specification.h"
#include "core/string.h"
#include "util/ContextList.h"
#include "util/Vector.h"

class VtMCluster;
class VtStream;

enum : int32_t {
  VT_TYPE_META_DATA = 160,
  VT_TYPE_META_ORDER = 161,
  VT_TYPE_META_ORDER_FOR_SCHEDULING = 162,
  VT_TYPE_META_ORDER_UNASSIGN_RESOURCES = 163,
  VT_TYPE_META_ORDER_ASSIGN_RESOURCES = 164,
  VT_TYPE_META_ORDER_START_STEP = 165,
  VT_TYPE_META_ORDER_SCHEDULE_MAX_SUB_STEP = 166,
  VT_TYPE_META_ORDER_SYNCHRONIZE = 167,
  VT_TYPE_META_ORDER_UNSYNCHRONIZE = 168,
  VT_TYPE_META_ORDER_SCHEDULING_AID = 169,
  VT_TYPE_META_RESPONSE = 170,
  VT_TYPE_META_RESPONSE_FOR_SCHEDULING = 171,
  VT_TYPE_META_RESPONSE_STEP_ARRIVED = 172,
  VT_TYPE_META_RESPONSE_MAX_SUB_STEP = 173,
  VT_TYPE_META_RESPONSE_SCHEDULING_AID = 174,
  VT_TYPE_META_RESPONSE_SYNCHRONIZE = 175,
};

// Field codes of the Meta messages.
enum : int32_t {
  VT_META_STEP_ID = 121001,
  VT_META_ORDER_INNER = 124001,
  VT_META_RESPONSE_INNER = 125001,
  VT_META_ASSIGN_ALLOCATION = 126001,
  VT_META_DISPATCH_TIME = 128001,
  VT_META_PROPOSED_START_TIME_DELTAS = 129001,
  VT_META_TIME_DELTA_TO_PRIOR_T_NOW = 132001,
  VT_META_MAX_SUB_STEPS = 134001,
  VT_META_RESOURCE_CONSUME_TIME_DELTAS = 135001,
  VT_META_RESOURCE_RELEASE_TIME_DELTAS = 135002,
  VT_META_AID_FLAGS = 135003,
};

// _flags of MetaResponseSchedulingAid: the aid is empty, a MAX_TOP_DOGS limit was reached.
constexpr int32_t META_AID_MAX_TOP_DOGS_REACHED = 1;

// Registers the field names and the creators of the nineteen Meta classes (sub-types 156 to
// 158, 160 to 175) with the context factory; the central manager calls it at construction.
void registerMetaCreators();

// Logs the routing of one field (D_ROUTE on success, the failure always) and returns ok.
int metaRouted(int ok, VT_Specification code, const char* routine);

// A list in its fast-path form: encoded when the stream encodes, decoded when it decodes;
// any other direction fails.
template <class T>
int metaRouteList(VtStream& s, ContextList<T>& list) {
  if (s.encoding()) return list.encodeFastPath(s);
  if (s.decoding()) return list.decodeFastPath(s);
  return 0;
}

class MetaData : public Context {
 public:
  static MetaData* createNew() { return new MetaData(); }
  ~MetaData() override;

  int sub_type() const override { return VT_TYPE_META_DATA; }
  const char* type_name() const override { return "MetaData"; }
  int encode(VtStream&) override { return 0; }
  // _step_id; every subclass routes this first.
  int routeFastPath(VtStream& s) override;

  virtual Element* key() { return Element::allocate_int(0); }
  virtual int matches(Element*) { return 0; }
  virtual int enableRoute() { return 1; }

  // The cluster the message came from (never sent): a counted reference, taken here and
  // released when replaced or when the message goes.
  VtMCluster* senderCluster() const { return _sender_cluster; }
  void setSenderCluster(VtMCluster* c);

  string _step_id;

 private:
  VtMCluster* _sender_cluster = nullptr;
};

// ---- orders ----

class MetaOrder : public MetaData {
 public:
  static MetaOrder* createNew() { return new MetaOrder(); }
  int sub_type() const override { return VT_TYPE_META_ORDER; }
  const char* type_name() const override { return "MetaOrder"; }
};

class MetaOrderForScheduling : public MetaOrder {
 public:
  static MetaOrderForScheduling* createNew() { return new MetaOrderForScheduling(); }
  ~MetaOrderForScheduling() override;
  int sub_type() const override { return VT_TYPE_META_ORDER_FOR_SCHEDULING; }
  const char* type_name() const override { return "MetaOrderForScheduling"; }
  // _step_id, the inner message's sub-type (0: none), the inner message's fast path.
  int routeFastPath(VtStream& s) override;

  MetaData* metaData() const { return _meta_data; }
  // Takes a reference on the inner message (null: none), releasing the one held.
  void setMetaData(MetaData* m);

 private:
  MetaData* _meta_data = nullptr;
};

class MetaOrderUnassignResources : public MetaOrder {
 public:
  static MetaOrderUnassignResources* createNew() { return new MetaOrderUnassignResources(); }
  int sub_type() const override { return VT_TYPE_META_ORDER_UNASSIGN_RESOURCES; }
  const char* type_name() const override { return "MetaOrderUnassignResources"; }
};

class MetaOrderAssignResources : public MetaOrder {
 public:
  static MetaOrderAssignResources* createNew() { return new MetaOrderAssignResources(); }
  ~MetaOrderAssignResources() override;
  int sub_type() const override { return VT_TYPE_META_ORDER_ASSIGN_RESOURCES; }
  const char* type_name() const override { return "MetaOrderAssignResources"; }
  // _step_id, the allocation's fast path. A write without an allocation attaches an empty
  // one first; a read always reads into a fresh one.
  int routeFastPath(VtStream& s) override;

  MetaResourceAllocation* metaResourceAllocation() const { return _meta_resource_allocation; }
  void setMetaResourceAllocation(MetaResourceAllocation* a);

 private:
  MetaResourceAllocation* _meta_resource_allocation = nullptr;
};

class MetaOrderStartStep : public MetaOrder {
 public:
  static MetaOrderStartStep* createNew() { return new MetaOrderStartStep(); }
  int sub_type() const override { return VT_TYPE_META_ORDER_START_STEP; }
  const char* type_name() const override { return "MetaOrderStartStep"; }
  // _step_id, _dispatch_time as an XDR int.
  int routeFastPath(VtStream& s) override;

  time_t _dispatch_time = 0;   // seconds since the epoch, as the main cluster recorded it
};

class MetaOrderScheduleMaxSubStep : public MetaOrder {
 public:
  static MetaOrderScheduleMaxSubStep* createNew() { return new MetaOrderScheduleMaxSubStep(); }
  int sub_type() const override { return VT_TYPE_META_ORDER_SCHEDULE_MAX_SUB_STEP; }
  const char* type_name() const override { return "MetaOrderScheduleMaxSubStep"; }
  // _step_id, _proposed_start_time_deltas (counted vector).
  int routeFastPath(VtStream& s) override;

  // Seconds after T_NOW; empty or a first 0 asks for a start now.
  Vector<int> _proposed_start_time_deltas;
};

class MetaOrderSynchronize : public MetaOrder {
 public:
  static MetaOrderSynchronize* createNew() { return new MetaOrderSynchronize(); }
  int sub_type() const override { return VT_TYPE_META_ORDER_SYNCHRONIZE; }
  const char* type_name() const override { return "MetaOrderSynchronize"; }
};

class MetaOrderUnSynchronize : public MetaOrder {
 public:
  static MetaOrderUnSynchronize* createNew() { return new MetaOrderUnSynchronize(); }
  int sub_type() const override { return VT_TYPE_META_ORDER_UNSYNCHRONIZE; }
  const char* type_name() const override { return "MetaOrderUnSynchronize"; }
};

class MetaOrderSchedulingAid : public MetaOrder {
 public:
  static MetaOrderSchedulingAid* createNew() { return new MetaOrderSchedulingAid(); }
  int sub_type() const override { return VT_TYPE_META_ORDER_SCHEDULING_AID; }
  const char* type_name() const override { return "MetaOrderSchedulingAid"; }
  // _step_id, _time_delta_to_prior_T_NOW.
  int routeFastPath(VtStream& s) override;

  // Seconds from the previous attempt's T_NOW to this one; -1: no previous attempt.
  int32_t _time_delta_to_prior_T_NOW = -1;
};

// ---- responses ----

class MetaResponse : public MetaData {
 public:
  static MetaResponse* createNew() { return new MetaResponse(); }
  int sub_type() const override { return VT_TYPE_META_RESPONSE; }
  const char* type_name() const override { return "MetaResponse"; }
};

class MetaResponseForScheduling : public MetaResponse {
 public:
  static MetaResponseForScheduling* createNew() { return new MetaResponseForScheduling(); }
  ~MetaResponseForScheduling() override;
  int sub_type() const override { return VT_TYPE_META_RESPONSE_FOR_SCHEDULING; }
  const char* type_name() const override { return "MetaResponseForScheduling"; }
  int routeFastPath(VtStream& s) override;

  MetaData* metaData() const { return _meta_data; }
  void setMetaData(MetaData* m);

 private:
  MetaData* _meta_data = nullptr;
};

class MetaResponseStepArrived : public MetaResponse {
 public:
  static MetaResponseStepArrived* createNew() { return new MetaResponseStepArrived(); }
  int sub_type() const override { return VT_TYPE_META_RESPONSE_STEP_ARRIVED; }
  const char* type_name() const override { return "MetaResponseStepArrived"; }
};

class MetaResponseMaxSubStep : public MetaResponse {
 public:
  static MetaResponseMaxSubStep* createNew() { return new MetaResponseMaxSubStep(); }
  int sub_type() const override { return VT_TYPE_META_RESPONSE_MAX_SUB_STEP; }
  const char* type_name() const override { return "MetaResponseMaxSubStep"; }
  // _step_id, _max_sub_steps in the list's fast-path form.
  int routeFastPath(VtStream& s) override;

  // One allocation per proposed start time that fits; counts references, does not own.
  ContextList<MetaResourceAllocation> _max_sub_steps{0, 0, true};
};

class MetaResponseSchedulingAid : public MetaResponse {
 public:
  static MetaResponseSchedulingAid* createNew() { return new MetaResponseSchedulingAid(); }
  int sub_type() const override { return VT_TYPE_META_RESPONSE_SCHEDULING_AID; }
  const char* type_name() const override { return "MetaResponseSchedulingAid"; }
  // _step_id, the two counted vectors, then _flags only for a peer above 180.
  int routeFastPath(VtStream& s) override;

  Vector<int> _resource_consume_time_deltas;   // seconds after T_NOW
  Vector<int> _resource_release_time_deltas;
  int32_t _flags = 0;
};

class MetaResponseSynchronize : public MetaResponse {
 public:
  static MetaResponseSynchronize* createNew() { return new MetaResponseSynchronize(); }
  int sub_type() const override { return VT_TYPE_META_RESPONSE_SYNCHRONIZE; }
  const char* type_name() const override { return "MetaResponseSynchronize"; }
};
