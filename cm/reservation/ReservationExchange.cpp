// The exchange of reservations with a schedd: receive its list, merge it, answer.
#include "cm/reservation/ReservationExchange.h"

#include <algorithm>
#include <set>
#include <string>

#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/Machine.h"
#include "model/RecurringSchedule.h"
#include "model/Reservation.h"
#include "sync/Clock.h"

#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/orders/SendAllJobsCommand.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/ReservationScheduling.h"
#include "cm/reservation/cmReservation.h"
#include "cm/reservation/cmReservationBinding.h"

namespace {

constexpr uint64_t D_RES_SYNC = D_NEGOTIATE | D_RESERVATION;
// Most reservations one schedd's list may carry.
constexpr int MAX_RECEIVED = 100000;
// Most occurrences of one recurring reservation tested against a one-time window.
constexpr int MAX_OCCURRENCE_TESTS = 100000;
constexpr int64_t SEARCH_HORIZON = 31622400;   // 366 days
// Counts turns of the search loop, each of which moves at most one of the two reservations. It
// bounds the walk even while the start times stay within the horizon.
constexpr int MAX_SEARCH_STEPS = 367;

bool active_state(int state) { return state == Reservation::ACTIVE || state == Reservation::ACTIVE_SHARED; }

std::string key_of(const string& id) { return std::string(id.c_str()); }

// Every reservation of global_reservation_path, one reference each, in index order.
std::vector<cmReservation*> snapshot() {
  // Each reference is taken while the index lock is still held, so an entry cannot vanish between
  // being found and being kept. The caller either hands the references on or returns them with
  // release_all.
  std::vector<cmReservation*> all;
  BTreeManager<cmReservation, string>& index = reservation_paths()->global_reservation_path;
  BT_Path::path_t path(0, 5);
  VT_READ_LOCK(index, "global_reservation_path.lock");
  for (void* o = index.bt_path().locate_first(path); o != nullptr; o = index.bt_path().locate_next(path)) {
    cmReservation* r = static_cast<cmReservation*>(o);
    r->get_ref("process_reservations");
    all.push_back(r);
  }
  VT_UNLOCK(index, "global_reservation_path.lock");
  return all;
}

void release_all(std::vector<cmReservation*>& list, const char* label) {
  for (cmReservation* r : list) r->rel_ref(label);
  list.clear();
}

// The host names of a's resources at its occurrence starting t.
const SimpleVector<string>& hosts_at(Reservation* a, time_t t) {
  // A recurring reservation may run on other machines at a planned alternate start. An index of
  // -1, an index past the host lists or an empty host list falls back to the reservation's own
  // nodes. The result refers into a, so a must stay alive and unchanged while it is used.
  if (a->isRecurring()) {
    int k = a->alternateAt(t);
    if (k >= 0 && k < static_cast<int>(a->alternate_hosts.size()) && a->alternate_hosts[k].size() > 0)
      return a->alternate_hosts[k];
  }
  return a->reserved_nodes;
}

// Host names go through Machine::nameCompare instead of plain string equality. An empty list
// shares nothing with any other.
bool shares_node(const SimpleVector<string>& a, const SimpleVector<string>& b) {
  for (int i = 0; i < a.size(); ++i)
    for (int j = 0; j < b.size(); ++j)
      if (Machine::nameCompare(a[i].c_str(), b[j].c_str()) == 0) return true;
  return false;
}

// The current occurrence copy of a recurring reservation (null when none).
Reservation* current_copy(Reservation* r) { return r->first_occurrence; }

// Callers read -1 as having no current occurrence.
int current_id(Reservation* r) {
  Reservation* c = current_copy(r);
  return c ? c->current_occurrence_id : -1;
}

// The state of a recurring reservation is taken from its current occurrence; the record's own
// state serves only when there is none.
int current_state(Reservation* r) {
  Reservation* c = current_copy(r);
  return c ? c->state : r->state;
}

void log_removing(cmReservation* e, Reservation* r) {
  dprintfx(D_ALWAYS,
           "RES_SYNC: Removing existing reservation %s due to a conflict with reservation %s received from Schedd.\n",
           e->id.c_str(), r->id.c_str());
}

void log_overlap(Reservation* r, cmReservation* e) {
  dprintfx(D_RES_SYNC, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n", r->id.c_str(),
           e->id.c_str());
}

void log_active(cmReservation* e) {
  dprintfx(D_RES_SYNC,
           "RES_SYNC: Existing reservation %s is already active; discarding newly received reservation.\n",
           e->id.c_str());
}

void log_earlier(cmReservation* e) {
  dprintfx(D_RES_SYNC,
           "RES_SYNC: Existing reservation %s created earlier than newly received reservation; discarding newly "
           "received reservation.\n",
           e->id.c_str());
}

// Records the loser without touching its queues; process_reservations takes it out of them at the
// end of the merge. The reference taken here travels with the removal list. Returns true so that
// recover_reservation can pass it straight on as "keep the received one".
bool r_wins(Reservation* r, cmReservation* e, std::vector<cmReservation*>& removal) {
  log_removing(e, r);
  e->get_ref("recover_reservation");
  e->clearHistoryPendingOccurrences();
  removal.push_back(e);
  return true;
}

// The occurrences of the recurring reservation rec that can meet the window [begin, end]
// of a one-time one; true when one that is not cancelled overlaps other's resources.
bool recurring_meets_window(Reservation* rec, int64_t begin, int64_t end, Reservation* other, int64_t other_start,
                            bool rec_first) {
  const RecurringSchedule& sched = rec->schedule;
  int first = sched.getFirstIncludeInterruptID(begin, rec->expiration, rec->duration);
  int last = sched.getLastInterruptID(end, rec->expiration, rec->setup_lead);
  Reservation* copy = current_copy(rec);
  int cur = current_id(rec);
  // The current copy can run at other times than the schedule gives, so its own end and set-up
  // decide whether it belongs to the range. Say the current id is 4 and the copy ends at 1000. A
  // window beginning at 1200 moves a first of 4 up to 5, and one beginning at 900 moves a first of
  // 5 down to 4.
  if (copy && cur >= 0) {
    if (first == cur) {
      if (!(begin < copy->endTime())) first = cur + 1;
    } else if (first == cur + 1) {
      if (begin < copy->endTime()) first = cur;
    }
    if (last == cur) {
      if (!(end > copy->setup_time)) last = cur - 1;
    } else if (last == cur - 1) {
      if (end > copy->setup_time) last = cur;
    }
  }
  // Negative ids mean that no occurrence fits. The corrections above can also cross the bounds: a
  // first of 5 with a last of 4 leaves nothing to test.
  if (first < 0 || last < 0 || first > last) return false;
  int tested = 0;
  for (int occ = first; occ <= last; ++occ) {
    // Cancelled occurrences are passed over before the count, so they do not use up the test
    // limit.
    if (rec->occurrenceCancelled(occ)) continue;
    if (++tested > MAX_OCCURRENCE_TESTS) {
      dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s: more than %d occurrences meet the window of %s; the rest are not "
                         "compared.\n", rec->id.c_str(), MAX_OCCURRENCE_TESTS, other->id.c_str());
      break;
    }
    // The current occurrence is compared at its actual start, the others at the time the schedule
    // gives.
    int64_t start = (occ == cur && copy) ? copy->start_time : sched.timeAtIndex(occ);
    if (start < 0) continue;
    int rc = rec_first ? overlap_resource(rec, start, other, other_start) : overlap_resource(other, other_start, rec, start);
    if (rc == 1) return true;
  }
  return false;
}

