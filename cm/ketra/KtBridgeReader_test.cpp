// The components built from bridge records, through a bridge of records in memory made from
// the same values the other tests load directly.
#include "cm/ketra/KtBridgeReader.h"
#include "cm/ketra/cmKtManager.h"
#include "cm/ketra/cmKtPartition.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <variant>

#include "cm/ketra/KtModelTestSupport.h"

namespace {

// Declared ahead because a Value can hold a pointer to a record while a record holds Values.
struct FakeRec;
using Value = std::variant<int, char, std::string, rm_size3D_t, FakeRec*, rm_connection_t>;
// One bridge object of whatever kind (machine, BP, wire, port, list), known only by its field
// codes. A code that starts a list lives in lists, one that continues it in nextOf, and any other
// in fields. A code must not be in both lists and fields, since getData looks at the lists first.
struct FakeRec {
  std::map<int, Value> fields;
  std::map<int, std::vector<FakeRec*>> lists;   // by the code of the first element
  std::map<int, int> nextOf;                     // next code -> first code
  // Position of the walk through each list, keyed by the list's first code. There is one position
  // per list and record, so two walks of the same list at the same time would disturb each other.
  std::map<int, size_t> cursor;
};

// An in-memory bridge behind the same operation table the readers use. The constructor turns
// machine values into records linked by field codes, addPartition adds partitions, and the static
// functions answer calls by casting the opaque handles back to FakeRec. Tests make reads fail
// through failing and the fail flags, then compare listsTaken with listsFreed to see that
// everything obtained was given back.
struct FakeBridge {
  std::vector<std::unique_ptr<FakeRec>> recs;
  std::map<std::string, FakeRec*> nodecardLists;
  // An unnamed record has the name "", so a pair with an empty name fails that field on every
  // unnamed record, the machine record among them.
  std::set<std::pair<std::string, int>> failing;   // (node card or BP id, field)
  std::map<FakeRec*, std::string> names;
  // Shared by all that has to be given back: node card lists, partition lists, single partitions
  // and the machine record. Only successful calls count as taken, so equal numbers mean nothing
  // was left unreleased.
  int listsTaken = 0, listsFreed = 0;

  // Records are held by unique_ptr, so the raw pointers kept in lists, names and handles stay
  // valid when recs grows. The name is what failing is matched against.
  FakeRec* rec(const std::string& name = "") {
    recs.push_back(std::make_unique<FakeRec>());
    names[recs.back().get()] = name;
    return recs.back().get();
  }
  // A record per list element under first/next codes.
  static void chain(FakeRec* parent, int numCode, int firstCode, int nextCode, const std::vector<FakeRec*>& items) {
    // A negative numCode leaves the count out, for lists whose length is given by a field set
    // separately.
    if (numCode >= 0) parent->fields[numCode] = static_cast<int>(items.size());
    parent->lists[firstCode] = items;
    parent->nextOf[nextCode] = firstCode;
  }

