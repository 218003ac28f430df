// reservation/ReservationPaths.h: the central manager's indexes and queues of
// reservations, one process-wide object (reservation_paths()), and the lifecycle
// operations that carry a reservation through them. Each index and queue holds one
// reference on each reservation in it; a look-up hands the caller one more.
#pragma once

#include <functional>
#include <vector>

#include "cm/model/cmMachine.h"
#include "cm/queues/Orderings.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/reservation/cmReservation.h"
#include "core/SimpleVector.h"
#include "core/string.h"
#include "sync/Mutex.h"
#include "sync/Semaphore.h"
#include "util/BTreeManager.h"

class LocalMailer;

struct ReservationPaths {
  ReservationPaths();
  ReservationPaths(const ReservationPaths&) = delete;
  ReservationPaths& operator=(const ReservationPaths&) = delete;

  // Every reservation by id; its lock is "global_reservation_path.lock".
  BTreeManager<cmReservation, string> global_reservation_path;
  // The active reservations (and active occurrences of recurring ones) by id; its lock is
  // "active_reservation_path.lock".
  BTreeManager<cmReservation, cmReservation> active_reservation_path;
  // The timer queues: set-up time, start time, end time (start + duration), removal time
  // (actual end + the remove-completed interval). A recurring reservation runs its
  // occurrence copy through the first three; the reservation itself enters only the last.
  ReservationSetupQueue reservationsetupqueue;
  ReservationStartQueue reservationstartqueue;
  ReservationEndQueue reservationendqueue;
  ReservationRemoveQueue reservationremovequeue;
  // The machines considered for a reservation, in RESmachine_prio_compare order; emptied
  // and filled by each selection. The steps that ask for a reservation not usable yet are
  // the model's `orphanpath` (cmModel::themodel->orphanpath, see orphanpath()).
  BTreeManager<cmMachine, cmMachine> RESserverpath{RESmachine_prio_compare};

  // The exchanges with the schedds, installed by the layer that sends them; without one
  // the call logs that nothing was sent.
  std::function<void(cmReservation*)> send_data;            // the reservation's data to the schedds
  std::function<void(cmReservation*)> send_remove_order;    // 125 to the owning schedd
  // Replaces the planning of a recurring reservation's next occurrence (tests of callers).
  std::function<void(const string&, bool)> process_recurring;

  // Mails of the reservations' life, queued while "Update Queues" is held and sent after
  // it is released (sendPendingReservationMails); mail_sender replaces the mailer (tests).
  struct Mail {
    string recipients;
    string subject;
    string body;
  };
  Mutex mails_lock;
  std::vector<Mail> pending_mails;
  std::function<void(LocalMailer&)> mail_sender;

  // Enters r into the index of all reservations (and, when active, the active index):
  // for the reservations' lifecycle and tests.
  void add(cmReservation* r, bool active);
  // Drops every reservation from the indexes and queues.
  void clear();
  // Waits until no queue action is running (one may have taken its reservation before a
  // clear). Called without "Update Queues", which an action takes.
  void awaitQueueActions();
};

ReservationPaths* reservation_paths();

// The model's index of steps whose requested reservation cannot be used yet; null before
// the model exists.
BTreeManager<cmStep, cmStep>* orphanpath();

void sendReservationData(cmReservation* r);
void sendReservationRemoveOrder(cmReservation* r);
// Plans the next occurrence after (flag set: at) the occurrence the id names (R.n): a new
// occurrence copy, WAITING, in the set-up queue; past the expiration the reservation
// completes and enters the removal queue. The caller holds "Update Queues".
void processRecurringReservation(const string& id, bool flag);
// The occurrence of the recurring reservation id (R or R.n) that a recurring job's steps
// arriving now belong to: the current occurrence while it is WAITING, else the next one. Its
// number, with its id (R.n) in name; -1 with name untouched when there is no such reservation.
int recurring_job_occurrence(const string& id, string& name);
// Sets the include-first-occurrence flag of the reservation with the id, under
// "global_reservation_path.lock"; nothing when there is none.
void setIncludeFirstOccurrence(const string& id, bool value);

// ---- the lifecycle (ReservationQueues.cpp, ReservationSetup.cpp, ReservationRecurring.cpp,
// ReservationAdmission.cpp). Every caller holds "Update Queues" (write). ----

// Takes r into the indexes and timer queues by its state (a new reservation, or with
// restart one a schedd handed back), gives a recurring one its first occurrence and binds
// the orphans that asked for it. True when restart mode cleared a mode bit (the caller
// sends the changed reservation to its schedd); false otherwise. A failure (no first
// occurrence) is answered through failed (when not null) and leaves r out of every index.
bool enqueue_reservation(cmReservation* r, bool restart, bool* failed = nullptr);
// The object that runs through the timer queues for r: r itself when it is not recurring,
// else its current occurrence copy (made here; with restart the first occurrence not
// cancelled); null when there is none.
cmReservation* create_first_occurrence(cmReservation* r, bool restart);
// Drops r from global_reservation_path, or only its pending occurrences when it has any;
// nothing for null or an occurrence copy. label heads the log lines.
void removeReservationFromQueue(cmReservation* r, const char* label = "removeReservationFromQueue");

// Queues a mail to the recipients (separated by blanks); sendPendingReservationMails sends
// every queued one. Whoever releases "Update Queues" after reservation work calls it (the
// timer queues, the transactions, the exchange with the schedds); answers the number sent.
void queueReservationMail(const string& recipients, const string& subject, const string& body);
int sendPendingReservationMails();

// Lets a machine's first startd report enter the machine into the reservations that name
// it (the daemon's frame calls it once at start).
void installReservationMachineEntry();
