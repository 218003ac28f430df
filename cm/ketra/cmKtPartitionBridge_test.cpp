// The scheduler's partitions in the bridge: ids, storing with its retries and failures,
// booting, freeing, removing, users, HTC types and images, the drain check and the switches
// of a wiring. The bridge is an in-process one (KtFakeBridge.h) that logs every call.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include "cm/ketra/KtFakeBridge.h"
#include "cm/ketra/KtModelTestSupport.h"
#include "cm/ketra/cmKtCleanup.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/cmStep.h"

namespace {

// Looks up the effective user, as addPartition does for the owner, so the two names agree even
// when real and effective user differ.
std::string selfName() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

TEST(KtPartitionId, FormatAndSequence) {
  struct tm t {};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 show up in the id as 26 and 12.
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 28;
  t.tm_hour = 21;
  t.tm_min = 5;
  t.tm_sec = 9;
  // Lets mktime work out daylight saving time itself, so localtime_r gives back the same hour in
  // whatever time zone the test runs.
  t.tm_isdst = -1;
  const time_t when = mktime(&t);
  // before is the sequence number last used, so 41 must give an id ending in 42. The cases 98 and
  // 99 stand on either side of the wrap: 99 is still handed out, and then 01 follows.
  struct Case {
    int before;
    const char* id;
  } cases[] = {{0, "VT26122821050901"}, {41, "VT26122821050942"}, {98, "VT26122821050999"}, {99, "VT26122821050901"}};
  for (const Case& c : cases) {
    kt_set_partition_id_sequence(c.before);
    EXPECT_EQ(kt_partition_id_at(when), c.id) << c.before;
  }
  char* id = generatePartitionID();
  // The last case left the sequence at 1, so this id has to end in 02. The time is the current
  // one, so only its twelve digits are checked.
  EXPECT_TRUE(std::regex_match(id, std::regex("VT[0-9]{12}02"))) << id;
  free(id);
}

// Ids made from several threads at once: the sequence numbers go round evenly, none lost
// and none taken twice.
TEST(KtPartitionId, ThreadsTakeEveryNumberInTurn) {
  kt_set_partition_id_sequence(0);
  // 16 threads each make 99 * 50 = 4950 ids, 79200 in all. Spread evenly over 99 numbers, each
  // must turn up 16 * 50 = 800 times, and a lost or doubled increment would upset those counts.
  constexpr int kThreads = 16, kRounds = 50;
  // One map per thread, created before the threads start, so counting needs no lock and the test's
  // own locking cannot hide a race in the sequence.
  std::vector<std::map<std::string, int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // The time is fixed at 0, so only the sequence varies. substr(14) skips "VT" and the twelve
      // digits of time and leaves the two digits being counted.
      for (int k = 0; k < 99 * kRounds; ++k) ++seen[i][kt_partition_id_at(0).substr(14)];
    });
  // The maps may be read only after all threads have ended.
  for (auto& t : threads) t.join();
  std::map<std::string, int> all;
  for (auto& m : seen)
    for (auto& kv : m) all[kv.first] += kv.second;
  EXPECT_EQ(all.size(), 99u);
  for (auto& kv : all) EXPECT_EQ(kv.second, kThreads * kRounds) << kv.first;
}

