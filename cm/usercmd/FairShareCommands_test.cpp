// The fair share query (154) and order (155) the way the listener runs them: the request
// written on one end of a socket pair whose kernel credentials prove the requester, the
// command table's handler (or its refusal) on the other, the answer read back; the central
// manager's table and the save directory are looked at afterwards.
#include "cm/usercmd/FairShareOrderInboundTransaction.h"
#include "cm/usercmd/QueryFairShareInboundTransaction.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/VtStream.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"
#include "model/QueryParms.h"
#include "model/VtFairShareParms.h"
#include "net/MachineQueue.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "sync/Clock.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/fairshare/cmFairShareHashtable.h"
#include "cm/model/cmMachine.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/FairShareRequest.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "cm/usercmd/UserCommands.h"

namespace {

std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

class FairShareCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { boot("BACKFILL", true, 100, true); }
  void TearDown() override { stop(); }

  // A central manager of the scheduler type and FAIR_SHARE_TOTAL_SHARES, the test's user an
  // administrator or not, its fair share table made when table is set.
  void boot(const std::string& type, bool administrator, int shares, bool table) {
    stop();
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nSCHEDULER_TYPE = " + type +
                            "\nFAIR_SHARE_INTERVAL = 2\nFAIR_SHARE_TOTAL_SHARES = " + std::to_string(shares) +
                            "\nVANTREL_ADMIN = " + (administrator ? me() : std::string("daemon")) + "\n");
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    if (table) {
      global = std::make_unique<cmFairShareHashtable>("globalCMFairShareHashtable");
      cmFairShareHashtable::install(global.get());
    }
    client = Machine::get_machine("fsclient");
    cap.printer()->add_flags(D_FAIRSHARE);
  }
  void stop() {
    for (cmMachine* m : schedds)
      if (MachineQueue* q = m->queueFor(VtMachine::SCHEDD)) q->stop();
    for (cmMachine* m : schedds) m->rel_ref(nullptr);
    schedds.clear();
    cmFairShareHashtable::install(nullptr);
    global.reset();
    if (client) client->rel_ref(nullptr);
    client = nullptr;
    if (!c) return;
    vt_test::keep_records(c.get());
    c.reset();
    cmStatus::thestatus = nullptr;
    cmModel::themodel = nullptr;
  }

  // A schedd that has sent its table (alice's 100 CPU seconds), up or down; its orders wait
  // at a loopback port that never answers. Without a port its queue cannot be made.
  cmMachine* contributor(const std::string& name, bool up, bool port = true) {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string full = std::string(t->name()) + "-" + name;
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(full.c_str()));
    m->set_schedd_state(up ? 0 : 7);
    m->set_address(string("127.0.0.1"));
    if (port) m->setOwnDaemonPort(VtMachine::SCHEDD, 1);
    schedds.push_back(m);
    FairShareHashtable sent("sent");
    FairShareData* d = new FairShareData(string("alice"), 100, Clock::now(), FairShare::USER, -1, 0);
    sent.insert(d->fs_key, d, "test");
    global->receiveNewData(string(full.c_str()), &sent, "test");
    return m;
  }
  int records() {
    global->readLock("test");
    int n = global->count();
    global->unlock("test");
    return n;
  }

  // One request of code served by handler (the code's own by default); the ints answered,
  // at most max of them.
  std::vector<int> request(int code, const std::function<void(VtStream&)>& body, int max,
                           CommandHandler handler = nullptr) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket::setTimeout(fds[1], 30);
    std::vector<int> got;
    {
      VtStream cs(fds[1]), daemon(fds[0]);
      PeerIdentity peer;
      EXPECT_EQ(peer.setLocalPeer(fds[0]), 0);
      vt_test::write_user_command(cs, code, body, false);
      daemon.decode();
      TransActionHeader in;
      EXPECT_TRUE(daemon.skiprecord() && in.route(daemon));
      daemon.set_route_flag(in.route_word);
      daemon.set_peer_version(in.version);
      if (!handler) handler = UserCommands::commandHandler(code);
      served = handler ? handler(daemon, client, &peer) : -1;
      shutdown(fds[0], SHUT_WR);
      cs.decode();
      if (cs.skiprecord())
        for (int i = 0; i < max; ++i) {
          int v = 0;
          if (!cs.route(v)) break;
          got.push_back(v);
        }
    }
    close(fds[0]);
    close(fds[1]);
    return got;
  }
  int order(const VtFairShareParms& p, CommandHandler handler = nullptr) {
    std::vector<int> got = request(155, [&](VtStream& s) {
      ASSERT_TRUE(s.route(static_cast<Element&>(const_cast<VtFairShareParms&>(p))));
    }, 2, handler);
    EXPECT_EQ(got.size(), 1u) << "one answer per order";
    return got.empty() ? -1000 : got[0];
  }
  std::vector<int> query(int32_t flags) {
    return request(154, [&](VtStream& s) {
      QueryParms q;
      q.flags = flags;
      ASSERT_TRUE(s.route(static_cast<Element&>(q)));
    }, 5);
  }
  int logged(const std::string& text) { return cap.count_containing(text); }

  std::unique_ptr<cmStatus> c;
  std::unique_ptr<cmFairShareHashtable> global;
  Machine* client = nullptr;
  std::vector<cmMachine*> schedds;
  int served = -1;
  vt_test::PrinterCapture cap;
};

