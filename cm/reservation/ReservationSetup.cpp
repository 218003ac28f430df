// The set-up of a reservation's machines as its window comes (the machine checks, the
// steps that would run into it), and the mails of its set-up and of a mode reset.
#include <ctime>

#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/ReservationScheduling.h"
#include "cm/reservation/cmReservation.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"

namespace {

// Catalog set of the reservation mails.
constexpr int MAIL_SET = 53;

// The administrators of the cluster, each followed by a blank, then the owner.
string mail_recipients(const string& owner) {
  // With administrators "a" and "b" and owner "c" the result is "a b c". Without a cluster
  // configuration the mail goes to the owner alone.
  string to;
  if (VtConfig::this_cluster)
    for (const std::string& a : VtConfig::this_cluster->get_list("VANTREL_ADMIN")) {
      to += a.c_str();
      to += " ";
    }
  to += owner;
  return to;
}

// Turns a verdict of the machine check into the text for the mail. The message is built in out, so
// out must live as long as the returned pointer is used; an unlisted verdict gives a constant and
// leaves out untouched.
const char* availability_text(int32_t v, string& out) {
  switch (v) {
    case cmMachine::RES_NOT_IN_LIST:
      return dprintfToBuf(out, 0x82, MAIL_SET, 3, "2544-802 This machine is not in the Central Manager's machine list.").c_str();
    case cmMachine::RES_STARTD_NOT_RUNNING:
      return dprintfToBuf(out, 0x82, MAIL_SET, 4, "2544-803 Startd is not running.").c_str();
    case cmMachine::RES_NONPREEMPTABLE:
      return dprintfToBuf(out, 0x82, MAIL_SET, 5, "2544-804 One or more nonpreemptable steps are running.").c_str();
    case cmMachine::RES_STARTD_FLUSHED:
      return dprintfToBuf(out, 0x82, MAIL_SET, 6, "2544-805 Startd is in flush state.").c_str();
    case cmMachine::RES_STARTD_DRAINING:
      return dprintfToBuf(out, 0x82, MAIL_SET, 7, "2544-806 Startd is in draining or drained state.").c_str();
    case cmMachine::RES_STARTD_SUSPENDED:
      return dprintfToBuf(out, 0x82, MAIL_SET, 8, "2544-807 Startd is in suspend state.").c_str();
    default:
      return "UNKNOWN";
  }
}

// The machine of the name with a reference, or null.
cmMachine* find_machine(const string& name) {
  // The caller must release the reference of a machine found here, as setupReservation does after
  // its check.
  Machine* m = Machine::find_machine(name.c_str());
  return m ? static_cast<cmMachine*>(m) : nullptr;
}

}  // namespace

// ---- the machine check ----

