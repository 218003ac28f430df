/*
 * Plays the schedd's side of the stream protocol. A connect call has to come first: it sends the
 * credential on the bare descriptor and only then builds stream_ on it. After that, transact sends
 * a header, lets a Fields function route the body, closes the record and reads the reply. The
 * static functions return such Fields functions, which hold copies of their arguments and so may
 * run long after the call that made them.
 */
#include "tests/harness/ScheddPeer.h"

#include <sys/socket.h>
#include <unistd.h>

#include "tests/harness/Harness.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "net/PeerCredential.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "net/TransAction.h"

namespace vt_test {

ScheddPeer::ScheddPeer() = default;

ScheddPeer::~ScheddPeer() {
  // The stream is destroyed while the descriptor it was built on is still open.
  stream_.reset();
  if (fd_ >= 0) close(fd_);
}

bool ScheddPeer::connect(int port) {
  fd_ = connect_loopback(port);
  if (fd_ < 0) return false;
  // It opens with this process's credential, as a daemon does (PeerCredential::configure).
  std::string err;
  // When the opening fails, stream_ stays null, and a later transact returns an empty vector.
  if (PeerCredential::sendOpening(fd_, err) < 0) return false;
  stream_ = std::make_unique<VtStream>(fd_);
  return true;
}

bool ScheddPeer::connect_as(const std::string& from, const std::string& machine, int port) {
  fd_ = connect_loopback_from(from, port);
  if (fd_ < 0) return false;
  std::string cred, err;
  if (PeerCredential::make(PeerCredential::socketPath(), machine, cred, err) != 0) return false;
  std::string bytes = PeerCredential::openingRecord(cred);
  // A short write counts as failure. MSG_NOSIGNAL turns a closed peer into an error return instead
  // of a SIGPIPE that would end the test process.
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
  stream_ = std::make_unique<VtStream>(fd_);
  return true;
}

std::vector<int> ScheddPeer::transact(int code, const Fields& fields, int reply_ints) {
  std::vector<int> got;
  if (!stream_) return got;
  VtStream& s = *stream_;
  s.encode();
  TransActionHeader h;
  h.route_word = code;
  h.version = VT_PROTOCOL_VERSION;
  h.origin = 2;
  if (!h.route(s) || !fields(s) || !s.endofrecord(1)) return got;
  // A transaction without an answer leaves the stream at the start of the next reply.
  if (reply_ints == 0) return got;
  s.decode();
  // The reply is a record of its own, so the stream must enter it before the first int can be
  // read.
  if (!s.skiprecord()) return got;
  for (int i = 0; i < reply_ints; ++i) {
    int v = 0;
    if (!s.route(v)) break;
    got.push_back(v);
  }
  return got;
}

namespace {

// One job of the schedd host with one step "<job>.0"; a running step is on machine since
// dispatch_time.
bool route_job(VtStream& s, const std::string& host, const std::string& job, const std::string& machine,
               int dispatch_time) {
  Job* j = new Job();
  j->set_id(job.c_str());
  j->set_owner("erin");
  j->set_queueDate(1700000000);
  j->set_scheddHost(host.c_str());
  Step* step = new Step();
  step->set_id((job + ".0").c_str());
  step->set_number(0);
  step->stepVars().set_group("staff");
  step->stepVars().set_step_class("batch");
  Node* node = new Node();
  step->addNode(node);
  VtMachine* m = nullptr;
  if (!machine.empty()) {
    m = new VtMachine();
    m->set_name(machine.c_str());
    // This reference keeps m alive past the deletion of the job, until the matching rel_ref.
    m->get_ref("ScheddPeer");
    node->addMachine(m, 1);
    step->addMachine(m);
    step->set_state(Step::RUNNING);
    step->set_dispatchTime(dispatch_time);
  }
  j->addStep(step);
  // The end element closes the list after its single job.
  ElementEnd end;
  bool ok = s.route(*j) && s.route(end);
  delete j;
  if (m) m->rel_ref("ScheddPeer");
  return ok;
}

}  // namespace

ScheddPeer::Fields ScheddPeer::new_job(const std::string& host, const std::string& job) {
  return [host, job](VtStream& s) { return route_job(s, host, job, "", 0); };
}

ScheddPeer::Fields ScheddPeer::running_job(const std::string& host, const std::string& job,
                                           const std::string& machine, int dispatch_time) {
  return [=](VtStream& s) { return route_job(s, host, job, machine, dispatch_time); };
}

ScheddPeer::Fields ScheddPeer::report(const std::string& step, std::vector<int> ints, std::vector<std::string> strings) {
  return [step, ints, strings](VtStream& s) {
    // Captures are const inside the lambda, while route needs a variable it can also decode into,
    // hence the local copies.
    string id(step.c_str());
    if (!s.route(id)) return false;
    for (int v : ints) {
      int x = v;
      if (!s.route(x)) return false;
    }
    for (const std::string& t : strings) {
      string v(t.c_str());
      if (!s.route(v)) return false;
    }
    return true;
  };
}

}  // namespace vt_test