// Both recurring: whether an occurrence of r and one of e claim the same resources.
bool recurring_pair_conflict(Reservation* r, cmReservation* e, bool& cut_short, bool& discard) {
  // The search walks both series of starts side by side. On return, cut_short says that an
  // expiration ended the search range early, and discard says that one side has no current
  // occurrence, so nothing could be compared.
  cut_short = false;
  discard = false;
  int rc_id = current_id(r), ec_id = current_id(e);
  if (rc_id < 0 || ec_id < 0) {
    discard = true;
    return false;
  }
  int64_t rs = current_copy(r)->start_time;
  int64_t es = current_copy(e)->start_time;
  // The range begins at the later of the two current starts. With starts at 1000000 and 2000000 it
  // reaches 33622400; if either reservation expires at 5000000, that becomes the limit and
  // cut_short is set.
  int64_t horizon = std::max(rs, es) + SEARCH_HORIZON;
  if (r->expiration >= 0 && r->expiration < horizon) {
    horizon = r->expiration;
    cut_short = true;
  }
  if (e->expiration >= 0 && e->expiration < horizon) {
    horizon = e->expiration;
    cut_short = true;
  }
  // Asking from a minute past the start moves the search beyond the occurrence just handled. A
  // negative result ends the loop below.
  auto next = [](Reservation* x, int64_t start) { return x->schedule.nextOccurrence(start + 60); };
  auto meets = [&](int64_t a, int64_t b) {
    // Windows widened by their setup leads.
    int64_t a0 = a - r->setup_lead, a1 = a + r->duration;
    int64_t b0 = b - e->setup_lead, b1 = b + e->duration;
    // Both ends count. A start of 100 with a lead of 10 and a duration of 50 covers 90 to 150, and
    // a window whose set-up begins at 150 still meets it.
    return a0 <= b1 && b0 <= a1;
  };
  // The current occurrences first.
  if (meets(rs, es)) {
    if (overlap_resource(r, rs, e, es) == 1) return true;
  }
  // The side whose occurrence ends first moves on, because the one that ends later may still meet
  // the other's next occurrence. For ends at 150 and 400, the first advances and the second is
  // held.
  if (rs + r->duration <= es + e->duration)
    rs = next(r, rs);
  else
    es = next(e, es);
  for (int step = 0; step < MAX_SEARCH_STEPS && rs >= 0 && es >= 0 && rs < horizon; ++step) {
    if (e->expiration >= 0 && es > e->expiration) {
      dprintfx(D_RES_SYNC, "RES_SYNC: Reservation %s cur_st has expand %s expiration time.\n", e->id.c_str(),
               e->id.c_str());
      break;
    }
    // A cancelled occurrence claims no machines, so its side advances without a comparison. The
    // turn still counts toward MAX_SEARCH_STEPS.
    if (r->occurrenceCancelled(r->schedule.indexAtTime(rs))) {
      rs = next(r, rs);
      continue;
    }
    if (e->occurrenceCancelled(e->schedule.indexAtTime(es))) {
      es = next(e, es);
      continue;
    }
    if (meets(rs, es)) {
      int rc = overlap_resource(r, rs, e, es);
      if (rc == 1) return true;
      // The times meet but the machines differ. Only r moves, so the same occurrence of e is still
      // compared with r's next one, which may use alternate machines.
      if (rc == 0) rs = next(r, rs);
      continue;
    }
    if (rs + r->duration <= es + e->duration)
      rs = next(r, rs);
    else
      es = next(e, es);
  }
  return false;
}

