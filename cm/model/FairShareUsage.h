// FairShareUsage: how the model reads the used shares of a user or a group ("USER_" or
// "GROUP_" followed by the name) for the step ordering. The frame installs the central
// manager's fair share table (cm/fairshare/) as the model's one reader; without one every
// used share is 0.
#pragma once

#include <cstdint>
#include <string>

class FairShareUsage {
 public:
  virtual ~FairShareUsage() = default;
  // The used shares of the record under key, aged to now; its used Ketra shares into
  // used_kt. A key without a record gives 0 and 0.
  virtual int get_used_shares(const std::string& key, int32_t& used_kt) = 0;
};
