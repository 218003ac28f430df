// Reservation: an advance reservation as the schedds store it, the central manager keeps it
// (cmReservation derives from it) and the commands receive it: a routed record of type 100
// (docs/wire.md "Reservation (sub-type 100)"). A recurring reservation carries its current
// occurrence as its first occurrence, an occurrence copy whose id is the reservation's id, a
// point and the occurrence id.
//
// Locking: the reservation lock (`lock`, read/write) guards the fields; each locked setter
// takes it for write around its store (traced under D_LOCKING with the setter's name).
// Readers take it for read. The reference count has its own mutex.
#pragma once

#include <cstdint>
#include <vector>

#include "core/Context.h"
#include "core/SimpleVector.h"
#include "core/string.h"
#include "model/RecurringSchedule.h"
#include "sync/Mutex.h"
#include "sync/Semaphore.h"

enum : int32_t { VT_TYPE_RESERVATION = 100 };

// Field codes of the routed reservation.
enum : int32_t {
  VT_RES_ID = 38001,                   // string
  VT_RES_SCHEDD_HOST = 38002,          // string
  VT_RES_SUBMIT_HOST = 38003,          // string
  VT_RES_NUMBER = 38004,               // int
  VT_RES_OWNER = 38005,                // string
  VT_RES_GROUP = 38006,                // string
  VT_RES_START_TIME = 38007,           // int64
  VT_RES_SETUP_LEAD = 38008,           // int64, seconds
  VT_RES_SETUP_TIME = 38009,           // int64
  VT_RES_DURATION = 38010,             // int64, seconds
  VT_RES_EXPIRATION = 38011,           // int64; -1 none
  VT_RES_MODE = 38012,                 // int
  VT_RES_STATE = 38013,                // int
  VT_RES_MODIFIED_BY = 38014,          // string
  VT_RES_MODIFICATION_TIME = 38015,    // int64
  VT_RES_UPDATE_COUNT = 38016,         // int
  VT_RES_CREATION_TIME = 38017,        // int64
  VT_RES_ACTUAL_START = 38018,         // int64
  VT_RES_ACTUAL_END = 38019,           // int64
  VT_RES_OCCURRENCE_ID = 38020,        // int; -1 none
  VT_RES_OCCURRENCE_COPY = 38021,      // int 0/1
  VT_RES_TYPE = 38022,                 // int: 0 one-time, 1 recurring
  VT_RES_RECURRENCE = 38023,           // string: crontab text
  VT_RES_SCHEDULE_FIRST = 38024,       // int64: start of occurrence 0 of the schedule
  VT_RES_SCHEDULE_ANCHOR = 38025,      // int: index of the schedule's first occurrence
  VT_RES_CANCELLED = 38026,            // int array: occurrence ids
  VT_RES_HISTORY_PENDING = 38027,      // int array: occurrence ids
  VT_RES_NODES = 38028,                // string array: reserved node names
  VT_RES_USERS = 38029,                // string array
  VT_RES_GROUPS = 38030,               // string array
  VT_RES_PROVISION = 38031,            // int
  VT_RES_MACHINE_TYPE = 38032,         // int
  VT_RES_BOUND_STEPS = 38033,          // string array: step ids
  VT_RES_BOUND_OCCURRENCES = 38034,    // int array: the occurrence of each bound step
  VT_RES_ALT_TIMES = 38035,            // int64 array: alternate start times
  VT_RES_ALT_HOSTS = 38036,            // string array: per alternate, its hosts joined by blanks
  VT_RES_FIRST_OCCURRENCE = 38037,     // Reservation record (an occurrence copy)
};

// The step binding methods (a step's reservation_binding_method; the mode bits of a
// reservation's default binding).
enum : int32_t { RESERVATION_BIND_NONE = 0, RESERVATION_BIND_FIRM = 4, RESERVATION_BIND_SOFT = 8 };

// A step bound to the reservation and the occurrence it was bound in (-1 none).
struct BoundStep {
  string step_id;
  int32_t occurrence = -1;
};

class Reservation : public Context {
 public:
  enum reservation_state_code { WAITING = 0, SETUP = 1, ACTIVE = 2, ACTIVE_SHARED = 3, CANCEL = 4, COMPLETE = 5 };
  enum mode_bits { SHARED = 1, REMOVE_ON_IDLE = 2, FIRM_BINDING = 4, SOFT_BINDING = 8 };
  enum reservation_type { ONE_TIME = 0, RECURRING = 1 };
  // List change kinds of changeUsers / changeGroups.
  enum list_change { USERS_REPLACE = 11, USERS_ADD = 12, USERS_DELETE = 13, GROUPS_REPLACE = 14,
                     GROUPS_ADD = 15, GROUPS_DELETE = 16 };
  // What a reservation read from a peer may hold.
  static constexpr int MAX_TEXT = 4096;        // bytes of one text field
  static constexpr int MAX_LIST = 100000;      // entries of one list
  static constexpr int MAX_DEPTH = 1;          // first occurrences inside first occurrences