// The requester comes first, then the scheduler, then fair share being on; the query's
// refusal is number_of_entries alone and the ending integer, the order's its one reply.
TEST_F(FairShareCommandTest, RefusalsOfTheQueryAndTheOrder) {
  const struct Row {
    const char* type;
    bool administrator;
    int shares;
    bool table;
    int code;
  } rows[] = {
      {"BACKFILL", false, 100, true, FairShareRequest::NO_PERMISSION},
      {"HOLD_AND_DEFER", false, 0, true, FairShareRequest::NO_PERMISSION},
      {"HOLD_AND_DEFER", true, 100, true, FairShareRequest::NOT_SUPPORTED},
      {"API", true, 100, true, FairShareRequest::NOT_SUPPORTED},
      {"BACKFILL", true, 0, true, FairShareRequest::NOT_ENABLED},
      {"BACKFILL", true, 100, false, FairShareRequest::NOT_ENABLED},
  };
  for (const Row& r : rows) {
    boot(r.type, r.administrator, r.shares, r.table);
    const std::string what = std::string(r.type) + " admin " + std::to_string(r.administrator) + " shares " +
                             std::to_string(r.shares) + " table " + std::to_string(r.table);
    // The ending integer is an int element (type 37).
    EXPECT_EQ(query(QueryParms::QUERY_ALL), (std::vector<int>{r.code, 37, r.administrator ? 1 : 0})) << what;
    EXPECT_EQ(served, 1) << what;
    EXPECT_EQ(order(VtFairShareParms(VtFairShareParms::RESTORE_OR_RESET, string(""), string(""))), r.code) << what;
    EXPECT_EQ(served, 1) << what;
  }
  EXPECT_EQ(logged("FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: " + me() + " is not a Vantrel administrator."), 2);
  EXPECT_EQ(logged("FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_SUPPORTED"), 2);
  EXPECT_EQ(logged("Fair Share Scheduling does not support the HOLD_AND_DEFER scheduler."), 1);
  EXPECT_EQ(logged("Fair Share Scheduling does not support the API scheduler."), 1);
}

// A record the command table refuses for its role (a requester not in VANTREL_ADMIN, even
// one the configuration names by now) is answered -41 and the connection goes on; nothing
// is changed.
TEST_F(FairShareCommandTest, AnOrderRefusedByTheCommandTableReadsMinus41) {
  contributor("a", true);
  CommandHandler refusal = UserCommands::commandRefusal(155);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(order(VtFairShareParms(VtFairShareParms::RESTORE_OR_RESET, string(""), string("")), refusal),
            FairShareRequest::NO_PERMISSION);
  EXPECT_EQ(served, 1);
  EXPECT_EQ(records(), 1);
  EXPECT_EQ(UserCommands::commandRefusal(154), nullptr);
}

// Bad input: an order that does not read answers -6, an unknown operation 0; neither
// changes the table.
TEST_F(FairShareCommandTest, BadOrdersChangeNothing) {
  contributor("a", true);
  std::vector<int> got = request(155, [](VtStream& s) {
    string not_an_order("RESET");
    ASSERT_TRUE(s.route(not_an_order));
  }, 2);
  EXPECT_EQ(got, std::vector<int>{FairShareRequest::CANT_TRANSMIT});
  EXPECT_EQ(logged("API_CANT_TRANSMIT: Cannot receive fair_share_request."), 1);
  EXPECT_EQ(order(VtFairShareParms(7, string("/tmp"), string("/tmp/x"))), 0);
  EXPECT_EQ(records(), 1);
  EXPECT_EQ(logged("order has been sent"), 0);
}

