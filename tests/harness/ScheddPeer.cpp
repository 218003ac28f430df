#include "ScheddPeer.h"

#include <unistd.h>

#include "Harness.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "net/PeerCredential.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "net/TransAction.h"

namespace vt_test {

ScheddPeer::ScheddPeer() = default;

ScheddPeer::~ScheddPeer() {
  stream_.reset();
  if (fd_ >= 0) close(fd_);
}

bool ScheddPeer::connect(int port) {
  fd_ = connect_loopback(port);
  if (fd_ < 0) return false;
  // It opens with this process's credential, as a daemon does (PeerCredential::configure).
  std::string err;
  if (PeerCredential::sendOpening(fd_, err) < 0) return false;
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
  s.decode();
  if (!s.skiprecord()) return got;
  for (int i = 0; i < reply_ints; ++i) {
    int v = 0;
    if (!s.route(v)) break;
    got.push_back(v);
  }
  return got;
}

ScheddPeer::Fields ScheddPeer::new_job(const std::string& host, const std::string& job) {
  return [host, job](VtStream& s) {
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
    step->addNode(new Node());
    j->addStep(step);
    ElementEnd end;
    bool ok = s.route(*j) && s.route(end);
    delete j;
    return ok;
  };
}

ScheddPeer::Fields ScheddPeer::report(const std::string& step, std::vector<int> ints, std::vector<std::string> strings) {
  return [step, ints, strings](VtStream& s) {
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
