// The central manager's indexes and queues of reservations.
#include "cm/reservation/ReservationPaths.h"

#include "cm/model/MachineReservationEntry.h"
#include "cm/model/cmModel.h"
#include "log/LocalMailer.h"
#include "log/Printer.h"

// ---- ReservationPaths ----

ReservationPaths::ReservationPaths()
    : global_reservation_path(reservation_id_compare), active_reservation_path(reservation_compare) {}

// The object is made by the first call and not deleted, so the pointer stays good until the
// process ends.
ReservationPaths* reservation_paths() {
  static ReservationPaths* paths = new ReservationPaths();
  return paths;
}

// Takes the two index locks one after the other, not together. The state and the timer queues are
// left alone, so a caller that wants the end timer to run enqueues r there itself.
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
// The list gets bare pointers without references, so they hold good only while the index keeps its
// own and its lock is held.
void collect(cmReservation* r, void* list, void*) { static_cast<SimpleVector<cmReservation*>*>(list)->insert(r); }
}  // namespace

// Each index is scanned into a list first and emptied from that list afterwards, under one hold of
// its write lock, so the tree does not change under its own scan and no listed record can leave in
// between.
void ReservationPaths::clear() {
  SimpleVector<cmReservation*> all(0, 5);
  VT_WRITE_LOCK(active_reservation_path, "active_reservation_path.lock");
  active_reservation_path.do_scan(collect, &all, nullptr);
  for (int i = 0; i < all.size(); ++i) active_reservation_path.do_dequeue(all[i]);
  VT_UNLOCK(active_reservation_path, "active_reservation_path.lock");
  // The list is used again. Pointers left from the active index would be taken for results of the
  // second scan, though the active index's references to them are gone.
  all.resize(0);
  VT_WRITE_LOCK(global_reservation_path, "global_reservation_path.lock");
  global_reservation_path.do_scan(collect, &all, nullptr);
  for (int i = 0; i < all.size(); ++i) {
    // An occurrence copy is reached through its reservation, so it leaves the timer queues before
    // do_dequeue gives up the index's reference, which may be the last one on the reservation.
    if (cmReservation* occ = all[i]->current_occurrence()) {
      reservationsetupqueue.dequeue(occ);
      reservationstartqueue.dequeue(occ);
      reservationendqueue.dequeue(occ);
    }
    global_reservation_path.do_dequeue(&all[i]->id);
  }
  VT_UNLOCK(global_reservation_path, "global_reservation_path.lock");
  reservationsetupqueue.clear();
  reservationstartqueue.clear();
  reservationendqueue.clear();
  reservationremovequeue.clear();
  MutexGuard g(mails_lock);
  pending_mails.clear();
}

// The order is that of the hand-over: set-up, start, end, removal. A caller holding "Update
// Queues" would wait here for an action that is itself waiting for that lock.
void ReservationPaths::awaitQueueActions() {
  reservationsetupqueue.wait_till_inactive();
  reservationstartqueue.wait_till_inactive();
  reservationendqueue.wait_till_inactive();
  reservationremovequeue.wait_till_inactive();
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

void setIncludeFirstOccurrence(const string& id, bool value) {
  ReservationPaths* paths = reservation_paths();
  string key = id;
  BTreeManager<cmReservation, string>::path_t path(0, 5);
  VT_READ_LOCK(paths->global_reservation_path, "global_reservation_path.lock");
  // The look-up's reference keeps r alive after the index lock is given up; the rel_ref below
  // returns it.
  cmReservation* r = paths->global_reservation_path.do_find(path, &key);
  VT_UNLOCK(paths->global_reservation_path, "global_reservation_path.lock");
  if (!r) return;
  r->include_first_occurrence = value;
  r->rel_ref("setIncludeFirstOccurrence");
}

void queueReservationMail(const string& recipients, const string& subject, const string& body) {
  ReservationPaths* paths = reservation_paths();
  MutexGuard g(paths->mails_lock);
  paths->pending_mails.push_back(ReservationPaths::Mail{recipients, subject, body});
}

int sendPendingReservationMails() {
  ReservationPaths* paths = reservation_paths();
  std::vector<ReservationPaths::Mail> mails;
  {
    MutexGuard g(paths->mails_lock);
    // The swap empties the queue in one step, so the mails go out without mails_lock and
    // queueReservationMail does not wait for a slow mailer. A mail queued meanwhile stays for the
    // next call.
    mails.swap(paths->pending_mails);
  }
  for (const ReservationPaths::Mail& m : mails) {
    LocalMailer mailer;
    if (mailer.initialize(m.recipients.c_str(), "", m.subject.c_str()) != 0) {
      dprintfx(D_ALWAYS, "RES: The mail \"%s\" has no usable recipient; it was not sent.\n", m.subject.c_str());
      continue;
    }
    // The body goes in as an argument, not as the format, so a percent sign in it stays text.
    mailer.append_line("%s", m.body.c_str());
    if (paths->mail_sender) paths->mail_sender(mailer);
    else mailer.send();
  }
  return static_cast<int>(mails.size());
}

// ---- a machine's first report: the reservations that name it take it ----

namespace {

class ReservationMachineEntry : public MachineReservationEntry {
 public:
  // The scan's callback captures nothing and gets its data through a void pointer, hence the small
  // Walk record. Each entry of the result carries one reference, which enterMachine gives back, so
  // each must be passed there once.
  std::vector<cmReservation*> reservationsNaming(cmMachine* m) override {
    struct Walk {
      const string* name;
      std::vector<cmReservation*>* found;
    };
    std::vector<cmReservation*> found;
    string name = m->name();
    Walk walk{&name, &found};
    ReservationPaths* paths = reservation_paths();
    VT_READ_LOCK(paths->global_reservation_path, "global_reservation_path.lock");
    BTreeManager<cmReservation, string>::path_t path(0, 5);
    paths->global_reservation_path.do_scan(
        path,
        [](cmReservation* r, void* a, void*) {
          Walk* w = static_cast<Walk*>(a);
          // A recurring reservation's machines are those of its current occurrence too.
          cmReservation* occ = r->current_occurrence();
          // Both can match: a recurring reservation and its occurrence that both name the machine
          // give two entries, each with its own reference.
          for (cmReservation* x : {r, occ}) {
            if (!x || x->reserved_nodes.locate(*w->name, 0) < 0) continue;
            x->get_ref("ReservationMachineEntry");
            w->found->push_back(x);
          }
        },
        &walk, nullptr);
    VT_UNLOCK(paths->global_reservation_path, "global_reservation_path.lock");
    return found;
  }

  void enterMachine(cmReservation* r, cmMachine* m) override {
    static const char* const who = "ReservationMachineEntry::enterMachine";
    r->addMachine(m);   // under the reservation's lock, taken there
    dprintfx(D_RESERVATION, "RES: %s: Machine %s has been added to reservation %s.\n", who, m->name().c_str(),
             r->id.c_str());
    r->rel_ref("ReservationMachineEntry");
  }
};

}  // namespace

void installReservationMachineEntry() {
  static ReservationMachineEntry entry;
  installMachineReservationEntry(&entry);
}
