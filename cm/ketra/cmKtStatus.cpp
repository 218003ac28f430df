/*
 * Turns a machine record into plain status values. kt_describe_machine walks the machine's lists
 * in turn, BPs with their node cards and I/O nodes, then switches, wires and partitions, and
 * appends one value for each record it takes. describe() serves both the machine's switches and
 * the copies a partition keeps, so the two come out in the same form. For BPs, wires and switch
 * ports the raw partition state code goes out beside its text.
 */
#include "cm/ketra/cmKtStatus.h"

#include <algorithm>

#include "cm/ketra/cmKtMachine.h"
#include "cm/ketra/cmKtPartition.h"

namespace {

// Goes through c_str(), so a text ends at its first zero byte.
std::string str(const string& s) { return s.c_str(); }

// Appends to what the target already holds; the source's order is kept and duplicates stay.
void names(const SimpleVector<string>& from, std::vector<std::string>& to) {
  for (int i = 0; i < from.size(); ++i) to.push_back(from[i].c_str());
}

KtStatusSwitch describe(KtSwitch& sw) {
  KtStatusSwitch out;
  out.id = str(sw.id());
  out.state = kt_component_state_string(sw.state);
  out.bp = str(sw.bp_id);
  out.dimension = enum_to_string(sw.dim);
  // A null cursor starts the walk and a null record ends it, as in the other walks below.
  UiList<KtPortConnection>::cursor_t cur = nullptr;
  while (KtPortConnection* c = sw.connections.list().next(cur)) {
    KtStatusPort p;
    p.fromPort = enum_to_string(c->fromPort);
    p.toPort = enum_to_string(c->toPort);
    p.partition = str(c->partitionId);
    p.partitionStateCode = c->partitionState;
    p.partitionState = enum_to_string(c->partitionState);
    out.connections.push_back(p);
  }
  return out;
}

}  // namespace

// A code outside the cases gives "NAV", so the caller gets a text for any value and no null.
const char* kt_partition_type_string(int32_t type) {
  switch (type) {
    case KT_HPC: return "HPC";
    case KT_HTC_SMP: return "HTC_SMP";
    case KT_HTC_DUAL: return "HTC_DUAL";
    case KT_HTC_VN: return "HTC_VN";
    case KT_HTC_LINUX_SMP: return "HTC_LINUX_SMP";
    default: return "NAV";
  }
}

const char* kt_quarter_string(int32_t quarter) {
  switch (quarter) {
    case KT_Q1: return "Q1";
    case KT_Q2: return "Q2";
    case KT_Q3: return "Q3";
    case KT_Q4: return "Q4";
    default: return "NAV";
  }
}