// Gives each test a freshly reset bridge and a small machine, with helpers that build partitions
// the way addPartition expects them. The bridge is one object shared by the whole process, so a
// test that loops over cases resets it again itself.
class KtBridgePartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ktfake::bridge().reset();
    ASSERT_EQ(machine.initResources(kttest::torus(2, 1, 1, 1), KT_MODE_FULL), 0);
    // Each image is named after its index, so an expected "img7" or "img4" tells which entry of
    // bootImages was used.
    for (int i = 0; i < 9; ++i) machine.bootImages[i] = ("img" + std::to_string(i)).c_str();
  }
  void TearDown() override {
    // Every record handed out was given back.
    EXPECT_TRUE(ktfake::bridge().live.empty());
  }
  // A candidate as the selection builds it: two BPs along X, a switch it passes.
  cmKtPartition* candidate(const char* id) {
    // setDefaultParameters copies the machine's images into the partition, so a later change of
    // machine.bootImages does not reach this candidate. The returned pointer stays owned by held.
    auto* p = new cmKtPartition(&machine);
    p->setDefaultParameters();
    p->id(id);
    p->connection = KT_TORUS;
    p->bpIds.insert("R000");
    p->bpIds.insert("R100");
    // These two wires meet at switch X_R100, which gives the candidate one switch with one
    // connection.
    p->updateSwitches(machine.findWire("ring_X_R000"), machine.findWire("out_X_R100"));
    held.emplace_back(p);
    return p;
  }
  // Builds a small partition on R000 alone. Each card gets an I/O node name in the joined form,
  // "N04" giving "N04-J00", from which addPartitionBPs has to cut the part after the dash.
  cmKtPartition* smallOne(const char* id, int size, std::vector<const char*> cards) {
    auto* p = new cmKtPartition(&machine);
    p->setDefaultParameters();
    p->id(id);
    p->small = 1;
    p->size = size;
    p->bpIds.insert("R000");
    for (const char* c : cards) {
      p->nodeCardIds.insert(c);
      p->ioNodeNames.insert((std::string(c) + "-J00").c_str());
    }
    held.emplace_back(p);
    return p;
  }
  ktfake::Bridge& fb = ktfake::bridge();
  KtBridgeOps ops = ktfake::ops();
  cmKtMachine machine;
  // Declared after machine and so destroyed before it: the partitions hold a pointer to the
  // machine.
  std::vector<std::unique_ptr<cmKtPartition>> held;
};

