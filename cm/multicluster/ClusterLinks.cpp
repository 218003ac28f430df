#include "cm/multicluster/ClusterLinks.h"

#include <chrono>
#include <memory>
#include <new>

#include "cm/model/cmModel.h"
#include "cm/multicluster/ScaleAcrossLinks.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

const char* const kOpText[] = {"UP", "DOWN", "RESET"};

void (*refetch_fn)(VtMCluster*) = nullptr;

// Asks for contact with c's central manager through this cluster's record.
void requestContact(VtMCluster* c) {
  static const char* const who = "void cm::markClusterUp(VtMCluster*)";
  ConfigReadGuard g(who);
  if (VtConfig::this_cluster) VtConfig::this_cluster->requestRemoteCMContact(c);
}

struct WorkerArg {
  ClusterLinks* links;
  std::string name;
};

}  // namespace

ClusterLinks& ClusterLinks::instance() {
  static ClusterLinks* links = new ClusterLinks();   // lives until exit: workers may outlast main
  return *links;
}

void ClusterLinks::setWork(Work* w) {
  MutexGuard g(_lock);
  _work = w;
}

void ClusterLinks::startClusterUpThread(VtMCluster* c) {
  if (!c) return;
  if (!c->flagIsSet(CLUSTER_CM_CONTACT)) {
    // Never up without contact: ask for it; a later trigger marks the cluster up.
    requestContact(c);
    return;
  }
  dprintfx(D_MUSTER, "SA: Starting thread to mark cluster %s to UP state.\n", c->name().c_str());
  request(c, UP, [](VtMCluster* x) { return x->flagIsSet(CLUSTER_UP) != 0; });
}

void ClusterLinks::startClusterDownThread(VtMCluster* c) {
  if (!c) return;
  if (!c->flagIsSet(CLUSTER_UP)) {
    MutexGuard g(_lock);
    auto it = _links.find(c->name().c_str());
    if (it == _links.end() || (!it->second.running && it->second.waiting.empty())) return;
  }
  dprintfx(D_MUSTER, "SA: Starting thread to mark cluster %s to DOWN state.\n", c->name().c_str());
  request(c, DOWN, [](VtMCluster* x) { return x->flagIsSet(CLUSTER_UP) == 0; });
}

void ClusterLinks::startResetClusterThread(VtMCluster* c) {
  if (!c) return;
  dprintfx(D_MUSTER, "SA: Starting thread to reset cluster %s state.\n", c->name().c_str());
  request(c, RESET, nullptr);
}

void ClusterLinks::startMainClusterUpThread(const char* who) {
  VtMCluster* main = nullptr;
  {
    ConfigReadGuard config(who);
    if (VtConfig::this_cluster) main = VtConfig::this_cluster->getMainCluster();
  }
  if (!main) return;
  if (!main->flagIsSet(CLUSTER_UP)) startClusterUpThread(main);
  main->rel_ref(who);
}

void ClusterLinks::request(VtMCluster* c, Op op, bool (*idleFilter)(VtMCluster*)) {
  static const char* const who = "void ClusterLinks::request(VtMCluster*, Op)";
  const std::string name = c->name().c_str();
  const char* routine = op == UP ? "cm::startClusterUpThread"
                        : op == DOWN ? "cm::startClusterDownThread" : "cm::startResetClusterThread";
  Request dropped{op, nullptr};
  bool start = false;
  {
    MutexGuard g(_lock);
    Link& link = _links[name];
    const bool idle = !link.running && link.waiting.empty();
    if (idle && idleFilter && idleFilter(c)) return;
    if (!link.waiting.empty() && link.waiting.back().op == op) {
      dprintfx(D_MUSTER, "%s: A request to mark cluster %s %s is already waiting. Request dropped.\n", routine,
               name.c_str(), kOpText[op]);
      return;
    }
    c->get_ref(who);
    if (static_cast<int>(link.waiting.size()) >= MAX_PENDING) {
      // The newest request takes the place of the last waiting one: the link still ends
      // in the state last asked for.
      dropped = link.waiting.back();
      link.waiting.back() = Request{op, c};
      dprintfx(D_MUSTER, "%s: Too many requests wait for cluster %s; the request to mark it %s is dropped.\n",
               routine, name.c_str(), kOpText[dropped.op]);
    } else {
      link.waiting.push_back(Request{op, c});
    }
    if (!link.running) {
      link.running = true;
      start = true;
      ++_started;
      ++_running;
      if (_running > _most) _most = _running;
    }
  }
  if (dropped.c) dropped.c->rel_ref(who);
  if (!start) return;
  auto* arg = new (std::nothrow) WorkerArg{this, name};
  const char* thread_name = op == UP ? "cm::markClusterUpThread"
                            : op == DOWN ? "cm::markClusterDownThread" : "cm::resetClusterThread";
  int rc = arg ? Thread::start(Thread::default_attrs, &ClusterLinks::worker, arg, 0, thread_name) : -12;
  if (rc >= 0) return;
  delete arg;
  dprintfx(D_ALWAYS,
           op == RESET ? "%s: Can not start new thread to reset cluster state. rc = %d\n"
                       : "%s: Can not start new thread to change cluster state. rc = %d\n",
           routine, rc);
  // The cluster keeps its state: what waits for it is dropped.
  std::deque<Request> waiting;
  {
    MutexGuard g(_lock);
    Link& link = _links[name];
    waiting.swap(link.waiting);
    link.running = false;
    --_running;
    _idle.notify_all();
  }
  for (const Request& r : waiting) r.c->rel_ref(who);
}

