// StepNotice: the notice of one step's end that the step-notification program sends to a
// waiting vtsubmit -s: its destination ("host:port:token", the job's monitor argument)
// and the line it writes, which starts with the token (docs/wire.md).
#pragma once

#include <cstdint>
#include <string>

class StepNotice {
 public:
  // Characters of the per-submission token: lower-case hexadecimal.
  static constexpr size_t TOKEN_LENGTH = 32;
  static constexpr size_t MAX_HOST = 255;
  static constexpr size_t MAX_STEP_ID = 1024;

  // Reads "host:port:token": 1, or 0 with why in error (nothing is kept).
  int parseDestination(const std::string& argument, std::string& error);
  // A step id that can travel in the notice (1 to MAX_STEP_ID printable characters, no
  // blank): 1, or 0 with why in error.
  static int checkStepId(const std::string& id, std::string& error);

  // "<token> <step id> <exit status> <signal>\n".
  std::string line(const std::string& step_id, int32_t exit_status, int32_t signal) const;

  const std::string& host() const { return _host; }
  int port() const { return _port; }
  const std::string& token() const { return _token; }

 private:
  std::string _host;
  int _port = 0;
  std::string _token;
};
