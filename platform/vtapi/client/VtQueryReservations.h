// The reservation query of the C query (kind 7): a QueryParms request to the central
// manager's QueryReservations (127) and its answer, the reservations as routed records.
//
//   void* q = vt_query(VT_QUERY_KIND_RESERVATIONS);
//   vt_set_request(q, 0x8, users, 0);          // and 0x10 groups, 0x40 hosts
//   void* r = vt_get_objs(q, 2, nullptr, &count, &error);
//   for (; r; r = vt_next_obj(q)) vt_get_data(r, VT_RES_DATA_ID, &id);
//
// Requests: 1 every reservation (list null); 0x800 the identifiers of the list; 0x8 users
// (owners and listed users), 0x10 groups, 0x40 hosts (the three combine); 0x4000 Ketra base
// partitions. A list of more than QueryParms::MAX_NAMES names is refused (nonzero).
//
// Answer: record 1 the number of reservations (-14, RESERVATION_NOT_BACKFILL, is the central
// manager's refusal, given as the error of vt_get_objs; any other negative count is a bad
// answer), record 2 that many Reservation records. Each object is a Reservation
// (model/Reservation.h), read whole; vt_get_data reads its fields by
// the codes below (texts and lists are new copies the caller frees: free, free_strings).
#pragma once

#include <cstdint>
#include <vector>

#include "client/QueryConnection.h"
#include "model/QueryParms.h"

class Reservation;

constexpr int VT_QUERY_KIND_RESERVATIONS = 7;

// The data codes of a reservation and what out points to.
enum : int {
  VT_RES_DATA_ID = 3800,                 // char**
  VT_RES_DATA_START_TIME = 3801,         // long*, seconds since the epoch
  VT_RES_DATA_DURATION = 3802,           // int*, minutes
  VT_RES_DATA_NODES = 3803,              // char***, NULL-terminated (an empty list: one NULL)
  VT_RES_DATA_JOB_STEPS = 3804,          // char***, null when no step is bound
  VT_RES_DATA_SHARED = 3805,             // int*, 1 or 0
  VT_RES_DATA_REMOVE_ON_IDLE = 3806,     // int*, 1 or 0
  VT_RES_DATA_STATUS = 3807,             // int*, 0 to 5
  VT_RES_DATA_OWNER = 3808,              // char**
  VT_RES_DATA_GROUP = 3809,              // char**
  VT_RES_DATA_CREATION_TIME = 3810,      // long*
  VT_RES_DATA_MODIFIED_BY = 3811,        // char**
  VT_RES_DATA_MODIFICATION_TIME = 3812,  // long*
  VT_RES_DATA_USERS = 3813,              // char***
  VT_RES_DATA_GROUPS = 3814,             // char***
  VT_RES_DATA_KT_CNODES = 3815,          // int*: 0 (no Ketra machine model)
  VT_RES_DATA_KT_CONNECTION = 3816,      // int*: 2 (none)
  VT_RES_DATA_KT_SHAPE = 3817,           // int**: null
  VT_RES_DATA_KT_BPS = 3818,             // char***: null
  VT_RES_DATA_KT_PARTITION = 3819,       // char**: ""
  VT_RES_DATA_EXPIRATION = 3820,         // long*, -1 none
  VT_RES_DATA_CANCELED_IDS = 3821,       // int**, malloc'd (null when there are none)
  VT_RES_DATA_CANCELED_COUNT = 3822,     // int*
  VT_RES_DATA_RECURRENCE = 3823,         // char**, the crontab text ("" for a one-time one)
  VT_RES_DATA_MACHINE_TYPE = 3824,       // int*
  VT_RES_DATA_MODE = 3825,               // int*, the mode bits
  VT_RES_DATA_STEP_OCCURRENCES = 3829,   // int**, one per bound step, ended by -1; null when none
  VT_RES_DATA_STEP_OIDS = 3830,          // int**, parallel to 3804; null when none
  VT_RES_DATA_PROVISION = 3831,          // int*
};

// 0 with *out set, nonzero for a code the reservation has no field for or memory that
// runs out.
int vt_reservation_data(const Reservation& r, int code, void* out);

// The handle vt_query gives for kind 7.
class VtQueryReservations {
 public:
  static constexpr uint32_t MAGIC = 0x56545237;   // "VTR7"
  uint32_t magic = MAGIC;   // first member: the C query tells its handles apart by it

  VtQueryReservations() = default;
  ~VtQueryReservations();
  VtQueryReservations(const VtQueryReservations&) = delete;
  VtQueryReservations& operator=(const VtQueryReservations&) = delete;

  // The handle behind a C query pointer, null when it is no reservation query.
  static VtQueryReservations* of(void* query);

  int setRequest(int flags, char** list);
  // daemon 2 only. The first reservation, or null with error (QueryConnection's words, or
  // the central manager's negative answer).
  Reservation* getObjs(int daemon, const char* host, int* count, int* error);
  Reservation* nextObj();
  void freeObjs();

  const QueryParms& request() const { return _request; }

 private:
  QueryParms _request{0};
  bool _requested = false;
  std::vector<Reservation*> _objects;
  size_t _next = 0;
};

// The exchange of 127: the request out, the answer read into objects (each with one
// reference, the caller's). refusal() is the central manager's refusal (-14), 0 otherwise.
class ReservationQueryTransaction : public QueryTransaction {
 public:
  static constexpr int QUERY_RESERVATIONS = 127;

  ReservationQueryTransaction(QueryParms& request, std::vector<Reservation*>& objects);
  int32_t refusal() const { return _refusal; }

 protected:
  int readAnswer(VtStream& s) override;

 private:
  std::vector<Reservation*>& _objects;
  int32_t _refusal = 0;
};
