// The job control requests against a stand-in central manager on loopback: a real TCP or
// local stream socket, the opening credential checked by munged, each request record read
// with the records' own decode, the answer scripted per request.
#include "client/VtRequestCommands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/QueryConnection.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/VtError.h"
#include "model/CmdParms.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "tests/support/PrivateMunged.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

std::string joined(const SimpleVector<string>& l) {
  std::string s;
  for (int i = 0; i < l.size(); ++i) s += (i ? " " : "") + std::string(l[i].c_str());
  return s;
}

// What the stand-in read of one request.
struct Request {
  int code = -1;
  uid_t uid = static_cast<uid_t>(-1);   // proven: the credential's, or the socket's
  bool local = false;
  std::unique_ptr<Element> record;      // as the records' decode made it; null: it did not read
};

// A central manager that serves one request per connection. answer(code) gives what it
// does after reading the request: an int to answer, NONE to answer nothing and keep the
// connection until it stops, CLOSE to close it.
class StandInCm {
 public:
  static constexpr int NONE = -1000, CLOSE = -1001;
  using Answer = std::function<int(const Request&)>;

  StandInCm(std::string munge_socket, Answer a) : _munge(std::move(munge_socket)), _answer(std::move(a)) {}
  ~StandInCm() { stop(); }

  bool listen_tcp() {
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(_fd, 8) != 0)
      return false;
    _port = ntohs(a.sin_port);
    _thread = std::thread([this] { serve(false); });
    return true;
  }
  bool listen_local(const std::string& path) {
    _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(_fd, 8) != 0)
      return false;
    _thread = std::thread([this] { serve(true); });
    return true;
  }
  int port() const { return _port; }

  // Waits (bounded) until n requests have been read; a copy of what is known then.
  size_t wait_requests(size_t n, int ms = 30000) {
    std::unique_lock<std::mutex> l(_mu);
    _cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return _requests.size() >= n; });
    return _requests.size();
  }
  const Request& request(size_t i) {
    std::lock_guard<std::mutex> l(_mu);
    return *_requests.at(i);
  }
  size_t connections() {
    std::lock_guard<std::mutex> l(_mu);
    return _connections;
  }

  void stop() {
    _stopping = true;
    if (_fd >= 0) shutdown(_fd, SHUT_RDWR);
    if (_thread.joinable()) _thread.join();
    if (_fd >= 0) close(_fd);
    _fd = -1;
    for (int fd : _held) close(fd);
    _held.clear();
  }

 private:
  void serve(bool local) {
    while (!_stopping) {
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      int fd = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> l(_mu);
        ++_connections;
      }
      Socket::setTimeout(fd, 30);
      auto r = std::make_unique<Request>();
      r->local = local;
      if (local) {
        pid_t pid;
        gid_t gid;
        Socket::peerCredentials(fd, pid, r->uid, gid);
      } else {
        PeerCredential::Reader reader;
        PeerCredential::Reader::Result got;
        while ((got = reader.readFrom(fd)) == PeerCredential::Reader::MORE) {}
        PeerCredential::Identity who;
        std::string err;
        if (got == PeerCredential::Reader::DONE &&
            PeerCredential::check(_munge, reader.credential(), who, err) == 0)
          r->uid = who.uid;
      }
      int answer = CLOSE;
      {
        VtStream s(fd, false);
        s.decode();
        int word = 0, version = 0, origin = 0;
        if (s.skiprecord() && s.route(word) && s.route(version) && s.route(origin)) {
          r->code = word & 0xffffff;
          Element* e = record_for(r->code);
          if (Element::route_decode(s, e))
            r->record.reset(e);
          else
            delete e;
          answer = _answer(*r);
        }
        if (answer != NONE && answer != CLOSE) {
          s.encode();
          int32_t v = answer;
          s.route(v);
          s.endofrecord(1);
        }
      }
      {
        std::lock_guard<std::mutex> l(_mu);
        _requests.push_back(std::move(r));
      }
      _cv.notify_all();
      if (answer == NONE)
        _held.push_back(fd);
      else
        close(fd);
    }
  }
  // The empty record the central manager reads each request into.
  static Element* record_for(int code) {
    switch (code) {
      case 38: return new VtPrioParms;
      case 39: return new VtCancelParms;
      case 40: return new VtHoldParms;
      case 41: return new VtFavoruserParms;
      case 42: return new VtFavorjobParms;
      case 95: return new VtPreemptParms;
      case 134: return new CmdParms;
      default: return nullptr;   // 21: the string array, made from its type code
    }
  }

  std::string _munge;
  Answer _answer;
  int _fd = -1;
  int _port = 0;
  std::atomic<bool> _stopping{false};
  std::thread _thread;
  std::mutex _mu;
  std::condition_variable _cv;
  std::vector<std::unique_ptr<Request>> _requests;
  std::vector<int> _held;
  size_t _connections = 0;
};