void kt_describe_machine(const KtMachine& cm, const std::vector<std::string>* bpNames, KtStatusMachine& out) {
  // The walks below go through list() on a non-const object. Reading a partition's switches can
  // make their records from notes, so the machine's lock matters here even though the parameter is
  // const.
  KtMachine& m = const_cast<KtMachine&>(cm);
  // Starts from an empty answer, since everything below appends; a reused out would otherwise keep
  // the records of its last use.
  out = KtStatusMachine();
  out.name = str(m.machineId());
  out.bpX = m.machineSize.x;
  out.bpY = m.machineSize.y;
  out.bpZ = m.machineSize.z;
  out.cnodeX = m.bpSize.x;
  out.cnodeY = m.bpSize.y;
  out.cnodeZ = m.bpSize.z;
  out.inQueue = m.allJobs;
  out.running = m.runningJobs;

  UiList<KtBP>::cursor_t b = nullptr;
  while (KtBP* bp = m.bpList.list().next(b)) {
    const std::string id = str(bp->id());
    // A null bpNames takes every BP, while an empty vector takes none. The match is on the exact
    // id, and it limits the BPs alone: switches, wires and partitions are still listed in full.
    if (bpNames && std::find(bpNames->begin(), bpNames->end(), id) == bpNames->end()) continue;
    KtStatusBP s;
    s.id = id;
    s.state = kt_component_state_string(bp->state);
    s.partition = str(bp->currentPartitionId);
    s.partitionStateCode = bp->partitionState;
    s.partitionState = enum_to_string(bp->partitionState);
    s.x = bp->rm_loc.x;
    s.y = bp->rm_loc.y;
    s.z = bp->rm_loc.z;
    s.drained = bp->drainedMark;
    s.sdb = bp->sdb;
    // Both fields carry the same flag of the BP.
    s.subdivided = bp->sdb;
    s.memory = bp->cnodeMemory;
    s.ioNodes = bp->ioNodeCount;
    UiList<KtNodeCard>::cursor_t n = nullptr;
    while (KtNodeCard* nc = bp->nodeCardList.list().next(n)) {
      KtStatusNodeCard c;
      c.id = str(nc->id());
      c.state = kt_component_state_string(nc->state);
      c.quarter = kt_quarter_string(nc->quarterIndex);
      c.partition = str(nc->currentPartitionId);
      c.partitionState = enum_to_string(nc->partitionState);
      c.sdb = nc->sdb;
      UiList<KtIONode>::cursor_t i = nullptr;
      while (KtIONode* io = nc->ioNodeList.list().next(i)) {
        KtStatusIONode o;
        o.id = str(io->id());
        o.ipAddress = str(io->ipAddress);
        o.partition = str(io->currentPartitionId);
        o.partitionState = enum_to_string(io->currentPartitionState);
        c.ioNodes.push_back(o);
      }
      s.nodeCards.push_back(c);
    }
    out.bps.push_back(s);
  }

  UiList<KtSwitch>::cursor_t sc = nullptr;
  while (KtSwitch* sw = m.switchList.list().next(sc)) out.switches.push_back(describe(*sw));

  UiList<KtWire>::cursor_t wc = nullptr;
  while (KtWire* w = m.wireList.list().next(wc)) {
    KtStatusWire s;
    s.id = str(w->id());
    s.state = kt_component_state_string(w->state);
    s.fromComponent = str(w->fromComponentId);
    s.fromPort = enum_to_string(w->fromPort);
    s.toComponent = str(w->toComponentId);
    s.toPort = enum_to_string(w->toPort);
    s.partition = str(w->currentPartitionId);
    s.partitionStateCode = w->partitionState;
    s.partitionState = enum_to_string(w->partitionState);
    out.wires.push_back(s);
  }

  UiList<KtRecord>::cursor_t pc = nullptr;
  while (KtRecord* r = m.partitionList.list().next(pc)) {
    // The list hands out base records; one that is not a KtPartition is passed over rather than
    // described in part.
    KtPartition* p = dynamic_cast<KtPartition*>(r);
    if (!p) continue;
    KtStatusPartition s;
    s.id = str(p->id());
    s.type = kt_partition_type_string(p->partitionType);
    s.state = enum_to_string(p->state);
    s.description = str(p->description);
    s.owner = str(p->owner);
    s.connection = enum_to_string(p->connection);
    s.mode = enum_to_string(p->mode);
    s.mloaderImage = str(p->MloaderImage);
    s.cnLoadImage = str(p->CnLoadImage);
    s.ioLoadImage = str(p->IoLoadImage);
    s.zezizImage = str(p->DaximImage);
    s.linuxImage = str(p->LinuxImage);
    s.ramDiskImage = str(p->RamDiskImage);
    s.size = p->size;
    s.shapeX = p->shape.x;
    s.shapeY = p->shape.y;
    s.shapeZ = p->shape.z;
    s.ioNodeCount = p->ioNodeCount;
    s.small = p->small;
    names(p->users, s.users);
    names(p->bpIds, s.bps);
    names(p->nodeCardIds, s.nodeCards);
    names(p->ioNodeNames, s.ioNodes);
    names(p->wireIds, s.wires);
    // These are the partition's own switch copies, so their connections are those recorded for
    // this partition, not the ones of the machine's switch with the same id.
    UiList<KtSwitch>::cursor_t c = nullptr;
    while (KtSwitch* sw = p->switches.list().next(c)) s.switches.push_back(describe(*sw));
    out.partitions.push_back(s);
  }
}