// Mails of the merge, sent once "Update Queues" is released (one reference each).
void send_remove_mails(std::vector<Reservation*>& mails) {
  // Each reservation is locked for reading just while its mail is made, and its reference is
  // dropped after the unlock.
  for (Reservation* r : mails) {
    r->readLock("process_reservations");
    r->reservationRemoveMail();
    r->unlock("process_reservations");
    r->rel_ref("process_reservations");
  }
  mails.clear();
}

// The remove order for a received reservation the central manager does not keep; one
// that lost a conflict is mailed about later.
void refuse_received(Reservation* r, bool lost_conflict, int64_t now, std::vector<Reservation*>& mails) {
  // Held for the whole call, so r outlives the work on the record copied from it. The raised
  // update count and the end time are set before that copy is made.
  r->get_ref("process_reservations");
  r->incrementReservationUpdateCount();
  r->setActualReservationEndTime(now);
  // The remove order is built from a central manager record of it, which takes no counter
  // unit and enters no index.
  cmReservation* order = new cmReservation(*r);
  // Keeps the temporary record alive across both calls below; the matching release ends this
  // function's hold on it.
  order->get_ref("process_reservations");
  sendReservationRemoveOrder(order);
  removeReservationFromQueue(order, "process_reservations");
  order->rel_ref("process_reservations");
  if (lost_conflict) {
    // The mail goes out after the queue lock is released, so the list needs a reference of its
    // own, which send_remove_mails returns.
    r->get_ref("process_reservations");
    mails.push_back(r);
  }
  r->rel_ref("process_reservations");
}

