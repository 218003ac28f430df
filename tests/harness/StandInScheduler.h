// A stand-in external scheduler: what a site's scheduler does under SCHEDULER_TYPE = API,
// reduced to choosing machines in turn. It sends the central manager the start request
// (84, vt_start_job) for the steps and machines it chooses, as an administrator. Its calls
// of the core library are made on one thread.
#pragma once

#include <atomic>
#include <utility>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace vt_test {

class StandInScheduler {
 public:
  // The machines it chooses from, in turn.
  explicit StandInScheduler(std::vector<std::string> machines) : _machines(std::move(machines)) {}

  // One start request: the step on the machines (one entry per task), optionally with the
  // adapter usage entries (device, protocol, subsystem per window of a task). The central
  // manager's answer (0 or its negative code), or VT_START_NOT_SENT / VT_START_UNKNOWN;
  // what went wrong in why.
  static int start(const std::string& step, const std::vector<std::string>& machines, std::string* why = nullptr,
                   const std::vector<std::string>& devices = {}, const std::vector<std::string>& protocols = {},
                   const std::vector<std::string>& subsystems = {});

  // The step's tasks (tasks entries of one machine) on the machines in turn from the next
  // one, until one takes it: the last answer. A machine that is busy (-10, -11) or does
  // not meet the step (-12) is passed over.
  int start_anywhere(const std::string& step, int tasks);

  // Reads vtsubmit's answers ("... job "host.12" has been submitted.") from in and starts
  // step 0 of each job named, one request at a time. A step the central manager does not
  // know yet (-5) or that no machine can take now is tried again later. Returns when in
  // has ended and every job was started or refused for good; the counts go to started
  // and refused.
  void run(std::istream& in);

  std::atomic<int> started{0};
  std::atomic<int> refused{0};

 private:
  std::vector<std::string> _machines;
  std::atomic<uint32_t> _next{0};
};

}  // namespace vt_test
