// A routed list of Meta messages (ContextList<MetaData>) as MetaCmd (172) carries it between
// central managers, read on the fast path into an empty list. Settings bit 2 sets the peer's
// version to 180 (bit 3 clear) or 181 (bit 3 set) in place of bits 0 and 1. A list that reads
// holds only Meta messages, writes again and (for a peer above 99, whose list form its reader
// shares) reads back to as many members.
#include <cstdlib>

#include "cm/multicluster/MetaData.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr int META_VERSION = 1 << 0;
constexpr int VERSION_181 = 1 << 1;

int version_of(uint8_t settings) {
  if ((settings >> 2) & META_VERSION) return (settings >> 2) & VERSION_181 ? 181 : 180;
  return vtfuzz::peer_version(settings);
}

template <class T>
void append(ContextList<T>& list, T* m) {
  typename ContextList<T>::cursor_t cur = nullptr;
  list.insert_last(m, cur);
}

void read_list(VtStream& s, int version) {
  ContextList<MetaData> list(0, 0, true);
  if (!list.routeFastPath(s)) return;
  UiList<MetaData>::cursor_t cur = nullptr;
  while (cur != list.list().tail) {
    MetaData* m = list.list().next(cur);
    if (!m || dynamic_cast<MetaData*>(static_cast<Context*>(m)) != m) abort();
  }
  VtStream w;
  if (!list.routeFastPath(w) || !w.endofrecord(1)) abort();
  // A list written for a peer at 99 or below lacks the locate flag every reader reads.
  if (version > 0 && version <= 99) return;
  VtStream r(w.buffer().data(), w.buffer().size());
  ContextList<MetaData> back(0, 0, true);
  if (!r.skiprecord() || !back.routeFastPath(r) || back.count() != list.count()) abort();
}

MetaResourceAllocation* sample_allocation(int start) {
  MetaResourceAllocation* a = MetaResourceAllocation::createNew();
  a->_start_time_delta = start;
  a->_index_start_time_delta = 1;
  TaskNodeAllocation* t = TaskNodeAllocation::createNew();
  t->_node_count = 2;
  t->_tasks_per_node = 4;
  append<TaskAllocation>(a->_task_allocations, t);
  append<TaskAllocation>(a->_task_allocations, TaskAllocation::createNew());
  return a;
}

// One of every message class.
int write_all(VtStream& s) {
  ContextList<MetaData> list(0, 0, true);
  append<MetaData>(list, MetaOrderSynchronize::createNew());
  auto* wrap = MetaOrderForScheduling::createNew();
  wrap->_step_id = "c1.1.0";
  auto* max = MetaOrderScheduleMaxSubStep::createNew();
  max->_proposed_start_time_deltas.insert(0);
  max->_proposed_start_time_deltas.insert(600);
  wrap->setMetaData(max);
  append<MetaData>(list, wrap);
  auto* assign = MetaOrderAssignResources::createNew();
  assign->setMetaResourceAllocation(sample_allocation(30));
  auto* awrap = MetaOrderForScheduling::createNew();
  awrap->setMetaData(assign);
  append<MetaData>(list, awrap);
  auto* start = MetaOrderStartStep::createNew();
  start->_dispatch_time = 1798761600;
  append<MetaData>(list, start);
  auto* aid = MetaOrderSchedulingAid::createNew();
  aid->_time_delta_to_prior_T_NOW = 45;
  append<MetaData>(list, aid);
  for (MetaData* m : {static_cast<MetaData*>(MetaData::createNew()), static_cast<MetaData*>(MetaOrder::createNew()),
                      static_cast<MetaData*>(MetaOrderUnassignResources::createNew()),
                      static_cast<MetaData*>(MetaOrderUnSynchronize::createNew()),
                      static_cast<MetaData*>(MetaResponse::createNew()),
                      static_cast<MetaData*>(MetaResponseStepArrived::createNew()),
                      static_cast<MetaData*>(MetaResponseSynchronize::createNew())})
    append<MetaData>(list, m);
  auto* rwrap = MetaResponseForScheduling::createNew();
  auto* rmax = MetaResponseMaxSubStep::createNew();
  append(rmax->_max_sub_steps, sample_allocation(0));
  rwrap->setMetaData(rmax);
  append<MetaData>(list, rwrap);
  auto* raid = MetaResponseSchedulingAid::createNew();
  raid->_resource_consume_time_deltas.insert(10);
  raid->_resource_release_time_deltas.insert(300);
  raid->_flags = META_AID_MAX_TOP_DOGS_REACHED;
  auto* aidwrap = MetaResponseForScheduling::createNew();
  aidwrap->setMetaData(raid);
  append<MetaData>(list, aidwrap);
  return list.routeFastPath(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  registerMetaCreators();
  int version = version_of(data[0]);
  vtfuzz::set_peer(version);
  VtStream s(data + 1, size - 1);
  for (int n = 0; n < 4; ++n) {
    s.decode();
    if (!s.skiprecord()) break;
    read_list(s, version);
    vtfuzz::check_stream(s);
  }
  vtfuzz::set_peer(0);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  using vtfuzz::settings;
  registerMetaCreators();
  seeds.add("all-current", settings(VT_PROTOCOL_VERSION, 0), write_all);
  seeds.add("all-180", settings(0, META_VERSION), [](VtStream& s) {
    vtfuzz::set_peer(180);
    return write_all(s);
  });
  seeds.add("all-181", settings(0, META_VERSION | VERSION_181), [](VtStream& s) {
    vtfuzz::set_peer(181);
    return write_all(s);
  });
}