// The alternates of an admitted recurring reservation whose set-up is still ahead, held in
// the backfill model across passes on their own machines, as the make holds the ones it
// chose (the model's time line then claims an occurrence's alternate machines, not the
// reservation's own).
void keep_alternates(cmReservation* c, int64_t now) {
  ReservationScheduling* sched = reservationScheduling();
  for (int a = 0; a < c->alternate_times.size(); ++a) {
    const int64_t t = c->alternate_times[a];
    // An alternate whose set-up has begun is passed over, as is one without a host list. With a
    // start of 5000 and a lead of 600, it is skipped from 4400 on.
    if (t - c->setup_lead <= now || a >= static_cast<int>(c->alternate_hosts.size())) continue;
    if (!sched || !sched->keepAlternate(c, t, c->schedule.indexAtTime(t), c->alternate_hosts[a])) {
      dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s: the alternate start %lld cannot be held in the backfill model: "
                         "not available under this scheduler.\n",
               c->id.c_str(), static_cast<long long>(t));
      continue;
    }
    dprintfx(D_RES_SYNC, "RES_SYNC: Reservation %s: the alternate start %lld is held in the backfill model.\n",
             c->id.c_str(), static_cast<long long>(t));
  }
}

// The central manager's reservation from an accepted received one: admitted in restart
// mode; true when the admission reset a mode (the schedd gets it back). Null c on failure.
cmReservation* build_from(Reservation* r, int64_t now, bool& mode_reset) {
  mode_reset = false;
  cmReservation* c = new cmReservation(*r);
  c->get_ref("process_reservations");
  // Alternates travel with the record; copy them when the copy left them out.
  if (c->alternate_times.size() == 0 && r->alternate_times.size() > 0 &&
      static_cast<int>(r->alternate_hosts.size()) == r->alternate_times.size()) {
    for (int k = 0; k < r->alternate_times.size(); ++k) c->addAlternate(r->alternate_times[k], r->alternate_hosts[k]);
  }
  if (r->isRecurring() && r->first_occurrence != nullptr) {
    cmReservation* copy = new cmReservation();
    copy->setData(r->first_occurrence);
    copy->occurrence = true;
    copy->setOccurrenceID(r->first_occurrence->current_occurrence_id);
    c->setFirstOccurrence(copy);
    // The copy's machines: the alternate planned for its start, or the reservation's own.
    // The alternate's machines do not record the reservation: a machine drops a reservation
    // only when it leaves the reservation's own machines, so it would keep it for good.
    int k = c->alternateAt(copy->start_time);
    SimpleVector<string> hosts(0, 5);
    if (k >= 0 && k < static_cast<int>(c->alternate_hosts.size()))
      hosts = c->alternate_hosts[k];
    else
      hosts = r->reserved_nodes;
    // The node list that came with the received occurrence is emptied first, so the copy ends up
    // with just the hosts chosen above.
    copy->writeLock("process_reservations");
    copy->reserved_nodes.clear();
    copy->unlock("process_reservations");
    copy->addMachines(hosts);
  }
  c->initializeCM(nullptr, nullptr);
  c->addMachines(r->reserved_nodes);
  bool failed = false;
  mode_reset = enqueue_reservation(c, true, &failed);
  // Admission fails before it enters any index or queue, so what is undone here is the machines,
  // the counters and this function's reference.
  if (failed) {
    dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s received from the schedd could not be admitted; it is not kept.\n",
             c->id.c_str());
    c->removeAllMachines();
    c->releaseCounters("process_reservations");
    c->rel_ref("process_reservations");
    mode_reset = false;
    return nullptr;
  }
  c->setReservationStatus(c->state);
  if (c->isRecurring()) keep_alternates(c, now);
  // The full text is built only when it will be printed.
  if (Printer::enabled(D_RESERVATION)) {
    string text;
    c->to_string(text);
    dprintfx(D_RESERVATION, "RES_SYNC: Adding reservation:\n%s", text.c_str());
  }
  return c;
}

