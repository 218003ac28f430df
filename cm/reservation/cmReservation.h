// reservation/cmReservation.h: the central manager's advance reservation, as far as the
// backfill scheduler reads and changes it. The reservations' own lifecycle (timers,
// occurrences, binding, the exchange with the schedds, the transactions) is not built yet:
// nothing makes a reservation but the code that enters it into the indexes of
// ReservationPaths.h, so every caller finds none.
#pragma once

#include <cstdint>

#include "core/BitArray.h"
#include "core/SimpleVector.h"
#include "core/string.h"
#include "sync/Semaphore.h"
#include "util/BTreeManager.h"

class cmKtPartition;
class cmMachine;
class cmStep;

// The occurrences of a recurring reservation: the start time of each occurrence by index.
class RecurringSchedule {
 public:
  // Index of the first occurrence still open at t (one whose window [start, start +
  // duration) has not ended), -1 when none.
  int getFirstIncludeInterruptID(int64_t t, int64_t duration) const;
  // Index of the last occurrence starting by t, -1 when none.
  int getLastInterruptID(int64_t t) const;
  // Start time of occurrence index, -1 when there is no such index.
  int64_t timeAtIndex(int index) const;
  int count() const { return starts.size(); }

  SimpleVector<int64_t> starts{0, 5};   // ascending
};

class cmReservation {
 public:
  enum reservation_state_code { WAITING = 0, SETUP = 1, ACTIVE = 2, ACTIVE_SHARED = 3, CANCEL = 4, COMPLETE = 5 };
  enum mode_bits { SHARED = 1, REMOVE_ON_IDLE = 2 };

  cmReservation(const char* id, const char* name);
  cmReservation(const cmReservation&) = delete;
  cmReservation& operator=(const cmReservation&) = delete;

  // Reference counted under the record's lock; the release that reaches 0 destroys it.
  int get_ref(const char* label);
  int rel_ref(const char* label);
  int display_ref();

  const string& getReservationID() const { return id; }
  static const char* stateName(int state);
  void setReservationStatus(int new_state);
  // Under the caller's write lock of the reservation (`lock`).
  void incrementReservationUpdateCount() { ++update_count; }

  bool isRecurring() const { return recurring; }
  bool isKtReservation() const { return kt_reservation; }
  // The window [setup time, start + duration), its end clamped to 2147483647.
  int64_t endTime() const;
  // Whether the occurrence id is among the cancelled (or the affected) occurrences.
  bool occurrenceCancelled(int occurrence) const;
  bool occurrenceAffected(int occurrence) const;
  // The reserved machines, each holding a reference, and the machine bits by index.
  void addMachine(cmMachine* machine);

  // ---- read by the reservation pass ----
  string id;
  string name;
  int32_t mode = 0;
  int32_t state = WAITING;
  int32_t update_count = 0;
  Semaphore lock{1, 0, 0};   // the reservation's own lock, around its update count
  BTreeManager<cmStep, cmStep> reswaitpath;   // bound steps waiting to run, in step order
  int32_t resrunningsteps_count = 0;          // bound steps running or starting
  bool occurrence = false;                    // this record is an occurrence of a recurring one
  int32_t current_occurrence_id = -1;
  SimpleVector<int32_t> cancelled_occurrences{0, 5};
  SimpleVector<int32_t> affected_occurrences{0, 5};   // the occurrences a cancellation hits
  cmKtPartition* kt_partition = nullptr;              // null: no Ketra partition reserved

  // ---- read by the backfill model ----
  bool recurring = false;   // recurring, not one-time
  int64_t start_time = 0;
  int64_t setup_time = 0;
  int64_t duration = 0;
  SimpleVector<cmMachine*> machines{0, 5};   // one reference each
  BitArray machine_bits;                     // by machine index
  bool kt_reservation = false;
  bool include_first_occurrence = true;
  RecurringSchedule schedule;
  cmReservation* current_occurrence = nullptr;   // one reference while set

 private:
  ~cmReservation();
  Semaphore _ref_lock{1, 0, 0};
  int32_t _count = 0;
};

// Index orders of the reservations: two records by id; a record against an id (string*).
int reservation_compare(void* a, void* b);
int reservation_id_compare(void* reservation, void* key);
