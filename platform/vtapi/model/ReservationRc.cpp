// Texts of the reservation result codes, without a closing period: every message that
// shows one ends the sentence itself.
#include "model/ReservationRc.h"

#include <cstdio>

// Returns a string literal for a code with a case, and that pointer stays valid for the whole
// program. Another code, such as -8, leaves the switch and is formatted into a buffer of the
// calling thread, where the text lasts only until that thread asks for another such code. The
// caller frees neither and copies a text it wants to keep.
const char* reservation_rc(int rc) {
  switch (rc) {
    case RESERVATION_OK: return "The request has been carried out";
    case RESERVATION_LIMIT_EXCEEDED: return "The maximum number of reservations for the cluster has been reached";
    case RESERVATION_TOO_CLOSE:
      return "The reservation start time is too close to the current time, or its setup time or end has passed";
    case RESERVATION_CREATE_FAILED: return "The reservation could not be created";
    case RESERVATION_NO_SCHEDD: return "The request could not be sent to a schedd";
    // Several situations share this code, so the text cannot tell the user whether the request
    // took effect.
    case RESERVATION_UNKNOWN_OUTCOME:
      return "The request could not be read or authorized, or its outcome is not known";
    case RESERVATION_GROUP_LIMIT_EXCEEDED: return "The maximum number of reservations for the group has been reached";
    case RESERVATION_USER_LIMIT_EXCEEDED: return "The maximum number of reservations for the user has been reached";
    case RESERVATION_HOST_UNKNOWN: return "A requested host is not known to the central manager";
    case RESERVATION_HOST_NOT_PERMITTED: return "A requested host may not be reserved";
    case RESERVATION_NO_RESOURCES: return "Not enough resources are available for the reservation";
    case RESERVATION_NOT_BACKFILL: return "Reservations are supported only with the BACKFILL scheduler";
    case RESERVATION_STEP_NOT_EXIST: return "The job step does not exist";
    case RESERVATION_STEP_NOT_IDLE: return "The job step is not in an idle state";
    case RESERVATION_NOT_EXIST: return "The reservation does not exist";
    case RESERVATION_REQUEST_DATA_NOT_VALID: return "The request data is not valid";
    case RESERVATION_NO_PERMISSION: return "The requester does not have permission for this request";
    case RESERVATION_TOO_LONG: return "The reservation duration exceeds the limit of the user or group";
    case RESERVATION_WRONG_STATE: return "The request is not allowed in the current state of the reservation";
    case RESERVATION_STEP_COSCHEDULED: return "The job step is coscheduled";
    case RESERVATION_EXPIRE_TOO_LONG: return "The reservation expiration exceeds the limit of the user or group";
    case RESERVATION_VIRTUAL_SPACE: return "A later occurrence of the reservation could not be planned";
    case RESERVATION_OCCURRENCE_OVERLAP: return "The occurrences of the recurring reservation would overlap";
    case RESERVATION_SOFT_RECURRING_STEP: return "Soft binding cannot be requested with a step of a recurring job";
    case RESERVATION_STEP_SCALE_ACROSS: return "The job step is a scale-across step";
    // rc is a plain int, so compilers do not warn about an enumerator without a case; a code added
    // only to the header gets the generic text.
    default: break;
  }
  // One buffer per thread keeps threads from overwriting each other's text. The fixed words take
  // 36 characters and the longest int, -2147483648, takes 11, so with the closing null at most 48
  // bytes are used.
  thread_local char text[64];
  snprintf(text, sizeof text, "The request failed with return code %d", rc);
  return text;
}
