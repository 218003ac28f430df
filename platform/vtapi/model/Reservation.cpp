// The advance reservation record and its identifiers.
#include "model/Reservation.h"

#include <grp.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/ContextFactory.h"
#include "core/Credential.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/LocalMailer.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/FieldRouting.h"

namespace {

const SpecificationName names[] = {
    {VT_RES_ID, "ReservationID"},
    {VT_RES_SCHEDD_HOST, "ReservationScheddHost"},
    {VT_RES_SUBMIT_HOST, "ReservationSubmitHost"},
    {VT_RES_NUMBER, "ReservationNumber"},
    {VT_RES_OWNER, "ReservationOwner"},
    {VT_RES_GROUP, "ReservationGroup"},
    {VT_RES_START_TIME, "ReservationStartTime"},
    {VT_RES_SETUP_LEAD, "ReservationSetupLead"},
    {VT_RES_SETUP_TIME, "ReservationSetupTime"},
    {VT_RES_DURATION, "ReservationDuration"},
    {VT_RES_EXPIRATION, "ReservationExpiration"},
    {VT_RES_MODE, "ReservationMode"},
    {VT_RES_STATE, "ReservationState"},
    {VT_RES_MODIFIED_BY, "ReservationModifiedBy"},
    {VT_RES_MODIFICATION_TIME, "ReservationModificationTime"},
    {VT_RES_UPDATE_COUNT, "ReservationUpdateCount"},
    {VT_RES_CREATION_TIME, "ReservationCreationTime"},
    {VT_RES_ACTUAL_START, "ReservationActualStart"},
    {VT_RES_ACTUAL_END, "ReservationActualEnd"},
    {VT_RES_OCCURRENCE_ID, "ReservationOccurrenceID"},
    {VT_RES_OCCURRENCE_COPY, "ReservationOccurrenceCopy"},
    {VT_RES_TYPE, "ReservationType"},
    {VT_RES_RECURRENCE, "ReservationRecurrence"},
    {VT_RES_SCHEDULE_FIRST, "ReservationScheduleFirst"},
    {VT_RES_SCHEDULE_ANCHOR, "ReservationScheduleAnchor"},
    {VT_RES_CANCELLED, "ReservationCancelledOccurrences"},
    {VT_RES_HISTORY_PENDING, "ReservationHistoryPendingOccurrences"},
    {VT_RES_NODES, "ReservationNodes"},
    {VT_RES_USERS, "ReservationUsers"},
    {VT_RES_GROUPS, "ReservationGroups"},
    {VT_RES_PROVISION, "ReservationProvision"},
    {VT_RES_MACHINE_TYPE, "ReservationMachineType"},
    {VT_RES_BOUND_STEPS, "ReservationBoundSteps"},
    {VT_RES_BOUND_OCCURRENCES, "ReservationBoundOccurrences"},
    {VT_RES_ALT_TIMES, "ReservationAlternateTimes"},
    {VT_RES_ALT_HOSTS, "ReservationAlternateHosts"},
    {VT_RES_FIRST_OCCURRENCE, "ReservationFirstOccurrence"},
};

// Fields in the order they are written; the first occurrence follows when there is one.
const VT_Specification fields_in_order[] = {
    VT_RES_ID,           VT_RES_SCHEDD_HOST,       VT_RES_SUBMIT_HOST,       VT_RES_NUMBER,
    VT_RES_OWNER,        VT_RES_GROUP,             VT_RES_START_TIME,        VT_RES_SETUP_LEAD,
    VT_RES_SETUP_TIME,   VT_RES_DURATION,          VT_RES_EXPIRATION,        VT_RES_MODE,
    VT_RES_STATE,        VT_RES_MODIFIED_BY,       VT_RES_MODIFICATION_TIME, VT_RES_UPDATE_COUNT,
    VT_RES_CREATION_TIME, VT_RES_ACTUAL_START,     VT_RES_ACTUAL_END,        VT_RES_OCCURRENCE_ID,
    VT_RES_OCCURRENCE_COPY, VT_RES_TYPE,           VT_RES_RECURRENCE,        VT_RES_SCHEDULE_FIRST,
    VT_RES_SCHEDULE_ANCHOR, VT_RES_CANCELLED,      VT_RES_HISTORY_PENDING,   VT_RES_NODES,
    VT_RES_USERS,        VT_RES_GROUPS,            VT_RES_PROVISION,         VT_RES_MACHINE_TYPE,
    VT_RES_BOUND_STEPS,  VT_RES_BOUND_OCCURRENCES, VT_RES_ALT_TIMES,         VT_RES_ALT_HOSTS,
};
// A code listed in fields_in_order needs a case in fetch, which returns null for codes it does not
// know, and one in do_insert, which passes them to unknown_field.
constexpr int N_FIELDS = sizeof fields_in_order / sizeof fields_in_order[0];

Reservation* new_base_reservation() { return new Reservation(); }
Reservation* (*reservation_allocator)() = &new_base_reservation;

// The hook is read at each call, so an allocator installed through setAllocator after the
// registration below still serves the records created from then on.
Context* alloc_reservation() { return reservation_allocator(); }

// The comma expression runs the three registrations in order during static initialization; its
// value, 1, carries no meaning.
const int registered = (register_specification_names(names, sizeof names / sizeof names[0]),
                        register_type_name(VT_TYPE_RESERVATION, "Reservation"),
                        context_factory().add_context_allocator(VT_TYPE_RESERVATION, &alloc_reservation), 1);

const char* const who_insert = "virtual int Reservation::do_insert(VT_Specification, Element*)";

SimpleVector<int> to_ints(const SimpleVector<int32_t>& v) {
  SimpleVector<int> out(v.size(), 5);
  for (int i = 0; i < v.size(); ++i) out.insert(v[i]);
  return out;
}

string join(const SimpleVector<string>& v, const char* sep) {
  string out;
  for (int i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// The loop goes one step past the end and takes that step as a blank, so the last word is stored
// like the others. Runs of blanks give no empty words: "c1  c2" yields c1 and c2. It undoes join
// with a blank, provided no name contains one.
SimpleVector<string> split_blanks(const string& text) {
  SimpleVector<string> out(0, 5);
  std::string w;
  for (int i = 0; i <= text.length(); ++i) {
    char c = i < text.length() ? text[i] : ' ';
    if (c == ' ') {
      if (!w.empty()) out.insert(string(w.c_str()));
      w.clear();
    } else {
      w += c;
    }
  }
  return out;
}

bool has_name(const SimpleVector<string>& list, const string& name) {
  for (int i = 0; i < list.size(); ++i)
    if (strcmpx(list[i].c_str(), name.c_str()) == 0) return true;
  return false;
}

// The host name up to its first point.
std::string short_name(const char* host) {
  std::string h = host ? host : "";
  size_t p = h.find('.');
  return p == std::string::npos ? h : h.substr(0, p);
}

// An empty word does not count as a number, so callers need no separate test. The cast matters
// because isdigit is undefined for negative char values.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The parts of an identifier "[host.]rid[.r[.oid]]"; false when malformed.
struct IdParts {
  // oid stays -1 when the identifier names no occurrence; callers test for that and not for a
  // flag.
  std::string host, rid;
  bool has_r = false;
  int oid = -1;
};

// Reads the identifier from its end, because the host may contain points and numbers of its own.
// "c1.site.12.r.3" splits into c1, site, 12, r, 3: the last three words give rid 12 and oid 3, and
// the two left over become the host "c1.site". On false parts may be partly filled and is not to
// be used.
bool split_id(const char* text, IdParts& parts) {
  std::string id = text ? text : "";
  if (id.empty() || id.size() > static_cast<size_t>(Reservation::MAX_TEXT)) return false;
  for (char c : id)
    if (isspace(static_cast<unsigned char>(c)) || !isprint(static_cast<unsigned char>(c))) return false;
  // Points split the words; the last words say which form it is.
  std::vector<std::string> w;
  size_t from = 0;
  for (;;) {
    size_t p = id.find('.', from);
    w.push_back(id.substr(from, p == std::string::npos ? std::string::npos : p - from));
    if (p == std::string::npos) break;
    from = p + 1;
  }
  // An empty word comes from a leading, trailing or doubled point, and each of these makes the
  // identifier malformed.
  for (const std::string& s : w)
    if (s.empty()) return false;
  size_t n = w.size();
  // The longest form is tried first: "12.r.3" also ends in a number, and the last branch would
  // read it as reservation 3 on a host called "12.r".
  if (n >= 3 && w[n - 2] == "r" && all_digits(w[n - 1]) && all_digits(w[n - 3])) {
    // Nine digits stay below 1000000000 and fit an int, so atoi cannot overflow here.
    if (w[n - 1].size() > 9) return false;
    parts.oid = atoi(w[n - 1].c_str());
    parts.has_r = true;
    parts.rid = w[n - 3];
    n -= 3;
  } else if (n >= 2 && w[n - 1] == "r" && all_digits(w[n - 2])) {
    parts.has_r = true;
    parts.rid = w[n - 2];
    n -= 2;
  } else if (all_digits(w[n - 1])) {
    parts.rid = w[n - 1];
    n -= 1;
  } else {
    return false;
  }
  // The same limit holds for the reservation number, though it is kept as text and leading zeros
  // survive.
  if (parts.rid.size() > 9) return false;
  for (size_t i = 0; i < n; ++i) parts.host += (i ? "." : "") + w[i];
  return true;
}

}  // namespace

// ---- identifiers ----

string cut_occurrence_id(const string& id, int& oid) {
  // Without an occurrence number, or with a malformed identifier, the text comes back unchanged
  // and oid is -1. Otherwise the last point is the one before that number: "c1.12.r.3" gives
  // "c1.12.r" and oid 3.
  oid = -1;
  IdParts parts;
  if (!split_id(id.c_str(), parts) || parts.oid < 0) return id;
  oid = parts.oid;
  int k = id.rfind('.');
  return id.substr(0, k);
}

string cut_occurrence_id(const string& id) {
  int oid = -1;
  return cut_occurrence_id(id, oid);
}

// 4 is malformed, 3 names an occurrence, 1 is the full form with host and ".r", and 2 is a shorter
// one such as "12", "12.r" or "c1.12". The occurrence is tested first, so "12.r.3" is 3 even
// without a host.
int parseReservationIdType(const char* id) {
  IdParts parts;
  if (!split_id(id, parts)) return 4;
  if (parts.oid >= 0) return 3;
  return !parts.host.empty() && parts.has_r ? 1 : 2;
}

// Completes an identifier to "host.rid.r[.oid]", taking this machine's name when no host is given:
// on c1 both "12" and "12.r" become "c1.12.r", and "12.r.3" becomes "c1.12.r.3" with oid 3. On -1
// id is untouched and oid is -1.
int formFullRid(string& id, int& oid) {
  IdParts parts;
  oid = -1;
  if (!split_id(id.c_str(), parts)) return -1;
  if (parts.host.empty()) {
    // The buffer starts zeroed and gethostname is told of one byte less, so the name ends in a
    // null even when it had to be cut.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return -1;
    parts.host = host;
  }
  std::string full = parts.host + "." + parts.rid + ".r";
  oid = parts.oid;
  if (parts.oid >= 0) full += "." + std::to_string(parts.oid);
  id = string(full.c_str());
  return 0;
}

int formFullRid(string& id) {
  int oid = -1;
  return formFullRid(id, oid);
}

// Shortens the host only and keeps the numbers whole, since they identify the reservation. For
// "frontend.site.org.12.r.3" and width 12 the tail ".12.r.3" takes 7, which leaves 5 for the host:
// "front.12.r.3". A width of 0 or less means no limit, and an identifier without a host is
// returned as it is.
string trunc_reservation_id(const string& id, int width) {
  if (width <= 0 || id.length() <= width) return id;
  IdParts parts;
  if (!split_id(id.c_str(), parts) || parts.host.empty()) return id;
  std::string tail = "." + parts.rid + (parts.has_r ? ".r" : "") + (parts.oid >= 0 ? "." + std::to_string(parts.oid) : "");
  std::string host = short_name(parts.host.c_str());
  int room = width - static_cast<int>(tail.size());
  // At least one character of the host remains, so with a long tail the result can be wider than
  // width.
  if (room < 1) room = 1;
  if (static_cast<int>(host.size()) > room) host = host.substr(0, room);
  return string((host + tail).c_str());
}

// ---- index orders ----

int reservation_compare(void* a, void* b) {
  // The result is brought to -1, 0 or 1 whatever size strcmpx returns.
  int c = strcmpx(static_cast<Reservation*>(a)->id.c_str(), static_cast<Reservation*>(b)->id.c_str());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Compares a record with a text key instead of another record. The occurrence number is cut from
// the key, so "c1.12.r.3" finds the reservation "c1.12.r". It has to order ids as
// reservation_compare does, or a search in an index built with that one would go astray.
int reservation_id_compare(void* reservation, void* key) {
  string want = cut_occurrence_id(*static_cast<string*>(key));
  int c = strcmpx(static_cast<Reservation*>(reservation)->id.c_str(), want.c_str());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Equal start times are ordered by id, so two different reservations do not compare as the same
// entry. As the order depends on start_time, changing it while the record sits in such an index
// upsets the index.
int reservation_start_time_compare(void* a, void* b) {
  auto* x = static_cast<Reservation*>(a);
  auto* y = static_cast<Reservation*>(b);
  if (x->start_time != y->start_time) return x->start_time < y->start_time ? -1 : 1;
  return reservation_compare(a, b);
}

// Uses endTime and thus the capped value: reservations ending beyond the cap compare as equal in
// time and are ordered by id.
int reservation_end_time_compare(void* a, void* b) {
  auto* x = static_cast<Reservation*>(a);
  auto* y = static_cast<Reservation*>(b);
  int64_t ex = x->endTime(), ey = y->endTime();
  if (ex != ey) return ex < ey ? -1 : 1;
  return reservation_compare(a, b);
}

// The body does no work. A call to it from elsewhere makes the linker take this object out of a
// static library, and with it the initializer that performs the registrations.
void register_reservation_routing() { (void)registered; }

// Null brings back the plain Reservation allocator, so the hook is never null when
// alloc_reservation calls it.
void Reservation::setAllocator(Reservation* (*fn)()) { reservation_allocator = fn ? fn : &new_base_reservation; }

// ---- the record ----

Reservation::Reservation() { (void)registered; }

// Gives back the reference that setFirstOccurrence took.
Reservation::~Reservation() {
  if (first_occurrence) first_occurrence->rel_ref("~Reservation");
}

const char* Reservation::reservation_state(int s) {
  switch (s) {
    case WAITING: return "WAITING";
    case SETUP: return "SETUP";
    case ACTIVE: return "ACTIVE";
    case ACTIVE_SHARED: return "ACTIVE_SHARED";
    case CANCEL: return "CANCEL";
    case COMPLETE: return "COMPLETE";
    default: return "UNKNOWN";
  }
}

// Joins the names of the set bits, for example "SHARED|FIRM". Bits without a name here are left
// out, so a mode made up of such bits alone also reads DEFAULT.
string Reservation::modeText(int32_t m) {
  string out;
  auto add = [&](const char* t) {
    if (!out.empty()) out += "|";
    out += t;
  };
  if (m & SHARED) add("SHARED");
  if (m & REMOVE_ON_IDLE) add("REMOVE_ON_IDLE");
  if (m & FIRM_BINDING) add("FIRM");
  if (m & SOFT_BINDING) add("SOFT");
  if (out.empty()) out = "DEFAULT";
  return out;
}

// The new count is copied while the lock is held; by the time the message is written other threads
// may have changed _refs.
int Reservation::get_ref(const char* label) {
  int n;
  {
    MutexGuard g(_ref_lock);
    n = ++_refs;
  }
  if (Printer::enabled(D_REFCOUNT))
    dprintfx(D_REFCOUNT, "+REF(RES): %s: count incremented to %d, label %s.\n", id.c_str(), n, label ? label : "NULL");
  return n;
}

int Reservation::rel_ref(const char* label) {
  const bool trace = Printer::enabled(D_REFCOUNT);
  std::string name;
  // Once this reference is given up, another thread may release the last one and delete the
  // record, so the name for the trace message is copied beforehand, and only when tracing is on.
  if (trace) name = id.c_str();
  int n;
  {
    MutexGuard g(_ref_lock);
    n = --_refs;
  }
  // A count below zero means more releases than references taken, and is treated as fatal.
  if (n < 0) {
    char msg[512];
    snprintf(msg, sizeof msg, "reference count of reservation %s is %d after release by %s", id.c_str(), n,
             label ? label : "NULL");
    VT_FATAL(msg);
  }
  if (trace)
    dprintfx(D_REFCOUNT, "-REF(RES): %s: count decremented to %d, label %s.\n", name.c_str(), n, label ? label : "NULL");
  // Only the call that brings the count to 0 deletes the record, and it does so after leaving the
  // guard, because _ref_lock is a member and goes with it. After a return of 0 the caller must not
  // touch the record.
  if (n == 0) delete this;
  return n;
}

int Reservation::display_ref() {
  MutexGuard g(_ref_lock);
  return _refs;
}

// The messages before and after lock.p() bracket the wait: a label with the first but not the
// second is still waiting. The count printed is a momentary value.
void Reservation::writeLock(const char* label) {
  dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", label, id.c_str(),
           lock.shared_count());
  lock.p();
  dprintfx(D_LOCKING, "RES: %s: Got Reservation write lock, value = %d\n", label, lock.shared_count());
}

void Reservation::readLock(const char* label) {
  dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for read, value = %d\n", label, id.c_str(),
           lock.shared_count());
  lock.pr();
  dprintfx(D_LOCKING, "RES: %s: Got Reservation read lock, value = %d\n", label, lock.shared_count());
}

// Releases a read lock as well as a write lock; the message comes first, while the record is still
// held.
void Reservation::unlock(const char* label) {
  dprintfx(D_LOCKING, "RES: %s: Releasing lock on Reservation %s , value = %d\n", label, id.c_str(),
           lock.shared_count());
  lock.v();
}

// ---- setters ----

namespace {
// The setter's write lock for the scope.
class WriteHold {
 public:
  // The label pointer is kept, not the text, and used again by the destructor, so it must outlive
  // the scope; the setters pass literals.
  WriteHold(Reservation* r, const char* label) : _r(r), _label(label) { _r->writeLock(_label); }
  ~WriteHold() { _r->unlock(_label); }
  // A copy would release the same lock a second time.
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;

 private:
  Reservation* _r;
  const char* _label;
};
}  // namespace

// Keeps the rule setup_time = start_time - setup_lead: with a lead of 600 a start of 36000 gives a
// set-up at 35400. A nonzero flag also counts the change in update_count.
void Reservation::setReservationStartTime(int64_t start, int flag) {
  WriteHold h(this, "Reservation::setReservationStartTime");
  start_time = start;
  setup_time = start - setup_lead;
  if (flag) ++update_count;
}

// A negative lead counts as 0. setup_time is worked out again from the current start, so this
// setter and the one for the start can be called in either order.
void Reservation::setReservationSetupLead(int64_t seconds) {
  WriteHold h(this, "Reservation::setReservationSetupLead");
  setup_lead = seconds < 0 ? 0 : seconds;
  setup_time = start_time - setup_lead;
}

void Reservation::setReservationDuration(int64_t seconds) {
  WriteHold h(this, "Reservation::setReservationDuration");
  duration = seconds;
}

void Reservation::setReservationExpiration(int64_t t) {
  WriteHold h(this, "Reservation::setReservationExpiration");
  expiration = t;
}

void Reservation::setModeShared(bool on) {
  WriteHold h(this, "Reservation::setModeShared");
  // Only the SHARED bit changes; the other mode bits keep their values.
  mode = on ? (mode | SHARED) : (mode & ~SHARED);
}

void Reservation::setModeRemoveOnIdle(bool on) {
  WriteHold h(this, "Reservation::setModeRemoveOnIdle");
  mode = on ? (mode | REMOVE_ON_IDLE) : (mode & ~REMOVE_ON_IDLE);
}

void Reservation::setReservationMode(int32_t m) {
  WriteHold h(this, "Reservation::setReservationMode");
  mode = m;
}

// No transition is refused here, so the order of states is the caller's concern. The message must
// precede the assignment because it shows the old state beside the new one.
void Reservation::setReservationStatus(int new_state) {
  WriteHold h(this, "Reservation::setReservationStatus");
  dprintfx(D_RESERVATION, "RES: Reservation %s: state %s -> %s\n", id.c_str(), reservation_state(state),
           reservation_state(new_state));
  state = new_state;
}

void Reservation::reservationLastModifiedBy(const string& who) {
  WriteHold h(this, "Reservation::reservationLastModifiedBy");
  modified_by = who;
}

// This already raises update_count; a caller that also uses incrementReservationUpdateCount counts
// the change twice.
void Reservation::setReservationModificationTime(int64_t t) {
  WriteHold h(this, "Reservation::setReservationModificationTime");
  modification_time = t;
  ++update_count;
}

void Reservation::incrementReservationUpdateCount() {
  WriteHold h(this, "Reservation::incrementReservationUpdateCount");
  ++update_count;
}

void Reservation::setActualReservationStartTime(int64_t t) {
  WriteHold h(this, "Reservation::setActualReservationStartTime");
  actual_start_time = t;
}

void Reservation::setActualReservationEndTime(int64_t t) {
  WriteHold h(this, "Reservation::setActualReservationEndTime");
  actual_end_time = t;
}

void Reservation::setOccurrenceID(int32_t occ) {
  WriteHold h(this, "Reservation::setOccurrenceID");
  current_occurrence_id = occ;
}

void Reservation::setFirstOccurrence(Reservation* occ) {
  if (occ == this) return;   // a reservation is never its own occurrence
  // The new reference is taken before the old one is dropped. If occ is the record already held,
  // its count then never touches 0 in between and it is not deleted while still wanted.
  if (occ) occ->get_ref("Reservation::setFirstOccurrence");
  Reservation* old;
  {
    WriteHold h(this, "Reservation::setFirstOccurrence");
    old = first_occurrence;
    first_occurrence = occ;
  }
  // Releasing may delete the old occurrence, so it happens after the member has been replaced and
  // the write lock let go.
  if (old) old->rel_ref("Reservation::setFirstOccurrence");
}

void Reservation::setHistoryPendingOccurrences(const SimpleVector<int32_t>& ids) {
  WriteHold h(this, "Reservation::setHistoryPendingOccurrences");
  HistoryPendingOccurrences = ids;
}

void Reservation::clearHistoryPendingOccurrences() {
  WriteHold h(this, "Reservation::clearHistoryPendingOccurrences");
  HistoryPendingOccurrences.clear();
}

// The text is converted into a local schedule before the lock is taken, so a text that does not
// convert returns its error (1 to 6) and leaves the reservation as it was. start_time is not
// touched; a caller that moves the first start sets that separately.
int Reservation::setReservationRecurrence(const string& crontab, int64_t first_start) {
  RecurringSchedule s;
  int rc = s.set(crontab, first_start);
  if (rc != 0) return rc;
  WriteHold h(this, "Reservation::setReservationRecurrence");
  schedule = s;
  // The text is kept as given, because it is what fetch sends and what verify_content converts
  // again on the reading side.
  recurrence = crontab;
  recurring = RECURRING;
  return 0;
}

// The two lists run in parallel: entry i of alternate_hosts belongs to entry i of alternate_times.
// Both must grow together, under one lock, or a reader would pair a time with the wrong hosts.
void Reservation::addAlternate(int64_t start, const SimpleVector<string>& hosts) {
  WriteHold h(this, "Reservation::addAlternate");
  alternate_times.insert(start);
  alternate_hosts.push_back(hosts);
}

void Reservation::setReservationAttributes(const string& host, int32_t number, const string& submit,
                                           const string& own, const string& grp, int64_t start, int64_t dur,
                                           int32_t m, const SimpleVector<string>& user_list,
                                           const SimpleVector<string>& group_list, int32_t st, int64_t exp,
                                           const string& rec, int32_t type, int32_t provision, int32_t mtype) {
  RecurringSchedule s;
  // Converted before the lock is taken. For a one-time type the text is not converted at all; in
  // both that case and a failed conversion have_schedule is false and the reservation gets an
  // empty schedule.
  bool have_schedule = type == RECURRING && s.set(rec, start) == 0;
  WriteHold h(this, "Reservation::setReservationAttributes");
  schedd_host = host;
  reservation_number = number;
  // Host "c1" and number 12 give "c1.12.r", the full form that split_id reads and the index orders
  // compare.
  id = host;
  id += ".";
  id += number;
  id += ".r";
  submit_host = submit;
  owner = own;
  group = grp;
  start_time = start;
  // Uses the lead already in the record, as there is no parameter for it; setReservationSetupLead
  // may come before or after this call.
  setup_time = start - setup_lead;
  duration = dur;
  mode = m;
  users = user_list;
  groups = group_list;
  state = st;
  expiration = exp;
  recurrence = rec;
  recurring = type == RECURRING ? RECURRING : ONE_TIME;
  schedule = have_schedule ? s : RecurringSchedule();
  provision_flag = provision;
  machine_type = mtype;
  // Both times come from one clock reading, so a reservation not changed since has equal creation
  // and modification times.
  creation_time = modification_time = static_cast<int64_t>(time(nullptr));
}

namespace {
// op is 0 to replace, 1 to add and 2 to delete. Replacing takes the names as they come, repeats
// included; adding skips names already present, also those added a moment before from the same
// call. Any other op changes nothing and returns -1.
int change_list(SimpleVector<string>& list, int op, const SimpleVector<string>& names) {
  switch (op) {
    case 0:
      list = names;
      return 0;
    case 1:
      for (int i = 0; i < names.size(); ++i)
        if (!has_name(list, names[i])) list.insert(names[i]);
      return 0;
    case 2:
      // Runs from the end, since removing an entry shifts the ones after it, and those have been
      // looked at already.
      for (int i = list.size() - 1; i >= 0; --i)
        if (has_name(names, list[i])) list.remove(i);
      return 0;
    default: return -1;
  }
}
}  // namespace

int Reservation::changeUsers(int kind, const SimpleVector<string>& list) {
  // The difference to USERS_REPLACE serves as change_list's op, so the replace, add and delete
  // codes must stay consecutive and in that order. A kind outside them is turned away before the
  // lock is taken.
  if (kind < USERS_REPLACE || kind > USERS_DELETE) return -1;
  WriteHold h(this, "Reservation::changeUsers");
  return change_list(users, kind - USERS_REPLACE, list);
}

int Reservation::changeGroups(int kind, const SimpleVector<string>& list) {
  // The group codes follow the same rule, counted from GROUPS_REPLACE.
  if (kind < GROUPS_REPLACE || kind > GROUPS_DELETE) return -1;
  WriteHold h(this, "Reservation::changeGroups");
  return change_list(groups, kind - GROUPS_REPLACE, list);
}

void Reservation::removeReservedNodes(const SimpleVector<string>& list) {
  WriteHold h(this, "Reservation::removeReservedNodes");
  // 2 is the delete operation; names that are not among the reserved nodes are passed over.
  change_list(reserved_nodes, 2, list);
}

// ---- bound steps ----

int Reservation::locate_bound_step(const string& step_id) const {
  for (size_t i = 0; i < bound_steps.size(); ++i)
    if (strcmpx(bound_steps[i].step_id.c_str(), step_id.c_str()) == 0) return static_cast<int>(i);
  return -1;
}

// A step is bound at most once. Inserting "s1" for occurrence 2 when it is bound to 1 returns 0
// and leaves it at 1; to move a step, remove it first. Like the other bound step methods this
// takes no lock itself, unlike the setters above.
int Reservation::insert_bound_step(const string& step_id, int32_t occ) {
  if (locate_bound_step(step_id) >= 0) return 0;
  bound_steps.push_back(BoundStep{step_id, occ});
  return 1;
}

int Reservation::remove_bound_step(const string& step_id) {
  int k = locate_bound_step(step_id);
  if (k < 0) return 0;
  // Later entries move down by one, so positions obtained from locate_bound_step before this call
  // no longer hold.
  bound_steps.erase(bound_steps.begin() + k);
  return 1;
}

// ---- readers ----

int64_t Reservation::endTime() const {
  // The end is capped at the largest 32-bit int, 2147483647: a start of 2147480000 with a duration
  // of 7200 would end at 2147487200 and is reported as the cap.
  int64_t end = start_time + duration;
  return end > INT_MAX ? INT_MAX : end;
}

bool Reservation::occurrenceCancelled(int occ) const { return cancelled_occurrences.locate(occ, 0) >= 0; }

bool Reservation::historyPending(int occ) const { return HistoryPendingOccurrences.locate(occ, 0) >= 0; }

// The position returned also selects the matching entry of alternate_hosts.
int Reservation::alternateAt(int64_t start) const { return alternate_times.locate(start, 0); }

// Each list that is given acts as a filter, and the reservation must pass them all, while within a
// list one matching name is enough. An empty list, or one holding just "all", lets everything
// through. The owner counts along with users, and the owning group along with groups.
bool Reservation::selectReservation(const SimpleVector<string>& user_list, const SimpleVector<string>& group_list,
                                    const SimpleVector<string>& hosts,
                                    const SimpleVector<string>& base_partitions) const {
  // "all" is special only as the sole entry; beside other names it is compared like any name.
  auto is_all = [](const SimpleVector<string>& l) { return l.size() == 1 && strcmpx(l[0].c_str(), "all") == 0; };
  if (user_list.size() > 0 && !is_all(user_list)) {
    bool hit = false;
    for (int i = 0; i < user_list.size() && !hit; ++i)
      hit = strcmpx(user_list[i].c_str(), owner.c_str()) == 0 || has_name(users, user_list[i]);
    if (!hit) return false;
  }
  if (group_list.size() > 0 && !is_all(group_list)) {
    bool hit = false;
    for (int i = 0; i < group_list.size() && !hit; ++i)
      hit = strcmpx(group_list[i].c_str(), group.c_str()) == 0 || has_name(groups, group_list[i]);
    if (!hit) return false;
  }
  // A host matches by its full name or by the part before the first point, so "c1" selects a
  // reservation on "c1.site.org". A reservation without nodes does not pass a host filter.
  if (hosts.size() > 0 && !is_all(hosts)) {
    bool hit = false;
    for (int i = 0; i < hosts.size() && !hit; ++i)
      for (int k = 0; k < reserved_nodes.size() && !hit; ++k)
        hit = strcmpx(hosts[i].c_str(), reserved_nodes[k].c_str()) == 0 ||
              short_name(hosts[i].c_str()) == short_name(reserved_nodes[k].c_str());
    if (!hit) return false;
  }
  // No record data is compared for base partitions: naming any, other than a lone "all", selects
  // nothing.
  if (base_partitions.size() > 0 && !is_all(base_partitions)) return false;
  return true;
}

// The tests run from cheap to costly: owner and user list first, and only then the account lookup
// for the groups. An empty user or a null reservation is refused.
bool Reservation::canUse(const Reservation* r, const string& user) {
  if (!r || user.empty()) return false;
  if (strcmpx(r->owner.c_str(), user.c_str()) == 0 || has_name(r->users, user)) return true;
  // With no groups to match, the lookup of the user's account can be left out.
  if (r->groups.size() == 0) return false;
  Credential cred;
  if (cred.initialize(user.c_str()) != 0) return false;
  // The list holds names, so the primary group is compared by name, and the supplementary ids that
  // follow are translated to names one at a time.
  if (has_name(r->groups, string(cred.groupName().c_str()))) return true;
  for (gid_t g : cred.groups()) {
    struct group gr, *res = nullptr;
    char buf[16384];
    // getgrgid_r also returns 0 when there is no such group and then sets res to null, so both
    // have to be tested. The name points into buf and is copied into a string before the next
    // round reuses it.
    if (getgrgid_r(g, &gr, buf, sizeof buf, &res) == 0 && res && has_name(r->groups, string(res->gr_name)))
      return true;
  }
  return false;
}

// ---- text ----

string& Reservation::to_string(string& out) {
  // Shared by num and by the labels of the alternates; add copies its content into out before the
  // next use. The report is appended to out, so what the caller already has in it stays.
  char line[512];
  auto add = [&](const char* label, const string& v) {
    out += "\t RES: ";
    out += label;
    out += " = ";
    out += v;
    out += "\n";
  };
  auto num = [&](const char* label, int64_t v) {
    snprintf(line, sizeof line, "%lld", static_cast<long long>(v));
    add(label, string(line));
  };
  auto ints = [&](const char* label, const SimpleVector<int32_t>& v) {
    string s;
    for (int i = 0; i < v.size(); ++i) {
      if (i) s += " ";
      s += v[i];
    }
    add(label, s);
  };
  add("id", id);
  add("schedd_host", schedd_host);
  add("owner", owner);
  add("group", group);
  add("state", string(reservation_state(state)));
  num("start_time", start_time);
  num("setup_time", setup_time);
  num("duration", duration);
  num("expiration", expiration);
  add("mode", modeText(mode));
  num("update_count", update_count);
  num("creation_time", creation_time);
  add("modified_by", modified_by);
  num("modification_time", modification_time);
  num("actual_start_time", actual_start_time);
  num("actual_end_time", actual_end_time);
  num("occurrence_id", current_occurrence_id);
  num("occurrence_copy", occurrence ? 1 : 0);
  num("reservation_type", recurring);
  add("recurrence", recurrence);
  ints("cancelled_occurrences", cancelled_occurrences);
  ints("HistoryPendingOccurrences", HistoryPendingOccurrences);
  add("reserved_nodes", join(reserved_nodes, " "));
  add("users", join(users, " "));
  add("groups", join(groups, " "));
  num("provision_flag", provision_flag);
  string steps;
  for (size_t i = 0; i < bound_steps.size(); ++i) {
    if (i) steps += " ";
    steps += bound_steps[i].step_id;
    steps += "(";
    steps += bound_steps[i].occurrence;
    steps += ")";
  }
  add("bound_steps", steps);
  for (int i = 0; i < alternate_times.size(); ++i) {
    snprintf(line, sizeof line, "alternate[%d]", i);
    string v(static_cast<int64_t>(alternate_times[i]));
    v += ": ";
    // There can be more times than host lists: verify_content accepts alternate times with no host
    // lists at all. Such a line ends after the time.
    if (i < static_cast<int>(alternate_hosts.size())) v += join(alternate_hosts[i], " ");
    add(line, v);
  }
  // Only the id of the occurrence is shown, not its own report.
  add("first_occurrence", first_occurrence ? first_occurrence->id : string("(none)"));
  return out;
}

// Copies the reservation's data but not first_occurrence, nor the reference count, the lock or the
// marks kept while decoding; a caller that wants the occurrence as well uses setFirstOccurrence,
// which handles the reference. A new data member has to be added to both halves, the reading and
// the storing.
void Reservation::setData(Reservation* o) {
  if (!o || o == this) return;
  // Read as the caller holds other; stored under this one's write lock.
  string c_id = o->id, c_schedd = o->schedd_host, c_submit = o->submit_host, c_owner = o->owner, c_group = o->group;
  string c_mod_by = o->modified_by, c_rec = o->recurrence;
  int32_t c_number = o->reservation_number, c_mode = o->mode, c_state = o->state, c_count = o->update_count;
  int32_t c_occ_id = o->current_occurrence_id, c_type = o->recurring, c_prov = o->provision_flag,
          c_mtype = o->machine_type;
  bool c_occ = o->occurrence;
  int64_t c_start = o->start_time, c_lead = o->setup_lead, c_setup = o->setup_time, c_dur = o->duration,
          c_exp = o->expiration, c_modt = o->modification_time, c_created = o->creation_time,
          c_astart = o->actual_start_time, c_aend = o->actual_end_time;
  // The copy brings the numbering along, so occurrence indexes such as those in
  // cancelled_occurrences keep their meaning.
  RecurringSchedule c_schedule = o->schedule;
  SimpleVector<int32_t> c_cancelled = o->cancelled_occurrences, c_pending = o->HistoryPendingOccurrences;
  SimpleVector<string> c_nodes = o->reserved_nodes, c_users = o->users, c_groups = o->groups;
  std::vector<BoundStep> c_bound = o->bound_steps;
  SimpleVector<int64_t> c_alt = o->alternate_times;
  std::vector<SimpleVector<string>> c_alt_hosts = o->alternate_hosts;

  // From here on only finished local copies are assigned, so readers of this record see either the
  // old data or the new, not a mixture.
  WriteHold h(this, "Reservation::setData");
  id = c_id, schedd_host = c_schedd, submit_host = c_submit, owner = c_owner, group = c_group;
  modified_by = c_mod_by, recurrence = c_rec;
  reservation_number = c_number, mode = c_mode, state = c_state, update_count = c_count;
  current_occurrence_id = c_occ_id, recurring = c_type, provision_flag = c_prov, machine_type = c_mtype;
  occurrence = c_occ;
  start_time = c_start, setup_lead = c_lead, setup_time = c_setup, duration = c_dur, expiration = c_exp;
  modification_time = c_modt, creation_time = c_created, actual_start_time = c_astart, actual_end_time = c_aend;
  schedule = c_schedule;
  cancelled_occurrences = c_cancelled, HistoryPendingOccurrences = c_pending;
  reserved_nodes = c_nodes, users = c_users, groups = c_groups;
  bound_steps = c_bound;
  alternate_times = c_alt;
  alternate_hosts = c_alt_hosts;
}

// Tells the owner that the reservation gave way to another one. A missing owner means no mail, and
// a mail that cannot be prepared or sent is only logged, so the removal itself does not depend on
// it.
void Reservation::reservationRemoveMail() {
  if (owner.empty()) return;
  LocalMailer mail;
  std::string subject = std::string("Reservation ") + id.c_str() + " has been removed";
  if (mail.initialize(owner.c_str(), "", subject) != 0) {
    dprintfx(D_ALWAYS, "RES: %s: the mail to %s could not be prepared.\n", id.c_str(), owner.c_str());
    return;
  }
  mail.append_line("Reservation %s has been removed because it conflicts with another reservation", id.c_str());
  mail.append_line("that keeps its resources.");
  if (mail.send() != 0) dprintfx(D_ALWAYS, "RES: %s: the mail to %s could not be sent.\n", id.c_str(), owner.c_str());
}

// ---- routing ----

int Reservation::route(VtStream& s) {
  // An object may be decoded into more than once; clearing the marks keeps fields read the last
  // time from passing as read this time.
  if (s.decoding()) {
    _fields_read = 0;
    _read_first = -1;
    _read_anchor = 0;
  }
  int ok = Context::route(s);
  // The check waits until the whole record is in, since its rules compare fields that arrive
  // separately. do_insert has stored most of them in the members by then, so after a refusal the
  // record holds a mix of new values and should not be used.
  if (ok && s.decoding() && !verify_content()) return 0;
  return ok;
}

int Reservation::encode(VtStream& s) {
  if (!route_fields(*this, s, fields_in_order, N_FIELDS, "virtual int Reservation::encode(VtStream&)")) return 0;
  // Having no first occurrence is no failure: the record simply ends here, and the reader finds
  // first_occurrence unset.
  if (!first_occurrence) return 1;
  int code = VT_RES_FIRST_OCCURRENCE;
  // The occurrence goes out as a whole record behind its own code. The nesting ends there, because
  // an occurrence copy may not have an occurrence of its own; verify_content refuses one that
  // does.
  return xdr_int(s.xdr(), &code) && first_occurrence->route(s);
}

int Reservation::decode(VT_Specification id_code, VtStream& s) {
  // The test relies on the reservation codes forming one unbroken range from VT_RES_ID to
  // VT_RES_FIRST_OCCURRENCE; a code added outside it would be taken for unknown.
  if (id_code < VT_RES_ID || id_code > VT_RES_FIRST_OCCURRENCE) return unknown_field(*this, id_code, who_insert);
  return Context::decode(id_code, s);
}

// Builds a new element for the field at each call and keeps no pointer to it, so releasing it
// falls to the caller. The first occurrence has no case because encode writes it directly.
Element* Reservation::fetch(VT_Specification code) {
  switch (code) {
    case VT_RES_ID: return Element::allocate_string(id);
    case VT_RES_SCHEDD_HOST: return Element::allocate_string(schedd_host);
    case VT_RES_SUBMIT_HOST: return Element::allocate_string(submit_host);
    case VT_RES_NUMBER: return Element::allocate_int(reservation_number);
    case VT_RES_OWNER: return Element::allocate_string(owner);
    case VT_RES_GROUP: return Element::allocate_string(group);
    case VT_RES_START_TIME: return Element::allocate_int64(start_time);
    case VT_RES_SETUP_LEAD: return Element::allocate_int64(setup_lead);
    case VT_RES_SETUP_TIME: return Element::allocate_int64(setup_time);
    case VT_RES_DURATION: return Element::allocate_int64(duration);
    case VT_RES_EXPIRATION: return Element::allocate_int64(expiration);
    case VT_RES_MODE: return Element::allocate_int(mode);
    case VT_RES_STATE: return Element::allocate_int(state);
    case VT_RES_MODIFIED_BY: return Element::allocate_string(modified_by);
    case VT_RES_MODIFICATION_TIME: return Element::allocate_int64(modification_time);
    case VT_RES_UPDATE_COUNT: return Element::allocate_int(update_count);
    case VT_RES_CREATION_TIME: return Element::allocate_int64(creation_time);
    case VT_RES_ACTUAL_START: return Element::allocate_int64(actual_start_time);
    case VT_RES_ACTUAL_END: return Element::allocate_int64(actual_end_time);
    case VT_RES_OCCURRENCE_ID: return Element::allocate_int(current_occurrence_id);
    case VT_RES_OCCURRENCE_COPY: return Element::allocate_int(occurrence ? 1 : 0);
    case VT_RES_TYPE: return Element::allocate_int(recurring);
    case VT_RES_RECURRENCE: return Element::allocate_string(recurrence);
    // Without a schedule this sends -1, and verify_content then starts a recurring schedule from
    // start_time instead.
    case VT_RES_SCHEDULE_FIRST: return Element::allocate_int64(schedule.firstStart());
    case VT_RES_SCHEDULE_ANCHOR: return Element::allocate_int(schedule.valid() ? schedule.anchor() : 0);
    case VT_RES_CANCELLED: return new ElementArray(to_ints(cancelled_occurrences));
    case VT_RES_HISTORY_PENDING: return new ElementArray(to_ints(HistoryPendingOccurrences));
    case VT_RES_NODES: return new ElementArray(reserved_nodes);
    case VT_RES_USERS: return new ElementArray(users);
    case VT_RES_GROUPS: return new ElementArray(groups);
    case VT_RES_PROVISION: return Element::allocate_int(provision_flag);
    case VT_RES_MACHINE_TYPE: return Element::allocate_int(machine_type);
    // The bound steps travel as two arrays, ids here and occurrences under the next code. Both
    // loops run over bound_steps in the same order, so entry k of one belongs to entry k of the
    // other.
    case VT_RES_BOUND_STEPS: {
      SimpleVector<string> ids(0, 5);
      for (const BoundStep& b : bound_steps) ids.insert(b.step_id);
      return new ElementArray(ids);
    }
    case VT_RES_BOUND_OCCURRENCES: {
      SimpleVector<int> occ(0, 5);
      for (const BoundStep& b : bound_steps) occ.insert(b.occurrence);
      return new ElementArray(occ);
    }
    case VT_RES_ALT_TIMES: return new ElementArray(alternate_times);
    // Each host list becomes one string: {c1, c2} is sent as "c1 c2". An empty list becomes an
    // empty string and still holds its place beside its time; split_blanks turns it back into an
    // empty list.
    case VT_RES_ALT_HOSTS: {
      SimpleVector<string> lists(0, 5);
      for (const SimpleVector<string>& l : alternate_hosts) lists.insert(join(l, " "));
      return new ElementArray(lists);
    }
    default: return nullptr;
  }
}

namespace {

// out is written only when the value is a text within MAX_TEXT, so a refused field leaves the
// member as it was.
bool bounded_text(const Element* v, string& out) {
  string t;
  if (!field_string(v, t) || t.length() > Reservation::MAX_TEXT) return false;
  out = t;
  return true;
}

// The cast gives null for an element that is no array, and for null itself. The element type is
// checked as well, so that the caller reads the list matching it, strings, ints or int64s.
const ElementArray* array_of(const Element* v, int element_type) {
  auto* a = dynamic_cast<const ElementArray*>(v);
  if (!a || a->element_type() != element_type || a->count() > Reservation::MAX_LIST) return nullptr;
  return a;
}

bool names_of(const Element* v, SimpleVector<string>& out) {
  const ElementArray* a = array_of(v, VT_TYPE_STRING);
  if (!a) return false;
  // Each name is measured before anything is stored, so one overlong name refuses the whole list.
  for (int i = 0; i < a->strings().size(); ++i)
    if (a->strings()[i].length() > Reservation::MAX_TEXT) return false;
  out = a->strings();
  return true;
}

bool ids_of(const Element* v, SimpleVector<int32_t>& out) {
  const ElementArray* a = array_of(v, VT_TYPE_INT);
  if (!a) return false;
  SimpleVector<int32_t> ids(0, 5);
  for (int i = 0; i < a->ints().size(); ++i) {
    // -1 is accepted, anything lower is not. The ids are gathered in a local list, so a bad entry
    // halfway leaves out unchanged.
    if (a->ints()[i] < -1) return false;
    ids.insert(a->ints()[i]);
  }
  out = ids;
  return true;
}

}  // namespace

// Stores one field that was read. A value of the wrong type or outside its bounds gives 0 and
// leaves its bit in _fields_read unset. Rules for a single field are applied here, those between
// fields in verify_content.
int Reservation::do_insert(VT_Specification code, Element* v) {
  int32_t i = 0;
  int ok = 0;
  switch (code) {
    case VT_RES_ID: ok = bounded_text(v, id); break;
    case VT_RES_SCHEDD_HOST: ok = bounded_text(v, schedd_host); break;
    case VT_RES_SUBMIT_HOST: ok = bounded_text(v, submit_host); break;
    case VT_RES_NUMBER: ok = field_int(v, reservation_number); break;
    case VT_RES_OWNER: ok = bounded_text(v, owner); break;
    case VT_RES_GROUP: ok = bounded_text(v, group); break;
    case VT_RES_START_TIME: ok = field_int64(v, start_time); break;
    case VT_RES_SETUP_LEAD: ok = field_int64(v, setup_lead); break;
    case VT_RES_SETUP_TIME: ok = field_int64(v, setup_time); break;
    case VT_RES_DURATION: ok = field_int64(v, duration); break;
    case VT_RES_EXPIRATION: ok = field_int64(v, expiration); break;
    case VT_RES_MODE: ok = field_int(v, mode); break;
    case VT_RES_STATE: ok = field_int(v, state); break;
    case VT_RES_MODIFIED_BY: ok = bounded_text(v, modified_by); break;
    case VT_RES_MODIFICATION_TIME: ok = field_int64(v, modification_time); break;
    case VT_RES_UPDATE_COUNT: ok = field_int(v, update_count); break;
    case VT_RES_CREATION_TIME: ok = field_int64(v, creation_time); break;
    case VT_RES_ACTUAL_START: ok = field_int64(v, actual_start_time); break;
    case VT_RES_ACTUAL_END: ok = field_int64(v, actual_end_time); break;
    case VT_RES_OCCURRENCE_ID: ok = field_int(v, current_occurrence_id); break;
    case VT_RES_OCCURRENCE_COPY:
      // Only 0 and 1 are taken for the flag; another number is refused rather than read as true.
      ok = field_int(v, i) && (i == 0 || i == 1);
      if (ok) occurrence = i == 1;
      break;
    case VT_RES_TYPE: ok = field_int(v, recurring); break;
    case VT_RES_RECURRENCE: ok = bounded_text(v, recurrence); break;
    // The first start and the anchor are only held here: the schedule also needs the crontab text,
    // a field of its own, so verify_content builds it when the record is complete.
    case VT_RES_SCHEDULE_FIRST: ok = field_int64(v, _read_first); break;
    case VT_RES_SCHEDULE_ANCHOR: ok = field_int(v, _read_anchor) && _read_anchor >= 0; break;
    case VT_RES_CANCELLED: ok = ids_of(v, cancelled_occurrences); break;
    case VT_RES_HISTORY_PENDING: ok = ids_of(v, HistoryPendingOccurrences); break;
    case VT_RES_NODES: ok = names_of(v, reserved_nodes); break;
    case VT_RES_USERS: ok = names_of(v, users); break;
    case VT_RES_GROUPS: ok = names_of(v, groups); break;
    case VT_RES_PROVISION: ok = field_int(v, provision_flag); break;
    case VT_RES_MACHINE_TYPE: ok = field_int(v, machine_type); break;
    // Ids and occurrences wait in _read_bound_ids and _read_bound_occ until both are known to have
    // the same length; bound_steps is not touched before that.
    case VT_RES_BOUND_STEPS: ok = names_of(v, _read_bound_ids); break;
    case VT_RES_BOUND_OCCURRENCES: ok = ids_of(v, _read_bound_occ); break;
    case VT_RES_ALT_TIMES: {
      const ElementArray* a = array_of(v, VT_TYPE_INT64);
      ok = a != nullptr;
      if (ok) alternate_times = a->int64s();
      break;
    }
    case VT_RES_ALT_HOSTS: {
      SimpleVector<string> lists(0, 5);
      ok = names_of(v, lists);
      if (ok) {
        alternate_hosts.clear();
        for (int k = 0; k < lists.size(); ++k) alternate_hosts.push_back(split_blanks(lists[k]));
      }
      break;
    }
    case VT_RES_FIRST_OCCURRENCE: {
      auto* r = dynamic_cast<Reservation*>(v);
      // An element of another class, or this record itself, is refused before any reference is
      // taken.
      if (!r || r == this) return 0;
      // Takes a reference of its own and releases the occurrence held before, if there was one.
      setFirstOccurrence(r);
      _fields_read |= 1ull << (code - VT_RES_ID);
      return 1;
    }
    default: return unknown_field(*this, code, who_insert);
  }
  // The bit is the code's distance from VT_RES_ID: the id itself sets bit 0, the code three
  // further on sets bit 3, with value 8. The mask has 64 bits, so the range of codes must stay
  // within that.
  if (ok) _fields_read |= 1ull << (code - VT_RES_ID);
  return ok;
}

// Checks the record as a whole and then builds the members that depend on several fields. The
// first rule broken ends the chain and names the fault. The id is the only field that must have
// been read; others left out keep the value the object had.
int Reservation::verify_content() {
  const char* fault = nullptr;
  // Bound ids and occurrences must both be there or both be missing; two ids with three
  // occurrences are refused as well, as they could not be paired.
  bool ids_read = (_fields_read & (1ull << (VT_RES_BOUND_STEPS - VT_RES_ID))) != 0;
  bool occ_read = (_fields_read & (1ull << (VT_RES_BOUND_OCCURRENCES - VT_RES_ID))) != 0;
  if (!(_fields_read & 1ull)) fault = "it has no id";
  else if (id.empty()) fault = "its id is empty";
  else if (state < WAITING || state > COMPLETE) fault = "its state is not known";
  else if (duration < 0 || start_time < 0 || setup_lead < 0) fault = "a time or duration is negative";
  else if (expiration < -1) fault = "its expiration is below -1";
  else if (recurring != ONE_TIME && recurring != RECURRING) fault = "its type is not known";
  else if (current_occurrence_id < -1) fault = "its occurrence id is below -1";
  else if (ids_read != occ_read || (ids_read && _read_bound_ids.size() != _read_bound_occ.size()))
    fault = "its bound steps and their occurrences differ in number";
  else if (alternate_hosts.size() > 0 && static_cast<int>(alternate_hosts.size()) != alternate_times.size())
    fault = "its alternate times and host lists differ in number";
  else if (occurrence && first_occurrence) fault = "an occurrence copy has an occurrence of its own";
  else if (first_occurrence && !first_occurrence->occurrence) fault = "its first occurrence is not an occurrence copy";
  else if (recurring == RECURRING) {
    RecurringSchedule s;
    // A negative first start means none was sent, and the reservation's own start serves instead.
    if (s.set(recurrence, _read_first >= 0 ? _read_first : start_time) != 0) fault = "its recurrence does not convert";
    else {
      // The numbering is moved after the schedule is set: with an anchor of 5 the first start
      // becomes occurrence 5 and the numbers below have no time, just as on the sending side.
      s.backOffFirst(_read_anchor);
      schedule = s;
    }
  }
  if (fault) {
    // The id comes from the stream and can hold any characters, so it is escaped before it goes
    // into the log.
    dprintfx(D_ALWAYS, "RES: %s: a reservation %s refused: %s.\n", dprintf_command(), log_escaped(id.c_str()).c_str(),
             fault);
    return 0;
  }
  // Runs only after the checks have passed: ids {s1, s2} with occurrences {0, 3} become s1 bound
  // to 0 and s2 bound to 3. When neither list was read, the bound steps stay as they were.
  if (ids_read) {
    bound_steps.clear();
    for (int k = 0; k < _read_bound_ids.size(); ++k) bound_steps.push_back(BoundStep{_read_bound_ids[k], _read_bound_occ[k]});
    _read_bound_ids.clear();
    _read_bound_occ.clear();
  }
  // A one-time reservation drops a schedule left in the object from earlier use, so
  // schedule.valid() agrees with the type.
  if (recurring != RECURRING) schedule = RecurringSchedule();
  return 1;
}
