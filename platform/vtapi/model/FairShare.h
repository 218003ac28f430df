// FairShare: the process's fair share settings, read from the local cluster's configuration
// (VtConfig::this_cluster) and read again whenever a configuration pass is installed
// (VtConfig::global_config_count moves). Fair share is on while FAIR_SHARE_TOTAL_SHARES is
// above 0. Like the other readers of the settings on hot paths, a getter takes no lock: it
// reads the cluster stanza in force the first time it is asked after an install.
#pragma once

#include <cstdint>

#include "core/string.h"

class FairShare {
 public:
  // Record types and the key prefixes of their table keys.
  enum : int32_t { USER = 0, GROUP = 1 };
  // Orders the central manager sends a schedd (transaction 155).
  enum : int32_t { ORDER_RESET = 0, ORDER_RESTORE = 1 };
  // Names of the order codes, for logs: "RESET", "RESTORE".
  static const char* const fair_share_orders[2];
  // The name of an order code; "UNKNOWN" for any other.
  static const char* orderName(int32_t order);

  // FAIR_SHARE_TOTAL_SHARES > 0.
  static bool isOn();
  // FAIR_SHARE_INTERVAL, hours (0 without a configuration).
  static int32_t fair_share_interval();
  // FAIR_SHARE_TOTAL_SHARES (0 without a configuration).
  static int32_t fair_share_total_shares();

  // "USER_" + name for USER, "GROUP_" + name for GROUP; the empty text for another type.
  static string formKey(const string& name, int32_t type);
  // Logs the settings under the fair share category; label names the caller (null: this
  // member's name).
  static void printData(const char* label = nullptr);
};