// SAVE writes a new file in an absolute directory only, renamed onto its name once whole:
// every refusal answers -43 and leaves the directory as it was; a name that is a symbolic
// link is replaced, its target never written.
TEST_F(FairShareCommandTest, SaveWritesOnlyAFreshFileInTheSaveDirectory) {
  contributor("a", true);
  vt_test::TempDir dir("fs_save");
  vt_test::TempDir other("fs_other");
  ASSERT_TRUE(dir.ok() && other.ok());
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  { std::ofstream(other.file("target")) << "kept\n"; }
  ASSERT_EQ(symlink(other.file("target").c_str(), dir.file("link").c_str()), 0);
  const std::string d = dir.path();
  const struct Row {
    std::string savedir, savefile;
    int reply;
  } rows[] = {
      {"", d + "/fs", FairShareRequest::CANT_WRITE_FILE},
      {d, "", FairShareRequest::CANT_WRITE_FILE},
      {"relative", "relative/fs", FairShareRequest::CANT_WRITE_FILE},
      {d + "/sub/..", d + "/sub/../fs", FairShareRequest::CANT_WRITE_FILE},
      {d, other.file("fs"), FairShareRequest::CANT_WRITE_FILE},
      {d, d + "/sub/fs", FairShareRequest::CANT_WRITE_FILE},
      {d + "/missing", d + "/missing/fs", FairShareRequest::CANT_WRITE_FILE},
      {d, d + "/link", FairShareRequest::OK},
      {d, d + "/fs.save", FairShareRequest::OK},
  };
  for (const Row& r : rows) {
    const std::set<std::string> before = entries(d);
    const int reply = order(VtFairShareParms(VtFairShareParms::SAVE, string(r.savedir.c_str()), string(r.savefile.c_str())));
    EXPECT_EQ(reply, r.reply) << r.savedir << " " << r.savefile;
    std::set<std::string> expected = before;
    if (r.reply == FairShareRequest::OK) expected.insert(r.savefile.substr(d.size() + 1));
    EXPECT_EQ(entries(d), expected) << r.savefile << ": no other file, no temporary file";
  }
  EXPECT_EQ(entries(other.path()), std::set<std::string>{"target"});
  std::ifstream target(other.file("target"));
  std::string kept;
  std::getline(target, kept);
  EXPECT_EQ(kept, "kept");
  struct stat st {};
  ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(stat(dir.file("fs.save").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(records(), 1);
}

// RESTORE and RESET need every contributing schedd up, and one at least (-38); RESTORE
// reads only a regular file named by an absolute path (-42). A refused order leaves the
// table as it was.
TEST_F(FairShareCommandTest, RestoreAndResetRefusals) {
  vt_test::TempDir dir("fs_restore");
  ASSERT_TRUE(dir.ok());
  { std::ofstream(dir.file("garbage")) << "not a save file\n"; }
  ASSERT_EQ(symlink(dir.file("garbage").c_str(), dir.file("link").c_str()), 0);
  const struct Row {
    const char* what;
    std::vector<std::pair<bool, bool>> schedds;   // up, port known
    std::string file;
    int reply;
  } rows[] = {
      {"no schedd has contributed", {}, "", FairShareRequest::SCHEDD_DOWN},
      {"one of two down", {{true, true}, {false, true}}, "", FairShareRequest::SCHEDD_DOWN},
      {"restore, one down", {{false, true}}, dir.file("garbage"), FairShareRequest::SCHEDD_DOWN},
      {"no port to the schedd", {{true, false}}, "", FairShareRequest::SCHEDD_DOWN},
      {"relative file", {{true, true}}, "garbage", FairShareRequest::CANT_READ_FILE},
      {"missing file", {{true, true}}, dir.file("none"), FairShareRequest::CANT_READ_FILE},
      {"a directory", {{true, true}}, dir.path(), FairShareRequest::CANT_READ_FILE},
      {"a symbolic link", {{true, true}}, dir.file("link"), FairShareRequest::CANT_READ_FILE},
      {"not a save file", {{true, true}}, dir.file("garbage"), FairShareRequest::CANT_READ_FILE},
  };
  int row = 0;
  for (const Row& r : rows) {
    boot("BACKFILL", true, 100, true);
    int n = 0;
    ++row;
    for (const auto& s : r.schedds) contributor("r" + std::to_string(row) + "-" + std::to_string(n++), s.first, s.second);
    const int before = records();
    EXPECT_EQ(order(VtFairShareParms(VtFairShareParms::RESTORE_OR_RESET, string(""), string(r.file.c_str()))), r.reply)
        << r.what;
    EXPECT_EQ(records(), before) << r.what;
  }
  EXPECT_EQ(logged("order has been sent"), 0);
  EXPECT_EQ(logged("No Schedd machine is known to the CM right now. The request can't be processed."), 1);
}

// RESET clears the table and orders every schedd up; RESTORE of a saved file clears it and
// sends the restored table to the first schedd, RESET to the others. The query then lists
// what the table holds.
TEST_F(FairShareCommandTest, ResetAndRestoreClearTheTableAndOrderTheSchedds) {
  vt_test::TempDir dir("fs_orders");
  ASSERT_TRUE(dir.ok());
  contributor("a", true);
  contributor("b", true);
  EXPECT_EQ(query(QueryParms::QUERY_ALL)[0], 1);
  ASSERT_EQ(order(VtFairShareParms(VtFairShareParms::SAVE, string(dir.path().c_str()),
                                   string(dir.file("fs").c_str()))), 0);

  EXPECT_EQ(order(VtFairShareParms(VtFairShareParms::RESTORE_OR_RESET, string(""), string(dir.file("fs").c_str()))), 0);
  EXPECT_EQ(records(), 0) << "empty until the first schedd acknowledges";
  EXPECT_EQ(logged("FAIRSHARE: FairShareOrderCmd: RESTORE order has been sent to Schedd " + std::string(schedds[0]->name().c_str())), 1);
  EXPECT_EQ(logged("FAIRSHARE: FairShareOrderCmd: RESET order has been sent to Schedd " + std::string(schedds[1]->name().c_str())), 1);

  contributor("c", true);
  EXPECT_EQ(order(VtFairShareParms(VtFairShareParms::RESTORE_OR_RESET, string(""), string(""))), 0);
  EXPECT_EQ(records(), 0);
  EXPECT_EQ(logged("RESET order has been sent to Schedd"), 4);
  std::vector<int> head = query(QueryParms::QUERY_ALL);
  ASSERT_EQ(head.size(), 5u);
  EXPECT_EQ(head[0], 0);
  EXPECT_NEAR(head[1], static_cast<int>(Clock::now()), 5);
  EXPECT_EQ(head[2], 100);
  EXPECT_EQ(head[3], 2);
}

// The whole answer of a named query in its order: the counts and settings, the five lists,
// the ending integer; a name without a record has 0 used shares.
TEST_F(FairShareCommandTest, ANamedQueryAnswersEveryListInOrder) {
  contributor("a", true);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket::setTimeout(fds[1], 30);
  {
    VtStream cs(fds[1]), daemon(fds[0]);
    PeerIdentity peer;
    ASSERT_EQ(peer.setLocalPeer(fds[0]), 0);
    vt_test::write_user_command(cs, 154, [](VtStream& s) {
      QueryParms q;
      q.flags = QueryParms::QUERY_USER | QueryParms::QUERY_GROUP;
      q.list(QueryParms::USERS).insert(string("alice"));
      q.list(QueryParms::USERS).insert(string("bob"));
      q.list(QueryParms::GROUPS).insert(string("staff"));
      ASSERT_TRUE(s.route(static_cast<Element&>(q)));
    }, false);
    EXPECT_EQ(vt_test::serve_user_command(daemon, &peer, client), 1);
    shutdown(fds[0], SHUT_WR);
    cs.decode();
    ASSERT_TRUE(cs.skiprecord());
    int count = 0, now = 0, total = 0, interval = 0, element = 0, ending = -1;
    Vector<string> names;
    Vector<int32_t> types, allocated, used, used_kt;
    ASSERT_TRUE(cs.route(count) && cs.route(now) && cs.route(total) && cs.route(interval));
    ASSERT_TRUE(names.route(cs) && types.route(cs) && allocated.route(cs) && used.route(cs) && used_kt.route(cs));
    ASSERT_TRUE(cs.route(element) && cs.route(ending));
    EXPECT_EQ(element, 37);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(names.size(), 3);
    EXPECT_STREQ(names[0].c_str(), "alice");
    EXPECT_STREQ(names[1].c_str(), "bob");
    EXPECT_STREQ(names[2].c_str(), "staff");
    ASSERT_EQ(types.size(), 3);
    EXPECT_EQ(types[0], 0);
    EXPECT_EQ(types[2], 1);
    ASSERT_EQ(used.size(), 3);
    EXPECT_EQ(used[1], 0);
    EXPECT_EQ(used_kt.size(), 3);
    EXPECT_EQ(allocated.size(), 3);
    EXPECT_EQ(ending, 1);
  }
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
