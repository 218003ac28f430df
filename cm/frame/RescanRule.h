// Whether a changed limit (user or group running steps, a schedd's steps scheduled) makes
// idle steps worth another look.
#pragma once

#include <cstdint>

class RescanRule {
 public:
  // old_limit / new_limit: the limit before and after the reread (negative = no limit);
  // count: what the limit counts now. A rescan is due when a limit existed and was removed,
  // or was changed to a value that the count is below.
  static bool needed(int32_t old_limit, int32_t new_limit, int32_t count) {
    if (old_limit < 0 || old_limit == new_limit) return false;
    if (new_limit >= 0 && count >= new_limit) return false;
    return true;
  }
};
