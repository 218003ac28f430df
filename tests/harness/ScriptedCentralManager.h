// A scripted central manager for the schedd's tests: it listens as the central manager's
// stream port (answering every job hand-over and step report with 1 and keeping the
// reports), and sends the central manager's orders: the job start order (3), the terminate
// order (133) and any other order (send) to a schedd, the step limit (90) to a startd. Its connections open
// with a credential for the machine it speaks for, as the central manager's do.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/harness/StandInMaster.h"

class Element;
class VtStream;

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
  // The answer to the end reports from now on (1, as at the start; 0: a central manager
  // that does not know the step).
  void set_end_answer(int answer) { end_answer_ = answer; }
  // The answer to a schedd's ScheddInfo (19), its FAIR_SHARE_INTERVAL (0, as at the start:
  // fair share off), and to its fair share table (153; 0 at the start).
  void set_fair_share_answers(int interval, int ack) {
    fair_share_interval_ = interval;
    fair_share_ack_ = ack;
  }
  // Each fair share table a schedd sent (153), in order: its name and each record's CPU
  // seconds by key; a table that does not read is left out.
  struct FairShareTable {
    std::string name;
    std::map<std::string, double> cpu;
  };
  std::vector<FairShareTable> fair_share_tables();
  // The answer to a schedd's forwarded make request (123; 0 at the start), and the records
  // of one code received (header first), each as one record to read with VtStream.
  void set_make_answer(int answer) { make_answer_ = answer; }
  // The next count make requests are answered answer instead (then the answer above).
  void answer_next_makes(int answer, int count) {
    first_makes_answer_ = answer;
    first_makes_ = count;
  }
  std::vector<std::vector<uint8_t>> records_of(int code);
  // The reservation exchange (131) with the schedd on 127.0.0.1:port: the ids of the
  // reservations it sends (in ids), then answer written back (routed records) with the end
  // marker -1. false when the schedd's list does not read.
  bool exchange_reservations(int port, const std::vector<Element*>& answer,
                             std::vector<std::string>& ids);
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
  // The same with the step's nodes placed: per node, its machines with the node's
  // instances there (the schedd runs the node's tasks per machine times the instances).
  using Placement = std::vector<std::vector<std::pair<std::string, int>>>;
  int start_step(int port, const std::string& step, int dispatch,
                 const std::vector<std::string>& machines, const Placement& placement);
  // The start order of a Ketra step: the step record carries its partition's id.
  int start_ketra_step(int port, const std::string& step, int dispatch,
                       const std::vector<std::string>& machines, const std::string& partition);
  // The terminate order: its answer, or -100 without one.
  int terminate(int port, const std::string& step, const std::string& requester, int mode);
  // The step limit order to the startd on 127.0.0.1:port: its answer, or -100.
  int step_limit(int port, const std::string& step, int type);

  // Answers of send: none read (the order expects none), the connection was closed without
  // one, or it stayed open without one for 10 seconds.
  static constexpr int NOT_READ = -99, CLOSED = -100, NO_ANSWER = -101;
  // An order with route_word and body to 127.0.0.1:port: the int it is answered with when
  // answered, else NOT_READ, CLOSED or NO_ANSWER.
  int send(int port, int route_word, const std::function<bool(VtStream&)>& body,
           bool answered = true);

  // A step as a send-all (25) reads it back from a schedd.
  struct HeldStep {
    std::string id;
    int state = -1;
    unsigned flags = 0;
    int priority = 0;
    long long hard_limit = -1, soft_limit = -1;   // wall clock, seconds
    std::string step_class, account;
  };
  // The steps of every job the schedd on 127.0.0.1:port answers a send-all with; empty
  // when it gives no answer.
  std::vector<HeldStep> send_all(int port);

 private:
  std::string machine_, munge_;
  std::atomic<int> end_answer_{1};
  std::atomic<int> fair_share_interval_{0}, fair_share_ack_{0};
  std::atomic<int> make_answer_{0};
  std::atomic<int> first_makes_answer_{0};
  std::atomic<int> first_makes_{0};
  StandInMaster listener_;

  int start_step(int port, const std::string& step, int dispatch, const std::vector<std::string>& machines,
                 const Placement& placement, const std::string& partition);
};

}  // namespace vt_test
