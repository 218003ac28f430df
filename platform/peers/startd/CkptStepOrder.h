// The schedd's checkpoint order to the startd of a running step's first machine (258
// "CkptStep") and the startd's answer, in the one form both daemons speak (docs/wire.md,
// "Checkpoints").
#pragma once

#include <cstdint>
#include <string>

#include "core/VtStream.h"
#include "core/string.h"

class CkptStepOrder {
 public:
  static constexpr int CODE = 258;
  static constexpr uint32_t MAX_STEP_ID = 1024;
  static constexpr uint32_t MAX_TEXT = 4096;
  // The startd's answers: the order went to its master, the step does not run here (not
  // that run), the master cannot be ordered.
  enum Answer : int32_t { ORDERED = 0, NOT_RUNNING = -1, CANNOT_ORDER = -2 };

  // Step id, checkpoint type (0 to 2), the run's dispatch time: 1, or 0 (a step id past its
  // bound or an unknown type fails the read).
  int route(VtStream& s) {
    return text(s, step_id, MAX_STEP_ID) && s.route(type) && s.route(dispatch_time) &&
           type >= 0 && type <= 2;
  }
  // The answer as its own record: the answer, then why (empty for ORDERED).
  static int writeAnswer(VtStream& s, int32_t answer, const std::string& why) {
    std::string w = why.substr(0, MAX_TEXT);
    s.encode();
    return s.route(answer) && text(s, w, MAX_TEXT) && s.endofrecord(1);
  }
  static int readAnswer(VtStream& s, int32_t& answer, std::string& why) {
    return s.route(answer) && text(s, why, MAX_TEXT) &&
           (answer == ORDERED || answer == NOT_RUNNING || answer == CANNOT_ORDER);
  }

  std::string step_id;
  int32_t type = 0;
  int32_t dispatch_time = 0;

 private:
  static int text(VtStream& s, std::string& v, uint32_t max) {
    string t(v.c_str());
    if (!s.route(t) || static_cast<uint32_t>(t.length()) > max) return 0;
    v = t.c_str();
    return 1;
  }
};