// Runs addPartition through success and through a failure at each stage, and checks what the
// bridge holds afterwards, whether the records were given back and whether the id is still marked.
TEST_F(KtBridgePartitionTest, StoringAndItsFailures) {
  struct Case {
    const char* what;
    int type;
    // Return codes per bridge function, used up one per call; calls beyond the list succeed. {0,
    // -1} for rm_new_BP thus lets the first BP through and fails on the second, when the record is
    // already partly filled.
    std::map<std::string, std::deque<int>> script;
    bool smpImages;
    int rc;
    int tries;                 // rm_add_partition calls
    bool idChanged;            // stored under a generated id
    const char* modify;        // the boot option written, or null
  };
  // The number of tries separates the outcomes. Three duplicates need a fourth call, ten use up
  // the loop and leave the candidate's id unchanged, and another error stops after one call. Zero
  // tries means that the failure came before the store.
  const Case cases[] = {
      {"HPC", KT_HPC, {}, true, 0, 1, false, nullptr},
      {"three duplicates", KT_HPC, {{"rm_add_partition", {-6, -6, -6}}}, true, 0, 4, true, nullptr},
      {"ten duplicates", KT_HPC, {{"rm_add_partition", std::deque<int>(10, -6)}}, true, 1, 10, false, nullptr},
      {"database error", KT_HPC, {{"rm_add_partition", {-5}}}, true, 1, 1, false, nullptr},
      {"no record", KT_HPC, {{"rm_new_partition", {-1}}}, true, 1, 0, false, nullptr},
      {"no BP record", KT_HPC, {{"rm_new_BP", {0, -1}}}, true, 1, 0, false, nullptr},
      {"no switch record", KT_HPC, {{"rm_new_switch", {-1}}}, true, 1, 0, false, nullptr},
      {"virtual node boot type", KT_HTC_VN, {}, true, 0, 1, false, "v"},
      {"boot type refused", KT_HTC_SMP, {{"rm_modify_partition", {-4}}}, true, 1, 1, false, "s"},
      {"Linux-SMP images", KT_HTC_LINUX_SMP, {}, true, 0, 1, false, "l"},
      {"Linux-SMP image missing", KT_HTC_LINUX_SMP, {}, false, 1, 0, false, nullptr},
  };
  for (const Case& c : cases) {
    // The cases share one bridge and one id, so a partition stored by the case before would
    // otherwise be found here.
    fb.reset();
    fb.script = c.script;
    cmStep step;
    step.set_id("c1.4.0");
    step.stepVars().set_kt_partition_type(c.type);
    cmKtPartition* p = candidate("VT26122821050950");
    // Emptied in the partition, not in the machine, because addPartition checks its own copies of
    // the images.
    if (!c.smpImages) p->LinuxSmpCnLoadImage = "";
    EXPECT_EQ(p->addPartition(ops, &step), c.rc) << c.what;
    EXPECT_EQ(static_cast<int>(fb.callsOf("rm_add_partition").size()), c.tries) << c.what;
    EXPECT_TRUE(fb.live.empty()) << c.what;
    if (!c.smpImages) EXPECT_TRUE(fb.calls.empty()) << c.what << ": the bridge was asked";
    const std::string id = p->id().c_str();
    // The id changes only when the store succeeded under a generated one; after ten failures it is
    // still the original.
    EXPECT_EQ(id != "VT26122821050950", c.idChanged) << c.what;
    if (c.rc == 0) {
      ASSERT_EQ(fb.db.count(id), 1u) << c.what;
      ktfake::Rec& r = *fb.db[id];
      EXPECT_EQ(r.texts[RM_PARTITION_OWNER], selfName()) << c.what;
      EXPECT_EQ(r.texts[RM_PARTITION_DESCRIPTION], "Vantrel Partition") << c.what;
      EXPECT_EQ(r.ints[RM_PARTITION_CONNECTION], RM_TORUS) << c.what;
      // Index 7 is the Linux-SMP compute-node image and index 4 the ordinary one, so this shows
      // which set was written.
      EXPECT_EQ(r.texts[RM_PARTITION_CNLOAD_IMG], c.type == KT_HTC_LINUX_SMP ? "img7" : "img4") << c.what;
      EXPECT_EQ(r.lists[RM_PARTITION_FIRST_BP].size(), 2u) << c.what;
      ASSERT_EQ(r.lists[RM_PARTITION_FIRST_SWITCH].size(), 1u) << c.what;
      EXPECT_EQ(r.lists[RM_PARTITION_FIRST_SWITCH][0]->texts[RM_SWITCH_ID], "X_R100") << c.what;
      EXPECT_EQ(r.lists[RM_PARTITION_FIRST_SWITCH][0]->conns.size(), 1u) << c.what;
      // Read back: in the bridge, the components of the machine, booting marked.
      EXPECT_TRUE(p->inBridge) << c.what;
      EXPECT_EQ(p->BPs.size(), 2u) << c.what;
      // candidate sets no size, so this value can only come from reading the stored partition
      // back.
      EXPECT_EQ(p->size, 1024) << c.what;
    }
    // Marked from before it was stored for as long as it stays stored and not booted.
    EXPECT_EQ(KtStartingPartitions::isMarked(id), fb.db.count(id) == 1) << c.what;
    // The marks live outside the bridge, and fb.reset is not relied on to drop them. Left in
    // place, this one would be seen by the next case, which uses the same id.
    KtStartingPartitions::clear(id);
    if (c.modify) {
      // Expected for the refused boot type as well: the option was asked for and partitionType
      // set, although addPartition returned 1.
      EXPECT_EQ(fb.callsOf("rm_modify_partition").at(0), "rm_modify_partition " + id + " 5 " + c.modify) << c.what;
      EXPECT_EQ(p->partitionType, c.type) << c.what;
    } else {
      EXPECT_TRUE(fb.callsOf("rm_modify_partition").empty()) << c.what;
    }
  }
}

