// Admission: a reservation enters the indexes and the timer queue of its state, and the
// waiting steps that asked for it before it existed are bound to it.
#include <vector>

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "log/Printer.h"
#include "sync/Clock.h"

namespace {

constexpr uint64_t D_SHOW_QUEUES = 0x4000000;

// A zero in added means the container turned the entry down as already present. That case is
// printed under D_ALWAYS, while the normal one needs D_RESERVATION. Nothing is returned, so a
// duplicate does not stop the admission.
void log_added(const char* who, cmReservation* r, const char* where, int added) {
  if (added)
    dprintfx(D_RESERVATION, "RES:%s: Reservation %s has been added to %s.\n", who, r->id.c_str(), where);
  else
    dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on %s.\n", who, r->id.c_str(), where);
}

// The orphans whose requested or bound reservation, occurrence cut off, is id; a
// reference each.
std::vector<cmStep*> orphans_of(const string& id) {
  std::vector<cmStep*> found;
  BTreeManager<cmStep, cmStep>* orphans = orphanpath();
  if (!orphans) return found;
  struct Walk {
    const string* id;
    std::vector<cmStep*>* found;
  } walk{&id, &found};
  // The callback captures nothing; the id to match and the result vector reach it through walk,
  // which must outlive the scan. Steps are only collected here, because rebind takes each one off
  // the same orphanpath that is being walked.
  orphans->scan(
      [](cmStep* s, void* a, void*) {
        Walk* w = static_cast<Walk*>(a);
        // Only the step's two ids are cut. The id passed in is compared as it stands, so it has to
        // be the reservation's own id and not that of one occurrence.
        if (cut_occurrence_id(s->requestedResId()) == *w->id || cut_occurrence_id(s->reservationId()) == *w->id) {
          // Keeps the step alive between the scan and its turn in rebind, which gives the
          // reference back under the same label.
          s->get_ref("enqueue_reservation");
          w->found->push_back(s);
        }
      },
      &walk, nullptr);
  return found;
}

void rebind(cmStep* s, cmReservation* r, const char* who) {
  cmModel* c = cmModel::themodel;
  s->writeLock(who, __LINE__);
  if (c->orphanpath.dequeue(s))
    dprintfx(D_RESERVATION, "RES:%s: Step %s has been removed from the orphanpath.\n", who, s->id().c_str());
  // The same listing is printed before and after the move, so the two can be compared in the log.
  if (dprintf_flag_is_set(D_SHOW_QUEUES)) {
    dprintfx(D_ALWAYS, "RES:%s: Binding step %s to reservation %s.\n", who, s->id().c_str(), r->id.c_str());
    dprintfx(D_ALWAYS, "\tQueues before dequeue step:\n");
    c->show_queues(s);
  }
  // The step leaves its queue before its user records and returns in the reverse order, so it is
  // not queued while its user records lack it. The write lock spans the whole move.
  c->dequeue_step(s);
  c->remove_from_user_records(s);
  c->add_to_user(s);
  c->enqueue_step(s);
  if (dprintf_flag_is_set(D_SHOW_QUEUES)) {
    dprintfx(D_ALWAYS, "RES:%s: Binding step %s to reservation %s.\n", who, s->id().c_str(), r->id.c_str());
    dprintfx(D_ALWAYS, "\tQueues after enqueue step:\n");
    c->show_queues(s);
  }
  s->unlock(who, __LINE__);
  // Released only after the unlock, since this could be the last reference and the lock belongs to
  // the step.
  s->rel_ref("enqueue_reservation");
}

}  // namespace

