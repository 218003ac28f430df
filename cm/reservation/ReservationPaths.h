// reservation/ReservationPaths.h: the central manager's indexes and queues of
// reservations, one process-wide object (reservation_paths()). Each index and queue holds
// one reference on each reservation in it; a look-up hands the caller one more. Nothing
// but tests enters a reservation yet, so in the daemon every index is empty and every
// caller finds none.
#pragma once

#include <functional>

#include "cm/reservation/cmReservation.h"
#include "core/SimpleVector.h"
#include "core/string.h"
#include "sync/Semaphore.h"
#include "util/BTreeManager.h"

// A queue of reservations acted on at their time (set-up, start, end, removal); the
// timers that act on them come with the reservations' lifecycle.
class ReservationQueue {
 public:
  explicit ReservationQueue(const char* name) : _name(name) {}
  ~ReservationQueue();
  ReservationQueue(const ReservationQueue&) = delete;
  ReservationQueue& operator=(const ReservationQueue&) = delete;

  // 1 entered (the queue took a reference), 0 already there.
  int enqueue(cmReservation* r);
  // 1 taken out (the queue's reference released), 0 absent.
  int dequeue(cmReservation* r);
  bool contains(cmReservation* r);
  int count();
  const char* name() const { return _name; }

 private:
  const char* _name;
  Semaphore _lock{1, 0, 0};
  SimpleVector<cmReservation*> _entries{0, 5};
};

struct ReservationPaths {
  ReservationPaths();
  ReservationPaths(const ReservationPaths&) = delete;
  ReservationPaths& operator=(const ReservationPaths&) = delete;

  // Every reservation by id; its lock is "global_reservation_path.lock".
  BTreeManager<cmReservation, string> global_reservation_path;
  // The active reservations (and active occurrences of recurring ones) by id; its lock is
  // "active_reservation_path.lock".
  BTreeManager<cmReservation, cmReservation> active_reservation_path;
  ReservationQueue ReservationStartQueue{"ReservationStartQueue"};
  ReservationQueue ReservationEndQueue{"ReservationEndQueue"};
  ReservationQueue ReservationRemoveQueue{"ReservationRemoveQueue"};

  // The exchanges with the schedds and the move to a recurring reservation's next
  // occurrence belong to the reservations' lifecycle, which installs them; without one
  // the call logs that nothing was done.
  std::function<void(cmReservation*)> send_data;            // the reservation's data to the schedds
  std::function<void(cmReservation*)> send_remove_order;    // 125 to the owning schedd
  std::function<void(const string&, bool)> process_recurring;

  // Enters r into the index of all reservations (and, when active, the active index):
  // for the reservations' lifecycle and tests.
  void add(cmReservation* r, bool active);
  // Drops every reservation from the indexes and queues.
  void clear();
};

ReservationPaths* reservation_paths();

void sendReservationData(cmReservation* r);
void sendReservationRemoveOrder(cmReservation* r);
void processRecurringReservation(const string& id, bool flag);
// Sets the include-first-occurrence flag of the reservation with the id, under
// "global_reservation_path.lock"; nothing when there is none.
void setIncludeFirstOccurrence(const string& id, bool value);
