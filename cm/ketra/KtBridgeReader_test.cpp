// The components built from bridge records, through a bridge of records in memory made from
// the same values the other tests load directly.
#include "cm/ketra/KtBridgeReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <variant>

#include "cm/ketra/KtModelTestSupport.h"

namespace {

struct FakeRec;
using Value = std::variant<int, char, std::string, rm_size3D_t, FakeRec*, rm_connection_t>;
struct FakeRec {
  std::map<int, Value> fields;
  std::map<int, std::vector<FakeRec*>> lists;   // by the code of the first element
  std::map<int, int> nextOf;                     // next code -> first code
  std::map<int, size_t> cursor;
};

struct FakeBridge {
  std::vector<std::unique_ptr<FakeRec>> recs;
  std::map<std::string, FakeRec*> nodecardLists;
  std::set<std::pair<std::string, int>> failing;   // (node card or BP id, field)
  std::map<FakeRec*, std::string> names;
  int listsTaken = 0, listsFreed = 0;

  FakeRec* rec(const std::string& name = "") {
    recs.push_back(std::make_unique<FakeRec>());
    names[recs.back().get()] = name;
    return recs.back().get();
  }
  // A record per list element under first/next codes.
  static void chain(FakeRec* parent, int numCode, int firstCode, int nextCode, const std::vector<FakeRec*>& items) {
    if (numCode >= 0) parent->fields[numCode] = static_cast<int>(items.size());
    parent->lists[firstCode] = items;
    parent->nextOf[nextCode] = firstCode;
  }

  explicit FakeBridge(const KtMachineValues& v) {
    kt = rec();
    kt->fields[RM_KT_SIZE] = rm_size3D_t{v.machineSize.x, v.machineSize.y, v.machineSize.z};
    kt->fields[RM_KT_BP_SIZE] = rm_size3D_t{v.bpSize.x, v.bpSize.y, v.bpSize.z};
    std::vector<FakeRec*> bps, sws, wires;
    for (const auto& b : v.bps) {
      FakeRec* r = rec(b.values.id);
      r->fields[RM_BP_ID] = b.values.id;
      r->fields[RM_BP_LOC] = rm_size3D_t{b.values.loc.x, b.values.loc.y, b.values.loc.z};
      r->fields[RM_BP_SDB] = static_cast<char>(b.values.sdb);
      r->fields[RM_BP_DIAG] = static_cast<char>(0);
      r->fields[RM_BP_STATE] = b.values.state;
      r->fields[RM_BP_AVAIL_NODECARDS] = b.values.field2010;
      r->fields[RM_BP_CNODE_MEMORY] = 512;
      r->fields[RM_BP_PARTITION_ID] = b.values.partitionId;
      r->fields[RM_BP_PARTITION_STATE] = b.values.partitionState;
      std::vector<FakeRec*> cards;
      for (const auto& c : b.nodeCards) {
        FakeRec* n = rec(b.values.id + "-" + c.id);
        n->fields[RM_NODECARD_ID] = c.id;
        n->fields[RM_NODECARD_QUARTER] = c.quarter;
        n->fields[RM_NODECARD_STATE] = c.state;
        n->fields[RM_NODECARD_IONODE_NUM] = c.ioNodeCount;
        n->fields[RM_NODECARD_PARTITION_ID] = c.partitionId;
        n->fields[RM_NODECARD_PARTITION_STATE] = c.partitionState;
        n->fields[RM_NODECARD_SDB] = static_cast<char>(c.sdb);
        std::vector<FakeRec*> ions;
        for (const auto& i : c.ioNodes) {
          FakeRec* io = rec();
          io->fields[RM_IONODE_ID] = i.id;
          io->fields[RM_IONODE_IP] = i.ip;
          io->fields[RM_IONODE_PARTITION_ID] = i.partitionId;
          io->fields[RM_IONODE_PARTITION_STATE] = i.partitionState;
          ions.push_back(io);
        }
        chain(n, -1, RM_NODECARD_FIRST_IONODE, RM_NODECARD_NEXT_IONODE, ions);
        cards.push_back(n);
      }
      FakeRec* list = rec();
      chain(list, RM_NODECARD_LIST_NUM, RM_NODECARD_LIST_FIRST, RM_NODECARD_LIST_NEXT, cards);
      nodecardLists[b.values.id] = list;
      bps.push_back(r);
    }
    for (const auto& s : v.switches) {
      FakeRec* r = rec();
      r->fields[RM_SWITCH_ID] = s.id;
      r->fields[RM_SWITCH_BP_ID] = s.bpId;
      r->fields[RM_SWITCH_DIM] = s.dim;
      r->fields[RM_SWITCH_STATE] = s.state;
      r->fields[RM_SWITCH_CONN_NUM] = 0;
      sws.push_back(r);
    }
    for (const auto& w : v.wires) {
      FakeRec* r = rec();
      FakeRec* from = rec();
      FakeRec* to = rec();
      from->fields[RM_PORT_COMPONENT_ID] = w.fromComponentId;
      from->fields[RM_PORT_ID] = w.fromPort;
      to->fields[RM_PORT_COMPONENT_ID] = w.toComponentId;
      to->fields[RM_PORT_ID] = w.toPort;
      r->fields[RM_WIRE_ID] = w.id;
      r->fields[RM_WIRE_STATE] = w.state;
      r->fields[RM_WIRE_FROM_PORT] = from;
      r->fields[RM_WIRE_TO_PORT] = to;
      r->fields[RM_WIRE_PARTITION_ID] = w.partitionId;
      r->fields[RM_WIRE_PARTITION_STATE] = w.partitionState;
      wires.push_back(r);
    }
    chain(kt, RM_KT_BP_NUM, RM_KT_FIRST_BP, RM_KT_NEXT_BP, bps);
    chain(kt, RM_KT_SWITCH_NUM, RM_KT_FIRST_SWITCH, RM_KT_NEXT_SWITCH, sws);
    chain(kt, RM_KT_WIRE_NUM, RM_KT_FIRST_WIRE, RM_KT_NEXT_WIRE, wires);
    self = this;
  }

