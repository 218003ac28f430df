// The job query from a command's side: VtQueryJobs against the whole road's cluster (a
// real Vantrel_negotiator and Vantrel_schedd, jobs from vtsubmit), vtq -x's schedd records,
// and stand-in central managers that are not there or answer out of form.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/RoadCluster.h"
#include "tests/support/ModelSupport.h"
#include "client/VtQueryJobs.h"
#include "commands/Vtq_cmd_schedd.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "model/Job.h"
#include "model/QueryParms.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/VtMachine.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "process/ApiProcess.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// An account that is never the test's, named as the cluster's administrator where the
// test's user must not be one.
constexpr const char* kOtherAdmin = "daemon";

// Its steps run long enough to stay in the queue while a test asks.
const char* const kHeldJob =
    "#!/bin/sh\n"
    "# @ step_name = a\n"
    "# @ queue\n"
    "# @ step_name = b\n"
    "# @ queue\n"
    "sleep 120\n";

// The configuration this process's core library reads.
void use_config(const std::string& path) {
  setenv("VANTREL_CONFIG", path.c_str(), 1);
  ApiProcess::destroy();
  ASSERT_TRUE(ApiProcess::create(1)->haveConfig());
}

// What an answer held: job id -> the ids of the steps it carried.
using Jobs = std::map<std::string, std::vector<std::string>>;

Jobs jobs_of(VtQueryJobs& q, Job* first) {
  Jobs out;
  for (Job* j = first; j; j = q.nextObj()) {
    std::vector<std::string>& steps = out[j->id().c_str()];
    JobStepList::cursor_t cur = nullptr;
    for (Step* s = j->getFirstStep(cur); s; s = j->getNextStep(cur)) steps.push_back(s->id().c_str());
  }
  return out;
}

std::string owner_name() {
  struct passwd* pw = getpwuid(owner_uid());
  return pw ? pw->pw_name : "";
}

class QueryRoad : public Road {
 protected:
  explicit QueryRoad(const std::string& admin) { extra_config_ = "VANTREL_ADMIN = " + admin + "\n"; }
  QueryRoad() : QueryRoad(kOtherAdmin) {}

  void SetUp() override {
    // The daemons take the configuration they are given, not this process's.
    unsetenv("VANTREL_CONFIG");
    Road::SetUp();
    if (HasFatalFailure()) return;
    use_config(dir_.file("Vantrel.cfg"));
    std::string said;
    ASSERT_EQ(0, finish_submit(spawn_submit("held.cmd", kHeldJob, false), "held.cmd", said)) << said;
    job_ = job_of(said);
    ASSERT_FALSE(job_.empty()) << said;
    // The central manager has taken the job in.
    std::string last;
    ASSERT_TRUE(poll_until([&] {
      VtQueryJobs q;
      q.setRequest(VtQueryJobs::QUERY_JOBS_LIST, std::vector<std::string>{job_}, 0, 0);
      int count = 0, error = 0;
      bool got = q.getObjs(VtQueryJobs::VT_CENTRAL_MANAGER, nullptr, &count, &error) != nullptr;
      last = std::to_string(error) + " " + q.errorText();
      return got;
    }, 30s)) << last << "\n" << read_file(cm_log());
  }

  int port_of(const char* keyword) {
    std::string cfg = read_file(dir_.file("Vantrel_config"));
    size_t at = cfg.find(std::string(keyword) + " = ");
    return at == std::string::npos ? -1 : atoi(cfg.c_str() + at + strlen(keyword) + 3);
  }