  Reservation();
  ~Reservation() override;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  int sub_type() const override { return VT_TYPE_RESERVATION; }
  const char* type_name() const override { return "Reservation"; }

  // Routing: type code, the fields of VT_RES_ID .. VT_RES_FIRST_OCCURRENCE (the first
  // occurrence only when there is one), end marker. A record read must pass verify_content.
  int route(VtStream& s) override;
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;
  using Context::fetch;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;
  // After a read: an id, a known state, a duration and times not negative, a recurring
  // reservation (or occurrence copy of one) with a schedule that converts, a first
  // occurrence that is an occurrence copy without one of its own. 1 sound, else 0.
  int verify_content() override;

  // Reference count, traced "+REF(RES)" / "-REF(RES)" under D_REFCOUNT with id, count and
  // label; rel_ref deletes at 0 and stops the process below 0.
  int get_ref(const char* label = nullptr) override;
  int rel_ref(const char* label = nullptr) override;
  int display_ref() override;

  // The reservation's text (several lines, each beginning "\t RES: "), appended to out.
  virtual string& to_string(string& out);
  using Element::to_string;
  // Copies the data of other: every field above but the first occurrence, the lock and the
  // references. The caller holds other's lock (read or write; it is not taken here) or is
  // its only user; this one's write lock is taken while it is written.
  virtual void setData(Reservation* other);
  // Mails of the reservation's life; the base sends none for set-up errors and mode resets.
  virtual void setupErrorMail(SimpleVector<string>& lines) { (void)lines; }
  virtual void modeResetMail(int old_mode) { (void)old_mode; }
  // Mail to the owner that the reservation was removed (it lost a conflict with another).
  virtual void reservationRemoveMail();

  // The lock, traced "RES: %s: Attempting to lock Reservation %s for write, value = %d\n"
  // and its read, got and release variants, label first.
  void writeLock(const char* label);
  void readLock(const char* label);
  void unlock(const char* label);

  // ---- locked setters ----
  // Sets the start; the setup time follows (start - setup lead). flag 1 also records the
  // change as one of substance (update count + 1).
  void setReservationStartTime(int64_t start, int flag);
  void setReservationSetupLead(int64_t seconds);
  void setReservationDuration(int64_t seconds);
  void setReservationExpiration(int64_t t);
  void setModeShared(bool on);
  void setModeRemoveOnIdle(bool on);
  void setReservationMode(int32_t mode);
  // Stores the state (the central manager's state change is cmReservation's).
  virtual void setReservationStatus(int new_state);
  void reservationLastModifiedBy(const string& who);
  // Sets the modification time and adds 1 to the update count.
  void setReservationModificationTime(int64_t t);
  void incrementReservationUpdateCount();
  void setActualReservationStartTime(int64_t t);
  void setActualReservationEndTime(int64_t t);
  void setOccurrenceID(int32_t occurrence);
  // Releases the reference on the old first occurrence, takes one on the new (may be null).
  void setFirstOccurrence(Reservation* occurrence);
  void setHistoryPendingOccurrences(const SimpleVector<int32_t>& ids);
  void clearHistoryPendingOccurrences();
  // Replaces the recurrence: the crontab text and the schedule anchored at first_start
  // (the reservation type becomes recurring). 0, or the conversion's error (nothing changed).
  int setReservationRecurrence(const string& crontab, int64_t first_start);
  // Appends an alternate start time with its host names.
  void addAlternate(int64_t start, const SimpleVector<string>& hosts);
  // All the data of a new reservation. The id becomes "<schedd host>.<number>.r"; the
  // schedule is the recurrence anchored at the start time; the creation and modification
  // times become now.
  void setReservationAttributes(const string& schedd_host, int32_t number, const string& submit_host,
                                const string& owner, const string& group, int64_t start, int64_t duration,
                                int32_t mode, const SimpleVector<string>& users,
                                const SimpleVector<string>& groups, int32_t state, int64_t expiration,
                                const string& recurrence, int32_t type, int32_t provision,
                                int32_t machine_type);
  // Replaces (USERS_REPLACE), adds to (USERS_ADD, no duplicates) or deletes from
  // (USERS_DELETE) the users; 0, or -1 for another kind. changeGroups the same with the
  // GROUPS_ kinds.
  int changeUsers(int kind, const SimpleVector<string>& list);
  int changeGroups(int kind, const SimpleVector<string>& list);
  // Drops the names from the reserved node names.
  void removeReservedNodes(const SimpleVector<string>& names);

  // ---- bound steps (caller holds the write lock) ----
  // Index of the step in bound_steps, -1 when absent.
  int locate_bound_step(const string& step_id) const;
  // Appends the pair unless the step is there; 1 appended, 0 present.
  int insert_bound_step(const string& step_id, int32_t occurrence);
  // 1 removed, 0 absent.
  int remove_bound_step(const string& step_id);