  static int getData(rm_element_t* e, rm_specification_t f, void* out) {
    FakeRec* r = reinterpret_cast<FakeRec*>(e);
    if (self->failing.count({self->names[r], static_cast<int>(f)})) return RM_FAILED;
    int first = -1;
    if (r->lists.count(f)) {
      first = f;
      r->cursor[first] = 0;
    } else if (r->nextOf.count(f)) {
      first = r->nextOf[f];
      ++r->cursor[first];
    }
    if (first >= 0) {
      const auto& items = r->lists[first];
      if (r->cursor[first] >= items.size()) return RM_INVALID_INPUT;
      *static_cast<rm_element_t**>(out) = reinterpret_cast<rm_element_t*>(items[r->cursor[first]]);
      return RM_OK;
    }
    auto it = r->fields.find(f);
    if (it == r->fields.end()) return RM_INVALID_INPUT;
    const Value& v = it->second;
    if (auto* i = std::get_if<int>(&v)) *static_cast<int*>(out) = *i;
    else if (auto* c = std::get_if<char>(&v)) *static_cast<char*>(out) = *c;
    else if (auto* s = std::get_if<std::string>(&v)) *static_cast<char**>(out) = strdup(s->c_str());
    else if (auto* z = std::get_if<rm_size3D_t>(&v)) *static_cast<rm_size3D_t*>(out) = *z;
    else if (auto* p = std::get_if<FakeRec*>(&v)) *static_cast<rm_element_t**>(out) = reinterpret_cast<rm_element_t*>(*p);
    else *static_cast<rm_connection_t*>(out) = std::get<rm_connection_t>(v);
    return RM_OK;
  }
  static int getNodecards(const char* bp, rm_nodecard_list_t** list) {
    auto it = self->nodecardLists.find(bp);
    if (it == self->nodecardLists.end()) return RM_NOT_FOUND;
    ++self->listsTaken;
    *list = reinterpret_cast<rm_nodecard_list_t*>(it->second);
    return RM_OK;
  }
  static int freeNodecards(rm_nodecard_list_t*) {
    ++self->listsFreed;
    return RM_OK;
  }
  KtBridgeOps ops() const {
    KtBridgeOps o;
    o.rm_get_data_p = &FakeBridge::getData;
    o.rm_get_nodecards_p = &FakeBridge::getNodecards;
    o.rm_free_nodecard_list_p = &FakeBridge::freeNodecards;
    return o;
  }
  rm_KT_t* handle() { return reinterpret_cast<rm_KT_t*>(kt); }