void ClusterLinks::worker(void* arg) {
  std::unique_ptr<WorkerArg> a(static_cast<WorkerArg*>(arg));
  a->links->run(a->name);
}

void ClusterLinks::run(const std::string& name) {
  static const char* const who = "void ClusterLinks::run(const std::string&)";
  for (;;) {
    Request r{UP, nullptr};
    {
      MutexGuard g(_lock);
      Link& link = _links[name];
      if (link.waiting.empty()) {
        link.running = false;
        --_running;
        _idle.notify_all();
        return;
      }
      r = link.waiting.front();
      link.waiting.pop_front();
    }
    perform(r);
    r.c->rel_ref(who);
  }
}

void ClusterLinks::perform(const Request& r) {
  Work* w = nullptr;
  {
    MutexGuard g(_lock);
    w = _work;
  }
  auto up = [&](VtMCluster* c) { w ? w->markUp(c) : markClusterUp(c); };
  auto down = [&](VtMCluster* c) { w ? w->markDown(c) : markClusterDown(c); };
  switch (r.op) {
    case UP: up(r.c); break;
    case DOWN: down(r.c); break;
    case RESET:
      if (r.c->flagIsSet(CLUSTER_UP)) down(r.c);
      up(r.c);
      break;
  }
}

void ClusterLinks::markClusterUp(VtMCluster* c) {
  static const char* const routine = "cm::markClusterUp";
  const char* name = c->name().c_str();
  dprintfx(D_MUSTER, "%s: Attempting to mark cluster %s UP.\n", routine, name);
  if (!c->set_cluster_up(1)) {
    dprintfx(D_MUSTER, "%s: Cluster %s is already up. No action taken.\n", routine, name);
    return;
  }
  dprintfx(D_MUSTER, "%s: Cluster %s is marked UP.\n", routine, name);
  // The main cluster's scale-across steps: arrival states and timers, then the schedds'
  // refetch for c (each walk does nothing off the main cluster).
  ScaleAcrossLinks::clusterMarkedUp(c);
  cmModel* model = cmModel::themodel;
  if (model && model->isScaleAcrossMain() && c->flagIsSet(CLUSTER_CM_CONTACT)) {
    if (refetch_fn)
      refetch_fn(c);
    else
      dprintfx(D_ALWAYS, "%s: no schedd is asked to fetch its jobs again for cluster %s: not available.\n", routine,
               name);
  }
  requestContact(c);
}

void ClusterLinks::setRefetch(void (*fn)(VtMCluster* c)) { refetch_fn = fn; }

void ClusterLinks::markClusterDown(VtMCluster* c) {
  static const char* const routine = "cm::markClusterDown";
  const char* name = c->name().c_str();
  dprintfx(D_MUSTER, "%s: Attempting to mark cluster %s DOWN.\n", routine, name);
  if (!c->set_cluster_up(0)) {
    dprintfx(D_MUSTER, "%s: Cluster %s is already down. No action taken.\n", routine, name);
    return;
  }
  dprintfx(D_MUSTER, "%s: Cluster %s is marked DOWN.\n", routine, name);
  ScaleAcrossLinks::clusterMarkedDown(c);
}

int ClusterLinks::threadsStarted() {
  MutexGuard g(_lock);
  return _started;
}

int ClusterLinks::threadsRunning() {
  MutexGuard g(_lock);
  return _running;
}

int ClusterLinks::mostAtOnce() {
  MutexGuard g(_lock);
  return _most;
}

int ClusterLinks::pending(const std::string& cluster) {
  MutexGuard g(_lock);
  auto it = _links.find(cluster);
  return it == _links.end() ? 0 : static_cast<int>(it->second.waiting.size());
}

bool ClusterLinks::drain(int timeout_ms) {
  _lock.lock();
  const bool idle = _idle.wait_for(_lock, std::chrono::milliseconds(timeout_ms), [this] { return _running == 0; });
  _lock.unlock();
  return idle;
}