  // A request written by hand, stating user as its sender, on a connection opened with this
  // process's credential: the ending integer of the answer (-1 none) and its jobs.
  int stated_request(const char* port_keyword, const std::string& user, int32_t flags, Jobs* jobs = nullptr) {
    int fd = connect_loopback(port_of(port_keyword));
    why_ = "cannot connect";
    if (fd < 0) return -1;
    std::string err;
    if (PeerCredential::sendOpening(fd, err) < 0) {
      why_ = err;
      close(fd);
      return -1;
    }
    VtStream s(fd, true);
    s.set_route_flag(VtQueryJobs::QUERY_JOBS);   // as the query's own stream: its answer is read under it
    s.encode();
    TransActionHeader h;
    h.route_word = VtQueryJobs::QUERY_JOBS;
    h.version = VT_PROTOCOL_VERSION;
    QueryParms q;
    q.user_name = user.c_str();
    q.flags = flags;
    if (!h.route(s) || !s.route(q) || !s.endofrecord(1)) return -1;
    s.decode();
    std::vector<Job*> got;
    int ending = -1;
    std::string why;
    if (!s.skiprecord()) {
      why_ = "no answer";
      return -1;
    }
    if (VtQueryJobs::readAnswer(s, got, ending, why) != 0) {
      why_ = why;
      return -1;
    }
    for (Job* j : got) {
      if (jobs) (*jobs)[j->id().c_str()];
      j->rel_ref("VtQueryJobs");
    }
    return ending;
  }

  std::string job_;
  std::string why_;   // why the last stated request got no answer
};

class AdminQueryRoad : public QueryRoad {
 protected:
  AdminQueryRoad() : QueryRoad(me()) {}
};

// After vtsubmit the central manager answers with the job and its steps, by the whole
// queue, by name and by filter; a user who is no administrator gets the ending integer 0.
TEST_F(QueryRoad, TheCentralManagerAnswersWithTheJobAndItsSteps) {
  const std::vector<std::string> both = {job_ + ".0", job_ + ".1"};
  using Q = VtQueryJobs;
  const struct {
    const char* what;
    int flags;
    std::vector<std::string> list;
    Jobs expected;
  } rows[] = {
      {"whole queue", Q::QUERY_ALL, {}, {{job_, both}}},
      {"by job", Q::QUERY_JOBS_LIST, {job_}, {{job_, both}}},
      {"by step: only it travels", Q::QUERY_STEPS_LIST, {job_ + ".1"}, {{job_, {job_ + ".1"}}}},
      {"by its owner", Q::QUERY_USER, {owner_name()}, {{job_, both}}},
      {"by another user: nothing", Q::QUERY_USER, {"no_such_user"}, {}},
  };
  for (const auto& r : rows) {
    VtQueryJobs q;
    ASSERT_EQ(0, q.setRequest(r.flags, r.list, 0, 0)) << r.what;
    int count = -1, error = 1;
    Job* first = q.getObjs(Q::VT_CENTRAL_MANAGER, nullptr, &count, &error);
    EXPECT_EQ(jobs_of(q, first), r.expected) << r.what;
    EXPECT_EQ(count, static_cast<int>(r.expected.size())) << r.what;
    EXPECT_EQ(error, r.expected.empty() ? Q::NOTHING_MATCHED : 0) << r.what << ": " << q.errorText();
    EXPECT_EQ(q.endingInteger(), 0) << r.what;
    EXPECT_EQ(q.host(), "localhost") << r.what;   // the first central manager of the configuration
  }
}

// A request that states an administrator's name as its sender acts as the user its
// connection proves, at the central manager and at the schedd.
TEST_F(QueryRoad, ARequestStatingAnotherUserActsAsItsSender) {
  Jobs cm_jobs, schedd_jobs;
  EXPECT_EQ(0, stated_request("NEGOTIATOR_STREAM_PORT", kOtherAdmin, QueryParms::QUERY_ALL, &cm_jobs)) << why_;
  EXPECT_EQ(0, stated_request("SCHEDD_STREAM_PORT", kOtherAdmin, QueryParms::QUERY_ALL, &schedd_jobs)) << why_;
  EXPECT_EQ(cm_jobs.count(job_), 1u);
  EXPECT_EQ(schedd_jobs.count(job_), 1u);
}