std::string config(const std::string& log, const std::string& munge, int port,
                   const std::string& extra = "") {
  return "LOG = " + log + "\nMUNGE_SOCKET = " + munge + "\n" + extra +
         "machine cm1 {\n  central_manager = true\n  address = 127.0.0.1\n"
         "  NEGOTIATOR_STREAM_PORT = " + std::to_string(port) + "\n}\n";
}

char* list_of(std::vector<std::string>& words, std::vector<char*>& out) {
  out.clear();
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return nullptr;
}

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(munged.running()) << munged.why();
    ASSERT_TRUE(log.ok());
    CmRequest::answer_seconds = QueryConnection::ANSWER_S;
  }
  void TearDown() override { CmRequest::answer_seconds = QueryConnection::ANSWER_S; }
  vt_test::PrivateMunged& munged = vt_test::PrivateMunged::shared();
  vt_test::TempDir log;
};

// Each command object's request reaches the central manager over TCP with the caller's
// proven uid and its record whole; the answer 0 is "sent" (1), -1 and -7 "not allowed" (-1).
TEST_F(Requests, EachCommandObjectSendsItsRecordAndTellsTheAnswer) {
  int next_answer = 0;
  StandInCm cm(munged.socket(), [&](const Request&) { return next_answer; });
  ASSERT_TRUE(cm.listen_tcp());
  vt_test::install_config(config(log.path(), munged.socket(), cm.port()));

  std::vector<std::string> steps_w = {"cm1.12.0"}, jobs_w = {"cm1.12"}, users_w = {"alice"};
  std::vector<char*> steps, jobs, users;
  list_of(steps_w, steps);
  list_of(jobs_w, jobs);
  list_of(users_w, users);

  struct Row {
    const char* what;
    std::function<VtRequestCommand*()> make;
    std::function<CmdParms*()> parms;
    int code;
    std::function<std::string(const Element&)> fields;
    std::string want;
  } rows[] = {
      {"vtprio", [] { return new VtPrioCommand("vtprio"); },
       [&] { auto* p = new VtPrioParms; p->setVtPrioParms(1, 10, steps.data(), jobs.data()); return p; },
       38,
       [](const Element& e) {
         auto& p = dynamic_cast<const VtPrioParms&>(e);
         return std::to_string(p.prio_type) + " " + std::to_string(p.prio_value) + " " +
                joined(p.steps) + " " + joined(p.jobs);
       },
       "1 10 cm1.12.0 cm1.12"},
      {"vtcancel", [] { return new VtCancelCommand("vtcancel"); },
       [&] { auto* p = new VtCancelParms; p->setVtCancelParms(users.data(), nullptr, nullptr, jobs.data()); return p; },
       39,
       [](const Element& e) {
         auto& p = dynamic_cast<const VtCancelParms&>(e);
         return joined(p.users) + "|" + joined(p.hosts) + "|" + joined(p.jobs);
       },
       "alice||cm1.12"},
      {"vthold", [] { return new VtHoldCommand("vthold"); },
       [&] { auto* p = new VtHoldParms; p->setVtHoldParms(2, nullptr, nullptr, steps.data(), nullptr); return p; },
       40,
       [](const Element& e) {
         auto& p = dynamic_cast<const VtHoldParms&>(e);
         return std::to_string(p.hold_type) + " " + joined(p.steps);
       },
       "2 cm1.12.0"},
      {"vtfavoruser", [] { return new VtFavoruserCommand("vtfavoruser"); },
       [&] { auto* p = new VtFavoruserParms; p->setVtFavoruserParms(0, users.data()); return p; },
       41,
       [](const Element& e) {
         auto& p = dynamic_cast<const VtFavoruserParms&>(e);
         return std::to_string(p.flag) + " " + joined(p.users);
       },
       "0 alice"},
      {"vtfavorjob", [] { return new VtFavorjobCommand("vtfavorjob"); },
       [&] { auto* p = new VtFavorjobParms; p->setVtFavorjobParms(1, nullptr, jobs.data()); return p; },
       42,
       [](const Element& e) {
         auto& p = dynamic_cast<const VtFavorjobParms&>(e);
         return std::to_string(p.flag) + " " + joined(p.jobs);
       },
       "1 cm1.12"},
  };
  size_t seen = 0;
  for (const Row& r : rows) {
    for (int answer : {0, -1, -7}) {
      SCOPED_TRACE(std::string(r.what) + " answered " + std::to_string(answer));
      next_answer = answer;
      std::unique_ptr<VtRequestCommand> c(r.make());
      std::unique_ptr<CmdParms> p(r.parms());
      p->user_name = "";   // filled with the login name
      p->origin = CmdParms::ORIGIN_DAEMON;   // a command always sends a user's origin
      int got = c->sendTransaction(p.get(), QueryConnection::CENTRAL_MANAGER);
      EXPECT_EQ(got, answer == 0 ? VtRequestCommand::SENT : VtRequestCommand::NOT_ALLOWED);
      EXPECT_EQ(c->lastError() == nullptr, answer == 0);
      ASSERT_EQ(cm.wait_requests(++seen), seen);
      const Request& q = cm.request(seen - 1);
      EXPECT_FALSE(q.local);
      EXPECT_EQ(q.uid, getuid());
      EXPECT_EQ(q.code, r.code);
      ASSERT_NE(q.record, nullptr);
      auto& base = dynamic_cast<const CmdParms&>(*q.record);
      EXPECT_FALSE(base.user_name.length() == 0);
      EXPECT_EQ(base.origin, CmdParms::ORIGIN_USER);
      EXPECT_EQ(r.fields(*q.record), r.want);
    }
  }

  // The clean-machine request (vtcancel -f): the host names, no answer awaited.
  VtCancelCommand cancel("vtcancel -f");
  SimpleVector<string> hosts(0, 5);
  hosts.insert(string("nodeA"));
  hosts.insert(string("nodeB"));
  EXPECT_EQ(cancel.sendTransaction(&hosts), VtRequestCommand::SENT);
  ASSERT_EQ(cm.wait_requests(++seen), seen);
  const Request& clean = cm.request(seen - 1);
  EXPECT_EQ(clean.code, 21);
  ASSERT_NE(clean.record, nullptr);
  auto* names = dynamic_cast<const ElementArray*>(clean.record.get());
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(joined(names->strings()), "nodeA nodeB");

  // Another cluster: not sent, nothing reaches the central manager, the account names it.
  size_t before = cm.connections();
  VtHoldCommand hold("vthold");
  VtHoldParms hp;
  EXPECT_EQ(hold.sendRemoteCommand(&hp, "faraway"), VtRequestCommand::NOT_SENT);
  ASSERT_NE(hold.lastError(), nullptr);
  EXPECT_NE(hold.lastError()->text().find("\"faraway\""), std::string::npos);
  EXPECT_EQ(cm.connections(), before);
  // A daemon other than the central manager is asked nothing.
  EXPECT_EQ(hold.sendTransaction(&hp, QueryConnection::SCHEDD), VtRequestCommand::NOT_SENT);
  EXPECT_EQ(cm.connections(), before);
}