// Small partitions carry node cards and no switches. Only size 16 on one card also names an I/O
// node, so sizes 32 and 64 are there to show that no such record is written for them.
TEST_F(KtBridgePartitionTest, SmallPartitionRecords) {
  struct Case {
    int size;
    std::vector<const char*> cards;
    size_t ioNodes;   // I/O node records written on the first card
  } cases[] = {{16, {"N04"}, 1}, {32, {"N04"}, 0}, {64, {"N04", "N05"}, 0}};
  for (const Case& c : cases) {
    fb.reset();
    cmKtPartition* p = smallOne("VT26122821050951", c.size, c.cards);
    // Called without a step, which makes it an ordinary HPC partition, so no boot option is
    // involved.
    ASSERT_EQ(p->addPartition(ops, nullptr), 0) << c.size;
    ktfake::Rec& r = *fb.db["VT26122821050951"];
    // Read from bytes, not ints, because the flag is passed as a char.
    EXPECT_EQ(r.bytes[RM_PARTITION_SMALL], 1) << c.size;
    EXPECT_TRUE(r.lists[RM_PARTITION_FIRST_SWITCH].empty()) << c.size;
    ASSERT_EQ(r.lists[RM_PARTITION_FIRST_NODECARD].size(), c.cards.size()) << c.size;
    ktfake::Rec& nc = *r.lists[RM_PARTITION_FIRST_NODECARD][0];
    EXPECT_EQ(nc.texts[RM_NODECARD_ID], "N04") << c.size;
    ASSERT_EQ(nc.lists[RM_NODECARD_FIRST_IONODE].size(), c.ioNodes) << c.size;
    // The name was given as "N04-J00"; only the part after the dash may reach the bridge.
    if (c.ioNodes) EXPECT_EQ(nc.lists[RM_NODECARD_FIRST_IONODE][0]->texts[RM_IONODE_ID], "J00");
    KtStartingPartitions::clear("VT26122821050951");
  }
}

// Boot, free and remove, each against the bridge state it finds.
TEST_F(KtBridgePartitionTest, BootFreeAndRemove) {
  // bridgeState and localState are set separately, since destroyPartition skips the bridge call
  // only when both say free.
  struct Case {
    const char* what;
    int bridgeState;   // -1: not in the bridge
    int localState;
    std::function<int(cmKtPartition&)> op;
    std::map<std::string, std::deque<int>> script;
    int rc;
    std::vector<std::string> calls;   // the changing calls, in order
    int after;                        // bridge state afterwards, -1 gone
    bool destroyed, usable;
    bool schedulerMade = true;   // else a partition a step named
  };
  // Wrapped as lambdas so that one table can drive three different methods.
  auto create = [&](cmKtPartition& p) { return p.createPartition(ops); };
  auto destroy = [&](cmKtPartition& p) { return p.destroyPartition(ops); };
  auto remove = [&](cmKtPartition& p) { return p.removePartition(ops); };
  const std::string id = "VT26122821050952";
  // A refused boot appears twice: a partition the scheduler made is removed from the database,
  // while one named by a step stays there, free. The refused removal has no scripted code; the
  // bridge itself turns it down because the partition is booted.
  const Case cases[] = {
      {"boot", 0, 0, create, {}, 0, {"pm_create_partition " + id}, RM_PARTITION_CONFIGURING, false, true},
      {"boot refused", 0, 0, create, {{"pm_create_partition", {-4}}}, 1,
       {"pm_create_partition " + id, "rm_remove_partition " + id}, -1, false, true},
      {"free a booted one", 2, 2, destroy, {}, 0, {"pm_destroy_partition " + id}, RM_PARTITION_FREE, true, false},
      {"free one already free", 0, 0, destroy, {}, 0, {}, RM_PARTITION_FREE, true, false},
      {"free one unreadable", -1, 0, destroy, {{"pm_destroy_partition", {-2}}}, 1, {"pm_destroy_partition " + id},
       -1, false, false},
      {"free refused", 2, 2, destroy, {{"pm_destroy_partition", {-1}}}, 1, {"pm_destroy_partition " + id},
       RM_PARTITION_READY, false, false},
      {"remove", 0, 0, remove, {}, 0, {"rm_remove_partition " + id}, -1, false, false},
      {"remove refused", 2, 2, remove, {}, 1, {"rm_remove_partition " + id}, RM_PARTITION_READY, false, false},
      {"boot refused, a named partition stays", 0, 0, create, {{"pm_create_partition", {-4}}}, 1,
       {"pm_create_partition " + id}, RM_PARTITION_FREE, false, true, false},
  };
  for (const Case& c : cases) {
    fb.reset();
    // A state of -1 stores nothing, so reading the partition fails and destroyPartition has to go
    // on to the destroy call.
    if (c.bridgeState >= 0) fb.store(id, c.bridgeState, "Vantrel Partition");
    fb.script = c.script;
    cmKtPartition p(&machine);
    p.id(id.c_str());
    p.state = static_cast<kt_partition_state_t>(c.localState);
    p.schedulerMade = c.schedulerMade;
    // Marked by hand, as addPartition would have done, so that the check at the end can tell
    // whether the operation dropped the mark.
    KtStartingPartitions::mark(id);
    EXPECT_EQ(c.op(p), c.rc) << c.what;
    std::vector<std::string> changes;
    // Keeps only the calls that change something. Reads such as fetching the state are left out,
    // so the table does not depend on how often the code looks.
    for (const std::string& s : fb.calls)
      if (s.rfind("pm_", 0) == 0 || s.rfind("rm_remove", 0) == 0) changes.push_back(s);
    EXPECT_EQ(changes, c.calls) << c.what;
    const int after = fb.db.count(id) ? fb.db[id]->ints[RM_PARTITION_STATE] : -1;
    EXPECT_EQ(after, c.after) << c.what;
    EXPECT_EQ(p.destroyed, c.destroyed) << c.what;
    EXPECT_EQ(p.usable, c.usable) << c.what;
    // Freed or removed: no longer spared as being started; booted: until the table has it.
    const bool booted = c.rc == 0 && c.calls.size() == 1 && c.calls[0].rfind("pm_create", 0) == 0;
    EXPECT_EQ(KtStartingPartitions::isMarked(id), booted) << c.what;
    KtStartingPartitions::clear(id);
  }
}

