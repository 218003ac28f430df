// Test support of the multi-cluster layer: the process hook that records the clusters a
// time-out marks down, a stand-in peer on the loopback that reads credential-checked records,
// and the model of one central manager with the cluster records of its stanzas and the
// scale-across steps a test puts in the step index.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "net/PeerCredential.h"
#include "net/OutboundTransAction.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "process/VtNetProcess.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/PeerSupport.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace mc_test {

// The process hook a time-out calls: records the clusters it was asked to mark down.
class DownHook : public VtNetProcess {
 public:
  void startClusterDownThread(VtMCluster* c) override {
    std::lock_guard<std::mutex> g(m);
    down.push_back(c->name().c_str());
  }
  std::vector<std::string> marked() {
    std::lock_guard<std::mutex> g(m);
    return down;
  }
  std::mutex m;
  std::vector<std::string> down;
};

// A listener on the loopback that hands each connection whose credential was checked to
// `serve` (which reads it until it ends). A stand-in declares it as its last member, so that
// the thread ends before the members `serve` uses.
class LoopbackPeer {
 public:
  // Listens at port 0 of `host` (every address when null).
  bool start(const char* host, std::function<void(int fd)> serve) {
    serve_ = std::move(serve);
    string err;
    sock_ = host ? Socket::listenInet(0, err, host) : Socket::listenInet(0, err);
    if (!sock_) return false;
    thread_ = std::thread([this] { accept_all(); });
    return true;
  }
  ~LoopbackPeer() { stop(); }
  // No connection is taken any more and the one in hand has been served.
  void stop() {
    if (!sock_) return;
    sock_->close();
    thread_.join();
    delete sock_;
    sock_ = nullptr;
  }
  int port() const { return sock_->localPort(); }

 private:
  void accept_all() {
    for (;;) {
      PeerCredential::Identity who;
      int fd = vt_test::accept_peer(*sock_, who);
      if (fd == -1) return;
      if (fd < 0) continue;
      serve_(fd);
    }
  }
  std::function<void(int fd)> serve_;
  Socket* sock_ = nullptr;
  std::thread thread_;
};

// One outbound transaction over a socket pair. The peer's side reads the header, then the
// record (read, once the header was read), then answers (answer, may write nothing); before
// sets up the sender's stream and after reads on it once the transaction ended (either may
// be empty). The transaction's status, -1 when no pair was made.
inline int exchange(OutboundTransAction* tx, const std::function<void(VtStream&)>& read,
                    const std::function<void(VtStream&)>& answer,
                    const std::function<void(VtStream&)>& before = nullptr,
                    const std::function<void(VtStream&)>& after = nullptr) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  tx->get_ref("test");
  std::thread peer([&] {
    VtStream in(fds[1], true);
    in.decode();
    TransActionHeader h;
    if (in.skiprecord() && h.route(in)) read(in);
    in.encode();
    answer(in);
  });
  {
    VtStream out(fds[0], true);
    if (before) before(out);
    tx->executeCommand(&out);
    if (after) after(out);
  }
  peer.join();
  const int status = tx->status();
  tx->rel_ref("test");
  return status;
}

// The configuration of a central manager of cluster `self` with scale-across scheduling,
// its time-out and cycle delay, then `extra` and the stanzas.
inline std::string cluster_config(const char* self, const char* stanzas, int timeout = 600, int delay = 60,
                                  bool scale_across = true, const std::string& extra = "") {
  return std::string("CLUSTER_NAME = ") + self + "\nSCALE_ACROSS_SCHEDULING = " + (scale_across ? "true" : "false") +
         "\nSCALE_ACROSS_TIMEOUT = " + std::to_string(timeout) + "\nMAX_CM_CYCLE_DELAY = " + std::to_string(delay) +
         "\n" + extra + stanzas;
}

// A central manager's model with the cluster records its stanzas filed, and the steps a test
// put in the step index (each of its own job), ended in that order.
class MultiClusterTest : public vt_test::PrinterCaptureTest {
 protected:
  // The records of `names` (the table keeps its own reference); `up_except` marks every
  // other one up and in contact with the central manager (none when null, all when "").
  void take_clusters(std::initializer_list<const char*> names, const char* up_except) {
    for (const char* n : names) {
      VtMCluster* r = VtMCluster::find(n);
      ASSERT_NE(r, nullptr) << n;
      clusters[n] = r;
      r->rel_ref("test");
      if (up_except && std::string(n) != up_except) {
        r->set_flag(CLUSTER_UP);
        r->set_flag(CLUSTER_CM_CONTACT);
      }
    }
  }
  // The step of job `j` in the step index, its scale-across data made, owned by the test.
  void index_step(cmJob* j, cmStep* s) {
    s->initializeScaleAcrossStepData();
    string key = s->id();   // the index compares a step with an id
    c->global_steppath.enqueue(s, &key);
    jobs.push_back(j);
    steps[s->id().c_str()] = s;
  }
  // A job "<id>" of one step "<id>.0" at the queue position, scale-across unless told not.
  cmStep* make_step(const std::string& id, int position = 0, bool scale_across = true) {
    cmJob* j = new cmJob();
    j->get_ref("test");
    j->set_id(id.c_str());
    cmStep* s = new cmStep();
    s->get_ref("test");
    s->set_id((id + ".0").c_str());
    if (scale_across) s->stepVars().set_flags(s->stepVars().flags() | StepVars::SCALE_ACROSS);
    s->queue_position = position;
    j->addStep(s);
    index_step(j, s);
    return s;
  }
  void end_steps() {
    for (auto& e : steps) {
      cmStep* s = e.second;
      string key = s->id();
      c->global_steppath.dequeue(&key);
      s->job()->removeStep(s);
      s->rel_ref("test");
    }
    steps.clear();
    for (cmJob* j : jobs) j->rel_ref("test");
    jobs.clear();
  }
  void end_model(std::initializer_list<const char*> names) {
    if (c) {
      vt_test::keep_records(c.get());
      c.reset();
    }
    cmModel::themodel = nullptr;
    for (const char* n : names)
      if (VtMCluster* r = VtMCluster::find(n)) {
        VtMCluster::remove(r);
        r->rel_ref("test");
      }
    clusters.clear();
  }
  int logged(const std::string& text) { return count_containing(text); }

  std::unique_ptr<cmDispatch> c;
  std::map<std::string, VtMCluster*> clusters;
  std::map<std::string, cmStep*> steps;
  std::vector<cmJob*> jobs;
};

}  // namespace mc_test