// vt_preempt_jobs and vt_run_scheduler: the record as vtpreempt and vtrunscheduler give it,
// the central manager's refusals as results, each with its account in the error object.
TEST_F(Requests, PreemptAndRunSchedulerGiveTheCentralManagersResult) {
  int next_answer = 0;
  StandInCm cm(munged.socket(), [&](const Request&) { return next_answer; });
  ASSERT_TRUE(cm.listen_tcp());
  vt_test::install_config(config(log.path(), munged.socket(), cm.port()));

  std::vector<std::string> job_w = {"cm1.12", "cm1.13.1"}, user_w = {"bob"};
  std::vector<char*> jobs, users;
  list_of(job_w, jobs);
  list_of(user_w, users);
  PreemptRecord rec{0, -1, users.data(), nullptr, jobs.data()};
  PreemptRecord* records[] = {&rec, nullptr};
  VtError* error = nullptr;
  EXPECT_EQ(vt_preempt_jobs(VT_API_VERSION, &error, records), 0);
  EXPECT_EQ(error, nullptr);
  ASSERT_EQ(cm.wait_requests(1), 1u);
  {
    const Request& q = cm.request(0);
    EXPECT_EQ(q.code, 95);
    auto* p = dynamic_cast<const VtPreemptParms*>(q.record.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->preempt_type, 0);
    EXPECT_EQ(p->method, VtPreemptParms::DEFAULT_METHOD);   // the cluster's default method
    EXPECT_EQ(joined(p->users), "bob");
    EXPECT_EQ(joined(p->jobs), "cm1.12");
    EXPECT_EQ(joined(p->steps), "cm1.13.1");
  }
  next_answer = -1;
  rec.operation = 1;
  EXPECT_EQ(vt_preempt_jobs(VT_API_VERSION, &error, records), -1);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->text().find("administrator"), std::string::npos) << error->text();
  delete error;

  const struct {
    int answer;
    int result;
    const char* says;
  } runs[] = {{0, 0, nullptr}, {-7, -7, "administrator"}, {-4, -4, "MAX_CM_CYCLE_DELAY"}};
  size_t seen = 2;
  for (const auto& r : runs) {
    next_answer = r.answer;
    error = nullptr;
    EXPECT_EQ(vt_run_scheduler(VT_API_VERSION, &error), r.result);
    ASSERT_EQ(cm.wait_requests(++seen), seen);
    EXPECT_EQ(cm.request(seen - 1).code, 134);
    EXPECT_NE(dynamic_cast<const CmdParms*>(cm.request(seen - 1).record.get()), nullptr);
    if (!r.says) {
      EXPECT_EQ(error, nullptr);
      continue;
    }
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->text().find(r.says), std::string::npos) << error->text();
    delete error;
  }
  // Another interface version, or a job word that is no identifier: nothing is sent.
  error = nullptr;
  EXPECT_EQ(vt_run_scheduler(409, &error), VT_REQUEST_NOT_SENT);
  delete error;
  std::vector<std::string> bad_w = {"not.a.job.id"};
  std::vector<char*> bad;
  list_of(bad_w, bad);
  PreemptRecord wrong{0, 0, nullptr, nullptr, bad.data()};
  PreemptRecord* wrongs[] = {&wrong, nullptr};
  error = nullptr;
  EXPECT_EQ(vt_preempt_jobs(VT_API_VERSION, &error, wrongs), VT_REQUEST_NOT_SENT);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->text().find("2512-232"), std::string::npos) << error->text();
  delete error;
  EXPECT_EQ(cm.connections(), seen);
}

