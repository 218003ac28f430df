// The links to the other clusters' central managers: marking a cluster up, down or reset.
// Each cluster's work runs on one worker thread at a time, in the order asked, from a short
// queue: a request equal to the last one waiting is dropped, and a full queue keeps its
// oldest requests and the newest one, so a flood of notices starts no unbounded threads
// and the link ends in the state last asked for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sync/Mutex.h"

class VtMCluster;

class ClusterLinks {
 public:
  enum Op { UP = 0, DOWN = 1, RESET = 2 };
  // Requests that wait for one cluster, besides the one running.
  static constexpr int MAX_PENDING = 4;

  // What marking up and down does; the central manager's own by default (markClusterUp,
  // markClusterDown below). Tests put their own in place.
  class Work {
   public:
    virtual ~Work() = default;
    virtual void markUp(VtMCluster* c) = 0;
    virtual void markDown(VtMCluster* c) = 0;
  };

  static ClusterLinks& instance();
  ClusterLinks() = default;
  ClusterLinks(const ClusterLinks&) = delete;
  ClusterLinks& operator=(const ClusterLinks&) = delete;
  // Null: the central manager's own work.
  void setWork(Work* w);

  // The start routines. Up: nothing when c is up and nothing of c's is waiting or
  // running; contact is asked for instead while c's central manager is not in contact.
  // Down: nothing when c is down and nothing is waiting or running. Reset: down (when up),
  // then up. Each takes a reference on c for the work, released when it has run or is
  // dropped.
  void startClusterUpThread(VtMCluster* c);
  void startClusterDownThread(VtMCluster* c);
  void startResetClusterThread(VtMCluster* c);
  // The main cluster's up-thread when it is not marked up (a schedd of the main cluster
  // reports or resets here); nothing without a main cluster. Takes the configuration lock
  // for read: the caller holds no lock that ranks after it.
  void startMainClusterUpThread(const char* who);

  // Marks c up (CLUSTER_UP set, field 76010 marked) and asks for contact with its central
  // manager; marks c down. Each logs and does nothing more when c already was so.
  static void markClusterUp(VtMCluster* c);
  static void markClusterDown(VtMCluster* c);
  // How every schedd is asked to fetch its jobs again for c once c is marked up on the main
  // cluster (the frame's broadcast of 116); installed by the central manager.
  static void setRefetch(void (*fn)(VtMCluster* c));

  // For tests and the daemon's end: workers started so far, running now, most running at
  // once for one cluster; requests waiting for a cluster; waits until no worker runs
  // (true) or timeout_ms passed.
  int threadsStarted();
  int threadsRunning();
  int mostAtOnce();
  int pending(const std::string& cluster);
  bool drain(int timeout_ms);

 private:
  struct Request {
    Op op;
    VtMCluster* c;   // one reference, the request's
  };
  struct Link {
    std::deque<Request> waiting;
    bool running = false;
  };
  // Files the request for c's worker, starting one when none runs. idleFilter: the filter
  // of the start routine (true: nothing to do when idle).
  void request(VtMCluster* c, Op op, bool (*idleFilter)(VtMCluster*));
  static void worker(void* arg);
  void run(const std::string& name);
  void perform(const Request& r);

  Mutex _lock;
  std::condition_variable_any _idle;
  std::map<std::string, Link> _links;   // by cluster name
  Work* _work = nullptr;
  int _started = 0;
  int _running = 0;
  int _most = 0;
};
