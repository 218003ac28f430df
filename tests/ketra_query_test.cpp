// The Ketra query (150) end to end in one process: the simulated bridge serves the 2x2x2
// fixture machine with a booted partition, the central manager's handler answers requests
// over a socket pair as a listener serves them, the commands' reader takes the answer, and
// vtstatus's listings print it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <algorithm>
#include <vector>

#include "client/CmFile.h"
#include "core/ValueElement.h"
#include "client/VtQueryKetra.h"
#include "cm/ketra/cmKtManager.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/usercmd/QueryKetra.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "commands/Vtstatus_cmd_ketra.h"
#include "model/Machine.h"
#include "model/QueryParms.h"
#include "platform/ketra/KtTestSupport.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

using namespace kttest;

namespace {

// Each test starts from a fresh fixture: SetUp stores one booted partition in the simulated
// bridge, loads `scheduling` from it and hands the manager, the query machine and the partition
// table to the handler. A test then calls `ask` for the decoded answer and passes it to `printed`
// for the text of a listing, so the handler and the listings are checked against the same data.
class KetraQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    vt_test::install_config("SCHEDULER_TYPE = BACKFILL\nKETRA_ENABLED = true\nKETRA_ACTIVE = true\n");
    // dlopen gives one shared instance per library, so the description loaded through this handle
    // is the one the manager meets when it opens the same path.
    void* h = dlopen(KT_BRIDGE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    auto load = reinterpret_cast<int (*)(const char*, char*, int)>(dlsym(h, "kt_bridge_load"));
    char why[512];
    ASSERT_EQ(load(fixture.desc.c_str(), why, sizeof why), RM_OK) << why;
    // The partition must be in the bridge before loadResources reads it. R000 and R100 are
    // neighbours along X, which gives the 2x1x1 shape expected later.
    ASSERT_EQ(run(fixture.dir, {KT_VTKTSIM, "-f", fixture.desc, "partition", "VTPART", "-b", "R000,R100", "-c",
                                "TORUS", "-s", "READY", "-u", "alice"})
                  .status,
              0);
    manager.ketraEnabled = true;
    manager.bridgeLibrary = KT_BRIDGE_SO;
    // loadResources fills `scheduling`, so that machine's write lock is held around the call.
    vt_lock_write("SetUp", scheduling.lock(), "kt_machine.lock");
    ASSERT_EQ(manager.loadResources(&scheduling, KT_MODE_FULL), 0);
    vt_unlock("SetUp", scheduling.lock(), "kt_machine.lock");
    QueryKetra::install(&manager, &query, &table);
  }
  // The handler holds pointers to members of the fixture; they are withdrawn here, before gtest
  // destroys the fixture.
  void TearDown() override { QueryKetra::install(nullptr, nullptr, nullptr); }

  // The answer to one request; false when none came or it did not read.
  bool ask(int32_t type, const std::vector<std::string>& names, KtStatusMachine& m, bool& has) {
    int fds[2];
    // An ASSERT needs a function returning void, so a failure here is recorded and the function
    // goes on.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    bool ok = false;
    {
      // The inner block ends both streams before their descriptors are closed below.
      VtStream client(fds[1]), daemon(fds[0]);
      PeerIdentity peer;
      peer.setLocalPeer(fds[0]);
      vt_test::write_user_command(client, 150, [&](VtStream& s) {
        QueryParms request;
        request.flags = type;
        // The names go in the partition list for PARTITIONS alone; every other type, unknown ones
        // included, sends them in the general list.
        for (const std::string& n : names)
          request.list(type == QueryKetra::PARTITIONS ? QueryParms::KETRA_PARTITIONS : QueryParms::KETRA_NAMES)
              .insert(string(n.c_str()));
        ASSERT_TRUE(s.route(static_cast<Element&>(request)));
      }, true);
      vt_test::serve_user_command(daemon, &peer, Machine::get_machine("ktclient"));
      ::shutdown(fds[0], SHUT_WR);
      // The daemon's side has been shut for writing by now, so a short or absent answer meets end
      // of file and gives false instead of blocking. `has` is left as it was when no record
      // arrives.
      client.decode();
      ok = client.skiprecord() && VtQueryKetra::readAnswer(client, m, has);
    }
    close(fds[0]);
    close(fds[1]);
    return ok;
  }

  // Runs f with the printer captured and joins the pieces without separators, since the listings
  // carry their own newlines.
  template <typename F>
  std::string printed(F f) {
    MyName = "vtstatus";
    vt_test::PrinterCapture cap;
    f();
    cap.stop();
    std::string out;
    for (const std::string& l : cap.lines) out += l;
    return out;
  }

  FixtureMachine fixture{"kt2x2x2.desc"};
  cmKtManager manager;
  cmKtMachine scheduling;
  cmKtMachine query{"kt_query_machine.lock"};
  // Built on the address of `scheduling`, so it is declared after it and destroyed before it.
  cmKtPartitionManager table{&scheduling};
};

