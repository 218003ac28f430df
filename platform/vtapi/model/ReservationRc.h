// Result codes of the reservation requests (make, change, remove, bind, query) and their
// texts. 0 is success; every failure is negative.
#pragma once

enum ReservationResult : int {
  RESERVATION_OK = 0,
  RESERVATION_LIMIT_EXCEEDED = -1,          // the cluster's MAX_RESERVATIONS reached
  RESERVATION_TOO_CLOSE = -2,               // start too close, or setup or end in the past
  RESERVATION_CREATE_FAILED = -3,           // the reservation could not be created or admitted
  RESERVATION_NO_SCHEDD = -4,               // the request could not reach a schedd
  RESERVATION_UNKNOWN_OUTCOME = -5,         // not decoded, not authorized, or outcome unknown
  RESERVATION_GROUP_LIMIT_EXCEEDED = -6,
  RESERVATION_USER_LIMIT_EXCEEDED = -7,
  RESERVATION_HOST_UNKNOWN = -11,
  RESERVATION_HOST_NOT_PERMITTED = -12,
  RESERVATION_NO_RESOURCES = -13,           // no machines (or no Ketra) for the window
  RESERVATION_NOT_BACKFILL = -14,           // the scheduler is not the backfill scheduler
  RESERVATION_STEP_NOT_EXIST = -15,
  RESERVATION_STEP_NOT_IDLE = -16,
  RESERVATION_NOT_EXIST = -17,
  RESERVATION_REQUEST_DATA_NOT_VALID = -18,
  RESERVATION_NO_PERMISSION = -19,
  RESERVATION_TOO_LONG = -20,
  RESERVATION_WRONG_STATE = -21,
  RESERVATION_STEP_COSCHEDULED = -32,
  RESERVATION_EXPIRE_TOO_LONG = -37,
  RESERVATION_VIRTUAL_SPACE = -38,
  RESERVATION_OCCURRENCE_OVERLAP = -39,
  RESERVATION_SOFT_RECURRING_STEP = -40,
  RESERVATION_STEP_SCALE_ACROSS = -41,
};

// The text of a result code (never null; a code without a text of its own gets a generic
// text naming the code).
const char* reservation_rc(int rc);
