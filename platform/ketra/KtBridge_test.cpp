// The bridge library against fixture machines: the description reader, the machine's records,
// partitions through their states, injected failures and the state file shared by processes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "KtBridgeCore.h"
#include "KtDatabase.h"
#include "KtDescription.h"
#include "KtSim.h"
#include "KtTestSupport.h"
#include "ktbridge.h"

using namespace kttest;

namespace {

// Reads an int field. The odd starting value stays in v when the call fails or writes nothing, so
// the caller's comparison fails as well as the check here. The code is streamed to show which
// field it was.
int num(rm_element_t* r, int code) {
  int v = -12345;
  EXPECT_EQ(rm_get_data(r, static_cast<rm_specification_t>(code), &v), RM_OK) << code;
  return v;
}

// Reads a text field. The string handed out belongs to the caller, so it is copied and released
// with free. A failed read gives a marker instead of a failure, so a comparison shows "<unread>"
// against the wanted text.
std::string text(rm_element_t* r, int code) {
  char* s = nullptr;
  if (rm_get_data(r, static_cast<rm_specification_t>(code), &s) != RM_OK) return "<unread>";
  std::string t = s;
  free(s);
  return t;
}

// For fields that are one char wide; reading them through num would hand the bridge a pointer to
// the wrong type. The starting 9 is neither of the flag values 0 and 1 that the tests expect.
int byteOf(rm_element_t* r, int code) {
  char c = 9;
  EXPECT_EQ(rm_get_data(r, static_cast<rm_specification_t>(code), &c), RM_OK) << code;
  return c;
}

// Sides start at -1, which no fixture has, so a field left unwritten cannot pass for a real size
// or location.
rm_size3D_t sizeOf(rm_element_t* r, int code) {
  rm_size3D_t s{-1, -1, -1};
  EXPECT_EQ(rm_get_data(r, static_cast<rm_specification_t>(code), &s), RM_OK) << code;
  return s;
}

// The elements of a list read as its first and next codes.
std::vector<rm_element_t*> elements(rm_element_t* r, int first, int count) {
  // Relies on each list's next code being its first code plus one. The record remembers the
  // position, so two walks over one list of the same record must not be interleaved. A list
  // shorter than count ends early, which is why callers check the size of the result.
  std::vector<rm_element_t*> out;
  for (int i = 0; i < count; ++i) {
    rm_element_t* e = nullptr;
    if (rm_get_data(r, static_cast<rm_specification_t>(i ? first + 1 : first), &e) != RM_OK) break;
    out.push_back(e);
  }
  return out;
}

// One switch of a partition and the connections to set in it. The pair {RM_PORT_S2, RM_PORT_S0}
// becomes p1 = S2 and p2 = S0, traffic that comes in on S0 and leaves on S2.
struct SwitchSpec {
  std::string id;
  std::vector<std::pair<int, int>> conns;   // (to port, from port)
};

// A partition record as the central manager writes one, stored with rm_add_partition.
int addPartition(const std::string& id, const std::vector<std::string>& bps, int connection,
                 const std::vector<SwitchSpec>& switches = {},
                 const std::vector<std::string>& cards = {}, const std::string& owner = "root") {
  // Only the code of rm_add_partition is returned, so tests can assert refusals such as
  // RM_DUPLICATE. The setters' codes are not looked at; a field that did not take shows up when
  // the partition is stored or read back.
  rm_partition_t* p = nullptr;
  EXPECT_EQ(rm_new_partition(&p), RM_OK);
  rm_set_data(p, RM_PARTITION_OWNER, owner.c_str());
  rm_set_data(p, RM_PARTITION_CONNECTION, &connection);
  rm_set_data(p, RM_PARTITION_MLOADER_IMG, "mloader.2");
  rm_set_data(p, RM_PARTITION_CNLOAD_IMG, "cnk.2");
  rm_set_data(p, RM_PARTITION_IOLOAD_IMG, "ioload.2");
  rm_set_data(p, RM_PARTITION_DESCRIPTION, "Vantrel Partition");
  int n = static_cast<int>(bps.size());
  rm_set_data(p, RM_PARTITION_BP_NUM, &n);
  // The first element goes in under the first code and the later ones under the next code. Each
  // temporary BP is freed as soon as it is handed over, so this loop depends on the partition
  // record not pointing at it.
  for (size_t i = 0; i < bps.size(); ++i) {
    rm_BP_t* bp = nullptr;
    rm_new_BP(&bp);
    rm_set_data(bp, RM_BP_ID, bps[i].c_str());
    rm_set_data(p, i ? RM_PARTITION_NEXT_BP : RM_PARTITION_FIRST_BP, bp);
    rm_free_BP(bp);
  }
  n = static_cast<int>(switches.size());
  rm_set_data(p, RM_PARTITION_SWITCH_NUM, &n);
  for (size_t i = 0; i < switches.size(); ++i) {
    rm_switch_t* sw = nullptr;
    rm_new_switch(&sw);
    rm_set_data(sw, RM_SWITCH_ID, switches[i].id.c_str());
    int c = static_cast<int>(switches[i].conns.size());
    rm_set_data(sw, RM_SWITCH_CONN_NUM, &c);
    for (size_t k = 0; k < switches[i].conns.size(); ++k) {
      // The partition id and state of a connection are left as null and free here. Once the
      // partition is stored, reading the connection back gives the partition's own id.
      rm_connection_t conn{static_cast<rm_port_id_t>(switches[i].conns[k].first),
                           static_cast<rm_port_id_t>(switches[i].conns[k].second), nullptr,
                           RM_PARTITION_FREE};
      rm_set_data(sw, k ? RM_SWITCH_NEXT_CONN : RM_SWITCH_FIRST_CONN, &conn);
    }
    rm_set_data(p, i ? RM_PARTITION_NEXT_SWITCH : RM_PARTITION_FIRST_SWITCH, sw);
    rm_free_switch(sw);
  }
  // Naming node cards is what makes the partition small. Without cards the small flag is not set
  // at all, and the stored record then reads it as 0.
  if (!cards.empty()) {
    char one = 1;
    rm_set_data(p, RM_PARTITION_SMALL, &one);
    n = static_cast<int>(cards.size());
    rm_set_data(p, RM_PARTITION_NODECARD_NUM, &n);
    for (size_t i = 0; i < cards.size(); ++i) {
      rm_nodecard_t* nc = nullptr;
      rm_new_nodecard(&nc);
      rm_set_data(nc, RM_NODECARD_ID, cards[i].c_str());
      rm_set_data(p, i ? RM_PARTITION_NEXT_NODECARD : RM_PARTITION_FIRST_NODECARD, nc);
      rm_free_nodecard(nc);
    }
  }
  rm_set_data(p, RM_PARTITION_ID, id.c_str());
  int rc = rm_add_partition(p);
  rm_free_partition(p);
  return rc;
}

// Fetches the record anew at each call, so waitFor can poll it and see a boot or free end. A
// partition that cannot be read gives -1, which tests use to see that it is gone.
int partitionState(const std::string& id) {
  rm_partition_t* p = nullptr;
  if (rm_get_partition(id.c_str(), &p) != RM_OK) return -1;
  int s = num(p, RM_PARTITION_STATE);
  rm_free_partition(p);
  return s;
}

// The BP record of the machine with that id, read into a callback.
void withBP(const std::string& id, const std::function<void(rm_BP_t*)>& f) {
  // The id must name a BP of the fixture, since the callback runs only on a match. The BP belongs
  // to the machine record freed below, so the callback must not keep the pointer. A failed ASSERT
  // leaves this function only, not the test that called it.
  rm_KT_t* kt = nullptr;
  ASSERT_EQ(rm_get_KT(&kt), RM_OK);
  for (rm_element_t* bp : elements(kt, RM_KT_FIRST_BP, num(kt, RM_KT_BP_NUM)))
    if (text(bp, RM_BP_ID) == id) f(bp);
  rm_free_KT(kt);
}

// Gives each test a fixture machine of its own with the bridge loaded from its description. The
// machine is built in the constructor, so its files are there when SetUp loads them. SetUp loads
// again for every test, so nothing carries over from the description loaded before.
class Bridge : public ::testing::Test {
 protected:
  explicit Bridge(const std::string& fixture = "kt2x2x2.desc") : m_(fixture) {}
  void SetUp() override {
    char error[512];
    ASSERT_EQ(kt_bridge_load(m_.desc.c_str(), error, sizeof error), RM_OK) << error;
  }
  FixtureMachine m_;
};

}   // namespace

