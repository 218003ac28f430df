// The schedd's reservations as a process, with a scripted central manager: a make request
// from a command of this host goes on as 123 with the owner and the administrator flag of
// the requester's credential and a number never given twice across a SIGKILL; the central
// manager's 124 and 125 are stored before they are answered, refused from any other peer;
// reservation accounting writes the history line of an ended reservation.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "client/JobFile.h"
#include "client/JobManagement.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "core/string.h"
#include "log/VtError.h"
#include "model/Job.h"
#include "model/Step.h"
#include "peers/schedd/ScheddSpool.h"
#include "model/Reservation.h"
#include "model/ReservationRc.h"
#include "model/ReservationRequests.h"
#include "net/OutboundTransAction.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "tests/harness/Harness.h"
#include "tests/harness/ScriptedCentralManager.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

std::string account(uid_t uid) {
  struct passwd* pw = getpwuid(uid);
  return pw ? pw->pw_name : "";
}

// vtmkres's exchange with the schedd: the request, then the answer.
class MakeClient : public OutboundTransAction {
 public:
  explicit MakeClient(VtMakeReservationParms& r) : OutboundTransAction(VT_RESERVATION_MAKE, VT_STREAM_SOCKET), _r(r) {}
  void do_command() override {
    VtStream* s = stream();
    Element* e = &_r;
    s->encode();
    _status = s->route(e) && s->endofrecord(1) && read_make_reservation_answer(*s, result, id);
  }
  int32_t result = 99;
  std::string id;

 private:
  VtMakeReservationParms& _r;
};

class ScheddReservationProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
    for (const char* d : {"comm", "spool", "log"}) ASSERT_EQ(0, mkdir(dir_.file(d).c_str(), 0700));
    ASSERT_EQ(0, chmod(dir_.file("comm").c_str(), 0711));
    ASSERT_TRUE(cm_.start());
    schedd_port_ = free_port();
    std::string cfg = "COMM = " + dir_.file("comm") + "\nSPOOL = " + dir_.file("spool") +
                      "\nLOG = " + dir_.file("log") +
                      "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cm_.port()) +
                      "\nCOLLECTOR_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port_) +
                      "\nSTARTD_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nACCT = A_RES" +
                      "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
                      "\nmachine localhost {\n  central_manager = true\n  schedd_runs_here = true\n}\n";
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelConfig = Vantrel_config\n"));
  }
  // The central manager is cmhost, which no one runs: the scripted one speaks for localhost,
  // a daemon of this machine that is no central manager.
  void no_central_manager_here() {
    std::string cfg = read_file(dir_.file("Vantrel_config"));
    size_t at = cfg.find("  central_manager = true\n");
    cfg.replace(at, strlen("  central_manager = true\n"), "  central_manager = false\n");
    cfg += "machine cmhost {\n  central_manager = true\n}\n";
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
  }

  std::vector<std::string> env() const { return {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")}; }
  std::string log() const { return read_file(dir_.file("log/ScheddLog")); }

  void start_schedd() {
    ASSERT_TRUE(schedd_.start(VT_SCHEDD_PATH, {"-f", "-c", dir_.file("comm")}, env(),
                              dir_.file("schedd.out")));
    ASSERT_TRUE(poll_until([&] {
      return count_in_file(dir_.file("log/ScheddLog"), "Vantrel_schedd: started.") == starts_ + 1;
    })) << read_file(dir_.file("schedd.out"));
    ++starts_;
    ASSERT_EQ(0, chmod((dir_.file("comm") + "/" + ScheddUnixStreamFileName).c_str(), 0777));
  }

  // A make request from a child as the jobs' owner, stating another owner and the
  // administrator flag: the child's exit status; the answer in result and id.
  int make_as_owner(int32_t& result, std::string& id, const char* job_command_file = "") {
    int out[2];
    if (pipe(out) != 0) return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
      ::close(out[0]);
      struct passwd* pw = getpwuid(owner_uid());
      if (geteuid() == 0 && (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 ||
                             setuid(owner_uid()) != 0))
        _exit(2);
      VtMakeReservationParms r;
      r.start_time = 2000000000;
      r.duration = 3600;
      r.data_type = RESERVATION_BY_NODE;
      r.number_of_nodes = 1;
      r.owner = "root";
      r.is_administrator = 1;
      r.schedd_host = "elsewhere";
      r.reservation_number = 77;
      r.job_command_file = job_command_file;
      string err;
      int fd = Socket::connectUnix((dir_.file("comm") + "/" + ScheddUnixStreamFileName).c_str(), err);
      if (fd < 0) _exit(3);
      VtStream s(fd, true);
      auto* t = new MakeClient(r);
      t->get_ref("test");
      if (t->executeCommand(&s) != 1) _exit(4);
      std::string line = std::to_string(t->result) + " " + t->id;
      if (::write(out[1], line.data(), line.size()) < 0) _exit(5);
      _exit(0);
    }
    ::close(out[1]);
    char buf[512] = {0};
    ssize_t n = ::read(out[0], buf, sizeof buf - 1);
    ::close(out[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    if (n > 0) {
      std::string line(buf, static_cast<size_t>(n));
      result = std::stoi(line);
      id = line.substr(line.find(' ') + 1);
    }
    return WEXITSTATUS(status);
  }

  // A job (one step unless text says otherwise) submitted from a child as the jobs' owner,
  // its first step stating a binding and the request requested: the child's exit status (0:
  // queued as job 1).
  int submit_bound_job(const char* text = "# @ queue\n/bin/true\n", const char* requested = "localhost.8.r") {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
      struct passwd* pw = getpwuid(owner_uid());
      if (geteuid() == 0 && (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 ||
                             setuid(owner_uid()) != 0))
        _exit(2);
      JobFile f;
      VtError* errors = nullptr;
      if (f.parse("bound.cmd", text, errors) != 0) _exit(3);
      Job* job = f.buildJob("x");
      JobStepList::cursor_t cur = nullptr;
      Step* st = job->getFirstStep(cur);
      st->set_reservationIds("localhost.9.r", requested);
      st->set_reservationBindingMethod(Step::BIND_SOFT);
      string err;
      int fd = Socket::connectUnix((dir_.file("comm") + "/" + ScheddUnixStreamFileName).c_str(), err);
      if (fd < 0) _exit(4);
      VtStream s(fd, true);
      auto* t = new SubmitJobTransaction(job, f, "", "");
      t->get_ref("test");
      _exit(t->executeCommand(&s) == 1 && t->result() == 0 && t->jobNumber() == 1 ? 0 : 5);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  // Step n (the first unless said) of job 1 in the spool: its reservation id, requested id
  // and binding method.
  std::tuple<std::string, std::string, int32_t> spooled_binding(int n = 0) {
    std::string bytes = read_file(dir_.file("spool") + "/job.1"), why;
    SpooledJob j;
    if (bytes.empty() || !j.decode(bytes.data(), bytes.size(), why)) return {"?", "?", -1};
    JobStepList::cursor_t cur = nullptr;
    Step* st = j.job->getFirstStep(cur);
    for (int i = 0; st && i < n; ++i) st = j.job->getNextStep(cur);
    if (!st) return {"?", "?", -1};
    return {st->reservationId().c_str(), st->requestedResId().c_str(), st->reservationBindingMethod()};
  }

  // The make requests the central manager received, read back.
  std::vector<std::unique_ptr<VtMakeReservationParms>> forwarded() {
    std::vector<std::unique_ptr<VtMakeReservationParms>> out;
    for (const auto& r : cm_.records_of(VT_RESERVATION_MAKE)) {
      VtStream in(r.data(), r.size());
      in.decode();
      TransActionHeader h;
      if (!in.skiprecord() || !h.route(in)) continue;
      if (auto* m = receive_reservation_request<VtMakeReservationParms>(in)) out.emplace_back(m);
    }
    return out;
  }

  // A one-time reservation localhost.<n>.r.
  static Reservation* sample(int32_t n) {
    Reservation* r = new Reservation();
    SimpleVector<string> none(0, 5);
    r->setReservationAttributes("localhost", n, "localhost", "alice", "staff", 2000000000, 3600, 0,
                                none, none, Reservation::WAITING, -1, "", 0, 0, 0);
    r->get_ref("test");
    return r;
  }
  int change_order(Reservation* r) {
    return cm_.send(schedd_port_, 124, [&](VtStream& s) {
      Element* e = r;
      return s.route(e) != 0;
    });
  }
  int remove_order(const std::string& id, int type) {
    return cm_.send(schedd_port_, 125, [&](VtStream& s) {
      string i(id.c_str());
      int32_t end = 2000003600, t = type, count = 0, inc = 5;
      return s.route(i) && s.route(end) && s.route(t) && s.route(count) && s.route(inc);
    });
  }

  TempDir dir_{"vt_res"};
  ScriptedCentralManager cm_{"localhost", PrivateMunged::shared().socket()};
  int schedd_port_ = 0, starts_ = 0;
  Child schedd_;
};

TEST_F(ScheddReservationProcess, AMakeGoesOnAsItsRequesterAndANumberIsNeverGivenTwice) {
  register_reservation_routing();
  start_schedd();
  int32_t result = 99;
  std::string id;
  ASSERT_EQ(0, make_as_owner(result, id)) << log();
  EXPECT_EQ(0, result) << log();
  EXPECT_EQ("localhost.1.r", id);
  auto f = forwarded();
  ASSERT_EQ(1u, f.size()) << log();
  EXPECT_EQ(account(owner_uid()), f[0]->owner.c_str());
  EXPECT_EQ(0, f[0]->is_administrator);
  EXPECT_STREQ("localhost", f[0]->schedd_host.c_str());
  EXPECT_EQ(1, f[0]->reservation_number);
  EXPECT_NE(0, f[0]->vt_group.length());

  // Killed and started again: the next number follows, and the central manager's refusal
  // reaches the command.
  schedd_.kill_now();
  cm_.set_make_answer(RESERVATION_NO_RESOURCES);
  start_schedd();
  ASSERT_EQ(0, make_as_owner(result, id)) << log();
  EXPECT_EQ(RESERVATION_NO_RESOURCES, result);
  EXPECT_EQ("", id);
  f = forwarded();
  ASSERT_EQ(2u, f.size());
  EXPECT_EQ(2, f[1]->reservation_number);
}

TEST_F(ScheddReservationProcess, OrdersAreStoredBeforeTheyAreAnswered) {
  register_reservation_routing();
  start_schedd();
  const std::string file = dir_.file("spool") + "/reservation.1";
  Reservation* r = sample(1);
  EXPECT_EQ(0, change_order(r)) << log();
  struct stat st;
  EXPECT_EQ(0, ::stat(file.c_str(), &st)) << log();
  // Another schedd's reservation is not kept.
  Reservation* other = new Reservation();
  SimpleVector<string> none(0, 5);
  other->setReservationAttributes("elsewhere", 2, "elsewhere", "alice", "staff", 2000000000, 3600,
                                  0, none, none, Reservation::WAITING, -1, "", 0, 0, 0);
  other->get_ref("test");
  EXPECT_EQ(-1, change_order(other));
  EXPECT_EQ(0, ::stat(file.c_str(), &st));
  // The remove order ends the reservation: its file goes and its history line is written.
  EXPECT_EQ(0, remove_order("localhost.1.r", 0)) << log();
  EXPECT_NE(0, ::stat(file.c_str(), &st));
  std::string history = read_file(dir_.file("spool") + "/reservation_history");
  EXPECT_EQ(0u, history.find("1|localhost.1.r|-1|alice|staff|0|2000000000|3600|2000003600|"))
      << history << log();
  // A schedd killed after the store has it at its restart.
  Reservation* again = sample(3);
  EXPECT_EQ(0, change_order(again));
  schedd_.kill_now();
  start_schedd();
  EXPECT_NE(std::string::npos, log().find("RES: 1 reservations read from the spool; the next "
                                          "reservation number is 4."))
      << log();
  for (Reservation* x : {r, other, again}) x->rel_ref("test");
}

TEST_F(ScheddReservationProcess, ADaemonThatIsNoCentralManagerIsRefused) {
  register_reservation_routing();
  no_central_manager_here();
  start_schedd();
  Reservation* r = sample(1);
  EXPECT_EQ(-1, change_order(r)) << log();
  EXPECT_EQ(-1, remove_order("localhost.1.r", 0));
  EXPECT_EQ(-1, cm_.send(schedd_port_, 126, [](VtStream& s) {
    string step("localhost.1.0"), id("localhost.1.r");
    int32_t method = 4;
    return s.route(step) && s.route(id) && s.route(method);
  }));
  struct stat st;
  EXPECT_NE(0, ::stat((dir_.file("spool") + "/reservation.1").c_str(), &st));
  EXPECT_EQ(3, count_in_file(dir_.file("log/ScheddLog"), "refused: not a central manager"))
      << log();
  r->rel_ref("test");
}

TEST_F(ScheddReservationProcess, TheExchangeSendsTheStoredAndStoresTheAnswer) {
  register_reservation_routing();
  start_schedd();
  Reservation* r1 = sample(1);
  ASSERT_EQ(0, change_order(r1)) << log();
  // The central manager's newer copy, one the schedd lacks, and another schedd's.
  Reservation* newer = sample(1);
  newer->update_count = 5;
  Reservation* lacking = sample(2);
  Reservation* other = new Reservation();
  SimpleVector<string> none(0, 5);
  other->setReservationAttributes("elsewhere", 3, "elsewhere", "alice", "staff", 2000000000, 3600,
                                  0, none, none, Reservation::WAITING, -1, "", 0, 0, 0);
  other->get_ref("test");
  std::vector<std::string> ids;
  ASSERT_TRUE(cm_.exchange_reservations(schedd_port_, {newer, lacking, other}, ids)) << log();
  EXPECT_EQ(std::vector<std::string>{"localhost.1.r"}, ids);
  ASSERT_TRUE(poll_until([&] { return count_in_file(dir_.file("log/ScheddLog"), "stored 2.") == 1; }))
      << log();
  struct stat st;
  EXPECT_EQ(0, ::stat((dir_.file("spool") + "/reservation.2").c_str(), &st));
  EXPECT_NE(0, ::stat((dir_.file("spool") + "/reservation.3").c_str(), &st));
  // After a SIGKILL the schedd sends both, the newer copy of the first.
  schedd_.kill_now();
  start_schedd();
  ASSERT_TRUE(cm_.exchange_reservations(schedd_port_, {}, ids)) << log();
  EXPECT_EQ((std::vector<std::string>{"localhost.1.r", "localhost.2.r"}), ids);
  for (Reservation* x : {r1, newer, lacking, other}) x->rel_ref("test");
}

TEST_F(ScheddReservationProcess, ASubmissionBindsNothingAndABindOrderIsKeptWithTheStep) {
  start_schedd();
  ASSERT_EQ(0, submit_bound_job()) << log();
  // The binding a submission states is not kept; the step's request is.
  EXPECT_EQ(std::make_tuple(std::string(""), std::string("localhost.8.r"), 0), spooled_binding());
  std::string step = "localhost.1.0";
  EXPECT_EQ(0, cm_.send(schedd_port_, 126, [&](VtStream& s) {
    string a(step.c_str()), b("localhost.8.r");
    int32_t method = 4;
    return s.route(a) && s.route(b) && s.route(method);
  })) << log();
  // The order is in the spool before its answer: at a restart the step comes back bound.
  schedd_.kill_now();
  start_schedd();
  EXPECT_EQ(std::make_tuple(std::string("localhost.8.r"), std::string("localhost.8.r"), 4), spooled_binding())
      << log();
  EXPECT_EQ(-18, cm_.send(schedd_port_, 126, [&](VtStream& s) {
    string a(step.c_str()), b("localhost.8.r");
    int32_t method = 3;
    return s.route(a) && s.route(b) && s.route(method);
  }));
  EXPECT_EQ(-1, cm_.send(schedd_port_, 126, [&](VtStream& s) {
    string a("localhost.7.0"), b("localhost.8.r");
    int32_t method = 4;
    return s.route(a) && s.route(b) && s.route(method);
  }));
}

// A reservation request's job (a step asking for MAKERES): every step of the job asks for it
// and none comes bound.
TEST_F(ScheddReservationProcess, AReservationRequestsJobHasEveryStepAskForTheReservation) {
  start_schedd();
  ASSERT_EQ(0, submit_bound_job("# @ step_name = a\n# @ queue\n# @ step_name = b\n# @ queue\n/bin/true\n",
                                "MAKERES"))
      << log();
  for (int n : {0, 1})
    EXPECT_EQ(std::make_tuple(std::string(""), std::string("MAKERES"), 0), spooled_binding(n)) << n << log();
}

// A job command file's request that the central manager refuses for a step it does not know
// yet goes again, with its number, until it is made; another request is answered at once.
TEST_F(ScheddReservationProcess, AJobCommandFilesRequestGoesAgainWhileItsStepIsNotKnown) {
  register_reservation_routing();
  start_schedd();
  int32_t result = 99;
  std::string id;
  cm_.answer_next_makes(RESERVATION_STEP_NOT_EXIST, 2);
  ASSERT_EQ(0, make_as_owner(result, id, "/home/owner/job.cmd")) << log();
  EXPECT_EQ(0, result) << log();
  EXPECT_EQ("localhost.1.r", id);
  auto f = forwarded();
  ASSERT_EQ(3u, f.size()) << log();
  for (const auto& r : f) EXPECT_EQ(1, r->reservation_number);

  cm_.answer_next_makes(RESERVATION_STEP_NOT_EXIST, 1);
  ASSERT_EQ(0, make_as_owner(result, id)) << log();
  EXPECT_EQ(RESERVATION_STEP_NOT_EXIST, result) << log();
  EXPECT_EQ(4u, forwarded().size()) << log();
}

}  // namespace