// The return value tells whether admission changed the mode, not whether it succeeded: false also
// comes back on failure. A caller that needs the difference passes failed.
bool enqueue_reservation(cmReservation* r, bool restart, bool* failed) {
  static const char* const who = "enqueue_reservation";
  ReservationPaths* paths = reservation_paths();
  if (failed) *failed = false;
  cmReservation* occ = create_first_occurrence(r, restart);
  if (!occ) {
    dprintfx(D_ALWAYS, "RES:%s: Error in create Reservation %s first occurrence.\n", who, r->id.c_str());
    if (failed) *failed = true;
    return false;
  }
  // The global index holds r under its own id, whereas the timer queues and the active path below
  // hold occ. A failed first occurrence has returned by now, so nothing has been entered in that
  // case.
  VT_WRITE_LOCK(paths->global_reservation_path, "global_reservation_path.lock");
  int added = paths->global_reservation_path.do_enqueue(r, &r->id);
  VT_UNLOCK(paths->global_reservation_path, "global_reservation_path.lock");
  log_added(who, r, "global_reservation_path", added);

  // Mode, state and set-up time are copied under one read lock, so the switch works from a single
  // view. The lock is given up before the mode setters run, and old_mode stays as the yardstick
  // for the comparison at the end.
  occ->readLock(who);
  int old_mode = occ->mode;
  int state = occ->state;
  int64_t setup = occ->setup_time;
  occ->unlock(who);
  int64_t now = Clock::now();
  bool reset = false;
  const char* state_name = cmReservation::stateName(state);
  switch (state) {
    case Reservation::WAITING:
      // The enqueue is the argument itself, so dropping this log call would also drop the
      // reservation from its timer queue.
      log_added(who, occ, "reservationsetupqueue", paths->reservationsetupqueue.enqueue(occ));
      // With a set-up time of 1000, a restart at 999 keeps the modes and one at 1000 clears them.
      if (restart && now >= setup && (old_mode & (Reservation::SHARED | Reservation::REMOVE_ON_IDLE))) {
        dprintfx(D_ALWAYS,
                 "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state whose setup time has "
                 "already passed.\n",
                 who, occ->id.c_str(), state_name);
        occ->setModeRemoveOnIdle(false);
        occ->setModeShared(false);
      }
      break;
    case Reservation::SETUP:
      log_added(who, occ, "reservationstartqueue", paths->reservationstartqueue.enqueue(occ));
      if (restart && (old_mode & (Reservation::SHARED | Reservation::REMOVE_ON_IDLE))) {
        dprintfx(D_ALWAYS, "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state.\n", who,
                 occ->id.c_str(), state_name);
        occ->setModeRemoveOnIdle(false);
        occ->setModeShared(false);
      }
      break;
    case Reservation::ACTIVE:
    case Reservation::ACTIVE_SHARED: {
      // The list of nonpreemptable steps is of no use here: the window has begun.
      r->preemptInvadingSteps();
      VT_WRITE_LOCK(paths->active_reservation_path, "active_reservation_path.lock");
      int in = paths->active_reservation_path.do_enqueue(occ);
      VT_UNLOCK(paths->active_reservation_path, "active_reservation_path.lock");
      log_added(who, occ, "active_reservation_path", in);
      log_added(who, occ, "reservationendqueue", paths->reservationendqueue.enqueue(occ));
      if (restart) {
        if (old_mode & Reservation::REMOVE_ON_IDLE) {
          dprintfx(D_ALWAYS, "RES:%s: Disabling REMOVE_ON_IDLE mode for reservation %s in %s state.\n", who,
                   occ->id.c_str(), state_name);
          occ->setModeRemoveOnIdle(false);
        }
        // SHARED is taken away in ACTIVE only; a reservation in ACTIVE_SHARED keeps it.
        // REMOVE_ON_IDLE above goes in both states.
        if (state == Reservation::ACTIVE && (old_mode & Reservation::SHARED)) {
          dprintfx(D_ALWAYS, "RES:%s: Disabling SHARED mode for reservation %s in %s state.\n", who,
                   occ->id.c_str(), state_name);
          occ->setModeShared(false);
        }
      }
      break;
    }
    default:
      break;
  }
  occ->readLock(who);
  // The mode is compared rather than inferred from the branches taken, so a restart that changed
  // nothing queues no mail and returns false.
  if (occ->mode != old_mode) {
    reset = true;
    occ->modeResetMail(old_mode);
  }
  occ->unlock(who);

  // Comes last, when r is already indexed and its occurrence queued, so the steps are requeued
  // against a reservation that is in place.
  for (cmStep* s : orphans_of(r->id)) rebind(s, r, who);
  return reset;
}