TEST(KtDescriptionReader, NamesTheLineAndFieldOfABadDescription) {
  const std::string good = "machine M\nsize 4 1 1\nbp_size 8 8 8\nionodes_per_bp 8\nstate_file s\n";
  struct Case {
    std::string text, error;
  } cases[] = {
      {good + "colour blue\n", "d:6: colour: unknown field"},
      {"machine M\nsize 12 1 1\n", "d:2: size: each side must be 1 to 11"},
      {"machine M\nsize 1 1\n", "d:2: size: takes 3 values"},
      {"machine M\nbp_size 8 9 8\n", "d:2: bp_size: each side must be 1 to 8"},
      {"machine M\nbp_size 8 x 8\n", "d:2: bp_size: each side must be 1 to 8"},
      {"machine M\nionodes_per_bp 6\n", "d:2: ionodes_per_bp: must be 0, 4, 8, 16 or 32"},
      {"machine M\nmachine N\n", "d:2: machine: given twice (first on line 1)"},
      {"size 1 1 1\nbp_size 8 8 8\nionodes_per_bp 8\nstate_file s\n", "d: machine: missing"},
      {"machine M\nsize 1 1 1\nbp_size 8 8 8\nionodes_per_bp 8\n", "d: state_file: missing"},
      {good + "ring x 0 1 1 3\n", "d:6: ring: must list each location 0 to 3 once"},
      {good + "ring y 0\nring y 0\n", "d:7: ring: ring y given twice (first on line 6)"},
      {good + "split x 0 2\n", "d:6: split: b must follow a in the x ring"},
      {good + "split y 0 1\n", "d:6: split: split wires run along x only"},
      {"machine M\nsize 2 1 1\nbp_size 8 8 8\nionodes_per_bp 8\nstate_file s\nsplit x 0 1\n",
       "d:6: split: a line of fewer than 3 BPs is wired both ways"},
      {good + "bp 4 0 0 RX\n", "d:6: bp: location outside the machine"},
      {good + "bp 1 0 0 R000\n", "d:6: bp: id R000 used twice"},
      {good + "bp 0 0 0 TOOLONGID\n", "d:6: bp: id must be 1 to 8 letters, digits, _ - ."},
      {good + "boot_delay_ms -1\n", "d:6: boot_delay_ms: must be 0 to 600000"},
  };
  for (auto& c : cases) {
    ketra::KtDescription d;
    std::string error;
    EXPECT_FALSE(ketra::parseKtDescription(c.text, "d", d, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  ketra::KtDescription d;
  std::string error;
  // A full description with a trailing comment, one renamed BP and a ring in the order 0, 1, 3, 2.
  // The split from 3 to 2 is accepted because 2 follows 3 in that ring, though not in number.
  ASSERT_TRUE(ketra::parseKtDescription(
      good + "bp 2 0 0 MID2 # named\nring x 0 1 3 2\nsplit x 3 2\n", "/etc/kt/d", d, error))
      << error;
  // Only location 2 0 0 was named, so the others keep the default id made of R and their
  // coordinates.
  EXPECT_EQ(d.bp_ids, (std::vector<std::string>{"R000", "R100", "MID2", "R300"}));
  // A relative state file is taken from the directory of the description: /etc/kt/d and s give
  // /etc/kt/s.
  EXPECT_EQ(d.state_file, "/etc/kt/s");
  EXPECT_EQ(d.switches, 1);
}

TEST(KtDescriptionReader, ALoadThatFailsKeepsTheBridgeUnloadedAndSaysWhy) {
  FixtureMachine m("kt2x2x2.desc", "size 2 2 2\n");
  char error[512];
  EXPECT_EQ(kt_bridge_load(m.desc.c_str(), error, sizeof error), RM_NOT_LOADED);
  EXPECT_NE(std::string(error).find("kt.desc:19: size: given twice (first on line 3)"),
            std::string::npos)
      << error;
}

TEST_F(Bridge, TheMachineRecordServesSizeComponentsAndDefaults) {
  rm_KT_t* kt = nullptr;
  ASSERT_EQ(rm_get_KT(&kt), RM_OK);
  rm_size3D_t s = sizeOf(kt, RM_KT_SIZE);
  // Packs the three sides into one number so that a single check covers them: 2, 2, 2 gives 2*100
  // + 2*10 + 2 = 222.
  EXPECT_EQ(s.x * 100 + s.y * 10 + s.z, 222);
  s = sizeOf(kt, RM_KT_BP_SIZE);
  EXPECT_EQ(s.x * 100 + s.y * 10 + s.z, 888);
  EXPECT_EQ(text(kt, RM_KT_MACHINE_ID), "KT2");
  const char* images[9] = {"mloader.2", "daxim.2",        "linux.2",    "ramdisk.2", "cnk.2",
                           "ioload.2",  "lsmp-mloader.2", "lsmp-cnk.2", "lsmp-io.2"};
  // The nine image codes follow one another from RM_KT_MLOADER_IMG, so adding i steps through
  // them. A code inserted among them would shift the names expected here.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(text(kt, RM_KT_MLOADER_IMG + i), images[i]);

  auto bps = elements(kt, RM_KT_FIRST_BP, num(kt, RM_KT_BP_NUM));
  ASSERT_EQ(bps.size(), 8u);
  for (size_t i = 0; i < bps.size(); ++i) {
    rm_size3D_t loc = sizeOf(bps[i], RM_BP_LOC);
    // BPs are listed with x running fastest, then y, then z. R101 has the index 1 + 2*0 + 4*1 = 5.
    EXPECT_EQ(loc.x + 2 * loc.y + 4 * loc.z, static_cast<int>(i));
    EXPECT_EQ(text(bps[i], RM_BP_ID),
              "R" + std::to_string(loc.x) + std::to_string(loc.y) + std::to_string(loc.z));
    EXPECT_EQ(num(bps[i], RM_BP_STATE), RM_COMPONENT_UP);
    EXPECT_EQ(num(bps[i], RM_BP_AVAIL_NODECARDS), 16);
    EXPECT_EQ(text(bps[i], RM_BP_PARTITION_ID), "");
    EXPECT_EQ(byteOf(bps[i], RM_BP_SDB), 0);
  }
  rm_element_t* past = nullptr;
  // All eight BPs have been read above, so the next one is past the end. That is RM_NOT_FOUND,
  // distinct from RM_INVALID_INPUT for a code the record does not serve.
  EXPECT_EQ(rm_get_data(kt, RM_KT_NEXT_BP, &past), RM_NOT_FOUND);
  EXPECT_EQ(rm_get_data(kt, static_cast<rm_specification_t>(1999), &past), RM_INVALID_INPUT);
  EXPECT_EQ(rm_get_data(bps[0], RM_KT_SIZE, &s), RM_INVALID_INPUT);   // a machine field on a BP

  auto sws = elements(kt, RM_KT_FIRST_SWITCH, num(kt, RM_KT_SWITCH_NUM));
  // Eight BPs with one switch in each of three dimensions make 24. Index 1 is the Y switch of the
  // first BP, so the list goes through one BP's switches before the next BP's.
  ASSERT_EQ(sws.size(), 24u);
  EXPECT_EQ(text(sws[1], RM_SWITCH_ID), "Y_R000");
  EXPECT_EQ(text(sws[1], RM_SWITCH_BP_ID), "R000");
  EXPECT_EQ(num(sws[1], RM_SWITCH_DIM), RM_DIM_Y);
  EXPECT_EQ(num(sws[1], RM_SWITCH_CONN_NUM), 0);

  // Every BP has a wire into and out of each of its switches; every switch a cable to and from
  // its neighbour (both ways along a line of two).
  auto wires = elements(kt, RM_KT_FIRST_WIRE, num(kt, RM_KT_WIRE_NUM));
  // 24 switches with three wires each: one from the BP, one back to it and one cable out to the
  // neighbour.
  ASSERT_EQ(wires.size(), 72u);
  std::map<std::string, int> ends;
  for (auto* w : wires) {
    rm_element_t *from = nullptr, *to = nullptr;
    ASSERT_EQ(rm_get_data(w, RM_WIRE_FROM_PORT, &from), RM_OK);
    ASSERT_EQ(rm_get_data(w, RM_WIRE_TO_PORT, &to), RM_OK);
    std::string f = text(from, RM_PORT_COMPONENT_ID), t = text(to, RM_PORT_COMPONENT_ID);
    EXPECT_EQ(text(w, RM_WIRE_ID), f + "_" + t);
    // Counts wires by the port they leave and the port they reach. A cable leaves a switch at port
    // 2 and enters the next at port 3, so "2>3" must come up once for each of the 24 switches.
    ++ends[std::to_string(num(from, RM_PORT_ID)) + ">" + std::to_string(num(to, RM_PORT_ID))];
  }
  EXPECT_EQ(ends, (std::map<std::string, int>{{"0>0", 24}, {"1>1", 24}, {"2>3", 24}}));
  EXPECT_EQ(rm_free_KT(kt), RM_OK);

  rm_nodecard_list_t* list = nullptr;
  ASSERT_EQ(rm_get_nodecards("R101", &list), RM_OK);
  auto cards = elements(list, RM_NODECARD_LIST_FIRST, num(list, RM_NODECARD_LIST_NUM));
  ASSERT_EQ(cards.size(), 16u);
  for (int c = 0; c < 16; ++c) {
    char id[8];
    snprintf(id, sizeof id, "N%02d", c);
    EXPECT_EQ(text(cards[c], RM_NODECARD_ID), id);
    EXPECT_EQ(num(cards[c], RM_NODECARD_QUARTER), c / 4);
    // Eight I/O nodes over sixteen cards puts one on every even card. Card 4 therefore serves its
    // first I/O node below, while card 5 answers RM_NOT_FOUND.
    EXPECT_EQ(num(cards[c], RM_NODECARD_IONODE_NUM), c % 2 == 0 ? 1 : 0);   // 8 per BP
  }
  rm_ionode_t* io = nullptr;
  ASSERT_EQ(rm_get_data(cards[4], RM_NODECARD_FIRST_IONODE, &io), RM_OK);
  EXPECT_EQ(text(io, RM_IONODE_ID), "J00");
  EXPECT_EQ(text(io, RM_IONODE_IP), "10.0.5.9");
  EXPECT_EQ(rm_get_data(cards[5], RM_NODECARD_FIRST_IONODE, &io), RM_NOT_FOUND);
  EXPECT_EQ(rm_free_nodecard_list(list), RM_OK);
  EXPECT_EQ(rm_get_nodecards("R999", &list), RM_NOT_FOUND);
}

TEST_F(Bridge, ADownNodeCardLowersTheUpCountOfItsBP) {
  std::string why;
  // A node card is named by its BP and its own id, joined by a dash. The change is made after the
  // bridge was loaded, so the next machine record has to pick it up.
  ASSERT_EQ(ketra::simSetState("nc", "R011-N07", RM_COMPONENT_DOWN, why), RM_OK) << why;
  withBP("R011", [](rm_BP_t* bp) {
    // The BP itself stays up while one of its 16 cards is down; only the count drops, to 15. The
    // check on R000 shows that other BPs are not affected.
    EXPECT_EQ(num(bp, RM_BP_STATE), RM_COMPONENT_UP);
    EXPECT_EQ(num(bp, RM_BP_AVAIL_NODECARDS), 15);
  });
  withBP("R000", [](rm_BP_t* bp) { EXPECT_EQ(num(bp, RM_BP_AVAIL_NODECARDS), 16); });
}

TEST_F(Bridge, APartitionIsStoredBootedAndFreedThroughItsStates) {
  // Boots and frees slow enough to be seen under way on a loaded machine.
  std::string slow = readText(m_.desc);
  // Cuts the last three characters off the key and puts 3000 in their place, so "boot_delay_ms
  // 200" becomes "boot_delay_ms 3000". The fixture must hold both texts exactly as written here;
  // if one is not found, replace throws std::out_of_range.
  for (const char* key : {"boot_delay_ms 200", "free_delay_ms 200"})
    slow.replace(slow.find(key), strlen(key), std::string(key, strlen(key) - 3) + "3000");
  writeText(m_.desc, slow);
  char error[256];
  // SetUp has already loaded the short delays, so the description must be loaded again for the
  // long ones to count.
  ASSERT_EQ(kt_bridge_load(m_.desc.c_str(), error, sizeof error), RM_OK) << error;
  // A TORUS along X: both X switches pass the BPs' traffic from S0 out on S2 and in on S3 to S1.
  std::vector<SwitchSpec> sw = {{"X_R000", {{RM_PORT_S2, RM_PORT_S0}, {RM_PORT_S1, RM_PORT_S3}}},
                                {"X_R100", {{RM_PORT_S2, RM_PORT_S0}, {RM_PORT_S1, RM_PORT_S3}}}};
  ASSERT_EQ(addPartition("VT2612280000001", {"R000", "R100"}, RM_TORUS, sw), RM_OK);
  // Three refusals at the time of storing: an id already taken, even for other BPs; a BP the
  // machine does not have; and node cards given together with two BPs, since cards select part of
  // a single BP.
  EXPECT_EQ(addPartition("VT2612280000001", {"R010"}, RM_MESH), RM_DUPLICATE);
  EXPECT_EQ(addPartition("VT_BAD", {"R000", "R555"}, RM_MESH), RM_NOT_FOUND);
  EXPECT_EQ(addPartition("VT_SMALL2", {"R000", "R100"}, RM_MESH, {}, {"N00"}), RM_INVALID_INPUT);

  const char* id = "VT2612280000001";
  ASSERT_EQ(rm_add_part_user(id, "alice"), RM_OK);
  ASSERT_EQ(rm_add_part_user(id, "alice"), RM_OK);   // once on the list
  // Options and owner can be changed here because the partition is still free. The same kind of
  // change is refused further down, once the boot has begun.
  ASSERT_EQ(rm_modify_partition(id, RM_MODIFY_OPTIONS, "s"), RM_OK);
  EXPECT_EQ(rm_modify_partition(id, RM_MODIFY_OPTIONS, "x"), RM_INVALID_INPUT);
  ASSERT_EQ(rm_modify_partition(id, RM_MODIFY_OWNER, "alice"), RM_OK);

  rm_partition_t* p = nullptr;
  ASSERT_EQ(rm_get_partition(id, &p), RM_OK);
  EXPECT_EQ(num(p, RM_PARTITION_STATE), RM_PARTITION_FREE);
  EXPECT_EQ(num(p, RM_PARTITION_CONNECTION), RM_TORUS);
  EXPECT_EQ(text(p, RM_PARTITION_DESCRIPTION), "Vantrel Partition");
  EXPECT_EQ(text(p, RM_PARTITION_OWNER), "alice");
  EXPECT_EQ(text(p, RM_PARTITION_OPTIONS), "s");
  EXPECT_EQ(text(p, RM_PARTITION_CNLOAD_IMG), "cnk.2");
  EXPECT_EQ(byteOf(p, RM_PARTITION_SMALL), 0);
  EXPECT_EQ(num(p, RM_PARTITION_PSETS_PER_BP), 8);
  auto bps = elements(p, RM_PARTITION_FIRST_BP, num(p, RM_PARTITION_BP_NUM));
  ASSERT_EQ(bps.size(), 2u);
  EXPECT_EQ(text(bps[1], RM_BP_ID), "R100");
  auto sws = elements(p, RM_PARTITION_FIRST_SWITCH, num(p, RM_PARTITION_SWITCH_NUM));
  ASSERT_EQ(sws.size(), 2u);
  EXPECT_EQ(text(sws[0], RM_SWITCH_BP_ID), "R000");
  rm_connection_t c{};
  // Asking for the next connection without reading the first gives the second one, S1 from S3. Its
  // part_id was null when stored and now reads as the partition's id.
  ASSERT_EQ(rm_get_data(sws[0], RM_SWITCH_NEXT_CONN, &c), RM_OK);
  EXPECT_EQ(c.p1 * 10 + c.p2, RM_PORT_S1 * 10 + RM_PORT_S3);
  EXPECT_STREQ(c.part_id, id);
  EXPECT_EQ(num(p, RM_PARTITION_USER_NUM), 1);
  EXPECT_EQ(text(p, RM_PARTITION_FIRST_USER), "alice");
  EXPECT_EQ(num(p, RM_PARTITION_NODECARD_NUM), 0);
  rm_free_partition(p);

  // Returns while the boot is still under way. The checks down to the wait must run within the
  // 3000 ms boot delay, or they would meet a partition that is already ready.
  ASSERT_EQ(pm_create_partition(id), RM_OK);
  EXPECT_EQ(partitionState(id), RM_PARTITION_CONFIGURING);
  EXPECT_EQ(pm_create_partition(id), RM_INCOMPATIBLE_STATE);
  EXPECT_EQ(rm_modify_partition(id, RM_MODIFY_OPTIONS, "d"), RM_INCOMPATIBLE_STATE);
  EXPECT_EQ(rm_remove_partition(id), RM_INCOMPATIBLE_STATE);
  ASSERT_TRUE(waitFor([&] { return partitionState(id) == RM_PARTITION_READY; }));

  // The partition holds its BPs, its switches' connections and the wires they join.
  withBP("R100", [&](rm_BP_t* bp) {
    EXPECT_EQ(text(bp, RM_BP_PARTITION_ID), id);
    EXPECT_EQ(num(bp, RM_BP_PARTITION_STATE), RM_PARTITION_READY);
  });
  rm_KT_t* kt = nullptr;
  ASSERT_EQ(rm_get_KT(&kt), RM_OK);
  std::vector<std::string> held;
  for (auto* w : elements(kt, RM_KT_FIRST_WIRE, num(kt, RM_KT_WIRE_NUM)))
    if (text(w, RM_WIRE_PARTITION_ID) == id) held.push_back(text(w, RM_WIRE_ID));
  // Two BPs each with a wire to and from their X switch, plus the two cables that close the torus,
  // make six. The names must come in the order of the machine record, as the vectors are compared
  // element by element.
  EXPECT_EQ(held, (std::vector<std::string>{"R000_X_R000", "X_R000_R000", "R100_X_R100",
                                            "X_R100_R100", "X_R000_X_R100", "X_R100_X_R000"}));
  // In a BP id such as R100 the characters after R are x, y and z. Only X switches with y and z at
  // 0 belong to this partition and have two connections; every other switch must show none.
  for (auto* s : elements(kt, RM_KT_FIRST_SWITCH, num(kt, RM_KT_SWITCH_NUM)))
    EXPECT_EQ(num(s, RM_SWITCH_CONN_NUM), text(s, RM_SWITCH_ID)[0] == 'X' &&
                                                  text(s, RM_SWITCH_BP_ID)[3] == '0' &&
                                                  text(s, RM_SWITCH_BP_ID)[2] == '0'
                                              ? 2
                                              : 0)
        << text(s, RM_SWITCH_ID);
  rm_free_KT(kt);

  // Another partition on a BP it holds does not boot.
  ASSERT_EQ(addPartition("VT_OTHER", {"R100", "R110"}, RM_MESH), RM_OK);
  // Storing a partition over a busy BP is allowed; the conflict on R100 counts only when it is
  // booted.
  EXPECT_EQ(pm_create_partition("VT_OTHER"), RM_INCOMPATIBLE_STATE);

  // The masks of the partition list.
  rm_partition_list_t* list = nullptr;
  // The mask has one bit per state, so 1 << RM_PARTITION_FREE selects free partitions alone. Ids
  // are copied out before the list is freed, as the elements belong to it.
  auto listed = [&](int mask) {
    std::vector<std::string> ids;
    EXPECT_EQ(rm_get_partitions(mask, &list), RM_OK);
    for (auto* e : elements(list, RM_PARTITION_LIST_FIRST, num(list, RM_PARTITION_LIST_NUM)))
      ids.push_back(text(e, RM_PARTITION_ID));
    rm_free_partition_list(list);
    return ids;
  };
  EXPECT_EQ(listed(RM_PARTITION_IN_USE_MASK), (std::vector<std::string>{id}));
  EXPECT_EQ(listed(RM_PARTITION_ALL_MASK), (std::vector<std::string>{id, "VT_OTHER"}));
  EXPECT_EQ(listed(1 << RM_PARTITION_FREE), (std::vector<std::string>{"VT_OTHER"}));

  // Freeing also takes 3000 ms. The BP is checked for an empty partition id only after the
  // partition has reached the free state.
  ASSERT_EQ(pm_destroy_partition(id), RM_OK);
  EXPECT_EQ(partitionState(id), RM_PARTITION_DEALLOCATING);
  ASSERT_TRUE(waitFor([&] { return partitionState(id) == RM_PARTITION_FREE; }));
  withBP("R100", [&](rm_BP_t* bp) { EXPECT_EQ(text(bp, RM_BP_PARTITION_ID), ""); });
  EXPECT_EQ(pm_destroy_partition(id), RM_OK);   // already free
  EXPECT_EQ(rm_remove_part_user(id, "bob"), RM_NOT_FOUND);
  EXPECT_EQ(rm_remove_part_user(id, "alice"), RM_OK);
  EXPECT_EQ(rm_remove_partition(id), RM_OK);
  EXPECT_EQ(partitionState(id), -1);
  EXPECT_EQ(rm_remove_partition(id), RM_NOT_FOUND);
  // The boot refused earlier over R100 now goes through, which shows that the freed partition gave
  // the BP back.
  EXPECT_EQ(pm_create_partition("VT_OTHER"), RM_OK);
}

TEST_F(Bridge, ASmallPartitionHoldsItsNodeCardsAndMarksItsBP) {
  // Four cards of one BP, the second quarter of R001, as N04 to N07 divided by 4 all give 1.
  ASSERT_EQ(addPartition("VT_SMALL", {"R001"}, RM_MESH, {}, {"N04", "N05", "N06", "N07"}), RM_OK);
  rm_partition_t* p = nullptr;
  ASSERT_EQ(rm_get_partition("VT_SMALL", &p), RM_OK);
  EXPECT_EQ(byteOf(p, RM_PARTITION_SMALL), 1);
  auto cards = elements(p, RM_PARTITION_FIRST_NODECARD, num(p, RM_PARTITION_NODECARD_NUM));
  ASSERT_EQ(cards.size(), 4u);
  // A card named without I/O nodes brings all of its own: N04 and N06 one each at 8 per BP.
  int ionodes = 0;
  for (auto* c : cards) ionodes += num(c, RM_NODECARD_PART_IONODE_NUM);
  EXPECT_EQ(ionodes, 2);
  rm_free_partition(p);
  ASSERT_EQ(pm_create_partition("VT_SMALL"), RM_OK);
  ASSERT_TRUE(waitFor([] { return partitionState("VT_SMALL") == RM_PARTITION_READY; }));
  withBP("R001", [](rm_BP_t* bp) {
    // A BP used by small partitions is marked by its flag and names no partition, since several
    // can share it. The holder is read from the node cards.
    EXPECT_EQ(byteOf(bp, RM_BP_SDB), 1);
    EXPECT_EQ(text(bp, RM_BP_PARTITION_ID), "");
  });
  rm_nodecard_list_t* list = nullptr;
  ASSERT_EQ(rm_get_nodecards("R001", &list), RM_OK);
  auto all = elements(list, RM_NODECARD_LIST_FIRST, 16);
  // Cards are indexed by number: N05 is one of the four held, N08 is outside them and must stay
  // unmarked.
  EXPECT_EQ(text(all[5], RM_NODECARD_PARTITION_ID), "VT_SMALL");
  EXPECT_EQ(byteOf(all[5], RM_NODECARD_SDB), 1);
  EXPECT_EQ(byteOf(all[8], RM_NODECARD_SDB), 0);
  rm_free_nodecard_list(list);
  // The whole BP, or a small partition on one of these cards, does not boot beside it.
  ASSERT_EQ(addPartition("VT_WHOLE", {"R001"}, RM_MESH), RM_OK);
  EXPECT_EQ(pm_create_partition("VT_WHOLE"), RM_INCOMPATIBLE_STATE);
  // N07 is among the cards of VT_SMALL, so this one must be refused. VT_SMALL_C on N08 shares only
  // the BP and must boot beside it.
  ASSERT_EQ(addPartition("VT_SMALL_B", {"R001"}, RM_MESH, {}, {"N07"}), RM_OK);
  EXPECT_EQ(pm_create_partition("VT_SMALL_B"), RM_INCOMPATIBLE_STATE);
  ASSERT_EQ(addPartition("VT_SMALL_C", {"R001"}, RM_MESH, {}, {"N08"}), RM_OK);
  EXPECT_EQ(pm_create_partition("VT_SMALL_C"), RM_OK);
}

TEST_F(Bridge, InjectedFailuresFailTheNextCallsOfAnOperation) {
  std::string why;
  // Arguments are the operation, how many of its next calls fail and the field it applies to, with
  // -1 for no particular field. The three failures are set up together and must be used up
  // independently.
  ASSERT_EQ(ketra::simFail("rm_get_KT", 2, -1, why), RM_OK) << why;
  ASSERT_EQ(ketra::simFail("rm_get_data", 2, RM_BP_AVAIL_NODECARDS, why), RM_OK) << why;
  ASSERT_EQ(ketra::simFail("pm_create_partition", 1, -1, why), RM_OK) << why;
  EXPECT_NE(ketra::simFail("rm_get_KT", 1, 2010, why), RM_OK);   // a field only for data calls
  EXPECT_NE(ketra::simFail("rm_no_such_call", 1, -1, why), RM_OK);

  rm_KT_t* kt = nullptr;
  // A count of 2 fails exactly two calls, and the third one works without any reset.
  EXPECT_EQ(rm_get_KT(&kt), RM_FAILED);
  EXPECT_EQ(rm_get_KT(&kt), RM_FAILED);
  ASSERT_EQ(rm_get_KT(&kt), RM_OK);
  rm_BP_t* bp = nullptr;
  ASSERT_EQ(rm_get_data(kt, RM_KT_FIRST_BP, &bp), RM_OK);   // another field is not touched
  int v = 0;
  // Reading RM_BP_STATE in between neither fails nor uses up a failure, because the count belongs
  // to one field. The second read of that field still fails, and the third gives the real 16.
  EXPECT_EQ(rm_get_data(bp, RM_BP_AVAIL_NODECARDS, &v), RM_FAILED);
  EXPECT_EQ(num(bp, RM_BP_STATE), 0);
  EXPECT_EQ(rm_get_data(bp, RM_BP_AVAIL_NODECARDS, &v), RM_FAILED);
  EXPECT_EQ(num(bp, RM_BP_AVAIL_NODECARDS), 16);
  rm_free_KT(kt);

  ASSERT_EQ(addPartition("VT_F", {"R000"}, RM_MESH), RM_OK);
  // An injected failure must leave no trace: the partition is still free, so the same call can
  // simply be repeated and then succeeds.
  EXPECT_EQ(pm_create_partition("VT_F"), RM_FAILED);
  EXPECT_EQ(partitionState("VT_F"), RM_PARTITION_FREE);
  EXPECT_EQ(pm_create_partition("VT_F"), RM_OK);
}

TEST_F(Bridge, BridgeMessagesGoToTheNamedStream) {
  std::string path = m_.dir + "/said";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  setSayMessageParams(f, 3);
  ASSERT_EQ(addPartition("VT_SAY", {"R110"}, RM_MESH), RM_OK);
  ASSERT_EQ(pm_create_partition("VT_SAY"), RM_OK);
  // A call that fails is reported as well, with its operation, the partition and the return code;
  // the last check below looks for that line.
  EXPECT_EQ(pm_create_partition("VT_NONE"), RM_NOT_FOUND);
  // The timer ends the boot and says so, with nobody reading in between.
  EXPECT_TRUE(waitFor([&] {
    return readText(path).find("partition VT_SAY is READY") != std::string::npos;
  })) << readText(path);
  // The stream is taken away from the bridge before it is closed, since a timer could otherwise
  // still write to a closed FILE.
  setSayMessageParams(nullptr, 0);
  fclose(f);
  std::string said = readText(path);
  EXPECT_NE(said.find("partition VT_SAY stored"), std::string::npos) << said;
  EXPECT_NE(said.find("partition VT_SAY is CONFIGURING"), std::string::npos) << said;
  EXPECT_NE(said.find("pm_create_partition: VT_NONE: no such partition (rc=-2)"), std::string::npos)
      << said;
}

TEST_F(Bridge, AMessageStreamNobodyReadsNeverStallsTheBridge) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* f = fdopen(fds[1], "w");
  ASSERT_NE(f, nullptr);
  // At this level each failed lookup below writes a line. The line checked at the end is 59 bytes,
  // so 3000 of them come to about 177,000 bytes, more than the 64 KB a Linux pipe holds by
  // default.
  setSayMessageParams(f, 4);
  // Far more than the pipe holds: the first write that finds it full waits a second, the
  // stream is given up, every call goes on.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000; ++i) {
    rm_partition_t* p = nullptr;
    ASSERT_EQ(rm_get_partition("VT_NOT_THERE", &p), RM_NOT_FOUND);
  }
  // One wait of a second fits easily into this limit. Waiting again on each later call would take
  // far longer than 30 seconds, so this catches a stream that is not given up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  setSayMessageParams(nullptr, 0);
  // Closes the write end. The read loop below ends only at end of file, which a pipe gives once no
  // writer is left.
  fclose(f);
  // What was written is whole lines.
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(fds[0]);
  ASSERT_GT(got.size(), 4096u);
  // A line cut off when the pipe filled would leave some other last character here.
  EXPECT_EQ(got.back(), '\n');
  EXPECT_EQ(got.find("ktbridge: rm_get_partition VT_NOT_THERE: no such partition\n"), 0u);
}

TEST_F(Bridge, ConcurrentWritersFromThreadsAndProcessesLoseNoChange) {
  // Four processes and four threads each store partitions at once; every one is in the file.
  std::vector<pid_t> pids;
  // Each child stores one partition through the command line tool, so its writes meet those of the
  // threads below only in the state file.
  for (int k = 0; k < 4; ++k)
    pids.push_back(spawn(
        {KT_VTKTSIM, "-f", m_.desc, "partition", "P" + std::to_string(k), "-b", "R010", "-u", "u"},
        {}, m_.dir + "/p" + std::to_string(k) + ".out",
        m_.dir + "/p" + std::to_string(k) + ".err"));
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([k] {
      // The thread's number k is captured by value, because the loop that starts the threads goes
      // on changing its own. The ids T0.0 to T3.4 are all different, so no store can fail as a
      // duplicate.
      for (int i = 0; i < 5; ++i)
        EXPECT_EQ(
            addPartition("T" + std::to_string(k) + "." + std::to_string(i), {"R011"}, RM_MESH),
            RM_OK);
    });
  // Both threads and processes must have ended before the list is read, or the count could miss a
  // store still under way.
  for (auto& t : threads) t.join();
  for (pid_t pid : pids) EXPECT_EQ(waitExit(pid), 0);
  rm_partition_list_t* list = nullptr;
  ASSERT_EQ(rm_get_partitions(RM_PARTITION_ALL_MASK, &list), RM_OK);
  // Four from the processes and 4 * 5 from the threads make 24. A writer that saved over another's
  // change would leave fewer.
  EXPECT_EQ(num(list, RM_PARTITION_LIST_NUM), 24);
  rm_free_partition_list(list);

  // What one process changes the other reads at its next call.
  Outcome show = run(m_.dir, {KT_VTKTSIM, "-f", m_.desc, "show"});
  EXPECT_NE(
      show.out.find("partition T3.4 FREE MESH owner root users - BPs R011 \"Vantrel Partition\""),
      std::string::npos)
      << show.out;
  // The opposite direction: a separate process changes the BP's state, and this one sees it
  // without loading again.
  ASSERT_EQ(run(m_.dir, {KT_VTKTSIM, "-f", m_.desc, "state", "bp", "R010", "error"}).status, 0);
  withBP("R010", [](rm_BP_t* bp) { EXPECT_EQ(num(bp, RM_BP_STATE), RM_COMPONENT_ERROR); });
}

TEST_F(Bridge, TheSharedLibraryExportsTheOperationsByName) {
  // RTLD_NOW resolves every symbol at once, so a missing one fails here and not at a later call.
  // RTLD_LOCAL keeps the names out of the global scope, so they are looked up through the handle.
  void* h = dlopen(KT_BRIDGE_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  for (auto& op : ketra::failableOperations()) EXPECT_NE(dlsym(h, op.c_str()), nullptr) << op;
  EXPECT_NE(dlsym(h, "setSayMessageParams"), nullptr);
  EXPECT_EQ(dlsym(h, "_ZN5ketra12loadedBridgeERi"), nullptr);   // its own code stays inside
  auto load = reinterpret_cast<int (*)(const char*, char*, int)>(dlsym(h, "kt_bridge_load"));
  auto getKT = reinterpret_cast<int (*)(rm_KT_t**)>(dlsym(h, "rm_get_KT"));
  auto getData =
      reinterpret_cast<int (*)(rm_element_t*, rm_specification_t, void*)>(dlsym(h, "rm_get_data"));
  auto freeKT = reinterpret_cast<int (*)(rm_KT_t*)>(dlsym(h, "rm_free_KT"));
  // Every pointer is checked before the first is called, since dlsym gives null for a name it does
  // not find.
  ASSERT_TRUE(load && getKT && getData && freeKT);
  char error[256];
  // Loads through the library's own entry point, using the fixture's description; the eight BPs
  // read below are its 2 * 2 * 2.
  ASSERT_EQ(load(m_.desc.c_str(), error, sizeof error), RM_OK) << error;
  rm_KT_t* kt = nullptr;
  ASSERT_EQ(getKT(&kt), RM_OK);
  int bps = 0;
  EXPECT_EQ(getData(kt, RM_KT_BP_NUM, &bps), RM_OK);
  EXPECT_EQ(bps, 8);
  EXPECT_EQ(freeKT(kt), RM_OK);
  // Like the central manager, the test keeps the bridge loaded to the end.
}

// The same setup on the larger fixture; only the description differs.
class Bridge4 : public Bridge {
 protected:
  Bridge4() : Bridge("kt4x4x4.desc") {}
};

TEST_F(Bridge4, XCablesFollowTheRingAndSplitWires) {
  rm_KT_t* kt = nullptr;
  ASSERT_EQ(rm_get_KT(&kt), RM_OK);
  EXPECT_EQ(num(kt, RM_KT_BP_NUM), 64);
  std::set<std::string> x;
  for (auto* w : elements(kt, RM_KT_FIRST_WIRE, num(kt, RM_KT_WIRE_NUM))) {
    // An id such as X_R000_X_R100 has 13 characters, with y and z of the two switches at positions
    // 4 and 11. Both must be 00 for the cable to lie on the line looked at.
    std::string id = text(w, RM_WIRE_ID);
    // The cables of the X line at y 0, z 0.
    if (id.size() == 13 && id.compare(0, 3, "X_R") == 0 && id.compare(6, 3, "_X_") == 0 &&
        id.substr(4, 2) == "00" && id.substr(11, 2) == "00")
      x.insert(id);
  }
  // The first four go round the ring 0, 1, 3, 2 and back to 0. The other two, from R100 to R000
  // and from R200 to R300, run against that direction and come from the split wires.
  EXPECT_EQ(x, (std::set<std::string>{"X_R000_X_R100", "X_R100_X_R300", "X_R300_X_R200",
                                      "X_R200_X_R000", "X_R100_X_R000", "X_R200_X_R300"}));
  rm_free_KT(kt);
  rm_nodecard_list_t* list = nullptr;
  // In this fixture every card has an I/O node, unlike the smaller one where only even cards do.
  ASSERT_EQ(rm_get_nodecards("R333", &list), RM_OK);
  for (auto* c : elements(list, RM_NODECARD_LIST_FIRST, 16))
    EXPECT_EQ(num(c, RM_NODECARD_IONODE_NUM), 1);
  rm_free_nodecard_list(list);
}
