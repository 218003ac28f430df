/*
 * Routes the Meta messages over a VtStream and registers the names and creators that logging and
 * reading rely on. One routeFastPath per class serves both directions, the stream deciding which:
 * it calls its base first, down to MetaData with the step id, then routes its own fields, so the
 * order of the calls is the wire order. Results pass through metaRouted, which logs them and
 * yields 0 or 1, and the first failure ends the message. The wrappers and the assign order hold
 * counted references to their parts. A wrapper read builds its inner message from a sub-type
 * number, so registerMetaCreators has to run before it.
 */
#include "cm/multicluster/MetaData.h"

#include <mutex>

#include "core/ContextFactory.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"

namespace {

// Text for the field codes, registered once per process. The task and allocation codes at the top
// are included although no method below routes them.
const SpecificationName names[] = {
    {VT_TASK_NODE_COUNT, "TaskNodeCount"},
    {VT_TASK_NODE_TASKS_PER_NODE, "TaskNodeTasksPerNode"},
    {VT_TASK_NODE_SET_ID, "TaskNodeSetId"},
    {VT_META_RA_TASK_ALLOCATIONS, "MetaTaskAllocations"},
    {VT_META_RA_START_TIME_DELTA, "MetaStartTimeDelta"},
    {VT_META_RA_INDEX_START_TIME_DELTA, "MetaIndexStartTimeDelta"},
    {VT_META_STEP_ID, "MetaStepId"},
    {VT_META_ORDER_INNER, "MetaOrderData"},
    {VT_META_RESPONSE_INNER, "MetaResponseData"},
    {VT_META_ASSIGN_ALLOCATION, "MetaResourceAllocation"},
    {VT_META_DISPATCH_TIME, "MetaDispatchTime"},
    {VT_META_PROPOSED_START_TIME_DELTAS, "MetaProposedStartTimeDeltas"},
    {VT_META_TIME_DELTA_TO_PRIOR_T_NOW, "MetaTimeDeltaToPriorTNow"},
    {VT_META_MAX_SUB_STEPS, "MetaMaxSubSteps"},
    {VT_META_RESOURCE_CONSUME_TIME_DELTAS, "MetaResourceConsumeTimeDeltas"},
    {VT_META_RESOURCE_RELEASE_TIME_DELTAS, "MetaResourceReleaseTimeDeltas"},
    {VT_META_AID_FLAGS, "MetaSchedulingAidFlags"},
};

struct Creator {
  int type;
  const char* name;
  ContextFactory::Allocator make;
};

// Gives each class a creator with the return type Context*: a pointer to T::createNew returns T*,
// and function pointer types do not convert along with their return types.
template <class T>
Context* make() {
  return T::createNew();
}

// Each row must pair a type with the class whose sub_type() returns that same number. A writer
// sends sub_type() and the reader builds by it, so a wrong row would read a body with another
// class's fields.
const Creator creators[] = {
    {VT_TYPE_TASK_ALLOCATION, "TaskAllocation", &make<TaskAllocation>},
    {VT_TYPE_TASK_NODE_ALLOCATION, "TaskNodeAllocation", &make<TaskNodeAllocation>},
    {VT_TYPE_META_RESOURCE_ALLOCATION, "MetaResourceAllocation", &make<MetaResourceAllocation>},
    {VT_TYPE_META_DATA, "MetaData", &make<MetaData>},
    {VT_TYPE_META_ORDER, "MetaOrder", &make<MetaOrder>},
    {VT_TYPE_META_ORDER_FOR_SCHEDULING, "MetaOrderForScheduling", &make<MetaOrderForScheduling>},
    {VT_TYPE_META_ORDER_UNASSIGN_RESOURCES, "MetaOrderUnassignResources", &make<MetaOrderUnassignResources>},
    {VT_TYPE_META_ORDER_ASSIGN_RESOURCES, "MetaOrderAssignResources", &make<MetaOrderAssignResources>},
    {VT_TYPE_META_ORDER_START_STEP, "MetaOrderStartStep", &make<MetaOrderStartStep>},
    {VT_TYPE_META_ORDER_SCHEDULE_MAX_SUB_STEP, "MetaOrderScheduleMaxSubStep", &make<MetaOrderScheduleMaxSubStep>},
    {VT_TYPE_META_ORDER_SYNCHRONIZE, "MetaOrderSynchronize", &make<MetaOrderSynchronize>},
    {VT_TYPE_META_ORDER_UNSYNCHRONIZE, "MetaOrderUnSynchronize", &make<MetaOrderUnSynchronize>},
    {VT_TYPE_META_ORDER_SCHEDULING_AID, "MetaOrderSchedulingAid", &make<MetaOrderSchedulingAid>},
    {VT_TYPE_META_RESPONSE, "MetaResponse", &make<MetaResponse>},
    {VT_TYPE_META_RESPONSE_FOR_SCHEDULING, "MetaResponseForScheduling", &make<MetaResponseForScheduling>},
    {VT_TYPE_META_RESPONSE_STEP_ARRIVED, "MetaResponseStepArrived", &make<MetaResponseStepArrived>},
    {VT_TYPE_META_RESPONSE_MAX_SUB_STEP, "MetaResponseMaxSubStep", &make<MetaResponseMaxSubStep>},
    {VT_TYPE_META_RESPONSE_SCHEDULING_AID, "MetaResponseSchedulingAid", &make<MetaResponseSchedulingAid>},
    {VT_TYPE_META_RESPONSE_SYNCHRONIZE, "MetaResponseSynchronize", &make<MetaResponseSynchronize>},
};

// Holder tags for the counted references. A reference is released under the same tag it was taken
// with, so the two calls of a pair must change together.
const char* const sender_holder = "MetaData sender cluster";
const char* const inner_holder = "MetaData inner message";
const char* const allocation_holder = "MetaOrderAssignResources";

// The inner message of a scheduling wrapper. A read builds the message of the sub-type read;
// a sub-type that builds no Meta message fails the read, since the bytes of its body could
// not be told from what follows. Wrappers nest no deeper than the stream's record nesting.
int routeInner(VtStream& s, MetaData*& inner, VT_Specification code, const char* routine) {
  if (s.encoding()) {
    // A missing inner message travels as sub-type 0 with no body. A wrapper with an empty step id
    // and no inner message is thus the two words 0, 0.
    int sub = inner ? inner->sub_type() : 0;
    if (!s.route(sub)) return metaRouted(0, code, routine);
    return metaRouted(inner ? inner->routeFastPath(s) : 1, code, routine);
  }
  if (!s.decoding()) return metaRouted(0, code, routine);
  int sub = 0;
  if (!s.route(sub)) return metaRouted(0, code, routine);
  // Sub-type 0 replaces whatever the wrapper held before the read, so no stale inner message
  // survives.
  if (sub == 0) {
    if (inner) inner->rel_ref(inner_holder);
    inner = nullptr;
    return metaRouted(1, code, routine);
  }
  // An unknown number and a class outside the Meta messages end in the same branch: the cast of a
  // null pointer is null, and so is the cast of, say, a TaskNodeAllocation (157), which is then
  // deleted.
  Context* built = Context::allocate_context(sub);
  MetaData* fresh = dynamic_cast<MetaData*>(built);
  if (!fresh) {
    delete built;
    dprintfx(D_ALWAYS, "%s: %d is not the sub-type of a Meta message (%s) in %s\n",
             dprintf_command(), sub, specification_name(code), routine);
    return metaRouted(0, code, routine);
  }
  // The wrapper takes the new message before its body is read. If the body then fails, the partly
  // read message stays held and goes with the wrapper.
  fresh->get_ref(inner_holder);
  if (inner) inner->rel_ref(inner_holder);
  inner = fresh;
  // The depth is counted on the stream, so it spans all wrappers being read at once. It is lowered
  // again before the result is looked at, which keeps it balanced when the inner read fails.
  if (s._route_depth >= VtStream::MAX_ROUTE_DEPTH) return metaRouted(0, code, routine);
  ++s._route_depth;
  int ok = fresh->routeFastPath(s);
  --s._route_depth;
  return metaRouted(ok, code, routine);
}

// Takes the new reference before dropping the old one, so that setting the message already held
// cannot bring its count to zero in between. With null it only releases, which is how the
// destructors use it.
void holdInner(MetaData*& inner, MetaData* m) {
  if (m) m->get_ref(inner_holder);
  if (inner) inner->rel_ref(inner_holder);
  inner = m;
}

}  // namespace

