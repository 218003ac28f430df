// A scripted central manager for the schedd's tests: it listens as the central manager's
// stream port (answering every job hand-over and step report with 1 and keeping the
// reports), and sends the central manager's orders: the job start order (3) and the
// terminate order (133) to a schedd, the step limit (90) to a startd. Its connections open
// with a credential for the machine it speaks for, as the central manager's do.
#pragma once

#include <string>
#include <vector>

#include "StandInMaster.h"

namespace vt_test {

class ScriptedCentralManager {
 public:
  // A step report as the central manager reads it (docs/wire.md): value is the completion
  // code (10) or the hold-and-vacate flag (12); machine the rejecting machine (11).
  struct Report {
    int code = -1;
    std::string step;
    int dispatch = 0;
    int value = 0;
    std::string machine;
  };

  // Its orders speak for machine; the munged at munge_socket makes the credentials.
  ScriptedCentralManager(std::string machine, std::string munge_socket);

  bool start() { return listener_.start(); }
  int port() const { return listener_.port(); }

  // Every report received, in order; the codes of every record (hand-overs included).
  std::vector<Report> reports();
  std::vector<int> codes();
  // The reports of step, in order.
  std::vector<Report> reports_of(const std::string& step);

  // The job start order for step, dispatched at dispatch on machines, to the schedd on
  // 127.0.0.1:port: its answer, or -100 without one.
  int start_step(int port, const std::string& step, int dispatch,
                 const std::vector<std::string>& machines);
  // The terminate order: its answer, or -100 without one.
  int terminate(int port, const std::string& step, const std::string& requester, int mode);
  // The step limit order to the startd on 127.0.0.1:port: its answer, or -100.
  int step_limit(int port, const std::string& step, int type);

 private:
  std::string machine_, munge_;
  StandInMaster listener_;
};

}  // namespace vt_test