TEST_F(KetraQuery, TheMachineMapOn2x2x2) {
  KtStatusMachine m;
  bool has = false;
  ASSERT_TRUE(ask(QueryKetra::MACHINE, {}, m, has));
  ASSERT_TRUE(has);
  // Two BPs a side at 8 c-nodes each make 16x16x16. VTPART is booted but no step uses it, so both
  // counts stay 0.
  EXPECT_EQ(printed([&] { DisplayKetraShortFormat(m); }),
            "Name         Base Partitions c-nodes    InQ Run\n"
            "KT2          2x2x2           16x16x16     0   0\n");
  const std::string out = printed([&] { DisplayKetraLongFormat(m); });
  // Planes run from the highest Z down, rows from the highest Y down and columns along X. The
  // digits of an id are X, Y and Z: R011 stands at X=0, Y=1, Z=1.
  const std::string map =
      "\tTotal Ketra Base Partitions  8\n"
      "\tTotal Ketra Compute Nodes    4096\n"
      "\tMachine Size in Base Partitons   X=2 Y=2 Z=2\n"
      "\tMachine Size in Compute Nodes    X=16 Y=16 Z=16\n"
      "\n"
      "\t-- list of base partitions --\n"
      "Z = 1\n=====\n"
      "   +-------------------------+\n"
      "   |        R011|        R111|\n"
      " 1 |      <none>|      <none>|\n"
      "   |      <none>|      <none>|\n"
      "   |-------------------------|\n"
      "   |        R001|        R101|\n"
      " 0 |      <none>|      <none>|\n"
      "   |      <none>|      <none>|\n"
      "   +-------------------------+\n\n"
      "Z = 0\n=====\n"
      "   +-------------------------+\n"
      "   |        R010|        R110|\n"
      " 1 |      <none>|      <none>|\n"
      "   |      <none>|      <none>|\n"
      "   |-------------------------|\n"
      "   |        R000|        R100|\n"
      " 0 |       READY|       READY|\n"
      "   |      VTPART|      VTPART|\n"
      "   +-------------------------+\n\n"
      "\t-- list of wires --\n";
  EXPECT_EQ(out.substr(0, map.size()), map);
  // Every wire of the machine follows, by id (none is in a partition).
  std::vector<std::string> ids;
  // The search starts past the map, and 9 is the length of "Wire Id: ", so each id runs from there
  // to the end of its line.
  for (size_t at = out.find("Wire Id: ", map.size()); at != std::string::npos; at = out.find("Wire Id: ", at + 1))
    ids.push_back(out.substr(at + 9, out.find('\n', at) - at - 9));
  EXPECT_EQ(ids.size(), m.wires.size());
  // Without this, an answer with no wires would pass the count and the order checks alike.
  EXPECT_FALSE(ids.empty());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST_F(KetraQuery, BasePartitionsByNameAndAll) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> bps;
  } cases[] = {
      {{"R100", "R011"}, {"R100", "R011"}},
      {{"All"}, {"R000", "R100", "R010", "R110", "R001", "R101", "R011", "R111"}},
      {{"R999"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    KtStatusMachine m;
    bool has = false;
    // A name that matches nothing, or no name at all, still brings a record: `has` is true and the
    // list is empty.
    ASSERT_TRUE(ask(QueryKetra::BPS, c.names, m, has));
    ASSERT_TRUE(has);
    std::vector<std::string> ids;
    for (const KtStatusBP& b : m.bps) ids.push_back(b.id);
    // Both lists are sorted first, so the order in which BPs arrive is not tested.
    std::vector<std::string> want = c.bps, got = ids;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << (c.names.empty() ? "(none)" : c.names[0]);
  }
  // A type 1 query after a named one routes every BP again.
  KtStatusMachine all;
  bool has = false;
  ASSERT_TRUE(ask(QueryKetra::MACHINE, {}, all, has));
  EXPECT_EQ(all.bps.size(), 8u);

  KtStatusMachine one;
  ASSERT_TRUE(ask(QueryKetra::BPS, {"R000"}, one, has));
  // The whole text is compared, so a second BP left over from the full query above would show.
  EXPECT_EQ(printed([&] { DisplayKetraBasePartitions(one); }),
            "Base Partition Id: R000\n  Base Partition State: UP\n  Location: (0,0,0)\n  C-node Memory: 512 mb\n"
            "  Number of IONodes: 8\n  Sub Divided Busy: False\n  PartitionState=READY Partition=VTPART\n\n");
}

TEST_F(KetraQuery, PartitionsByNameAndUnknownTypes) {
  KtStatusMachine m;
  bool has = false;
  ASSERT_TRUE(ask(QueryKetra::MACHINE, {}, m, has));   // the query machine learns its id
  ASSERT_TRUE(ask(QueryKetra::PARTITIONS, {"all"}, m, has));
  ASSERT_TRUE(has);
  EXPECT_EQ(m.name, "KT2");
  ASSERT_EQ(m.partitions.size(), 1u);
  const std::string out = printed([&] { DisplayKetraPartitions(m); });
  // Found at 0 means the listing begins with this text; the 120 characters leave room for all of
  // it.
  EXPECT_EQ(out.substr(0, 120).find("Partition Id: VTPART\n  Partition Type: HPC\n  Partition State: READY\n"), 0u)
      << out;
  // Size counts c-nodes and shape counts BPs: 4096 over 8 BPs is 512 each, so two make 1024.
  EXPECT_NE(out.find("  Users: alice \n  Connection: TORUS\n  Size: 1024\n  Shape: 2x1x1\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  Base Partition List: R000 R100 \n"), std::string::npos) << out;

  // An unknown name lists nothing; an unknown type is refused (0 and an empty record).
  KtStatusMachine none;
  ASSERT_TRUE(ask(QueryKetra::PARTITIONS, {"NOSUCH"}, none, has));
  EXPECT_TRUE(has);
  EXPECT_TRUE(none.partitions.empty());
  for (int32_t type : {0, 2, 0x2000, 0xC000}) {
    KtStatusMachine refused;
    // A refusal still reads as a complete answer, so `ask` is true and only `has` tells it from a
    // query that matched nothing.
    ASSERT_TRUE(ask(type, {"all"}, refused, has)) << type;
    EXPECT_FALSE(has) << type;
  }
}

}  // namespace
