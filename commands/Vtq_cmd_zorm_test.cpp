/*
 * Tests the workload statistics from the wire format up to the printed listing. Small servers on
 * loopback ports play the startd, each with its own answer function, while a private munged serves
 * authentication. The fixture writes their ports into a configuration, so the code under test
 * finds them by machine name. Output is captured from stderr and the process-wide exit code is
 * reset around each test.
 */
#include "commands/Vtq_cmd_zorm.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/CmFile.h"
#include "client/VtQueryZormStat.h"
#include "commands/Vtq_cmd_options.h"
#include "core/VtStream.h"
#include "core/string.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "net/TransAction.h"
#include "tests/support/PrivateMunged.h"
#include "tests/support/VtConfigSupport.h"

namespace {

// cpu_total and the virtual memory figures exceed 32 bits, so a value narrowed on the way to the
// output would show.
ZormStat figures(const std::string& step) {
  ZormStat s;
  s.step_id = step;
  s.cpu_snapshot = 37;
  s.cpu_total = 5000000123LL;
  s.real_memory_snapshot = 2048;
  s.real_memory_high_water = 4096;
  s.virtual_memory_snapshot = 6000000000LL;
  s.virtual_memory_high_water = 6000000512LL;
  s.large_page_snapshot = 0;
  return s;
}

// Must be kept in step with the values set in figures().
const char* const FIGURES =
    "\tResource: CPU\n\t\tsnapshot: 37\n\t\ttotal: 5000000123\n"
    "\tResource: Real Memory\n\t\tsnapshot: 2048\n\t\thigh water: 4096\n"
    "\tResource: Virtual Memory\n\t\tsnapshot: 6000000000\n\t\thigh water: 6000000512\n"
    "\tResource: Large Page Memory\n\t\tsnapshot: 0\n";

// A stand-in startd on a loopback port: reads each connection's opening record and its
// statistics requests, and answers each step with what answer gives (a result, figures).
class StandInStartd {
 public:
  using Answer = std::function<int32_t(const std::string& step, ZormStat& stat)>;
  explicit StandInStartd(Answer answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is 0, so the system picks a free one and getsockname reads it back.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd_, 8);
    // Started last, because serve() uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInStartd() {
    // On Linux, shutdown wakes a thread blocked in accept, so serve() returns and the join can
    // finish.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port = 0;
  // Counted in the server thread and read by the test thread, hence atomic.
  std::atomic<int> requests{0};

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        // The stream lives in an inner block, so it is gone before its descriptor is closed.
        VtStream s(c);
        s.decode();
        unsigned magic = 0;
        string credential;
        // The opening record is read to get past it; neither the magic nor the credential is
        // checked here.
        if (s.skiprecord() && s.route(magic) && s.route(credential)) {
          // One connection may carry several requests; the loop ends when no further record
          // arrives or one cannot be read.
          while (s.skiprecord()) {
            TransActionHeader h;
            int32_t flags = 0;
            string id;
            if (!h.route(s) || !s.route(flags) || !s.route(id)) break;
            ++requests;
            ZormStat stat;
            int32_t result = answer_(id.c_str(), stat);
            if (!VtQueryZormStat::writeReply(s, result, &stat)) break;
            // Turns the stream back to reading after the reply was written.
            s.decode();
          }
        }
      }
      close(c);
    }
  }
  Answer answer_;
  int fd_ = -1;
  std::thread thread_;
};

// node1 runs h.1.0 (its figures) and not h.2.0; node2 does not enforce consumable
// resources; node3's port has no listener.
class ZormDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    vt_test::PrivateMunged& munged = vt_test::PrivateMunged::shared();
    ASSERT_TRUE(munged.running()) << munged.why();
    // Binding a port and closing it again gives a number on which nobody listens, so connections
    // to node3 are refused.
    int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
    int dead_port = ntohs(a.sin_port);
    close(closed);
    // Builds one machine stanza; every machine has the same address and differs only by name and
    // port.
    auto machine = [](const char* name, int port) {
      return std::string("machine ") + name + " {\n  address = 127.0.0.1\n  startd_stream_port = " +
             std::to_string(port) + "\n}\n";
    };
    // The servers are members, already running when SetUp is called, so their ports are known
    // here.
    vt_test::install_config(std::string("ZORM = true\nMUNGE_SOCKET = ") +
                            vt_test::PrivateMunged::shared().socket() + "\n" +
                            machine("node1", node1_.port) + machine("node2", node2_.port) +
                            machine("node3", dead_port));
    set_rc(0);
  }
  void TearDown() override { set_rc(0); }

  StandInStartd node1_{[](const std::string& step, ZormStat& s) {
    // Both returns are spelled as int32_t because a lambda without a declared return type must
    // return one type throughout.
    if (step != "h.1.0") return int32_t{VtQueryZormStat::NOT_RUNNING};
    s = figures(step);
    return int32_t{VtQueryZormStat::OK};
  }};
  StandInStartd node2_{[](const std::string&, ZormStat&) {
    return int32_t{VtQueryZormStat::NOT_ENFORCED};
  }};
};