int32_t cmMachine::prepareForReservationUse() {
  // Answers whether a reservation can use this machine. The checks run from the startd's
  // configuration through its state to the running steps, and the first one that fails decides the
  // verdict. setupReservation calls it with the machine's write lock held.
  static const char* const who = "RESAvailability cmMachine::prepareForReservationUse()";
  const char* name = this->name().c_str();
  if (startd_runs_here == 0) {
    dprintfx(D_RESERVATION, "RES: %s: Startd is not configured to run on machine %s.\n", who, name);
    return cmMachine::RES_STARTD_NOT_RUNNING;
  }
  const char* st = startd_state().c_str();
  struct {
    const char* state;
    const char* text;
    int32_t verdict;
  } const states[] = {
      {"Down", "RES: %s: Startd is down on machine %s.\n", cmMachine::RES_STARTD_NOT_RUNNING},
      {"Suspend", "RES: %s: Startd is in suspend state on machine %s.\n", cmMachine::RES_STARTD_SUSPENDED},
      {"Flush", "RES: %s: Startd is flushed on machine %s.\n", cmMachine::RES_STARTD_FLUSHED},
      {"Drain", "RES: %s: Startd is draining or drained on machine %s.\n", cmMachine::RES_STARTD_DRAINING},
  };
  // The state must match a table entry exactly. A state not in the table is no obstacle here, and
  // the check goes on to the steps.
  for (const auto& s : states)
    if (strcmpx(st, s.state) == 0) {
      dprintfx(D_RESERVATION, s.text, who, name);
      return s.verdict;
    }
  int32_t verdict = cmMachine::RES_AVAILABLE;
  ReservationPaths* paths = reservation_paths();
  for (void* e = machine_steppath.first(); e; e = machine_steppath.next()) {
    cmStep* step = static_cast<cmStep*>(e);
    // A step bound to a reservation that still exists does not count against the machine, even
    // when it is nonpreemptable. If its reservation is gone from the path, it is judged like a
    // step without one.
    const string& rid = step->reservationId();
    if (rid.length() > 0) {
      string key = rid;
      BTreeManager<cmReservation, string>::path_t path(0, 5);
      VT_READ_LOCK(paths->global_reservation_path, "global_reservation_path.lock");
      cmReservation* r = paths->global_reservation_path.do_find(path, &key);
      VT_UNLOCK(paths->global_reservation_path, "global_reservation_path.lock");
      if (r) {
        // Only the existence of the reservation matters, so the reference from the lookup goes
        // back at once.
        r->rel_ref(who);
        continue;
      }
    }
    // The walk continues after a hit, so the log names every nonpreemptable step that blocks the
    // machine, not just the first.
    if (step->_preemptable == 0) {
      dprintfx(D_RESERVATION, "RES: %s: Machine %s is running nonpreemptable step %s.\n", who, name,
               step->id().c_str());
      verdict = cmMachine::RES_NONPREEMPTABLE;
    }
  }
  if (verdict == cmMachine::RES_AVAILABLE)
    dprintfx(D_RESERVATION, "RES: %s: Machine %s is available for use by a reservation.\n", who, name);
  return verdict;
}

// ---- set-up ----

string cmReservation::preemptInvadingSteps() {
  // Returns the ids of the nonpreemptable steps in the way, one per line. Without a scheduler the
  // answer is empty, which setupReservation treats the same as no invading steps.
  ReservationScheduling* s = reservationScheduling();
  if (s) return s->preemptInvadingSteps(this);
  dprintfx(D_RESERVATION,
           "RES: Reservation %s: no backfill scheduler; the preemption of invading steps is not available.\n",
           id.c_str());
  return string("");
}

// Checks the reserved machines, has invading steps preempted, and mails the administrators and the
// owner if anything stands in the way. It reports problems but does not stop the reservation: it
// returns nothing and leaves the state as it is.
void cmReservation::setupReservation() {
  static const char* const who = "cmReservation::setupReservation";
  // The names are copied so that the reservation's lock is free during the machine checks and the
  // preemption, which must be entered with no step, machine or reservation lock held.
  SimpleVector<string> nodes(0, 5);
  readLock(who);
  for (int i = 0; i < reserved_nodes.size(); ++i) nodes.insert(reserved_nodes[i]);
  unlock(who);

  SimpleVector<int32_t> availability(0, 5);
  bool faulty = false;
  for (int i = 0; i < nodes.size(); ++i) {
    // This verdict stands when the name is not found, so an unknown machine is reported as well.
    int32_t verdict = cmMachine::RES_NOT_IN_LIST;
    if (cmMachine* m = find_machine(nodes[i])) {
      m->writeLock(who);
      verdict = m->prepareForReservationUse();
      m->unlock(who);
      m->rel_ref(who);
    }
    // One verdict is added per node, good ones too, so that index i here matches index i in
    // reserved_nodes when the mail is written.
    availability.insert(verdict);
    if (verdict != cmMachine::RES_AVAILABLE) faulty = true;
  }
  // Runs after the machine locks are released and even when a machine has already failed, so the
  // mail can report both kinds of problem together.
  string invading = preemptInvadingSteps();
  // No Ketra reservation is admitted (the Ketra machine model is absent), so there are no
  // Ketra components to check.
  string kt("");
  if (invading.length() > 0 || kt.length() > 0) faulty = true;
  dprintfx(D_RESERVATION, "RES: %s: invading_steps = %s\n", who, invading.c_str());
  dprintfx(D_RESERVATION, "RES: %s: KT Availability = %s\n", who, kt.c_str());
  if (!faulty) return;
  // setupErrorMail reads the id, owner, start time and node list without locking, so the read lock
  // is held around it.
  readLock(who);
  dprintfx(D_ALWAYS, "RES: %s: One or more machines are not available for reservation %s.\n", who, id.c_str());
  dprintfx(D_ALWAYS, "RES: Sending email notification to Vantrel administrators and reservation owner.\n");
  setupErrorMail(availability, invading, kt);
  unlock(who);
}

