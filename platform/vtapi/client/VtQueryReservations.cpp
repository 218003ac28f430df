/*
 * Runs the reservation query and copies single fields of a reservation out for C callers.
 * setRequest stores what to select, and getObjs runs a ReservationQueryTransaction that decodes
 * the answer into the query's own vector, one reference per object. nextObj steps through that
 * vector and freeObjs releases it. vt_reservation_data turns a data code into a plain value or a
 * malloc'd copy, so copied texts and lists outlive the reservation they came from.
 */
#include "client/VtQueryReservations.h"

#include <stdlib.h>
#include <string.h>

#include "core/Element.h"
#include "core/VtStream.h"
#include "model/Reservation.h"
#include "model/ReservationRc.h"

namespace {

const char* const kWho = "VtQueryReservations";

// Like the other copy helpers, returns 0 with the output set, or 1 with it untouched when memory
// runs out.
int copy_text(const string& text, void* out) {
  char* copy = strdup(text.c_str());
  if (!copy) return 1;
  *static_cast<char**>(out) = copy;
  return 0;
}

// A NULL-terminated list of new copies (an empty list is one NULL).
int copy_list(const SimpleVector<string>& names, void* out) {
  const int n = names.size();
  // calloc zeroes the extra slot, which becomes the terminator: two names take three pointers, the
  // last one null.
  char** list = static_cast<char**>(calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  if (!list) return 1;
  for (int i = 0; i < n; ++i) {
    list[i] = strdup(names[i].c_str());
    if (!list[i]) {
      // Only the copies before the failed one exist, so just those are freed, then the array.
      for (int j = 0; j < i; ++j) free(list[j]);
      free(list);
      return 1;
    }
  }
  *static_cast<char***>(out) = list;
  return 0;
}

int copy_long(int64_t v, void* out) {
  *static_cast<long*>(out) = static_cast<long>(v);
  return 0;
}

int copy_int(int v, void* out) {
  *static_cast<int*>(out) = v;
  return 0;
}

// The bound steps' ids; null when none is bound.
int copy_steps(const std::vector<BoundStep>& steps, void* out) {
  // No bound step gives a null pointer here, where copy_list would give an array holding one NULL.
  if (steps.empty()) {
    *static_cast<char***>(out) = nullptr;
    return 0;
  }
  SimpleVector<string> ids(0, 5);
  for (const BoundStep& b : steps) ids.insert(b.step_id);
  return copy_list(ids, out);
}

// The bound steps' occurrence ids, with a -1 after them when ended; null when none is bound.
int copy_step_occurrences(const std::vector<BoundStep>& steps, bool ended, void* out) {
  if (steps.empty()) {
    *static_cast<int**>(out) = nullptr;
    return 0;
  }
  // Room for the -1 is taken whether or not it is written. Two steps take three ints; without
  // ended the third is left unset, so the caller must take the length from the step id list.
  int* ids = static_cast<int*>(malloc((steps.size() + 1) * sizeof(int)));
  if (!ids) return 1;
  for (size_t i = 0; i < steps.size(); ++i) ids[i] = steps[i].occurrence;
  if (ended) ids[steps.size()] = -1;
  *static_cast<int**>(out) = ids;
  return 0;
}

// The array carries no end mark; its length is what VT_RES_DATA_CANCELED_COUNT gives.
int copy_cancelled(const SimpleVector<int32_t>& cancelled, void* out) {
  if (cancelled.size() == 0) {
    *static_cast<int**>(out) = nullptr;
    return 0;
  }
  int* ids = static_cast<int*>(malloc(static_cast<size_t>(cancelled.size()) * sizeof(int)));
  if (!ids) return 1;
  for (int i = 0; i < cancelled.size(); ++i) ids[i] = cancelled[i];
  *static_cast<int**>(out) = ids;
  return 0;
}

}  // namespace

int vt_reservation_data(const Reservation& r, int code, void* out) {
  if (!out) return 1;
  switch (code) {
    case VT_RES_DATA_ID: return copy_text(r.id, out);
    case VT_RES_DATA_START_TIME: return copy_long(r.start_time, out);
    // Seconds become whole minutes, rounded down: 5400 gives 90, and 119 gives 1.
    case VT_RES_DATA_DURATION: return copy_int(static_cast<int>(r.duration / 60), out);
    case VT_RES_DATA_NODES: return copy_list(r.reserved_nodes, out);
    case VT_RES_DATA_JOB_STEPS: return copy_steps(r.bound_steps, out);
    case VT_RES_DATA_SHARED: return copy_int(r.isShared() ? 1 : 0, out);
    case VT_RES_DATA_REMOVE_ON_IDLE: return copy_int(r.isRemoveOnIdle() ? 1 : 0, out);
    case VT_RES_DATA_STATUS: return copy_int(r.state, out);
    case VT_RES_DATA_OWNER: return copy_text(r.owner, out);
    case VT_RES_DATA_GROUP: return copy_text(r.group, out);
    case VT_RES_DATA_CREATION_TIME: return copy_long(r.creation_time, out);
    case VT_RES_DATA_MODIFIED_BY: return copy_text(r.modified_by, out);
    case VT_RES_DATA_MODIFICATION_TIME: return copy_long(r.modification_time, out);
    case VT_RES_DATA_USERS: return copy_list(r.users, out);
    case VT_RES_DATA_GROUPS: return copy_list(r.groups, out);
    // No Ketra machine model: a reservation holds no c-nodes, base partitions or partition.
    case VT_RES_DATA_KT_CNODES: return copy_int(0, out);
    case VT_RES_DATA_KT_CONNECTION: return copy_int(2, out);
    case VT_RES_DATA_KT_SHAPE: *static_cast<int**>(out) = nullptr; return 0;
    case VT_RES_DATA_KT_BPS: *static_cast<char***>(out) = nullptr; return 0;
    case VT_RES_DATA_KT_PARTITION: return copy_text(string(""), out);
    case VT_RES_DATA_EXPIRATION: return copy_long(r.expiration, out);
    case VT_RES_DATA_CANCELED_IDS: return copy_cancelled(r.cancelled_occurrences, out);
    case VT_RES_DATA_CANCELED_COUNT: return copy_int(r.cancelled_occurrences.size(), out);
    case VT_RES_DATA_RECURRENCE: return copy_text(r.recurrence, out);
    case VT_RES_DATA_MACHINE_TYPE: return copy_int(r.machine_type, out);
    case VT_RES_DATA_MODE: return copy_int(r.mode, out);
    // Both codes give the same occurrence ids in the order of VT_RES_DATA_JOB_STEPS; this one adds
    // the closing -1, the next does not.
    case VT_RES_DATA_STEP_OCCURRENCES: return copy_step_occurrences(r.bound_steps, true, out);
    case VT_RES_DATA_STEP_OIDS: return copy_step_occurrences(r.bound_steps, false, out);
    case VT_RES_DATA_PROVISION: return copy_int(r.provision_flag, out);
    default: return 1;
  }
}

VtQueryReservations::~VtQueryReservations() {
  freeObjs();
  magic = 0;
}

VtQueryReservations* VtQueryReservations::of(void* query) {
  if (!query) return nullptr;
  // Every handle of the C query begins with its 32-bit magic.
  uint32_t m = 0;
  // The magic is read as raw bytes because the handle's type is not yet known; this relies on
  // magic staying the first member.
  memcpy(&m, query, sizeof m);
  return m == MAGIC ? static_cast<VtQueryReservations*>(query) : nullptr;
}

int VtQueryReservations::setRequest(int flags, char** list) {
  if (flags == QueryParms::QUERY_ALL) {
    // A list given along with QUERY_ALL is refused, not ignored.
    if (list) return 1;
    _request.flags |= QueryParms::QUERY_ALL;
    _requested = true;
    return 0;
  }
  QueryParms::List which;
  switch (flags) {
    case QueryParms::QUERY_USER: which = QueryParms::USERS; break;
    case QueryParms::QUERY_GROUP: which = QueryParms::GROUPS; break;
    case QueryParms::QUERY_HOST: which = QueryParms::HOSTS; break;
    case QueryParms::QUERY_RESERVATION: which = QueryParms::RESERVATIONS; break;
    case 0x4000: which = QueryParms::KETRA_NAMES; break;   // Ketra base partitions
    default: return 1;
  }
  if (!list) return 1;
  SimpleVector<string> names(0, 5);
  // The names are copied aside first, so a list that is too long leaves the stored request
  // unchanged.
  for (char** p = list; *p; ++p) {
    if (names.size() >= QueryParms::MAX_NAMES) return 1;
    names.insert(string(*p));
  }
  SimpleVector<string>& into = _request.list(which);
  // A second call with the same flag replaces its names, while other flags keep theirs: users a
  // and b, then users c, leaves only c. A list without names is accepted and leaves the selection
  // empty.
  into.clear();
  for (int i = 0; i < names.size(); ++i) into.insert(names[i]);
  _request.flags |= flags;
  _requested = true;
  return 0;
}

Reservation* VtQueryReservations::getObjs(int daemon, const char* host, int* count, int* error) {
  int dc = 0, de = 0;
  if (!count) count = &dc;
  if (!error) error = &de;
  *count = 0;
  *error = 0;
  freeObjs();
  if (!_requested || daemon != QueryConnection::CENTRAL_MANAGER) {
    *error = QueryConnection::BAD_REQUEST;
    return nullptr;
  }
  ReservationQueryTransaction* tx = new ReservationQueryTransaction(_request, _objects);
  tx->get_ref(kWho);
  QueryConnection::Destination d;
  std::string why;
  *error = QueryConnection::ask(QueryConnection::CENTRAL_MANAGER, host, *tx, d, why);
  // A refusal arrives as a well-read answer, so ask reports OK and the real error has to be
  // fetched from the transaction, before its reference is released.
  if (*error == QueryConnection::OK && tx->refusal() < 0) *error = tx->refusal();
  tx->rel_ref(kWho);
  if (*error != QueryConnection::OK) {
    // Reservations decoded before a failure are dropped, so the caller gets the whole answer or
    // nothing.
    freeObjs();
    return nullptr;
  }
  *count = static_cast<int>(_objects.size());
  if (_objects.empty()) {
    *error = QueryConnection::NOTHING;
    return nullptr;
  }
  _next = 1;
  return _objects[0];
}

Reservation* VtQueryReservations::nextObj() {
  if (_next >= _objects.size()) return nullptr;
  return _objects[_next++];
}

void VtQueryReservations::freeObjs() {
  for (Reservation* r : _objects) r->rel_ref(kWho);
  _objects.clear();
  _next = 0;
}

ReservationQueryTransaction::ReservationQueryTransaction(QueryParms& request, std::vector<Reservation*>& objects)
    : QueryTransaction(QUERY_RESERVATIONS, request), _objects(objects) {
  // Done on construction, so the routing is registered before readAnswer decodes a record.
  register_reservation_routing();
}

int ReservationQueryTransaction::readAnswer(VtStream& s) {
  int n = 0;
  if (!s.route(n)) {
    setWhy("the number of reservations does not read");
    return 0;
  }
  // The refusal counts as a complete answer: returning 1 lets getObjs find it through refusal()
  // and not as a read error.
  if (n == RESERVATION_NOT_BACKFILL) {
    _refusal = n;
    return 1;
  }
  // Any other negative count would be read as one of the connection's own error words.
  if (n < 0) {
    setWhy("the answer announces " + std::to_string(n) + " reservations");
    return 0;
  }
  // Checked before the loop, so the announced number cannot make it allocate beyond the limit;
  // MAX_OBJECTS itself passes.
  if (n > MAX_OBJECTS) {
    setWhy("the answer announces " + std::to_string(n) + " reservations, more than a query takes");
    return 0;
  }
  // With a count of zero no second record is looked for; getObjs reports the empty vector as
  // NOTHING.
  if (n == 0) return 1;
  if (!s.skiprecord()) {
    setWhy("the reservations do not follow their number");
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    Reservation* r = new Reservation();
    r->get_ref(kWho);
    Element* e = r;
    // The decode must fill the object passed in; a different pointer coming back counts as a
    // failure.
    if (!Element::route_decode(s, e) || e != r) {
      // This reservation is not in the vector yet, so it is released here, while the earlier ones
      // are left to the caller.
      r->rel_ref(kWho);
      setWhy("reservation " + std::to_string(i + 1) + " of " + std::to_string(n) + " does not read");
      return 0;
    }
    _objects.push_back(r);
  }
  return 1;
}