std::string captured(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// The figures, the CPU and large page snapshots as 32-bit and the rest as 64-bit integers.
TEST(ZormDisplayInfo, PrintsEveryFigureUnderItsHost) {
  // In the escaped host below, the literal is split after \x1b because the letters d and e would
  // otherwise be read as further hex digits.
  ZormStat s = figures("h.1.0");
  int rc = 0;
  EXPECT_EQ(std::string("node1:\n") + FIGURES,
            captured([&] { rc = DisplayZormStatInfo("node1", &s); }));
  EXPECT_EQ(rc, 0);
  // A host's control characters print escaped.
  EXPECT_EQ(std::string("no\\x1bde:\n") + FIGURES,
            captured([&] { DisplayZormStatInfo("no\x1b" "de", &s); }));
  EXPECT_EQ("", captured([&] { rc = DisplayZormStatInfo("node1", nullptr); }));
  EXPECT_EQ(rc, -1);
}

// One step on one host: each answer of the startd and an unreachable one.
TEST_F(ZormDisplay, OneStepOnOneHost) {
  const std::string mine = MyName;
  // The last two rows fail in different ways, a port without a listener and a name absent from the
  // configuration, yet must give the same message, result and exit code.
  struct Case {
    const char* host;
    const char* step;
    std::string out;
    int rc, exit_code;
  } cases[] = {
      {"node1", "h.1.0", std::string("===== Job Step h.1.0 =====\nnode1:\n") + FIGURES, 0, 0},
      {"node1", "h.2.0", "node1:\n\tStep h.2.0 is not currently running.\n", 0, 0},
      {"node2", "h.1.0", "node2:\n\tConsumable Resources are not being enforced.\n", 0, 0},
      {"node3", "h.1.0",
       mine + ": 2512-301 An error occurred while receiving data from the Vantrel_startd daemon "
              "on host node3.\n", -1, 1},
      {"elsewhere", "h.1.0",
       mine + ": 2512-301 An error occurred while receiving data from the Vantrel_startd daemon "
              "on host elsewhere.\n", -1, 1},
  };
  for (const Case& c : cases) {
    // Reset for each row, as a failing one leaves the exit code at 1 for the next.
    set_rc(0);
    int rc = 0;
    EXPECT_EQ(c.out, captured([&] { rc = ProcessZormStat({c.host}, {c.step}); })) << c.host;
    EXPECT_EQ(rc, c.rc) << c.host;
    EXPECT_EQ(get_rc(), c.exit_code) << c.host;
  }
}

// Every running step of the answer, one banner each and one block per machine; the
// machine that cannot be asked makes the exit code 1 and the others are still shown.
TEST_F(ZormDisplay, EveryRunningStepOnEachOfItsMachines) {
  std::vector<VtMachine*> machines;
  for (const char* name : {"node1", "node2", "node3"}) {
    VtMachine* m = new VtMachine();
    m->set_name(name);
    // The test takes its own reference, so the machines outlast the deletion of the job and are
    // let go by rel_ref at the end.
    m->get_ref("test");
    machines.push_back(m);
  }
  Job* job = new Job();
  job->set_id("h.1");
  auto add_step = [&](const char* id, int state, std::vector<VtMachine*> on) {
    Step* s = new Step();
    s->set_id(id);
    s->set_state(state);
    for (VtMachine* m : on) s->addMachine(m);
    job->addStep(s);
  };
  // Covers the three outcomes in one walk: figures from node1, no enforcement on node2 and no
  // connection to node3.
  add_step("h.1.0", Step::RUNNING, machines);
  // An idle step must leave no trace in the output, not even a banner.
  add_step("h.1.1", Step::IDLE, {});
  // node1 answers that this step is not running, as when a step ends between the job query and the
  // statistics query; its banner is already out by then.
  add_step("h.2.0", Step::RUNNING, {machines[0]});
  const std::string mine = MyName;
  EXPECT_EQ(std::string("===== Job Step h.1.0 =====\nnode1:\n") + FIGURES +
                "node2:\n\tConsumable Resources are not being enforced.\n" + mine +
                ": 2512-301 An error occurred while receiving data from the Vantrel_startd "
                "daemon on host node3.\n"
                "===== Job Step h.2.0 =====\nnode1:\n\tStep h.2.0 is not currently running.\n",
            captured([&] { EXPECT_EQ(ProcessJobsForZormStat({job}), 0); }));
  // The error on node3 stays in the exit code although the function returned 0 and a later machine
  // answered.
  EXPECT_EQ(get_rc(), 1);
  delete job;
  for (VtMachine* m : machines) m->rel_ref("test");

  set_rc(0);
  EXPECT_EQ(mine + ": There is currently no job status to report.\n",
            captured([] { ProcessJobsForZormStat({}); }));
  EXPECT_EQ(get_rc(), 0);
}

// Without enforcement vtq -w asks nobody; with it, a host and a step ask that host, and
// otherwise the job query's answer is walked.
TEST_F(ZormDisplay, WorkloadCycle) {
  const std::string mine = MyName;
  VtqOptions o;
  int asked = 0;
  // Succeeds but leaves the list empty, so the walk finds no running step; the counter tells
  // whether the job query was made at all.
  auto ask = [&](std::vector<Job*>&) {
    ++asked;
    return 0;
  };
  EXPECT_EQ(mine + ": There is currently no job status to report.\n",
            captured([&] { EXPECT_EQ(vtq_workload_cycle(o, ask), 0); }));
  EXPECT_EQ(asked, 1);
  o.steps = {"h.1.0"};
  o.hosts = {"node1"};
  EXPECT_EQ(std::string("===== Job Step h.1.0 =====\nnode1:\n") + FIGURES,
            captured([&] { EXPECT_EQ(vtq_workload_cycle(o, ask), 0); }));
  // Still 1: with a host and a step given, the startd is asked directly and the job query is left
  // out.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(node1_.requests.load(), 1);

  // Replaces the whole configuration; the options still name a host and a step, which must no
  // longer matter.
  vt_test::install_config(std::string("ZORM = false\nMUNGE_SOCKET = ") +
                          vt_test::PrivateMunged::shared().socket() + "\n");
  EXPECT_EQ(mine + ": Consumable resources are not being enforced for this cluster.\n",
            captured([&] { EXPECT_EQ(vtq_workload_cycle(o, ask), 0); }));
  // Without hosts the options would lead to the job query, so the unchanged count shows that
  // enforcement is checked first.
  o.hosts.clear();
  captured([&] { vtq_workload_cycle(o, ask); });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(node1_.requests.load(), 1);
}

// The reply as the startd writes it reads back whole; a result the query does not know
// and a step id past its bound do not read (nor are they written).
TEST(ZormStatReply, ReadsWhatTheStartdWrites) {
  // reads is the expected result of readReply: 1 for a reply it accepts, 0 for one it rejects.
  // Result 7 can be written but is rejected on reading.
  struct Case {
    int32_t result;
    std::string step;
    int reads;
  } cases[] = {{VtQueryZormStat::OK, "h.1.0", 1},
               {VtQueryZormStat::NOT_RUNNING, "", 1},
               {VtQueryZormStat::NOT_ENFORCED, "", 1},
               {VtQueryZormStat::REFUSED, "", 1},
               {7, "", 0},
               {VtQueryZormStat::OK, std::string(VtQueryZormStat::MAX_STEP_ID + 1, 'x'), 0}};
  for (const Case& c : cases) {
    VtStream out;
    ZormStat s = figures(c.step);
    // writeReply refuses the overlong id, so the record is put together by hand to test the
    // reading side too; it holds only the result and the id.
    if (c.step.size() > VtQueryZormStat::MAX_STEP_ID) {
      VtStream refused;
      EXPECT_FALSE(VtQueryZormStat::writeReply(refused, c.result, &s));
      out.encode();
      int32_t r = c.result;
      string id(c.step.c_str());
      ASSERT_TRUE(out.route(r) && out.route(id) && out.endofrecord(1));
    } else {
      ASSERT_TRUE(VtQueryZormStat::writeReply(out, c.result, &s));
    }
    // A second stream reads the bytes the first one collected, so no socket is needed.
    VtStream in(out.buffer().data(), out.buffer().size());
    in.decode();
    ASSERT_TRUE(in.skiprecord());
    // A value that none of the cases uses.
    int32_t result = -100;
    ZormStat back;
    EXPECT_EQ(VtQueryZormStat::readReply(in, result, back), c.reads) << c.result;
    if (c.reads && c.result == VtQueryZormStat::OK) {
      EXPECT_EQ(back.step_id, "h.1.0");
      EXPECT_EQ(back.cpu_total, s.cpu_total);
      EXPECT_EQ(back.virtual_memory_high_water, s.virtual_memory_high_water);
      EXPECT_EQ(back.large_page_snapshot, s.large_page_snapshot);
    }
  }
}

// A request is one step: other flags, no id, two ids and an id past the bound are refused.
TEST(ZormStatRequest, OneStepOnly) {
  VtQueryZormStat q;
  // One character past the bound, the shortest id that must be refused for its length.
  std::string a = "h.1.0", b = "h.1.1", empty, longer(VtQueryZormStat::MAX_STEP_ID + 1, 'x');
  char* one[] = {a.data(), nullptr};
  char* two[] = {a.data(), b.data(), nullptr};
  char* none[] = {nullptr};
  char* blank[] = {empty.data(), nullptr};
  char* too_long[] = {longer.data(), nullptr};
  // The same list passes with 4 and fails with 1, so the flag alone makes the difference here.
  EXPECT_EQ(q.setRequest(4, one, 0, 0), 0);
  EXPECT_EQ(q.setRequest(1, one, 0, 0), -1);
  for (char** list : {two, none, blank, too_long}) EXPECT_EQ(q.setRequest(4, list, 0, 0), -1);
  // count starts at 5 to show that getObjs sets it to 0 when it fails.
  int count = 5, error = 0;
  EXPECT_EQ(q.getObjs(0, "node1", &count, &error), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(error, VtQueryZormStat::BAD_REQUEST);
}

}  // namespace