  explicit FakeBridge(const KtMachineValues& v) {
    // The machine record is made first and the first BP's record right after it, so recs[1] is the
    // first BP; the BP refresh test relies on that order.
    kt = rec();
    kt->fields[RM_KT_SIZE] = rm_size3D_t{v.machineSize.x, v.machineSize.y, v.machineSize.z};
    kt->fields[RM_KT_BP_SIZE] = rm_size3D_t{v.bpSize.x, v.bpSize.y, v.bpSize.z};
    kt->fields[RM_KT_MACHINE_ID] = std::string("KT2");
    // Fills nine consecutive codes starting at RM_KT_MLOADER_IMG with "image0" to "image8", so a
    // test can tell from the text which code a boot image was read from.
    for (int i = 0; i < 9; ++i) kt->fields[RM_KT_MLOADER_IMG + i] = "image" + std::to_string(i);
    std::vector<FakeRec*> bps, sws, wires;
    for (const auto& b : v.bps) {
      FakeRec* r = rec(b.values.id);
      r->fields[RM_BP_ID] = b.values.id;
      r->fields[RM_BP_LOC] = rm_size3D_t{b.values.loc.x, b.values.loc.y, b.values.loc.z};
      // The cast to char matters: getData writes as many bytes as the stored type has, so an int
      // here would write past a reader's char variable.
      r->fields[RM_BP_SDB] = static_cast<char>(b.values.sdb);
      r->fields[RM_BP_DIAG] = static_cast<char>(0);
      r->fields[RM_BP_STATE] = b.values.state;
      r->fields[RM_BP_AVAIL_NODECARDS] = b.values.field2010;
      r->fields[RM_BP_CNODE_MEMORY] = 512;
      r->fields[RM_BP_PARTITION_ID] = b.values.partitionId;
      r->fields[RM_BP_PARTITION_STATE] = b.values.partitionState;
      std::vector<FakeRec*> cards;
      for (const auto& c : b.nodeCards) {
        // Named by BP and card, for example "R001-N09", because card ids repeat from BP to BP and
        // a test must be able to fail just one card.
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
        // No count goes with this list; the number of I/O nodes is the card's
        // RM_NODECARD_IONODE_NUM, set above from ioNodeCount. The values must keep the two in
        // step, or a reader going by the count would walk past the end.
        chain(n, -1, RM_NODECARD_FIRST_IONODE, RM_NODECARD_NEXT_IONODE, ions);
        cards.push_back(n);
      }
      FakeRec* list = rec();
      chain(list, RM_NODECARD_LIST_NUM, RM_NODECARD_LIST_FIRST, RM_NODECARD_LIST_NEXT, cards);
      // The cards hang on a list record found by BP id, not on the BP record, so they are reached
      // only through getNodecards, which counts each request.
      nodecardLists[b.values.id] = list;
      bps.push_back(r);
    }
    for (const auto& s : v.switches) {
      FakeRec* r = rec();
      r->fields[RM_SWITCH_ID] = s.id;
      r->fields[RM_SWITCH_BP_ID] = s.bpId;
      r->fields[RM_SWITCH_DIM] = s.dim;
      r->fields[RM_SWITCH_STATE] = s.state;
      // Machine switches report no connections, so a reader going by this count asks for none.
      r->fields[RM_SWITCH_CONN_NUM] = 0;
      sws.push_back(r);
    }
    for (const auto& w : v.wires) {
      FakeRec* r = rec();
      // Each end of a wire is a record of its own: the wire's port field yields a pointer to it,
      // and component id and port number are read from there in a second step.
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
    // The operations are plain function pointers without a context argument, so they find their
    // data through this static. The bridge constructed last answers all calls, whichever object's
    // ops() supplied the table.
    self = this;
  }

  // Answers one field read in a fixed order: forced failure, partition users, list walk, plain
  // field. What is written to out depends on the type stored under the code, so out must point to
  // a variable of that type.
  static int getData(rm_element_t* e, rm_specification_t f, void* out) {
    FakeRec* r = reinterpret_cast<FakeRec*>(e);
    // Checked before a cursor moves, so a forced failure leaves the list position as it was.
    if (self->failing.count({self->names[r], static_cast<int>(f)})) return RM_FAILED;
    // Users are handed out as texts where other lists yield record pointers, hence their own
    // branch. Each one is a fresh strdup copy that the caller must free.
    if (f == RM_PARTITION_FIRST_USER || f == RM_PARTITION_NEXT_USER) {
      size_t& at = r->cursor[RM_PARTITION_FIRST_USER];
      if (f == RM_PARTITION_FIRST_USER) at = 0;
      else ++at;
      const auto& users = self->userLists[r];
      if (at >= users.size()) return RM_INVALID_INPUT;
      *static_cast<char**>(out) = strdup(users[at].c_str());
      return RM_OK;
    }
    int first = -1;
    // A first code rewinds the walk and a next code advances it before reading. With two items,
    // first gives item 0, next gives item 1, and another next returns RM_INVALID_INPUT; an empty
    // list gives that already on first. A next without an earlier first would start at item 1.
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
    // The stored type selects the width written. Texts are duplicated with strdup, so the reader
    // owns its copy and the record keeps its own.
    if (auto* i = std::get_if<int>(&v)) *static_cast<int*>(out) = *i;
    else if (auto* c = std::get_if<char>(&v)) *static_cast<char*>(out) = *c;
    else if (auto* s = std::get_if<std::string>(&v)) *static_cast<char**>(out) = strdup(s->c_str());
    else if (auto* z = std::get_if<rm_size3D_t>(&v)) *static_cast<rm_size3D_t*>(out) = *z;
    else if (auto* p = std::get_if<FakeRec*>(&v)) *static_cast<rm_element_t**>(out) = reinterpret_cast<rm_element_t*>(*p);
    else *static_cast<rm_connection_t*>(out) = std::get<rm_connection_t>(v);
    return RM_OK;
  }
  // Hands out the same list record on each call for a BP; a new walk starts clean because the
  // first code resets the cursor. An unknown BP is not counted as taken.
  static int getNodecards(const char* bp, rm_nodecard_list_t** list) {
    auto it = self->nodecardLists.find(bp);
    if (it == self->nodecardLists.end()) return RM_NOT_FOUND;
    ++self->listsTaken;
    *list = reinterpret_cast<rm_nodecard_list_t*>(it->second);
    return RM_OK;
  }
  // Only counts: the records belong to recs and last as long as the bridge, so they can be read
  // again after a release.
  static int freeNodecards(rm_nodecard_list_t*) {
    ++self->listsFreed;
    return RM_OK;
  }
  // A partition record of the values, in the bridge's state (the values' state).
  void addPartition(const KtPartitionValues& p) {
    // The partition's id doubles as the record's name, which lets a test make a single partition
    // unreadable.
    FakeRec* r = rec(p.id);
    r->fields[RM_PARTITION_ID] = p.id;
    r->fields[RM_PARTITION_STATE] = p.state;
    r->fields[RM_PARTITION_CONNECTION] = p.connection;
    r->fields[RM_PARTITION_DESCRIPTION] = p.description;
    r->fields[RM_PARTITION_SMALL] = static_cast<char>(p.small);
    r->fields[RM_PARTITION_PSETS_PER_BP] = p.ioNodesPerBP;
    r->fields[RM_PARTITION_OWNER] = p.owner;
    r->fields[RM_PARTITION_OPTIONS] = p.bootOption;
    r->fields[RM_PARTITION_MLOADER_IMG] = p.mloaderImage;
    r->fields[RM_PARTITION_CNLOAD_IMG] = p.cnLoadImage;
    r->fields[RM_PARTITION_IOLOAD_IMG] = p.ioLoadImage;
    std::vector<FakeRec*> bps, sws, cards;
    for (const auto& id : p.bps) {
      FakeRec* b = rec();
      b->fields[RM_BP_ID] = id;
      b->fields[RM_BP_STATE] = 0;
      bps.push_back(b);
    }
    for (const auto& sv : p.switches) {
      FakeRec* w = rec();
      w->fields[RM_SWITCH_ID] = sv.id;
      w->fields[RM_SWITCH_BP_ID] = sv.bpId;
      w->fields[RM_SWITCH_DIM] = sv.dim;
      w->fields[RM_SWITCH_STATE] = 0;
      w->fields[RM_SWITCH_CONN_NUM] = static_cast<int>(sv.connections.size());
      sws.push_back(w);
    }
    for (const auto& nc : p.nodeCards) {
      FakeRec* c = rec();
      c->fields[RM_NODECARD_ID] = nc.id;
      // Two different counts: the card's own number of I/O nodes here, and below, through chain,
      // the number of those that belong to the partition.
      c->fields[RM_NODECARD_IONODE_NUM] = nc.ownIONodes;
      std::vector<FakeRec*> ions;
      for (const auto& i : nc.ioNodes) {
        FakeRec* io = rec();
        io->fields[RM_IONODE_ID] = i;
        ions.push_back(io);
      }
      chain(c, RM_NODECARD_PART_IONODE_NUM, RM_NODECARD_FIRST_IONODE, RM_NODECARD_NEXT_IONODE, ions);
      cards.push_back(c);
    }
    chain(r, RM_PARTITION_BP_NUM, RM_PARTITION_FIRST_BP, RM_PARTITION_NEXT_BP, bps);
    chain(r, RM_PARTITION_SWITCH_NUM, RM_PARTITION_FIRST_SWITCH, RM_PARTITION_NEXT_SWITCH, sws);
    chain(r, RM_PARTITION_NODECARD_NUM, RM_PARTITION_FIRST_NODECARD, RM_PARTITION_NEXT_NODECARD, cards);
    // Set by hand because users do not go through chain, which takes records only.
    r->fields[RM_PARTITION_USER_NUM] = static_cast<int>(p.users.size());
    for (size_t i = 0; i < p.users.size(); ++i) {
      // Users are texts, not records: handed out one by one.
      userLists[r].push_back(p.users[i]);
    }
    partitions.push_back(r);
  }
  // Builds a new list record for each call, holding the partitions whose state has its bit set in
  // mask: a state with value s is selected by bit 1 << s.
  static int getPartitions(rm_partition_state_flag_t mask, rm_partition_list_t** list) {
    if (self->failPartitionList) return RM_DATABASE_ERROR;
    FakeRec* l = self->rec();
    std::vector<FakeRec*> selected;
    for (FakeRec* p : self->partitions)
      if (mask & (1 << std::get<int>(p->fields[RM_PARTITION_STATE]))) selected.push_back(p);
    chain(l, RM_PARTITION_LIST_NUM, RM_PARTITION_LIST_FIRST, RM_PARTITION_LIST_NEXT, selected);
    ++self->listsTaken;
    *list = reinterpret_cast<rm_partition_list_t*>(l);
    return RM_OK;
  }
  // A single partition is found whatever its state, and it counts as taken just as a list does. An
  // unknown id returns RM_NOT_FOUND and leaves nothing to release.
  static int getPartition(pm_partition_id_t id, rm_partition_t** out) {
    for (FakeRec* p : self->partitions)
      if (std::get<std::string>(p->fields[RM_PARTITION_ID]) == id) {
        ++self->listsTaken;
        *out = reinterpret_cast<rm_partition_t*>(p);
        return RM_OK;
      }
    return RM_NOT_FOUND;
  }
  static int freeList(rm_element_t*) {
    ++self->listsFreed;
    return RM_OK;
  }
  static int getKT(rm_KT_t** out) {
    if (self->failGetKT) return RM_DATABASE_ERROR;
    ++self->listsTaken;
    *out = self->handle();
    return RM_OK;
  }
  // Counts the release even when told to report failure, so the balance of taken and freed still
  // holds in tests of a failing release.
  static int freeKT(rm_KT_t*) {
    ++self->listsFreed;
    return self->failFreeKT ? RM_FAILED : RM_OK;
  }
  std::vector<FakeRec*> partitions;
  std::map<FakeRec*, std::vector<std::string>> userLists;
  bool failPartitionList = false;
  bool failGetKT = false, failFreeKT = false;

  // Fills only the operations that read and release. The others, such as creating or removing
  // partitions, stay null, so code under test that called one would crash. Since rm_get_KT_p is
  // set, loaded() is true for this table.
  KtBridgeOps ops() const {
    KtBridgeOps o;
    o.rm_get_partitions_p = &FakeBridge::getPartitions;
    o.rm_free_partition_list_p = &FakeBridge::freeList;
    o.rm_get_partition_p = &FakeBridge::getPartition;
    o.rm_free_partition_p = &FakeBridge::freeList;
    o.rm_get_data_p = &FakeBridge::getData;
    o.rm_get_nodecards_p = &FakeBridge::getNodecards;
    o.rm_free_nodecard_list_p = &FakeBridge::freeNodecards;
    o.rm_get_KT_p = &FakeBridge::getKT;
    o.rm_free_KT_p = &FakeBridge::freeKT;
    return o;
  }
  // Gives the machine record directly, without getKT; tests that pass it to a read function
  // therefore see only the node card lists in the counters.
  rm_KT_t* handle() { return reinterpret_cast<rm_KT_t*>(kt); }

  FakeRec* kt = nullptr;
  static inline FakeBridge* self = nullptr;
};

// The last argument of torus shows in the I/O node count: with 2 here a BP has 32, while the
// partition test's machine, made with 1, has 16 per BP.
TEST(KtBridgeReader, MachineFromRecordsMatchesItsValues) {
  auto v = kttest::torus(2, 1, 2, 2);
  v.bps[1].values.state = 0;
  v.bps[1].values.field2010 = 12;   // a node card down: the BP is not up
  // Index 6 is card N06. A quarter of 4 is expected to leave that card without a quarter, a null
  // pointer, and not to fail the load.
  v.bps[2].nodeCards[6].quarter = 4;
  FakeBridge bridge(v);
  cmKtMachine m;
  ASSERT_EQ(kt_init_machine(bridge.ops(), bridge.handle(), m, KT_MODE_FULL), 0);
  // One node card list for each of the 2 x 1 x 2 = 4 BPs.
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

TEST(KtBridgeReader, MachineIdAndDefaultBootImages) {
  FakeBridge bridge(kttest::torus(1, 1, 1, 1));
  cmKtMachine m;
  ASSERT_EQ(kt_read_identity(bridge.ops(), bridge.handle(), m), 0);
  EXPECT_EQ(std::string(m.machineId().c_str()), "KT2");
  EXPECT_EQ(std::string(m.bootImages[0].c_str()), "image0");
  EXPECT_EQ(std::string(m.bootImages[8].c_str()), "image8");
  // The machine record is unnamed, so the empty name hits it. Only one of the nine images fails,
  // yet the id and the first image must stay empty too: the values are stored only once all reads
  // have succeeded.
  bridge.failing.insert({"", RM_KT_LSMP_IOLOAD_IMG});
  cmKtMachine other;
  EXPECT_NE(kt_read_identity(bridge.ops(), bridge.handle(), other), 0);
  EXPECT_EQ(std::string(other.machineId().c_str()), "");
  EXPECT_EQ(std::string(other.bootImages[0].c_str()), "");
}

// A node card record that cannot be read fails the load: nothing is built and every list
// taken is given back.
TEST(KtBridgeReader, UnreadableNodeCardFailsTheLoadAndReleasesWhatItTook) {
  // Each field is failed in turn on a card of the second BP, with a fresh bridge and machine each
  // time so that counters and failures do not carry over.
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
  // The record of R000: recs[0] is the machine and the first BP follows it.
  rm_BP_t* rec = reinterpret_cast<rm_BP_t*>(bridge.recs[1].get());
  const int before = bridge.listsTaken;
  // In full mode the refresh of this BP takes no node cards, so no list may be requested; in query
  // mode below exactly one is.
  EXPECT_EQ(kt_update_bp(bridge.ops(), rec, *bp, KT_MODE_FULL), 0);
  EXPECT_EQ(bridge.listsTaken, before);
  EXPECT_EQ(kt_update_bp(bridge.ops(), rec, *bp, KT_MODE_QUERY), 0);
  EXPECT_EQ(bridge.listsTaken, before + 1);
  // A failing node-card read in the refresh is its failure, the list given back.
  bridge.failing.insert({"R000-N03", RM_NODECARD_STATE});
  EXPECT_NE(kt_update_bp(bridge.ops(), rec, *bp, KT_MODE_QUERY), 0);
  EXPECT_EQ(bridge.listsTaken, bridge.listsFreed);
}

TEST(KtBridgeReader, LoadsReadNodeCardsOnlyWhereTheRefreshTakesThem) {
  auto v = kttest::torus(1, 1, 2, 1);
  v.bps[1].values.sdb = 1;   // small partitions on R001: its node cards are read each time
  FakeBridge bridge(v);
  cmKtMachine m;
  ASSERT_EQ(kt_load_machine(bridge.ops(), bridge.handle(), m, KT_MODE_FULL), 0);
  ASSERT_TRUE(m.initialized);
  // The first load builds the machine, so only the loads after it show what a refresh reads. In
  // full mode that is one list, R001's; in query mode it is both BPs' lists.
  const int first = bridge.listsTaken;
  ASSERT_EQ(kt_load_machine(bridge.ops(), bridge.handle(), m, KT_MODE_FULL), 0);
  EXPECT_EQ(bridge.listsTaken, first + 1);
  cmKtMachine query("kt_query_machine.lock");
  ASSERT_EQ(kt_load_machine(bridge.ops(), bridge.handle(), query, KT_MODE_QUERY), 0);
  const int queried = bridge.listsTaken;
  ASSERT_EQ(kt_load_machine(bridge.ops(), bridge.handle(), query, KT_MODE_QUERY), 0);
  EXPECT_EQ(bridge.listsTaken, queried + 2);
  EXPECT_EQ(bridge.listsTaken, bridge.listsFreed);
}

// Defaults for a partition made by the scheduler: its description is the scheduler's own constant,
// and the test below expects schedulerMade for such a record. Callers then change the fields that
// matter to them.
KtPartitionValues partitionRecord(const char* id, int state, std::vector<std::string> bps) {
  KtPartitionValues v;
  v.id = id;
  v.state = state;
  v.bps = std::move(bps);
  v.ioNodesPerBP = 16;
  v.owner = "alice";
  v.description = kKtSchedulerDescription;
  v.users = {"alice", "bob"};
  return v;
}

TEST(KtBridgeReader, PartitionTableFromTheBridgesPartitionsInUse) {
  auto mv = kttest::torus(2, 1, 1, 1);
  FakeBridge bridge(mv);
  cmKtMachine m;
  ASSERT_EQ(kt_init_machine(bridge.ops(), bridge.handle(), m, KT_MODE_FULL), 0);
  auto small = partitionRecord("VT1", RM_PARTITION_READY, {"R100"});
  small.small = 1;
  small.bootOption = "v";
  // Two cards with one I/O node each. At 512 / 16 = 32 c-nodes per I/O node this gives the size of
  // 64 expected below.
  small.nodeCards = {{"N08", 1, {"J00"}}, {"N09", 1, {"J00"}}};
  bridge.addPartition(small);
  bridge.addPartition(partitionRecord("VT2", RM_PARTITION_CONFIGURING, {"R000", "R100"}));
  bridge.addPartition(partitionRecord("FREE1", RM_PARTITION_FREE, {"R000"}));
  bridge.addPartition(partitionRecord("BAD", RM_PARTITION_READY, {"R000"}));
  // BAD is in use, but its owner cannot be read. The load must drop this partition alone and still
  // return 0 with the others in place.
  bridge.failing.insert({"BAD", RM_PARTITION_OWNER});

  cmKtPartitionManager table(&m);
  ASSERT_EQ(table.loadPartitions(bridge.ops()), 0);
  EXPECT_EQ(bridge.listsTaken, bridge.listsFreed);
  EXPECT_EQ(table.count(), 2);   // the free one is not in use, the unreadable one skipped
  cmKtPartition* p = table.findPartition(string("VT1"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->state, KT_PARTITION_READY);
  EXPECT_EQ(p->partitionType, KT_HTC_VN);
  EXPECT_EQ(p->size, 64);   // 2 of 16 I/O nodes of a 512 c-node BP
  EXPECT_EQ(p->ioNodes.size(), 2u);
  EXPECT_EQ(p->users.size(), 2);
  EXPECT_EQ(std::string(p->users[1].c_str()), "bob");
  EXPECT_TRUE(p->schedulerMade && p->inBridge);
  cmKtPartition* big = table.findPartition(string("VT2"));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->state, KT_PARTITION_CONFIGURING);
  EXPECT_EQ(big->shape, Size3D(2, 1, 1));

  // A list that cannot be read keeps the table as it was.
  bridge.failPartitionList = true;
  EXPECT_EQ(table.loadPartitions(bridge.ops()), 1);
  EXPECT_EQ(table.count(), 2);
  bridge.failPartitionList = false;

  // A query: every partition for "ALL", by name otherwise; an unknown name yields nothing.
  cmKtMachine all("kt_query_machine.lock");
  // With a machine given, the result goes to that machine's partitionList and the manager's own
  // table keeps its two entries. The three found are VT1, VT2 and FREE1; BAD is still unreadable.
  ASSERT_EQ(table.loadPartitions(bridge.ops(), &all, {"ALL"}), 0);
  EXPECT_EQ(all.partitionList.count(), 3);
  cmKtMachine named("kt_query_machine.lock");
  // NOSUCH gets RM_NOT_FOUND from the bridge, which does not make the query fail.
  ASSERT_EQ(table.loadPartitions(bridge.ops(), &named, {"FREE1", "NOSUCH"}), 0);
  EXPECT_EQ(named.partitionList.count(), 1);
  EXPECT_EQ(table.count(), 2);
  EXPECT_EQ(bridge.listsTaken, bridge.listsFreed);
}

// The manager's load: the first builds (with the precomputed tables), later ones refresh, a
// changed machine is rebuilt, and a build that fails leaves nothing for the next to trip on.
TEST(KtBridgeReader, ManagerLoadsRefreshesAndRebuildsTheMachine) {
  cmKtManager mgr;
  cmKtMachine m;
  EXPECT_EQ(mgr.loadResources(&m, KT_MODE_FULL), KT_RC_NOT_ENABLED);
  mgr.ketraEnabled = true;
  mgr.bridgeLibrary = "/nonexistent/libktbridge.so";
  EXPECT_EQ(mgr.loadResources(&m, KT_MODE_FULL), KT_RC_BRIDGE_INIT_FAILED);
  mgr.bridgeLibrary = KT_TEST_BRIDGE;
  EXPECT_EQ(mgr.loadResources(&m, KT_MODE_FULL), KT_RC_FAILED);   // its rm_get_KT: no machine loaded
  EXPECT_FALSE(mgr.ketraActive);   // so the next load initialises the bridge again

  FakeBridge bridge(kttest::torus(2, 1, 2, 1));
  // Puts the fake's table in place of the loaded library's and marks the bridge active, so that
  // loadResources does not initialise it again and overwrite the table. The data come from the
  // bridge constructed last, so each one is constructed just before its use.
  auto use = [&mgr](FakeBridge& b) {
    mgr.bridge() = b.ops();
    mgr.ketraActive = true;
  };
  use(bridge);
  ASSERT_EQ(mgr.loadResources(&m, KT_MODE_FULL), KT_RC_OK);
  ASSERT_TRUE(m.initialized);
  EXPECT_EQ(std::string(m.machineId().c_str()), "KT2");
  EXPECT_FALSE(m.sizeToWirings[KT_TORUS][KT_DIM_Z][1].empty());
  const int taken = bridge.listsTaken;
  ASSERT_EQ(mgr.loadResources(&m, KT_MODE_FULL), KT_RC_OK);
  EXPECT_EQ(bridge.listsTaken, taken + 1);   // the refresh: the machine record only
  EXPECT_EQ(bridge.listsTaken, bridge.listsFreed);

  // Going from 2 x 1 x 2 to 2 x 2 x 2 changes the machine's size, which a refresh cannot take
  // over; the load must rebuild and end with 8 BPs.
  FakeBridge bigger(kttest::torus(2, 2, 2, 1));
  use(bigger);
  ASSERT_EQ(mgr.loadResources(&m, KT_MODE_FULL), KT_RC_OK);
  EXPECT_EQ(m.machineSize, Size3D(2, 2, 2));
  EXPECT_EQ(m.bpList.count(), 8);

  FakeBridge broken(kttest::torus(1, 1, 2, 1));
  broken.failing.insert({"R001-N09", RM_NODECARD_STATE});
  use(broken);
  EXPECT_EQ(mgr.loadResources(&m, KT_MODE_FULL), KT_RC_FAILED);
  // The machine of 8 BPs is gone as well: after a failed rebuild the object is empty and not
  // initialised, so the next load builds from nothing.
  EXPECT_FALSE(m.initialized);
  EXPECT_EQ(m.bpList.count(), 0);
  broken.failing.clear();
  // Works without another use(broken): a failed node card read leaves the bridge active, unlike
  // the failed rm_get_KT below, which clears ketraActive.
  ASSERT_EQ(mgr.loadResources(&m, KT_MODE_FULL), KT_RC_OK);
  EXPECT_EQ(m.bpList.count(), 2);

  // A release that fails makes the whole load fail, even though the machine record itself could be
  // read.
  broken.failFreeKT = true;
  EXPECT_EQ(mgr.loadResources(&m, KT_MODE_FULL), KT_RC_FAILED);
  broken.failFreeKT = false;
  broken.failGetKT = true;
  EXPECT_EQ(mgr.loadResources(&m, KT_MODE_FULL), KT_RC_FAILED);
  EXPECT_FALSE(mgr.ketraActive);
  EXPECT_EQ(broken.listsTaken, broken.listsFreed);
}

TEST(KtBridgeReader, BridgeLibraryLoadsOnlyWithEveryOperation) {
  KtBridgeOps ops;
  std::string error;
  EXPECT_FALSE(ops.load("/nonexistent/libktbridge.so", error));
  EXPECT_NE(error.find("/nonexistent/libktbridge.so"), std::string::npos) << error;
  // A real library that opens but has none of the bridge's operations, which tests the lookup and
  // not the opening. The error names the first operation looked up, and the table must stay empty.
  EXPECT_FALSE(ops.load("libm.so.6", error));
  EXPECT_NE(error.find("has no operation rm_get_KT"), std::string::npos) << error;
  EXPECT_FALSE(ops.loaded());
  ASSERT_TRUE(ops.load(KT_TEST_BRIDGE, error)) << error;
  ASSERT_TRUE(ops.loaded());
  rm_KT_t* kt = nullptr;
  // Calls the first and the last operation of the table, to show that it was filled from end to
  // end. The test library answers both with RM_NOT_LOADED, which is also why the manager's first
  // load through it fails.
  EXPECT_EQ(ops.rm_get_KT_p(&kt), RM_NOT_LOADED);
  EXPECT_EQ(ops.setSayMessageParams_p(nullptr, 0), RM_NOT_LOADED);
}

}  // namespace