// The caller holds at least the read lock. availability runs parallel to reserved_nodes; invading
// is text that is ready to append, one step id per line.
void cmReservation::setupErrorMail(SimpleVector<int32_t>& availability, const string& invading, const string& kt) {
  string subject, body, line;
  dprintfToBuf(subject, 0x82, MAIL_SET, 1, "%1$s: 2544-800 Action Required for Reservation %2$s", dprintf_command(),
               id.c_str());
  char when[64] = "";
  time_t start = static_cast<time_t>(start_time);
  // ctime_r writes 26 bytes, such as "Thu Jan  1 00:00:00 1970" with a newline and the closing
  // null, so 64 are enough. That newline is why the format below has "and" directly after the
  // time.
  ctime_r(&start, when);
  dprintfToBuf(body, 0x82, MAIL_SET, 2,
               "%1$s: 2544-801\nReservation \"%2$s\" (owner=%3$s)\nis scheduled to start at %4$sand one or more "
               "reserved resources are not available for use.\n\nThe following machines are not available:\n\n",
               dprintf_command(), id.c_str(), owner.c_str(), when);
  for (int i = 0; i < availability.size(); ++i) {
    if (availability[i] == cmMachine::RES_AVAILABLE) continue;
    string text;
    // The lock was released between the check and this mail, so the node list may have become
    // shorter. A verdict without a node is then listed with an empty name.
    const char* node = i < reserved_nodes.size() ? reserved_nodes[i].c_str() : "";
    dprintfToBuf(line, 0, "   %s:\t%s\n", node, availability_text(availability[i], text));
    body += line;
  }
  if (kt.length() > 0) body += kt;
  if (invading.length() > 0) {
    dprintfToBuf(line, 0x82, MAIL_SET, 14, "2544-813 The following nonpreemptable steps are running:\n\n");
    body += line;
    body += invading;
  }
  queueReservationMail(mail_recipients(owner), subject, body);
}

// Call this after the new mode is set: the field mode is printed as the new value, while the
// previous one is known only from old_mode. It takes no lock itself, although it reads several
// fields.
void cmReservation::modeResetMail(int old_mode) {
  string subject, body;
  dprintfToBuf(subject, 0x82, MAIL_SET, 9, "%1$s: 2544-808 Mode Reset For Reservation %2$s", dprintf_command(),
               id.c_str());
  dprintfToBuf(body, 0x82, MAIL_SET, 10,
               "2544-809 Reservation %1$s was received from the\nSchedd on %2$s in state %3$s\nwith mode %4$s after a "
               "Central Manager restart.\nThe reservation's mode has been set to %5$s.\nThe mode can be restored to "
               "its previous value using the vtchres command.\n",
               id.c_str(), schedd_host.c_str(), stateName(state), modeText(old_mode).c_str(), modeText(mode).c_str());
  queueReservationMail(mail_recipients(owner), subject, body);
}