// vtq -x: the central manager's 147 answer names the job's schedd, and that schedd answers
// with the job, its steps and its job command file, which travels to its owner and to
// administrators alone.
TEST_F(QueryRoad, TheScheddOfTheJobAnswersWithItsJobCommandFile) {
  std::vector<SCHEDD_RECORD> records = CreateScheddRecords({job_}, {job_ + ".1", "nope.1.0"}, {}, {});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].host, "localhost");
  EXPECT_EQ(records[0].jobs, std::vector<std::string>{job_});
  EXPECT_EQ(records[0].steps, std::vector<std::string>{job_ + ".1"});

  VtQueryJobs q;
  ASSERT_EQ(0, q.setRequest(VtQueryJobs::QUERY_JOBS_LIST, records[0].jobs, 0, 0));
  int count = 0, error = 1;
  Job* job = q.getObjs(VtQueryJobs::VT_SCHEDD, records[0].host.c_str(), &count, &error);
  ASSERT_NE(job, nullptr) << q.errorText() << read_file(schedd_log());
  EXPECT_EQ(error, 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(job->id().c_str(), job_);
  EXPECT_EQ(job->stepCount(), 2);
  EXPECT_EQ(q.endingInteger(), 0);
  // The test's user owns the job unless it runs as root, when nobody does.
  EXPECT_EQ(VtQueryJobs::jobCommandFile(job), geteuid() == owner_uid() ? kHeldJob : "");

  // Selections at the schedd: a step by name, a class no step has.
  VtQueryJobs by_step;
  by_step.setRequest(VtQueryJobs::QUERY_STEPS_LIST, std::vector<std::string>{job_ + ".0"}, 0, 0);
  EXPECT_EQ(jobs_of(by_step, by_step.getObjs(VtQueryJobs::VT_SCHEDD, "localhost", &count, &error)),
            (Jobs{{job_, {job_ + ".0"}}}));
  VtQueryJobs by_class;
  by_class.setRequest(VtQueryJobs::QUERY_CLASS, std::vector<std::string>{"no_such_class"}, 0, 0);
  EXPECT_EQ(by_class.getObjs(VtQueryJobs::VT_SCHEDD, "localhost", &count, &error), nullptr);
  EXPECT_EQ(error, VtQueryJobs::NOTHING_MATCHED);
}

// An administrator's ending integer is 1, and the job command file travels to it.
TEST_F(AdminQueryRoad, AnAdministratorGetsTheEndingIntegerOneAndTheFile) {
  for (int daemon : {VtQueryJobs::VT_CENTRAL_MANAGER, VtQueryJobs::VT_SCHEDD}) {
    VtQueryJobs q;
    q.setRequest(VtQueryJobs::QUERY_ALL, nullptr, 0, 0);
    int count = 0, error = 1;
    Job* job = q.getObjs(daemon, daemon == VtQueryJobs::VT_SCHEDD ? "localhost" : nullptr, &count, &error);
    ASSERT_NE(job, nullptr) << daemon << ": " << q.errorText();
    EXPECT_EQ(q.endingInteger(), 1) << daemon;
    if (daemon == VtQueryJobs::VT_SCHEDD) {
      EXPECT_EQ(VtQueryJobs::jobCommandFile(job), kHeldJob);
    }
  }
}

// ---- stand-in central managers ----