// Each case starts with separate user lists for the bridge and the object, then compares the calls
// made and the local list left behind.
TEST_F(KtBridgePartitionTest, OwnerAndUsers) {
  const std::string id = "VT26122821050953";
  struct Case {
    const char* what;
    std::vector<std::string> bridgeUsers, localUsers;
    const char* owner;
    int state;
    std::function<int(cmKtPartition&)> op;
    std::map<std::string, std::deque<int>> script;
    int rc;
    std::vector<std::string> userCalls;
    std::vector<std::string> usersAfter;
  };
  // Some cases turn on the difference between the lists. In "clear" the object knows only bob, yet
  // dee must be removed too. In "set another user" the first removal is refused, and the other
  // removal and the add must still follow.
  const Case cases[] = {
      {"add the owner", {}, {}, "ann", 2, [&](cmKtPartition& p) { return p.addUser(ops, "ann"); }, {}, 0, {}, {}},
      {"add a new user", {}, {}, "ann", 2, [&](cmKtPartition& p) { return p.addUser(ops, "bob"); }, {}, 0,
       {"rm_add_part_user " + id + " bob"}, {"bob"}},
      {"add refused", {}, {}, "ann", 2, [&](cmKtPartition& p) { return p.addUser(ops, "bob"); },
       {{"rm_add_part_user", {-2}}}, 1, {"rm_add_part_user " + id + " bob"}, {}},
      {"set the only user", {"bob"}, {"bob"}, "ann", 2, [&](cmKtPartition& p) { return p.setUser(ops, "bob"); }, {}, 0,
       {}, {"bob"}},
      {"set on a free one", {"bob"}, {"bob"}, "ann", 0, [&](cmKtPartition& p) { return p.setUser(ops, "cy"); }, {}, 0,
       {}, {"bob"}},
      {"set another user", {"bob", "dee"}, {"bob", "dee"}, "ann", 2,
       [&](cmKtPartition& p) { return p.setUser(ops, "cy"); }, {{"rm_remove_part_user", {-2}}}, 0,
       {"rm_remove_part_user " + id + " bob", "rm_remove_part_user " + id + " dee", "rm_add_part_user " + id + " cy"},
       {"cy"}},
      {"clear", {"bob", "dee"}, {"bob"}, "ann", 2, [&](cmKtPartition& p) { return p.ClearUsers(ops); }, {}, 0,
       {"rm_remove_part_user " + id + " bob", "rm_remove_part_user " + id + " dee"}, {}},
      {"clear refused", {"bob", "dee"}, {"bob"}, "ann", 2, [&](cmKtPartition& p) { return p.ClearUsers(ops); },
       {{"rm_remove_part_user", {-1}}}, 1, {"rm_remove_part_user " + id + " bob"}, {"bob"}},
      {"owner", {}, {}, "ann", 2, [&](cmKtPartition& p) { return p.setOwner(ops, "eve"); }, {}, 0, {}, {}},
  };
  for (const Case& c : cases) {
    fb.reset();
    fb.store(id, c.state, "Vantrel Partition");
    // The bridge's list is filled directly, so the object does not learn of these users; its own
    // list is filled below.
    fb.db[id]->textLists[RM_PARTITION_FIRST_USER] = c.bridgeUsers;
    fb.script = c.script;
    cmKtPartition p(&machine);
    p.id(id.c_str());
    p.owner = c.owner;
    p.state = static_cast<kt_partition_state_t>(c.state);
    for (const std::string& u : c.localUsers) p.users.insert(u.c_str());
    EXPECT_EQ(c.op(p), c.rc) << c.what;
    std::vector<std::string> userCalls = fb.callsOf("rm_add_part_user");
    for (const std::string& s : fb.callsOf("rm_remove_part_user")) userCalls.push_back(s);
    // Both sides are sorted, so the test settles which calls were made but not their order.
    std::sort(userCalls.begin(), userCalls.end());
    std::vector<std::string> want = c.userCalls;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(userCalls, want) << c.what;
    std::vector<std::string> after;
    for (int i = 0; i < p.users.size(); ++i) after.push_back(p.users[i].c_str());
    EXPECT_EQ(after, c.usersAfter) << c.what;
  }
  // The table does not look at the owner, so this part does: a refused change must leave ann in
  // the object, and an accepted one must reach both the object and the bridge.
  fb.reset();
  fb.store(id, 2, "Vantrel Partition");
  cmKtPartition p(&machine);
  p.id(id.c_str());
  p.owner = "ann";
  // One code only, so the first setOwner fails and the second goes through.
  fb.script["rm_modify_partition"] = {-1};
  EXPECT_EQ(p.setOwner(ops, "eve"), 1);
  EXPECT_EQ(std::string(p.owner.c_str()), "ann");
  EXPECT_EQ(p.setOwner(ops, "eve"), 0);
  EXPECT_EQ(std::string(p.owner.c_str()), "eve");
  EXPECT_EQ(fb.db[id]->texts[RM_PARTITION_OWNER], "eve");
}