void registerMetaCreators() {
  static std::once_flag once;
  // The names go in once even if several threads call; the creators below are handed to the
  // factory on every call.
  std::call_once(once, [] {
    register_specification_names(names, sizeof names / sizeof names[0]);
    for (const Creator& c : creators) register_type_name(c.type, c.name);
  });
  for (const Creator& c : creators) context_factory().add_context_allocator(c.type, c.make);
}

int metaRouted(int ok, VT_Specification code, const char* routine) {
  if (ok)
    dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(code),
             static_cast<long>(code), routine);
  else
    dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
             specification_name(code), static_cast<long>(code), routine);
  // Turns any nonzero result into 1, so callers can return it as it is.
  return ok ? 1 : 0;
}

// ---- MetaData ----

MetaData::~MetaData() {
  if (_sender_cluster) _sender_cluster->rel_ref(sender_holder);
}

void MetaData::setSenderCluster(VtMCluster* c) {
  if (c) c->get_ref(sender_holder);
  if (_sender_cluster) _sender_cluster->rel_ref(sender_holder);
  _sender_cluster = c;
}

int MetaData::routeFastPath(VtStream& s) {
  static const char* const routine = __PRETTY_FUNCTION__;
  // A failure is logged here; the subclasses then return 0 at once without logging it a second
  // time.
  return metaRouted(s.route(_step_id), VT_META_STEP_ID, routine);
}

// ---- orders ----