// Two different names can stand for one machine, so when the names do not match, both are looked
// up and the resulting objects compared. Two unknown names both yield null and count as different.
// The references from the look-ups are released here.
bool same_schedd(const string& a, const string& b) {
  if (Machine::nameCompare(a.c_str(), b.c_str()) == 0) return true;
  Machine* ma = Machine::find_machine(a.c_str());
  Machine* mb = Machine::find_machine(b.c_str());
  bool same = ma != nullptr && ma == mb;
  if (ma) ma->rel_ref("process_reservations");
  if (mb) mb->rel_ref("process_reservations");
  return same;
}

}  // namespace

// ---- overlap and conflicts ----

int overlap_resource(Reservation* a, time_t ta, Reservation* b, time_t tb) {
  if (a == nullptr || b == nullptr) return -1;
  return shares_node(hosts_at(a, ta), hosts_at(b, tb)) ? 1 : 0;
}

// True means that r may be kept, either because nothing conflicts or because e was put on the
// removal list; false means that r must be refused. The caller tells the two true cases apart only
// by what was added to removal.
bool recover_reservation(Reservation* r, cmReservation* e, std::vector<cmReservation*>& removal) {
  if (r == nullptr || e == nullptr) return true;
  const bool r_rec = r->isRecurring(), e_rec = e->isRecurring();
  if (!r_rec && !e_rec) {
    // Windows that merely touch still count as overlapping: if e ends at 200 and r starts at 200,
    // the machines are compared.
    if (r->start_time > e->endTime() || r->endTime() < e->start_time ||
        overlap_resource(r, r->start_time, e, e->start_time) != 1)
      return true;
    log_overlap(r, e);
    // The order of these tests is the ranking. An active existing reservation stays whatever r is,
    // then an active received one wins, and only then does the earlier creation time decide. On
    // equal creation times the existing one stays.
    if (active_state(e->state)) {
      log_active(e);
      return false;
    }
    if (active_state(r->state) || r->creation_time < e->creation_time) return r_wins(r, e, removal);
    log_earlier(e);
    return false;
  }
  if (!e_rec && r_rec) {
    // The one-time side supplies the window, and the occurrences of r are searched for one that
    // falls in it on shared machines.
    if (!recurring_meets_window(r, e->start_time, e->endTime(), e, e->start_time, true)) return true;
    log_overlap(r, e);
    if (active_state(e->state)) {
      log_active(e);
      return false;
    }
    // Creation time matters only while r is still waiting. Once its current occurrence has left
    // that state, r wins over an inactive e even if it was created later.
    if (current_state(r) == Reservation::WAITING && !(r->creation_time < e->creation_time)) {
      log_earlier(e);
      return false;
    }
    return r_wins(r, e, removal);
  }
  if (e_rec && !r_rec) {
    if (!recurring_meets_window(e, r->start_time, r->endTime(), r, r->start_time, true)) return true;
    log_overlap(r, e);
    // A recurring e is kept in any state but WAITING, so one in SETUP is protected too. For a
    // one-time e above, only the two active states do this.
    if (current_state(e) != Reservation::WAITING) {
      log_active(e);
      return false;
    }
    if (!active_state(r->state) && !(r->creation_time < e->creation_time)) {
      log_earlier(e);
      return false;
    }
    return r_wins(r, e, removal);
  }
  // Both recurring.
  if (!checkHourOverlap(r->schedule, r->setup_lead, r->duration, e->schedule, e->setup_lead, e->duration)) return true;
  // Who would win is settled before it is known whether there is a conflict, and is used only if
  // one is found. Until then, the messages below describe a possible outcome.
  bool e_would_win = false;
  if (current_state(e) != Reservation::WAITING) {
    dprintfx(D_RES_SYNC, "RES_SYNC: Existing reservation %s is already active.\n", e->id.c_str());
    e_would_win = true;
  } else if (current_state(r) == Reservation::WAITING && !(r->creation_time < e->creation_time)) {
    dprintfx(D_RES_SYNC, "RES_SYNC: Existing reservation %s created earlier than newly received reservation.\n",
             e->id.c_str());
    e_would_win = true;
  }
  bool cut_short = false, discard = false;
  bool conflict = recurring_pair_conflict(r, e, cut_short, discard);
  // Without a current occurrence on both sides no comparison took place, and r is refused rather
  // than admitted unchecked.
  if (discard) return false;
  // The second look compares just the reservations' own nodes, leaving out alternates and times.
  // It is made when the search found nothing, no expiration shortened it and checkMismatch holds
  // for the two schedules.
  if (!conflict && !cut_short && checkMismatch(r->schedule, e->schedule))
    conflict = shares_node(r->reserved_nodes, e->reserved_nodes);
  if (!conflict) return true;
  if (e_would_win) {
    dprintfx(D_RES_SYNC, "RES_SYNC: Discarding newly received reservation %s.\n", r->id.c_str());
    return false;
  }
  return r_wins(r, e, removal);
}