// Covers two methods with one table: a type of 0 or more calls setPartitionTypeForHTC, and -1
// calls SetImageForHTC with the given boot option already stored.
TEST_F(KtBridgePartitionTest, HtcTypeAndImages) {
  const std::string id = "VT26122821050954";
  struct Case {
    const char* what;
    int state;
    int type;          // -1: SetImageForHTC with the option below
    const char* option;
    bool smpImages;
    int rc;
    const char* written;   // option or compute-node image afterwards
  };
  // The option "L" in upper case must select the Linux-SMP set just as "l" does. The refused cases
  // expect the option or image to stay empty, which shows that nothing was written before the
  // refusal.
  const Case cases[] = {
      {"HPC on a free one", 0, KT_HPC, "", true, 1, ""},
      {"dual on a free one", 0, KT_HTC_DUAL, "", true, 0, "d"},
      {"any on a booted one", 2, KT_HTC_SMP, "", true, 1, ""},
      {"images for Linux-SMP", 0, -1, "L", true, 0, "img7"},
      {"images for another", 0, -1, "s", true, 0, "img4"},
      {"Linux-SMP images missing", 0, -1, "l", false, 1, ""},
  };
  for (const Case& c : cases) {
    fb.reset();
    fb.store(id, c.state, "Vantrel Partition");
    fb.db[id]->texts[RM_PARTITION_OPTIONS] = c.option;
    // Taken from the machine this time, because SetImageForHTC reads machine.bootImages and not
    // the partition's own fields.
    if (!c.smpImages) machine.bootImages[7] = "";
    cmKtPartition p(&machine);
    p.id(id.c_str());
    p.state = static_cast<kt_partition_state_t>(c.state);
    if (c.type >= 0) {
      EXPECT_EQ(p.setPartitionTypeForHTC(ops, static_cast<kt_partition_type_t>(c.type)), c.rc) << c.what;
      EXPECT_EQ(fb.db[id]->texts[RM_PARTITION_OPTIONS], c.written) << c.what;
    } else {
      EXPECT_EQ(p.SetImageForHTC(ops), c.rc) << c.what;
      EXPECT_EQ(fb.db[id]->texts[RM_PARTITION_CNLOAD_IMG], c.written) << c.what;
      // The local field must match the bridge. When the images are missing it stays empty, as this
      // partition never had its defaults set.
      EXPECT_EQ(std::string(p.CnLoadImage.c_str()), c.written) << c.what;
    }
    // The machine is shared by all cases, so the image is put back for the next one.
    machine.bootImages[7] = "img7";
  }
}

