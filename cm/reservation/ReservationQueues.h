// reservation/ReservationQueues.h: the four timer queues that carry a reservation through
// its states: set-up time -> SETUP, start time -> ACTIVE, end time -> COMPLETE, removal
// time (actual end + the remove-completed interval) -> out of global_reservation_path.
#pragma once

#include <cstdint>

#include "core/TimeDelayQueue.h"

class cmReservation;

// A timer queue of reservations. Each reservation in it holds one reference of the queue
// (taken by enqueue, released by dequeue). Each action runs on the queue's timer thread,
// takes "Update Queues" (write) for its work and holds a reference on its reservation.
class ReservationQueue : public TimeDelayQueue {
 public:
  ReservationQueue(const char* name, compare_t compare);
  ~ReservationQueue() override;

  // The action takes the locks it needs itself.
  int lock_needed() override { return 0; }

  // 1 entered (the queue took a reference; entering ran first), 0 already there (or null).
  int enqueue(cmReservation* r);
  // 1 taken out (the queue's reference released), 0 absent.
  int dequeue(cmReservation* r);
  bool contains(cmReservation* r);
  const char* name() const { return _name; }
  // Takes every reservation out (its reference released).
  void clear();

 protected:
  // Run for a reservation about to enter, without the queue's lock (so that what it calls
  // may use the queue); the removal queue's time stamp.
  virtual void entering(cmReservation* r) { (void)r; }

 private:
  const char* _name;
};

class ReservationSetupQueue : public ReservationQueue {
 public:
  ReservationSetupQueue();
  ~ReservationSetupQueue() override;
  int64_t get_timestamp(Context* element) override;   // the set-up time
  int process(Context* element) override;             // -> SETUP, then the start queue
};

class ReservationStartQueue : public ReservationQueue {
 public:
  ReservationStartQueue();
  ~ReservationStartQueue() override;
  int64_t get_timestamp(Context* element) override;   // the start time
  int process(Context* element) override;             // -> ACTIVE, then the end queue
};

class ReservationEndQueue : public ReservationQueue {
 public:
  ReservationEndQueue();
  ~ReservationEndQueue() override;
  int64_t get_timestamp(Context* element) override;   // start + duration
  int process(Context* element) override;             // -> COMPLETE, then the removal queue
};

class ReservationRemoveQueue : public ReservationQueue {
 public:
  ReservationRemoveQueue();
  ~ReservationRemoveQueue() override;
  // The time stamp, as a reservation enters: one that ends for good gets its actual end
  // and loses its bound steps and machines; one with occurrences only pending keeps them.
  void entering(cmReservation* r) override;
  int64_t get_timestamp(Context* element) override;   // actual end + remove-completed interval
  int process(Context* element) override;             // removeReservationFromQueue
};