// ---- the merge ----

void process_reservations(std::vector<Reservation*>& list, const string& scheddHost) {
  static const char* const who = "process_reservations";
  cmModel* c = cmModel::themodel;
  const int64_t now = Clock::now();
  std::vector<Reservation*> answer;
  std::vector<cmReservation*> removal;
  std::vector<Reservation*> mails;
  std::set<std::string> received_ids;
  // Entries naming another schedd stay in list, so their references are still released at the end,
  // but they are neither merged nor counted in received_ids.
  std::vector<Reservation*> taken;   // the received reservations of this schedd
  for (Reservation* r : list) {
    if (!same_schedd(r->schedd_host, scheddHost)) {
      dprintfx(D_ALWAYS,
               "RES_SYNC: Reservation %s names the schedd %s but was sent by the schedd on %s; it is ignored.\n",
               log_escaped(r->id.c_str()).c_str(), log_escaped(r->schedd_host.c_str()).c_str(), scheddHost.c_str());
      continue;
    }
    taken.push_back(r);
    received_ids.insert(key_of(r->id));
  }
  if (c == nullptr) {
    for (Reservation* r : list) r->rel_ref(who);
    list.clear();
    return;
  }
  {
    // The guard covers the enclosing block only. The mails are sent after it, so they do not hold
    // up other users of the queues.
    SemaphoreGuard queues = c->lockUpdateQueues(who);
    // The held reservations a received one is compared with: those not in the schedd's
    // list. Taken once; under "Update Queues" the merge alone changes the index, and what it
    // adds meanwhile are received ones.
    std::vector<cmReservation*> others;
    // The snapshot waits for the first reservation that needs comparing, so a list of already
    // known ones costs no walk for it.
    bool others_taken = false;
    for (Reservation* r : taken) {
      string key = r->id;
      cmReservation* e = reservation_paths()->global_reservation_path.find_r(&key);
      if (e != nullptr) {
        // For a reservation already held, only the update counts matter: 3 received against 5 held
        // sends the held one back, while 5 against 5 sends nothing. The held record is not changed
        // from the received one.
        if (r->update_count < e->update_count && same_schedd(e->schedd_host, scheddHost))
          answer.push_back(e);   // the look-up's reference goes with it
        else
          e->rel_ref(who);
        continue;
      }
      // Finished and cancelled reservations are not admitted, nor are those whose time is over. A
      // recurring one with a negative expiration has no end. A one-time one starting at 1000 for
      // 600 is too late from 1600 on.
      bool candidate = r->state != Reservation::CANCEL && r->state != Reservation::COMPLETE;
      if (candidate && r->isRecurring()) {
        candidate = r->expiration < 0 || r->expiration > now;
      } else if (candidate) {
        dprintfx(D_RES_SYNC, "RES_SYNC: New reservation %s has start time %d, end time %d.\n", r->id.c_str(),
                 static_cast<int>(r->start_time), static_cast<int>(r->endTime()));
        candidate = now < r->start_time + r->duration;
      }
      bool lost = false;
      // Losers are gathered per received reservation. If a later comparison refuses r, the ones it
      // had beaten so far are released instead of being removed.
      std::vector<cmReservation*> local;
      if (candidate) {
        if (!others_taken) {
          others_taken = true;
          for (cmReservation* x : snapshot()) {
            if (received_ids.count(key_of(x->id)))
              x->rel_ref(who);
            else
              others.push_back(x);
          }
        }
        for (cmReservation* x : others) {
          // A reservation that already lost to an earlier entry of the list no longer stands in
          // the way of this one. This also keeps it from being listed twice.
          if (std::find(removal.begin(), removal.end(), x) != removal.end()) continue;
          if (!recover_reservation(r, x, local)) {
            lost = true;
            break;
          }
        }
      }
      if (candidate && !lost) {
        bool mode_reset = false;
        cmReservation* made = build_from(r, now, mode_reset);
        if (made != nullptr) {
          // The schedd still has the old mode, so the record goes back with a raised update count.
          // The answer takes its own reference, because the one from build_from is released just
          // below.
          if (mode_reset) {
            made->get_ref(who);
            made->incrementReservationUpdateCount();
            answer.push_back(made);
          }
          made->rel_ref(who);
        }
        removal.insert(removal.end(), local.begin(), local.end());
        continue;
      }
      refuse_received(r, lost, now, mails);
      release_all(local, who);
    }

    release_all(others, who);

    // The reservations of this schedd that it did not send.
    std::vector<cmReservation*> all = snapshot();
    for (cmReservation* x : all) {
      // What remains are held reservations that belong to this schedd and were absent from its
      // list.
      if (!same_schedd(x->schedd_host, scheddHost) || received_ids.count(key_of(x->id))) continue;
      dprintfx(D_ALWAYS, "RES_SYNC: Updating Schedd on %s with reservation %s, which was not received from schedd.\n",
               scheddHost.c_str(), x->id.c_str());
      // The answer points at the held record itself. If the same reservation is also on the
      // removal list, it is therefore sent with the CANCEL status and raised count set below.
      x->get_ref(who);
      answer.push_back(x);
    }
    release_all(all, who);

    // The losers among the central manager's reservations.
    ReservationPaths* paths = reservation_paths();
    for (cmReservation* x : removal) {
      // The timer queues of a recurring reservation hold its current occurrence, so that is taken
      // out first and put on the remove queue; the reservation itself follows. Having no current
      // occurrence at this point is treated as fatal.
      if (x->isRecurring()) {
        cmReservation* first = x->current_occurrence();
        if (first == nullptr) {
          string msg;
          dprintfToBuf(msg, D_ALWAYS, "Reservation %s no first occurrence.", x->id.c_str());
          VT_FATAL(msg.c_str());
        }
        paths->reservationsetupqueue.dequeue(first);
        paths->reservationstartqueue.dequeue(first);
        paths->reservationendqueue.dequeue(first);
        paths->active_reservation_path.dequeue(first);
        paths->reservationremovequeue.enqueue(first);
      }
      // All queues are tried without looking at the state, and this happens before the status
      // becomes CANCEL, so the timer queues do not keep a cancelled reservation. It goes back on
      // the remove queue afterwards.
      paths->reservationsetupqueue.dequeue(x);
      paths->reservationstartqueue.dequeue(x);
      paths->reservationendqueue.dequeue(x);
      paths->reservationremovequeue.dequeue(x);
      paths->active_reservation_path.dequeue(x);
      x->setReservationStatus(Reservation::CANCEL);
      x->incrementReservationUpdateCount();
      paths->reservationremovequeue.enqueue(x);
      mails.push_back(x);   // the removal list's reference goes with it
    }
    removal.clear();
  }
  send_remove_mails(mails);
  // The mode-reset mails admission queued under "Update Queues".
  sendPendingReservationMails();
  // The answer's references were taken separately, so releasing the received list here does not
  // affect the records that replace it.
  for (Reservation* r : list) r->rel_ref(who);
  list.assign(answer.begin(), answer.end());
}

