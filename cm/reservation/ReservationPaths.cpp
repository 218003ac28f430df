// The central manager's indexes and queues of reservations.
#include "cm/reservation/ReservationPaths.h"

#include "cm/model/cmModel.h"
#include "log/Printer.h"

// ---- ReservationQueue ----

ReservationQueue::~ReservationQueue() {
  for (int i = 0; i < _entries.size(); ++i) _entries[i]->rel_ref(_name);
}

int ReservationQueue::enqueue(cmReservation* r) {
  _lock.p();
  int added = 0;
  if (_entries.locate(r, 0) < 0) {
    r->get_ref(_name);
    _entries.insert(r);
    added = 1;
  }
  _lock.v();
  return added;
}

int ReservationQueue::dequeue(cmReservation* r) {
  _lock.p();
  int k = _entries.locate(r, 0);
  if (k >= 0) _entries.remove(k);
  _lock.v();
  if (k < 0) return 0;
  r->rel_ref(_name);
  return 1;
}

bool ReservationQueue::contains(cmReservation* r) {
  _lock.pr();
  bool in = _entries.locate(r, 0) >= 0;
  _lock.v();
  return in;
}

int ReservationQueue::count() {
  _lock.pr();
  int n = _entries.size();
  _lock.v();
  return n;
}

// ---- ReservationPaths ----

ReservationPaths::ReservationPaths()
    : global_reservation_path(reservation_id_compare), active_reservation_path(reservation_compare) {}

ReservationPaths* reservation_paths() {
  static ReservationPaths* paths = new ReservationPaths();
  return paths;
}

void ReservationPaths::add(cmReservation* r, bool active) {
  VT_WRITE_LOCK(global_reservation_path, "global_reservation_path.lock");
  global_reservation_path.do_enqueue(r, &r->id);
  VT_UNLOCK(global_reservation_path, "global_reservation_path.lock");
  if (!active) return;
  VT_WRITE_LOCK(active_reservation_path, "active_reservation_path.lock");
  active_reservation_path.do_enqueue(r);
  VT_UNLOCK(active_reservation_path, "active_reservation_path.lock");
}

namespace {
void collect(cmReservation* r, void* list, void*) { static_cast<SimpleVector<cmReservation*>*>(list)->insert(r); }
}  // namespace

void ReservationPaths::clear() {
  SimpleVector<cmReservation*> all(0, 5);
  VT_WRITE_LOCK(active_reservation_path, "active_reservation_path.lock");
  active_reservation_path.do_scan(collect, &all, nullptr);
  for (int i = 0; i < all.size(); ++i) active_reservation_path.do_dequeue(all[i]);
  VT_UNLOCK(active_reservation_path, "active_reservation_path.lock");
  all.resize(0);
  VT_WRITE_LOCK(global_reservation_path, "global_reservation_path.lock");
  global_reservation_path.do_scan(collect, &all, nullptr);
  for (int i = 0; i < all.size(); ++i) {
    reservationsetupqueue.dequeue(all[i]);
    reservationstartqueue.dequeue(all[i]);
    reservationendqueue.dequeue(all[i]);
    reservationremovequeue.dequeue(all[i]);
    global_reservation_path.do_dequeue(&all[i]->id);
  }
  VT_UNLOCK(global_reservation_path, "global_reservation_path.lock");
}

BTreeManager<cmStep, cmStep>* orphanpath() { return cmModel::themodel ? &cmModel::themodel->orphanpath : nullptr; }

void sendReservationData(cmReservation* r) {
  ReservationPaths* paths = reservation_paths();
  if (paths->send_data) {
    paths->send_data(r);
    return;
  }
  dprintfx(D_RESERVATION, "RES: Reservation %s: no reservation exchange with the schedds; its data was not sent.\n",
           r->id.c_str());
}

void sendReservationRemoveOrder(cmReservation* r) {
  ReservationPaths* paths = reservation_paths();
  if (paths->send_remove_order) {
    paths->send_remove_order(r);
    return;
  }
  dprintfx(D_RESERVATION, "RES: Reservation %s: no reservation exchange with the schedds; no remove order was sent.\n",
           r->id.c_str());
}

void processRecurringReservation(const string& id, bool flag) {
  ReservationPaths* paths = reservation_paths();
  if (paths->process_recurring) {
    paths->process_recurring(id, flag);
    return;
  }
  dprintfx(D_RESERVATION, "RES: Reservation %s: recurring occurrences are not kept; no next occurrence was made.\n",
           id.c_str());
}

void setIncludeFirstOccurrence(const string& id, bool value) {
  ReservationPaths* paths = reservation_paths();
  string key = id;
  BTreeManager<cmReservation, string>::path_t path(0, 5);
  VT_READ_LOCK(paths->global_reservation_path, "global_reservation_path.lock");
  cmReservation* r = paths->global_reservation_path.do_find(path, &key);
  VT_UNLOCK(paths->global_reservation_path, "global_reservation_path.lock");
  if (!r) return;
  r->include_first_occurrence = value;
  r->rel_ref("setIncludeFirstOccurrence");
}