// The road: the local stream socket when the central manager is this machine (no credential:
// the socket proves the uid); the host the record file in LOG names ahead of the first
// candidate; no central manager listening: not sent; an answer that never comes: the wait
// ends at its bound and the outcome is unknown.
TEST_F(Requests, TheRoadToTheCentralManager) {
  vt_test::TempDir comm;
  ASSERT_TRUE(comm.ok());
  StandInCm local(munged.socket(), [](const Request&) { return 0; });
  ASSERT_TRUE(local.listen_local(comm.file(QueryConnection::NEGOTIATOR_STREAM_FILE)));
  // Its TCP port is another stand-in's, which must see nothing.
  StandInCm tcp(munged.socket(), [](const Request&) { return 0; });
  ASSERT_TRUE(tcp.listen_tcp());
  setenv("VANTREL_MACHINE", "cm1", 1);
  vt_test::install_config(config(log.path(), munged.socket(), tcp.port(), "COMM = " + comm.path() + "\n"));
  {
    VtHoldCommand hold("vthold");
    VtHoldParms p;
    EXPECT_EQ(hold.sendTransaction(&p, QueryConnection::CENTRAL_MANAGER), VtRequestCommand::SENT);
    ASSERT_EQ(local.wait_requests(1), 1u);
    EXPECT_TRUE(local.request(0).local);
    EXPECT_EQ(local.request(0).uid, getuid());
    EXPECT_NE(dynamic_cast<const VtHoldParms*>(local.request(0).record.get()), nullptr);
    EXPECT_EQ(tcp.connections(), 0u);
  }
  unsetenv("VANTREL_MACHINE");

  // Two candidates: the first listens nowhere, the record file names the second.
  StandInCm named(munged.socket(), [](const Request&) { return 0; });
  ASSERT_TRUE(named.listen_tcp());
  int nowhere_port = 0;
  {
    StandInCm gone(munged.socket(), [](const Request&) { return 0; });
    ASSERT_TRUE(gone.listen_tcp());
    nowhere_port = gone.port();
  }
  const std::string two = "LOG = " + log.path() + "\nMUNGE_SOCKET = " + munged.socket() +
                          "\nmachine cm0 {\n  central_manager = true\n  address = 127.0.0.1\n"
                          "  NEGOTIATOR_STREAM_PORT = " + std::to_string(nowhere_port) +
                          "\n}\nmachine cm2 {\n  central_manager = alt\n  address = 127.0.0.1\n"
                          "  NEGOTIATOR_STREAM_PORT = " + std::to_string(named.port()) + "\n}\n";
  vt_test::install_config(two);
  VtPrioCommand prio("vtprio");
  VtPrioParms pp;
  EXPECT_EQ(prio.sendTransaction(&pp, QueryConnection::CENTRAL_MANAGER), VtRequestCommand::NOT_SENT);
  ASSERT_NE(prio.lastError(), nullptr);
  EXPECT_NE(prio.lastError()->text().find("cannot be reached"), std::string::npos)
      << prio.lastError()->text();
  std::ofstream(log.file("Vantrel_CM")) << "cm2\n";
  EXPECT_EQ(prio.sendTransaction(&pp, QueryConnection::CENTRAL_MANAGER), VtRequestCommand::SENT);
  EXPECT_EQ(named.wait_requests(1), 1u);

  // The request is read and never answered: the wait is bounded.
  StandInCm silent(munged.socket(), [](const Request&) { return StandInCm::NONE; });
  ASSERT_TRUE(silent.listen_tcp());
  remove(log.file("Vantrel_CM").c_str());
  vt_test::install_config(config(log.path(), munged.socket(), silent.port()));
  CmRequest::answer_seconds = 1;
  VtFavorjobCommand favor("vtfavorjob");
  VtFavorjobParms fp;
  EXPECT_EQ(favor.sendTransaction(&fp, QueryConnection::CENTRAL_MANAGER), VtRequestCommand::UNKNOWN);
  EXPECT_EQ(silent.wait_requests(1), 1u);
  ASSERT_NE(favor.lastError(), nullptr);
  EXPECT_NE(favor.lastError()->text().find("not known"), std::string::npos)
      << favor.lastError()->text();
  // vt_error without an object prints the account of that last failure.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  vt_error(static_cast<VtError*>(nullptr), 1);
  std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("not known"), std::string::npos) << printed;
}

}  // namespace