// Checks both reasons for refusing a partition, a drained BP and a step without a class, and that
// neither applies without a machine.
TEST_F(KtBridgePartitionTest, DrainAndClass) {
  cmKtPartition p(&machine);
  p.id("VT26122821050955");
  // The BPs are set directly, so the test needs nothing stored in the bridge.
  p.BPs = {machine.findBP("R000"), machine.findBP("R100")};
  cmStep classed, unclassed;
  classed.stepVars().set_step_class("batch");
  struct Case {
    const char* what;
    bool drainSecond;
    cmStep* step;
    bool on;
  } cases[] = {{"nothing drained, no step", false, nullptr, false},
               {"nothing drained, a class", false, &classed, false},
               {"a step without a class", false, &unclassed, true},
               {"second BP drained", true, nullptr, true}};
  for (const Case& c : cases) {
    // The second BP is the one drained, so the loop must go on past the first to find it.
    // Assigning in each case also resets the flag.
    machine.findBP("R100")->drained = c.drainSecond;
    EXPECT_EQ(p.isOnDrain(c.step), c.on) << c.what;
  }
  cmKtPartition unbound;
  // The step has no class, which would count against a partition with BPs, but without a machine
  // the answer is false before a BP is looked at.
  EXPECT_FALSE(unbound.isOnDrain(&unclassed));
}

// Feeds pairs of wires to updateSwitches and looks at what it collected in switches, the list
// addPartitionSwitches later writes to the bridge.
TEST_F(KtBridgePartitionTest, SwitchesOfAWiring) {
  cmKtPartition p(&machine);
  // Through X_R100 twice (in on the ring, out to the BP; in on the ring, out on a split
  // wire); a wire that ends at a BP records nothing.
  EXPECT_EQ(p.updateSwitches(machine.findWire("ring_X_R000"), machine.findWire("out_X_R100")), 0);
  EXPECT_EQ(p.updateSwitches(machine.findWire("ring_X_R000"), machine.findWire("ring_X_R100")), 0);
  EXPECT_EQ(p.updateSwitches(machine.findWire("out_X_R100"), machine.findWire("ring_X_R100")), 0);
  // Two of the calls passed through the same switch, so it must be listed once with both
  // connections, not twice.
  ASSERT_EQ(p.switches.count(), 1);
  UiList<KtSwitch>::cursor_t sc = nullptr;
  KtSwitch* s = p.switches.list().next(sc);
  EXPECT_EQ(std::string(s->id().c_str()), "X_R100");
  EXPECT_EQ(std::string(s->bp_id.c_str()), "R100");
  EXPECT_EQ(s->dim, KT_DIM_X);
  ASSERT_EQ(s->connections.count(), 2);
  UiList<KtPortConnection>::cursor_t cur = nullptr;
  // next moves the cursor on, so a must be fetched before b; the connections are expected in the
  // order in which they were added.
  KtPortConnection* a = s->connections.list().next(cur);
  KtPortConnection* b = s->connections.list().next(cur);
  EXPECT_EQ(a->fromPort, KT_PORT_S3);
  EXPECT_EQ(a->toPort, KT_PORT_S1);
  EXPECT_EQ(b->toPort, KT_PORT_S2);
}

}  // namespace