  // ---- readers (caller holds at least the read lock) ----
  bool isRecurring() const { return recurring == RECURRING; }
  bool isOccurrence() const { return occurrence; }
  bool isShared() const { return (mode & SHARED) != 0; }
  bool isRemoveOnIdle() const { return (mode & REMOVE_ON_IDLE) != 0; }
  // End of the window, start + duration, clamped to 2147483647.
  int64_t endTime() const;
  bool occurrenceCancelled(int occurrence_id) const;
  bool historyPending(int occurrence_id) const;
  // Position of start among the alternate start times, -1 when absent.
  int alternateAt(int64_t start) const;
  // True when the reservation matches the lists: each non-empty list must have a match (a
  // user: the owner or a listed user; a group: the owning group or a listed group; a host:
  // a reserved node name, short names compared without domain). "all" in a list matches
  // every reservation. Base partitions are not supported: a non-empty list matches none.
  bool selectReservation(const SimpleVector<string>& users, const SimpleVector<string>& groups,
                         const SimpleVector<string>& hosts, const SimpleVector<string>& base_partitions) const;
  // Whether user may use (bind steps to) the reservation: the owner, a listed user, or a
  // member of a listed group (the user's primary and supplementary groups).
  static bool canUse(const Reservation* r, const string& user);
  static const char* reservation_state(int state);
  static string modeText(int32_t mode);

  // ---- data ----
  string id;
  string schedd_host;
  string submit_host;
  int32_t reservation_number = 0;
  string owner;
  string group;
  int64_t start_time = 0;
  int64_t setup_lead = 0;            // seconds before the start that the set-up begins
  int64_t setup_time = 0;            // start_time - setup_lead
  int64_t duration = 0;              // seconds
  int64_t expiration = -1;           // -1 none
  int32_t mode = 0;
  int32_t state = WAITING;
  string modified_by;
  int64_t modification_time = 0;
  int32_t update_count = 0;
  int64_t creation_time = 0;
  int64_t actual_start_time = 0;
  int64_t actual_end_time = 0;
  int32_t current_occurrence_id = -1;   // occurrence id of an occurrence copy; -1 none
  bool occurrence = false;              // an occurrence copy
  int32_t recurring = ONE_TIME;         // reservation type
  string recurrence;                    // crontab text of a recurring reservation
  RecurringSchedule schedule;
  SimpleVector<int32_t> cancelled_occurrences{0, 5};
  SimpleVector<int32_t> HistoryPendingOccurrences{0, 5};
  SimpleVector<string> reserved_nodes{0, 5};
  SimpleVector<string> users{0, 5};
  SimpleVector<string> groups{0, 5};
  int32_t provision_flag = 0;
  int32_t machine_type = 0;
  std::vector<BoundStep> bound_steps;
  SimpleVector<int64_t> alternate_times{0, 5};
  std::vector<SimpleVector<string>> alternate_hosts;   // one list per alternate time
  Reservation* first_occurrence = nullptr;             // one reference while set

  Semaphore lock{1, 0, 0};

 // The record factory's creator of type 100 (the central manager installs one that makes
  // cmReservation); null restores the base's.
  static void setAllocator(Reservation* (*fn)());

 private:
  Mutex _ref_lock;
  int32_t _refs = 0;
  // What a read has seen so far (bit per field code) and the values kept until the read
  // is verified.
  uint64_t _fields_read = 0;
  int64_t _read_first = -1;
  int32_t _read_anchor = 0;
  SimpleVector<string> _read_bound_ids{0, 5};
  SimpleVector<int32_t> _read_bound_occ{0, 5};
};

// Splits the occurrence id off a reservation id "host.n.r.oid": the id without it; oid is
// set to the occurrence id, -1 when the id carries none.
string cut_occurrence_id(const string& id, int& oid);
string cut_occurrence_id(const string& id);

// Reservation identifiers "[host.]rid[.r[.oid]]": parseReservationIdType answers 1 for a
// full identifier (host.rid.r), 2 for one without host or without ".r", 3 for one with an
// occurrence id, 4 for a malformed one. formFullRid completes an identifier in place to
// "host.rid.r" (the local host when it has none; the occurrence id is kept by the first form
// and handed back by the second, -1 none); negative when malformed, the text unchanged.
int parseReservationIdType(const char* id);
int formFullRid(string& id);
int formFullRid(string& id, int& oid);
// The identifier shortened for a column of width (0: unchanged): the host part is cut to
// its first name, then, when still too long, the host is shortened from its end.
string trunc_reservation_id(const string& id, int width);

// Index orders of reservations (pointers to Reservation or a class derived from it):
// reservation_compare two records by id; reservation_id_compare a record against an id
// (string*), an id with an occurrence suffix standing for its reservation;
// reservation_start_time_compare and reservation_end_time_compare by start time, or by end
// time (start + duration), then by id.
int reservation_compare(void* a, void* b);
int reservation_id_compare(void* reservation, void* key);
int reservation_start_time_compare(void* a, void* b);
int reservation_end_time_compare(void* a, void* b);

// Registers the reservation's type code with the record factory and its field names (once).
void register_reservation_routing();