// A central manager of a private configuration: not there, or a listener that reads the
// request and answers with what the case writes.
class StandInCentralManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(PrivateMunged::shared().socket().size() > 0);
    string err;
    listener_.reset(Socket::listenInet(0, err, "127.0.0.1"));
    ASSERT_TRUE(listener_) << err.c_str();
  }
  void write_config(int port) {
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"),
                           "LOG = " + dir_.file("") + "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(port) +
                               "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
                               "\nmachine localhost {\n  central_manager = true\n  address = 127.0.0.1\n}\n"));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelConfig = Vantrel_config\n"));
    use_config(dir_.file("Vantrel.cfg"));
  }
  int listener_port() {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(listener_->fd(), reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  // Serves one connection: reads the opening and the request, then answer(stream).
  void serve(const std::function<void(VtStream&)>& answer) {
    int fd = accept(listener_->fd(), nullptr, nullptr);
    if (fd < 0) return;
    PeerCredential::Reader opening;
    while (opening.readFrom(fd) == PeerCredential::Reader::MORE) {
    }
    VtStream s(fd, true);
    s.decode();
    TransActionHeader h;
    QueryParms q;
    Element* e = &q;
    if (!s.skiprecord() || !h.route(s) || !Element::route_decode(s, e)) return;
    asked_.clear();
    for (int i = 0; i < q.fields.size(); ++i) asked_.push_back(q.fields[i]);
    s.encode();
    answer(s);
  }

  TempDir dir_{"vt_query_standin"};
  std::unique_ptr<Socket> listener_;
  std::vector<int32_t> asked_;   // the field list of the last request served (empty: all)
};

// A central manager that is not there is a failure, never "nothing matched"; an answer out
// of form fails too; one with no job is "nothing matched".
TEST_F(StandInCentralManager, FailuresAndEmptyAnswers) {
  auto job_of_steps = [](int steps) {
    Job* j = new Job();
    j->set_id("h.1");
    for (int i = 0; i < steps; ++i) {
      Step* s = new Step();
      s->set_id(("h.1." + std::to_string(i)).c_str());
      j->addStep(s);
    }
    return j;
  };
  auto int_element = [](VtStream& s, int v) {
    ElementInt e(v);
    return s.route(e);
  };
  const struct {
    const char* what;
    std::function<void(VtStream&)> answer;   // null: nothing listens
    int error;
  } rows[] = {
      {"not there", nullptr, VtQueryJobs::ERR_CONNECT},
      {"closes without an answer", [](VtStream&) {}, VtQueryJobs::ERR_REPLY},
      {"the ending integer alone", [&](VtStream& s) { int_element(s, 0) && s.endofrecord(1); },
       VtQueryJobs::NOTHING_MATCHED},
      {"a text where a job belongs",
       [&](VtStream& s) {
         ElementString t(string("x"));
         s.route(t) && int_element(s, 0) && s.endofrecord(1);
       },
       VtQueryJobs::ERR_REPLY},
      {"a job, then the record ends",
       [&](VtStream& s) {
         Job* j = job_of_steps(1);
         s.route(*j) && s.endofrecord(1);
         delete j;
       },
       VtQueryJobs::ERR_REPLY},
      {"a job of more steps than a job may have",
       [&](VtStream& s) {
         Job* j = job_of_steps(Job::MAX_STEPS + 1);
         s.route(*j) && int_element(s, 0) && s.endofrecord(1);
         delete j;
       },
       VtQueryJobs::ERR_REPLY},
  };
  for (const auto& r : rows) {
    int port = listener_port();
    if (!r.answer) listener_.reset();   // the port it had is free now
    write_config(port);
    std::thread peer;
    if (r.answer) peer = std::thread([&] { serve(r.answer); });
    VtQueryJobs q;
    q.setRequest(VtQueryJobs::QUERY_ALL, nullptr, 0, 0);
    int count = -1, error = 0;
    EXPECT_EQ(q.getObjs(VtQueryJobs::VT_CENTRAL_MANAGER, nullptr, &count, &error), nullptr) << r.what;
    EXPECT_EQ(error, r.error) << r.what << ": " << q.errorText();
    EXPECT_EQ(count, 0) << r.what;
    if (r.error != VtQueryJobs::NOTHING_MATCHED) {
      EXPECT_FALSE(q.errorText().empty()) << r.what;
    }
    if (peer.joinable()) peer.join();
    if (!listener_) {
      string err;
      listener_.reset(Socket::listenInet(0, err, "127.0.0.1"));
      ASSERT_TRUE(listener_) << err.c_str();
    }
  }
}

#ifdef VT_VTQ_PATH
// The field list of a job query, applied to an answer as the central manager applies it.
class AskedFields : public RouteSelection {
 public:
  explicit AskedFields(const std::vector<int32_t>& codes) : _codes(codes) {}
  int enableRoute(Element*) override { return 1; }
  int enableField(int id) override {
    return _codes.empty() || std::find(_codes.begin(), _codes.end(), id) != _codes.end();
  }

 private:
  const std::vector<int32_t>& _codes;
};

// One job of three steps: a Ketra step running on its booted partition, a Ketra step still
// waiting for one, a serial step.
Job* ketra_job() {
  Job* j = new Job();
  j->set_id("nodeA.example.com.7");
  j->set_owner("alice");
  j->set_queueDate(1700000000);   // 11/14 22:13 UTC
  j->set_scheddHost("nodeA.example.com");
  const int states[] = {Step::RUNNING, Step::IDLE, Step::RUNNING};
  const int types[] = {4, 4, 0};
  for (int i = 0; i < 3; ++i) {
    Step* s = new Step();
    s->set_id(("nodeA.example.com.7." + std::to_string(i)).c_str());
    s->set_number(i);
    s->set_state(states[i]);
    s->set_jobType(types[i]);
    s->stepVars().set_step_class("kt");
    s->stepVars().set_user_priority(50);
    j->addStep(s);
  }
  JobStepList::cursor_t cur = nullptr;
  Step* running = j->getFirstStep(cur);
  running->stepVars().set_kt_size(1024);
  running->set_ktPartitionId("VT26122900000001");
  running->set_ktPartitionState(Step::KT_PARTITION_READY);
  running->set_ktJobState(Step::KT_JOB_RUNNING);
  running->set_ktJobId(3);
  running->set_ktSize(1024);
  running->set_ktShape(1, 1, 2);
  running->set_ktConnection(0);
  SimpleVector<string> bps(0, 5);
  bps.insert("R000");
  bps.insert("R001");
  running->set_ktBPList(bps);
  j->getNextStep(cur)->stepVars().set_kt_size(32);
  return j;
}

// vtq, the program, over an answer of Ketra steps that the stand-in writes under the
// request's field list as the central manager does: -b lists the Ketra steps with the
// partition each holds, -f KT PT BB BS shows their columns, -l a step's Ketra lines.
TEST_F(StandInCentralManager, VtqShowsThePartitionsOfKetraSteps) {
  chmod(dir_.path().c_str(), 0755);   // the command runs as the jobs' owner
  write_config(listener_port());
  int runs = 0;
  auto vtq = [&](const std::vector<std::string>& args) {
    std::atomic<bool> served{false};
    std::thread peer([&] {
      serve([&](VtStream& s) {
        Job* j = ketra_job();
        AskedFields selection(asked_);
        s.set_route_flag(VT_ROUTE_QUERY_ANSWER);
        s.set_selection(&selection);
        ElementInt ending(0);
        s.route(*j) && s.route(ending) && s.endofrecord(1);
        s.set_selection(nullptr);
        delete j;
      });
      served = true;
    });
    std::vector<std::string> argv = {VT_VTQ_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_.file("vtq." + std::to_string(++runs) + ".out");
    pid_t pid = start_as_owner(argv,
                               {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"), "VANTREL_MACHINE=localhost",
                                "TZ=UTC", "PATH=/usr/bin:/bin"},
                               out);
    int status = -1;
    EXPECT_TRUE(pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s));
    if (!served) close(connect_loopback(listener_port()));   // a command that never asked
    peer.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_file(out);
    return read_file(out);
  };

  EXPECT_EQ(vtq({"-b"}),
            "Id                       Owner      Submitted   VT KT PT Partition        Size  \n"
            "________________________ __________ ___________ __ __ __ ________________ ______\n"
            "nodeA.7.0                alice      11/14 22:13 R  RU RE VT26122900000001 1024  \n"
            "nodeA.7.1                alice      11/14 22:13 I                               \n"
            "\n"
            "3 job step(s) in queue, 1 waiting, 0 pending, 2 running, 0 held, 0 preempted\n");
  for (int32_t code : {VT_STEP_KT_PARTITION_ID, VT_STEP_KT_PARTITION_STATE, VT_STEP_KT_JOB_STATE, VT_STEP_KT_SIZE})
    EXPECT_NE(std::find(asked_.begin(), asked_.end(), code), asked_.end()) << code;

  EXPECT_EQ(vtq({"-f", "%id", "%KT", "%PT", "%BB", "%BS"}),
            "Step Id                  KT PT Partition        Size  \n"
            "------------------------ -- -- ---------------- ------\n"
            "nodeA.7.0                RU RE VT26122900000001 1024  \n"
            "nodeA.7.1                                             \n"
            "nodeA.7.2                                             \n"
            "\n"
            "3 job step(s) in queue, 1 waiting, 0 pending, 2 running, 0 held, 0 preempted\n");

  const std::string listed = vtq({"-l", "nodeA.example.com.7.0"});
  EXPECT_NE(listed.find("          Step Type: Ketra\n"
                        "     Size Requested: 1024\n"
                        "     Size Allocated: 1024\n"
                        "    Shape Requested: \n"
                        "    Shape Allocated: 1x1x2\n"
                        "   Wiring Requested: MESH\n"
                        "   Wiring Allocated: MESH\n"
                        "             Rotate: False\n"
                        "   Ketra Status: RUNNING\n"
                        "   Ketra Job Id: 3\n"
                        "Partition Requested: \n"
                        "Partition Allocated: VT26122900000001\n"
                        "  KT Partition Type: HPC\n"
                        " KT Partition State: READY\n"
                        "Base Partition List: R000,R001\n"
                        "     IONodes Per BP: \n"
                        "    KT Requirements: \n"
                        "         Error Text: \n"),
            std::string::npos)
      << listed;
}
#endif

#ifdef VT_VTQ_PATH
// A local cluster's copy of a scale-across step names machines of the main cluster, which
// this cluster's configuration does not know: vtq lists the copy, those machines by name.
TEST_F(StandInCentralManager, VtqListsACopyThatNamesAnotherClustersMachines) {
  chmod(dir_.path().c_str(), 0755);   // the command runs as the jobs' owner
  write_config(listener_port());
  // The stand-in's own records of the machines it names.
  VtMachine* far = vt_test::vt_machine_named("main1");
  VtMachine* near = vt_test::vt_machine_named("localhost");
  ASSERT_TRUE(far && near);
  auto copy = [&] {
    Job* j = new Job();
    j->set_id("main1.4");
    j->set_owner("alice");
    j->set_queueDate(1700000000);
    j->set_scheddHost("main1");
    Step* s = new Step();
    s->set_id("main1.4.0");
    s->set_state(Step::RUNNING);
    s->set_jobType(1);
    s->stepVars().set_flags(StepVars::SCALE_ACROSS);
    s->stepVars().set_cluster_option("scale_across");
    s->addMachine(far);
    s->addMachine(near);
    Node* n = new Node();
    n->set_instances(2, 2);
    n->addMachine(far, 1);
    n->addMachine(near, 1);
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes().insert_last(n, nc);
    j->addStep(s);
    return j;
  };
  int runs = 0;
  auto vtq = [&](const std::vector<std::string>& args, int& exit_code) {
    std::atomic<bool> served{false};
    std::thread peer([&] {
      serve([&](VtStream& s) {
        Job* j = copy();
        s.set_route_flag(VT_ROUTE_QUERY_ANSWER);
        ElementInt ending(0);
        s.route(*j) && s.route(ending) && s.endofrecord(1);
        delete j;
      });
      served = true;
    });
    std::vector<std::string> argv = {VT_VTQ_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_.file("copy." + std::to_string(++runs) + ".out");
    pid_t pid = start_as_owner(argv,
                               {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"), "VANTREL_MACHINE=localhost",
                                "TZ=UTC", "PATH=/usr/bin:/bin"},
                               out);
    int status = -1;
    EXPECT_TRUE(pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s));
    if (!served) close(connect_loopback(listener_port()));   // a command that never asked
    peer.join();
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return read_file(out);
  };
  int rc = -1;
  std::string listed = vtq({}, rc);
  EXPECT_EQ(rc, 0) << listed;
  EXPECT_EQ(listed,
            "Id                       Owner      Submitted   ST PRI Class        Running On \n"
            "------------------------ ---------- ----------- -- --- ------------ -----------\n"
            "main1.4.0                alice      11/14 22:13 R  0                scale_across\n"
            "\n"
            "1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n");
  listed = vtq({"-l", "main1.4.0"}, rc);
  EXPECT_EQ(rc, 0) << listed;
  EXPECT_NE(listed.find("             Status: Running\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("   Allocated Hosts : main1::\n                   + localhost::\n"), std::string::npos)
      << listed;
  far->rel_ref();
  near->rel_ref();
}
#endif

// The central manager is the one the record file in LOG names, ahead of the configuration's.
TEST_F(StandInCentralManager, TheRecordFileNamesTheCentralManager) {
  write_config(listener_port());
  ASSERT_TRUE(write_file(dir_.file("Vantrel_CM"), "elsewhere\n"));
  VtQueryJobs q;
  q.setRequest(VtQueryJobs::QUERY_ALL, nullptr, 0, 0);
  int count = 0, error = 0;
  EXPECT_EQ(q.getObjs(VtQueryJobs::VT_CENTRAL_MANAGER, nullptr, &count, &error), nullptr);
  EXPECT_EQ(q.host(), "elsewhere");
  EXPECT_EQ(error, VtQueryJobs::ERR_CONNECT) << q.errorText();
}

// Requests the daemons would refuse are refused before anything is sent.
TEST(VtQueryJobsRequest, BadRequestsAreRefused) {
  VtQueryJobs q;
  int count = 0, error = 0;
  EXPECT_EQ(q.getObjs(VtQueryJobs::VT_CENTRAL_MANAGER, nullptr, &count, &error), nullptr);
  EXPECT_EQ(error, VtQueryJobs::ERR_REQUEST);   // nothing requested yet
  EXPECT_EQ(q.setRequest(VtQueryJobs::QUERY_USER, nullptr, 0, 0), VtQueryJobs::ERR_REQUEST);
  EXPECT_EQ(q.setRequest(0x4000000, nullptr, 0, 0), VtQueryJobs::ERR_REQUEST);
  EXPECT_EQ(q.setRequest(VtQueryJobs::QUERY_USER, std::vector<std::string>(QueryParms::MAX_NAMES + 1, "u"), 0, 0),
            VtQueryJobs::ERR_REQUEST);
  EXPECT_EQ(q.request().list(QueryParms::USERS).size(), 0);
  EXPECT_EQ(q.setTransactionCode(32), VtQueryJobs::ERR_REQUEST);
  EXPECT_EQ(q.setTransactionCode(147), 0);
  char u[] = "erin";
  char* users[] = {u, nullptr};
  EXPECT_EQ(q.setRequest(VtQueryJobs::QUERY_USER, users, 1, 0), 0);
  EXPECT_EQ(q.request().flags, VtQueryJobs::QUERY_USER);
  EXPECT_EQ(q.request().options, 1);
  EXPECT_EQ(q.getObjs(3, nullptr, &count, &error), nullptr);
  EXPECT_EQ(error, VtQueryJobs::ERR_REQUEST);
}

}  // namespace