// ---- the stream ----

int syncReservations(VtStream& stream, const string& scheddHost) {
  static const char* const who = "syncReservations";
  const char* host = scheddHost.c_str();
  dprintfx(D_RES_SYNC, "RES_SYNC: Receiving reservations from schedd on %s.\n", host);
  std::vector<Reservation*> list;
  bool ended = false;
  // Only an integer element ends the list properly. A stream failure, a foreign type or too many
  // reservations leaves the loop with ended still false.
  while (!ended) {
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || e == nullptr) break;
    if (e->type() == VT_TYPE_CONTEXT && e->sub_type() == VT_TYPE_RESERVATION) {
      Reservation* r = dynamic_cast<Reservation*>(e);
      if (r == nullptr || static_cast<int>(list.size()) >= MAX_RECEIVED) {
        if (r != nullptr)
          dprintfx(D_ALWAYS, "RES_SYNC: More than %d reservations from schedd on %s.\n", MAX_RECEIVED, host);
        Context::discard(e);
        break;
      }
      // This reference belongs to the list; process_reservations releases it, or the error path
      // below does.
      r->get_ref(who);
      dprintfx(D_ALWAYS, "RES_SYNC: Received reservation %s from schedd.\n", log_escaped(r->id.c_str()).c_str());
      list.push_back(r);
    } else if (e->type() == VT_TYPE_INT) {
      // The type alone marks the end; the value of the integer is not looked at.
      e->deallocate();
      dprintfx(D_ALWAYS, "RES_SYNC: Received end of reservations from schedd.\n");
      ended = true;
    } else {
      dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from schedd.\n", e->type(), e->type_name());
      Context::discard(e);
      break;
    }
  }
  // A partial list is dropped without merging. Otherwise, reservations that simply had not arrived
  // yet would be taken as missing at the schedd.
  if (!ended) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n", host);
    for (Reservation* r : list) r->rel_ref(who);
    return 0;
  }
  // Noted now, because the merge replaces the contents of list with the answer.
  const int received = static_cast<int>(list.size());
  process_reservations(list, scheddHost);
  // The schedd's record is read to its end marker; whatever follows it in the record is
  // skipped by the next read of a record (a skip here would skip that next record).
  stream.encode();
  // After a failed send the loop goes on, but only to release the remaining references.
  bool failed = false;
  int sent = 0;
  for (Reservation* r : list) {
    if (!failed) {
      r->readLock(who);
      dprintfx(D_ALWAYS, "RES_SYNC: Sending reservation %s to schedd.\n", r->id.c_str());
      // route_decode takes its pointer by reference, hence the separate variable. The same call
      // that read the elements now writes them, since the stream was switched to encoding above.
      Element* el = r;
      failed = !Element::route_decode(stream, el);
      r->unlock(who);
      if (!failed) ++sent;
    }
    r->rel_ref(who);
  }
  list.clear();
  if (failed) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to schedd on %s.\n", host);
    return 0;
  }
  // Tells the schedd that the answer is complete, and is sent even when no reservation was. The
  // element is freed before the result is checked, so both outcomes release it.
  Element* marker = Element::allocate_int(-1);
  dprintfx(D_ALWAYS, "RES_SYNC: Sending end of reservations marker.\n");
  bool ok = Element::route_decode(stream, marker);
  marker->deallocate();
  if (!ok) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to schedd on %s.\n", host);
    return 0;
  }
  dprintfx(D_RES_SYNC, "RES_SYNC: Received %d reservations from schedd on %s, sent %d.\n", received, host, sent);
  return 1;
}

// ---- installation ----

void installReservationExchange() {
  // The routing of reservations is registered before the exchange that sends and receives them is
  // installed.
  register_reservation_routing();
  SendAllReservationsOutboundTransaction::installExchange(&syncReservations);
  installStepReservationBinding(cmModel::themodel);
}

void uninstallReservationExchange() {
  // A null function takes the exchange out again. The routing registered at installation is left
  // as it is.
  SendAllReservationsOutboundTransaction::installExchange(nullptr);
  uninstallStepReservationBinding(cmModel::themodel);
}