  FakeRec* kt = nullptr;
  static inline FakeBridge* self = nullptr;
};

TEST(KtBridgeReader, MachineFromRecordsMatchesItsValues) {
  auto v = kttest::torus(2, 1, 2, 2);
  v.bps[1].values.state = 0;
  v.bps[1].values.field2010 = 12;   // a node card down: the BP is not up
  v.bps[2].nodeCards[6].quarter = 4;
  FakeBridge bridge(v);
  cmKtMachine m;
  ASSERT_EQ(kt_init_machine(bridge.ops(), bridge.handle(), m, KT_MODE_FULL), 0);
  EXPECT_EQ(bridge.listsTaken, 4);
  EXPECT_EQ(bridge.listsFreed, 4);
  EXPECT_EQ(m.bpList.count(), 4);
  EXPECT_EQ(m.wireList.count(), static_cast<int>(v.wires.size()));
  EXPECT_EQ(m.findBP(v.bps[1].values.id.c_str())->state, KT_ERROR);
  EXPECT_EQ(m.findBP(v.bps[0].values.id.c_str())->state, KT_UP);
  cmKtBP* bp = m.findBP(v.bps[2].values.id.c_str());
  EXPECT_EQ(bp->ioNodeCount, 32);
  EXPECT_EQ(bp->findNodeCard("N06")->quarter, nullptr);
  EXPECT_EQ(std::string(bp->findNodeCard("N07")->io_nodes[1]->fullName.c_str()), v.bps[2].values.id + "-N07-J01");
  cmKtWire* w = m.findWire(v.wires[0].id.c_str());
  EXPECT_EQ(std::string(w->fromComponentId.c_str()), v.wires[0].fromComponentId);
  EXPECT_EQ(w->toPort, v.wires[0].toPort);
}

// A node card record that cannot be read fails the load: nothing is built and every list
// taken is given back.
TEST(KtBridgeReader, UnreadableNodeCardFailsTheLoadAndReleasesWhatItTook) {
  const int fields[] = {RM_NODECARD_ID, RM_NODECARD_QUARTER, RM_NODECARD_STATE, RM_NODECARD_IONODE_NUM,
                        RM_NODECARD_SDB, RM_NODECARD_PARTITION_STATE, RM_NODECARD_FIRST_IONODE};
  for (int f : fields) {
    auto v = kttest::torus(1, 1, 2, 1);
    FakeBridge bridge(v);
    bridge.failing.insert({"R001-N09", f});
    cmKtMachine m;
    EXPECT_EQ(kt_init_machine(bridge.ops(), bridge.handle(), m, KT_MODE_FULL), 1) << f;
    EXPECT_EQ(bridge.listsTaken, bridge.listsFreed) << f;
    EXPECT_EQ(m.bpList.count(), 0) << f;
    EXPECT_FALSE(m.initialized);
  }
}

TEST(KtBridgeReader, BPRefreshReadsNodeCardsOnlyWhenItTakesThem) {
  auto v = kttest::torus(1, 1, 2, 1);
  FakeBridge bridge(v);
  cmKtMachine m;
  ASSERT_EQ(kt_init_machine(bridge.ops(), bridge.handle(), m, KT_MODE_FULL), 0);
  cmKtBP* bp = m.findBP("R000");
  rm_BP_t* rec = reinterpret_cast<rm_BP_t*>(bridge.recs[1].get());
  const int before = bridge.listsTaken;
  EXPECT_EQ(kt_update_bp(bridge.ops(), rec, *bp, KT_MODE_FULL), 0);
  EXPECT_EQ(bridge.listsTaken, before);
  EXPECT_EQ(kt_update_bp(bridge.ops(), rec, *bp, KT_MODE_QUERY), 0);
  EXPECT_EQ(bridge.listsTaken, before + 1);
  // A failing node-card read in the refresh is its failure, the list given back.
  bridge.failing.insert({"R000-N03", RM_NODECARD_STATE});
  EXPECT_NE(kt_update_bp(bridge.ops(), rec, *bp, KT_MODE_QUERY), 0);
  EXPECT_EQ(bridge.listsTaken, bridge.listsFreed);
}

}  // namespace
