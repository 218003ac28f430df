// StepClient: a scripted schedd for the startd's tests. It sends step orders (start 250,
// remove 251, status 252) on the startd's local socket and reads the answers.
#pragma once

#include <chrono>
#include <string>

#include "peers/startd/StepOrder.h"

namespace vt_test {

class StepClient {
 public:
  // Its orders' header says protocol version (212: a schedd whose reports carry no rusage).
  explicit StepClient(std::string socket_path, int version = 212)
      : path_(std::move(socket_path)), version_(version) {}

  // The report answering the start order; state UNKNOWN with reason "no answer" on failure.
  StepReport start(const StepOrder& order);
  // The remove order's answer (0 killed, -1 no such step running); -100 without one.
  int remove(const std::string& id);
  StepReport status(const std::string& id);
  // Polls the status until the step is in state (or the bound has passed); the last report.
  StepReport wait_for(const std::string& id, int32_t state,
                      std::chrono::milliseconds bound = std::chrono::seconds(20));

 private:
  std::string path_;
  int version_;
};

}  // namespace vt_test