MetaOrderForScheduling::~MetaOrderForScheduling() { holdInner(_meta_data, nullptr); }

void MetaOrderForScheduling::setMetaData(MetaData* m) { holdInner(_meta_data, m); }

int MetaOrderForScheduling::routeFastPath(VtStream& s) {
  static const char* const routine = __PRETTY_FUNCTION__;
  if (!MetaOrder::routeFastPath(s)) return 0;
  return routeInner(s, _meta_data, VT_META_ORDER_INNER, routine);
}

MetaOrderAssignResources::~MetaOrderAssignResources() { setMetaResourceAllocation(nullptr); }

void MetaOrderAssignResources::setMetaResourceAllocation(MetaResourceAllocation* a) {
  if (a) a->get_ref(allocation_holder);
  if (_meta_resource_allocation) _meta_resource_allocation->rel_ref(allocation_holder);
  _meta_resource_allocation = a;
}

int MetaOrderAssignResources::routeFastPath(VtStream& s) {
  static const char* const routine = __PRETTY_FUNCTION__;
  if (!MetaOrder::routeFastPath(s)) return 0;
  // A read replaces the allocation instead of filling the old one, so another holder of the old
  // one does not see it change.
  if (s.decoding() || !_meta_resource_allocation)
    setMetaResourceAllocation(MetaResourceAllocation::createNew());
  if (!s.encoding() && !s.decoding()) return metaRouted(0, VT_META_ASSIGN_ALLOCATION, routine);
  return metaRouted(_meta_resource_allocation->routeFastPath(s), VT_META_ASSIGN_ALLOCATION, routine);
}

int MetaOrderStartStep::routeFastPath(VtStream& s) {
  static const char* const routine = __PRETTY_FUNCTION__;
  if (!MetaOrder::routeFastPath(s)) return 0;
  // The stream routes an int, so the time goes through a local copy. It is stored back only after
  // a successful read; a write or a failed read leaves _dispatch_time alone.
  int t = static_cast<int>(_dispatch_time);
  int ok = s.route(t);
  if (ok && s.decoding()) _dispatch_time = t;
  return metaRouted(ok, VT_META_DISPATCH_TIME, routine);
}

int MetaOrderScheduleMaxSubStep::routeFastPath(VtStream& s) {
  static const char* const routine = __PRETTY_FUNCTION__;
  if (!MetaOrder::routeFastPath(s)) return 0;
  // Deltas held before the read must not mix with those received; a write keeps them.
  if (s.decoding()) _proposed_start_time_deltas.clear();
  return metaRouted(_proposed_start_time_deltas.route(s), VT_META_PROPOSED_START_TIME_DELTAS,
                    routine);
}

int MetaOrderSchedulingAid::routeFastPath(VtStream& s) {
  static const char* const routine = __PRETTY_FUNCTION__;
  if (!MetaOrder::routeFastPath(s)) return 0;
  return metaRouted(s.route(_time_delta_to_prior_T_NOW), VT_META_TIME_DELTA_TO_PRIOR_T_NOW,
                    routine);
}

// ---- responses ----

MetaResponseForScheduling::~MetaResponseForScheduling() { holdInner(_meta_data, nullptr); }

void MetaResponseForScheduling::setMetaData(MetaData* m) { holdInner(_meta_data, m); }

int MetaResponseForScheduling::routeFastPath(VtStream& s) {
  static const char* const routine = __PRETTY_FUNCTION__;
  if (!MetaResponse::routeFastPath(s)) return 0;
  return routeInner(s, _meta_data, VT_META_RESPONSE_INNER, routine);
}

int MetaResponseMaxSubStep::routeFastPath(VtStream& s) {
  static const char* const routine = __PRETTY_FUNCTION__;
  if (!MetaResponse::routeFastPath(s)) return 0;
  return metaRouted(metaRouteList(s, _max_sub_steps), VT_META_MAX_SUB_STEPS, routine);
}

int MetaResponseSchedulingAid::routeFastPath(VtStream& s) {
  static const char* const routine = __PRETTY_FUNCTION__;
  if (!MetaResponse::routeFastPath(s)) return 0;
  // Both vectors are emptied before either is read, so a failure in the first does not leave old
  // release times behind.
  if (s.decoding()) {
    _resource_consume_time_deltas.clear();
    _resource_release_time_deltas.clear();
  }
  if (!metaRouted(_resource_consume_time_deltas.route(s), VT_META_RESOURCE_CONSUME_TIME_DELTAS,
                  routine))
    return 0;
  if (!metaRouted(_resource_release_time_deltas.route(s), VT_META_RESOURCE_RELEASE_TIME_DELTAS,
                  routine))
    return 0;
  // For a peer at 180 or below the message ends here and counts as success. On a read _flags keeps
  // the value it had, which is 0 in a new object. Both ends must decide this alike, or the reader
  // would take the next message's first word for the flags.
  if (peer_protocol_version() <= 180) return 1;
  return metaRouted(s.route(_flags), VT_META_AID_FLAGS, routine);
}
