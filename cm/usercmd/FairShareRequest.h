// usercmd/FairShareRequest.h: what the fair share query (154) and order (155) share: their
// reply codes and the tests every request passes first, in this order: the requester is an
// administrator (the connection's proven user), the scheduler is the backfill scheduler,
// fair share is on (FAIR_SHARE_TOTAL_SHARES above 0 and the central manager's table made).
#pragma once

#include <cstdint>
#include <string>

class FairShareRequest {
 public:
  enum : int32_t {
    OK = 0,
    CANT_TRANSMIT = -6,     // the order request was not read
    SCHEDD_DOWN = -38,      // a contributing schedd is down, or none is known
    NOT_SUPPORTED = -39,    // the scheduler is not the backfill scheduler
    NOT_ENABLED = -40,      // fair share is off
    NO_PERMISSION = -41,    // the requester is not an administrator
    CANT_READ_FILE = -42,   // the restore file cannot be opened or read
    CANT_WRITE_FILE = -43,  // the save failed
  };

  // The first test the request fails, or OK. The running scheduler's type name goes to
  // scheduler (also when it passes).
  static int32_t refusal(bool administrator, std::string& scheduler);
  // Whether the central manager runs the backfill scheduler; its type's name ("BACKFILL",
  // "HOLD_AND_DEFER", "API"; "none" before a scheduler is installed) into name.
  static bool underBackfill(std::string& name);
  // Fair share is on and the central manager's table is there.
  static bool enabled();
};
