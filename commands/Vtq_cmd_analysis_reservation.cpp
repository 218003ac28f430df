// Reservation checks: whether the step's reservation binding lets it start, and the
// three tests of a machine's reservations against the step. The records are those the
// driver stores in vtqa.reservations from the central manager's reservation query.
#include <cstdlib>
#include <ctime>

#include "client/CmFile.h"
#include "client/QueryConnection.h"
#include "client/VtQueryReservations.h"
#include "commands/Vtq_cmd_analysis.h"
#include "commands/Vtq_cmd_status.h"
#include "log/Printer.h"
#include "model/QueryParms.h"
#include "model/Reservation.h"
#include "model/VtMachine.h"

namespace {

// Loads the reservations into vtqa.reservations and judges a step against them, first on its own
// binding and then machine by machine. GetAdvanceReservationInfo has to run before the checks,
// because they look ids up in that store and an empty store makes them unknown.
// BasicReservationCheck handles the reservation a step requests or is bound to.
// BasicReservationCheck2 puts the host-list machines through three tests with a common return
// code: 1 for a pass, 0 for a refusal with a reason, -1 when no judgement is possible. Records
// hold counted references to the Reservation objects, so they do not depend on the query staying
// alive.
time_t now() {
  // A clock set in vtqa.now takes the place of time(). A result of -1 is passed on, and the time
  // tests check for it.
  time_t t = vtqa.now ? vtqa.now() : time(nullptr);
  return t;
}

// A recurring reservation stands for its current occurrence.
const VTQDS_RESERVATION& effective(const VTQDS_RESERVATION& r) {
  // The result refers into r, so r has to stay alive while it is used.
  return r.first_occurrence ? *r.first_occurrence : r;
}

// A step without limits counts as 0 seconds, so the time tests then compare the current time
// alone.
int64_t wall_clock_hard(const VTQ_STEP* step) { return step->limits ? step->limits->wall_clock.hard : 0; }

// The occurrence id of a reservation id "host.n.r.oid", -1 when it carries none.
long occurrence_of(const std::string& id) {
  // Starts negative so that an id without an occurrence part can be told from occurrence 0. The
  // shortened id that the call returns is not needed here.
  int oid = -1;
  cut_occurrence_id(string(id.c_str()), oid);
  return oid;
}

// One name for get_ref and rel_ref, so a reference is given back under the name it was taken with.
const char* const kHolder = "VTQDS_RESERVATION";

// The deleter gives back a reference and does not delete the object, whose lifetime stays with its
// count. Copies of a record share this one reference, and the last copy to go releases it.
std::shared_ptr<Reservation> held(Reservation* r) {
  if (!r) return nullptr;
  r->get_ref(kHolder);
  return std::shared_ptr<Reservation>(r, [](Reservation* p) { p->rel_ref(kHolder); });
}

VTQDS_RESERVATION record_of(Reservation* r) {
  VTQDS_RESERVATION rec;
  rec.id = r->id.c_str();
  rec.state = r->state;
  rec.start = static_cast<time_t>(r->start_time);
  rec.duration = r->duration;
  rec.reservation = held(r);
  return rec;
}

// Takes the machine's ids in their order and returns the first match, skipping ids that are not in
// the store. SETUP matches neither value of active.
const VTQDS_RESERVATION* first_in_state(const VTQ_MACH_INFO* rec, bool active) {
  for (const std::string& id : rec->reservations) {
    const VTQDS_RESERVATION* r = Find_VTQDS_RESERVATION(id);
    if (!r) continue;
    // The state is that of the current occurrence, but the record returned is the reservation
    // itself, so effective() is still needed to reach the occurrence.
    const int s = effective(*r).state;
    if (active ? (s == VTQDS_RESERVATION::ACTIVE || s == VTQDS_RESERVATION::ACTIVE_SHARED)
               : s == VTQDS_RESERVATION::WAITING)
      return r;
  }
  return nullptr;
}

const char* machine_name(const VTQ_MACH_INFO* rec) { return rec->machine->name().c_str(); }

}  // namespace

// r must not be null. The nested record comes from record_of and so has no first_occurrence of its
// own: the chain is one level deep.
VTQDS_RESERVATION vtqds_reservation_of(Reservation* r) {
  VTQDS_RESERVATION rec = record_of(r);
  // A recurring reservation stands for the occurrence the answer carries with it.
  if (r->isRecurring() && !r->isOccurrence() && r->first_occurrence)
    rec.first_occurrence = std::make_shared<VTQDS_RESERVATION>(record_of(r->first_occurrence));
  return rec;
}

// Tells whether the checks will have ids to look up. Steps in other states are ignored, and
// MAKERES does not count, being a keyword and not the id of a reservation.
bool vtq_analysis_needs_reservations(const std::vector<VTQ_STEP*>& steps) {
  for (const VTQ_STEP* s : steps) {
    if (!s || (s->state != VTQ_IDLE && s->state != VTQ_NOT_QUEUED)) continue;
    if (!s->reservation_id.empty()) return true;
    if (!s->requested_res_id.empty() && s->requested_res_id != "MAKERES") return true;
  }
  // A reservation on one machine is enough even if no step names any, because the machine tests
  // need its state and times.
  for (const VTQ_MACH_INFO* rec : vtqa.hostlist_machines)
    if (!rec->reservations.empty()) return true;
  return false;
}

// Replaces the store with the answer. True also covers an empty answer, meaning that there are no
// reservations; after false the store is empty because the query failed.
bool GetAdvanceReservationInfo(const char* cm, const std::string& shown_cm) {
  vtqa.reservations.clear();
  VtQueryReservations q;
  if (q.setRequest(QueryParms::QUERY_ALL, nullptr) != 0) return false;
  int count = 0, error = 0;
  Reservation* first = q.getObjs(QueryConnection::CENTRAL_MANAGER, cm, &count, &error);
  if (!first) {
    // Negative errors other than NOTHING are reported and set the return code; a positive one
    // gives false below without a message.
    if (error < 0 && error != QueryConnection::NOTHING) {
      dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
               MyName, "Vantrel_negotiator", shown_cm.c_str());
      set_rc(1);
      return false;
    }
    return error == QueryConnection::NOTHING || error == 0;
  }
  // Reservations with an empty id are left out, since a lookup could not reach them.
  for (Reservation* r = first; r; r = q.nextObj())
    if (r->id.length() > 0) vtqa.reservations.push_back(vtqds_reservation_of(r));
  return true;
}

// The pointer leads into vtqa.reservations, so it must not be kept across a reload. An empty or
// unknown id gives null.
const VTQDS_RESERVATION* Find_VTQDS_RESERVATION(const std::string& id) {
  if (id.empty()) return nullptr;
  // An id with an occurrence id stands for its reservation.
  const std::string want = cut_occurrence_id(string(id.c_str())).c_str();
  // An id such as "c1.7.r.3" is searched for as "c1.7.r" and so finds the record of the whole
  // reservation.
  for (const VTQDS_RESERVATION& r : vtqa.reservations)
    if (r.id == want) return &r;
  return nullptr;
}

// 0 covers both a user who is refused and an id that is unknown, so BasicReservationCheck looks
// the id up first to choose the right message.
int IsAllowedToUseReservationID(const std::string& id, const std::string& user) {
  const VTQDS_RESERVATION* r = Find_VTQDS_RESERVATION(id);
  return r && r->reservation && Reservation::canUse(r->reservation.get(), string(user.c_str())) ? 1 : 0;
}

// The requested reservation is checked before the bound one, and passing the first does not skip
// the second. -1 means that the machines or the owner needed for a judgement are absent.
int BasicReservationCheck(VTQ_STEP* step) {
  if (!step || vtqa.hostlist_machines.empty()) return -1;
  if (!step->requested_res_id.empty()) {
    // Kept in a named string because id points into it until the last message of this block.
    const std::string shown = log_escaped(step->requested_res_id);
    const char* id = shown.c_str();
    // Tested before the lookup, which would otherwise report the keyword as an unknown
    // reservation.
    if (step->requested_res_id == "MAKERES") {
      vtq_fail_banner(step);
      dprintfx(0x83, 14, 648, "The requested reservation ID of this job step is %1$s. This reservation can not be made at the present time.\n", id);
      return 1;
    }
    const VTQDS_RESERVATION* r = Find_VTQDS_RESERVATION(step->requested_res_id);
    if (!r) {
      vtq_fail_banner(step);
      dprintfx(0x83, 14, 649, "The requested reservation ID of this job step is %1$s. This reservation is not known to the Central Manager at the present time.\n", id);
      return 1;
    }
    if (!step->job_rec || step->job_rec->owner.empty()) return -1;
    if (!IsAllowedToUseReservationID(step->requested_res_id, step->job_rec->owner)) {
      vtq_fail_banner(step);
      dprintfx(0x83, 14, 650, "The requested reservation ID of this job step is %1$s. However, the owner of this job step (%2$s) is not allowed to use this reservation.\n",
               id, step->job_rec->owner.c_str());
      return 1;
    }
  }
  if (step->reservation_id.empty()) return 0;
  const VTQDS_RESERVATION* r = Find_VTQDS_RESERVATION(step->reservation_id);
  if (!r) {
    vtq_fail_banner(step);
    dprintfx(0x83, 14, 651, "The reservation ID of this job step is %1$s. This reservation is not known to the Central Manager at the present time.\n",
             log_escaped(step->reservation_id).c_str());
    return 1;
  }
  const VTQDS_RESERVATION& e = effective(*r);
  switch (e.state) {
    case VTQDS_RESERVATION::WAITING:
    case VTQDS_RESERVATION::SETUP:
      vtq_fail_banner(step);
      dprintfx(0x83, 14, 647, "The reservation ID of this job step is %1$s. The job step can not start since the state of this reservation is: %2$s.\n",
               step->reservation_id.c_str(), e.state == VTQDS_RESERVATION::WAITING ? "WAITING" : "SETUP");
      return 1;
    case VTQDS_RESERVATION::ACTIVE:
    case VTQDS_RESERVATION::ACTIVE_SHARED: {
      // With the step bound to occurrence 5 and occurrence 3 active, 5 > 3 prints the message. An
      // id without an occurrence gives -1 and is kept out by the first condition.
      const long mine = occurrence_of(step->reservation_id), active = occurrence_of(e.id);
      if (mine >= 0 && mine > active) {
        vtq_fail_banner(step);
        dprintfx(0x83, 14, 813, "The step is bound to %1$s, which starts later than the currently active occurrence, %2$s.\n",
                 log_escaped(step->reservation_id).c_str(), log_escaped(e.id).c_str());
      }
      return 1;
    }
    default:
      return 0;
  }
}

int MachinesReservationTest1(const VTQ_MACH_INFO* rec, const VTQ_STEP* step, std::string& reason) {
  if (!rec || !rec->machine || !step) return -1;
  const VTQDS_RESERVATION* r = first_in_state(rec, true);
  // Passes a machine with no active reservation, one whose first active reservation is shared, and
  // one held by the same reservation the step is bound to.
  if (!r || effective(*r).state != VTQDS_RESERVATION::ACTIVE || step->reservation_id == r->id) return 1;
  if (step->reservation_id.empty())
    reason = vtq_catalog_line(645, "%1$s : Machine has an active not shared reservation (%2$s). Job step has no reservation.\n",
                              machine_name(rec), log_escaped(r->id).c_str());
  else
    reason = vtq_catalog_line(646, "%1$s : Machine has an active not shared reservation (%2$s). Job step has a different reservation (%3$s).\n",
                              machine_name(rec), log_escaped(r->id).c_str(), log_escaped(step->reservation_id).c_str());
  return 0;
}

int MachinesReservationTest2(const VTQ_MACH_INFO* rec, const VTQ_STEP* step, std::string& reason) {
  if (!rec || !rec->machine || !step) return -1;
  // When reservations may be exceeded, running past the end is no conflict and there is nothing to
  // test.
  if (vtqa.reservation_can_be_exceeded) return 1;
  const VTQDS_RESERVATION* r = first_in_state(rec, true);
  // A step with no reservation or a different one passes here; MachinesReservationTest1 deals with
  // that case.
  if (!r || step->reservation_id.empty() || step->reservation_id != r->id) return 1;
  const time_t t = now();
  if (t == static_cast<time_t>(-1)) return -1;
  // The step must end by the reservation's end. With start 1000, duration 600 and the time at
  // 1200, a limit of 300 gives 1500 <= 1600 and passes, while 500 gives 1700 and is refused.
  if (static_cast<int64_t>(t) + wall_clock_hard(step) <= static_cast<int64_t>(r->start) + r->duration) return 1;
  reason = vtq_catalog_line(654, "%1$s : Machine has an active reservation (%2$s) that is incompatible with this job step.\n",
                            machine_name(rec), log_escaped(r->id).c_str());
  return 0;
}

int MachinesReservationTest3(const VTQ_MACH_INFO* rec, const VTQ_STEP* step, std::string& reason) {
  if (!rec || !rec->machine || !step) return -1;
  const VTQDS_RESERVATION* r = first_in_state(rec, false);
  if (!r) return 1;
  const time_t t = now();
  if (t == static_cast<time_t>(-1)) return -1;
  // The step must be over when the waiting reservation starts; ending at that very second passes.
  // At time 1200 with a start of 2000, a limit of 800 passes and 801 is refused.
  if (static_cast<int64_t>(t) + wall_clock_hard(step) <= static_cast<int64_t>(effective(*r).start)) return 1;
  reason = vtq_catalog_line(655, "%1$s : Machine has a waiting reservation (%2$s) that is incompatible with this job step.\n",
                            machine_name(rec), log_escaped(r->id).c_str());
  return 0;
}

// Returns 0 when a machine passes or there is nothing to judge, 1 after printing the refusal, and
// -1 when a test cannot decide.
int BasicReservationCheck2(VTQ_STEP* step) {
  if (!step) return 0;
  std::vector<std::string> reasons;
  for (VTQ_MACH_INFO* rec : vtqa.hostlist_machines) {
    bool passes = true;
    // A refusal does not stop the remaining tests, so a machine can add up to three reasons to the
    // list.
    for (auto test : {MachinesReservationTest1, MachinesReservationTest2, MachinesReservationTest3}) {
      std::string why;
      const int rc = test(rec, step, why);
      // Ends the whole check, without looking whether a later machine would pass.
      if (rc < 0) return -1;
      if (rc == 0) {
        passes = false;
        reasons.push_back(why);
      }
    }
    // One passing machine is enough, and the reasons gathered from earlier ones are dropped
    // unprinted.
    if (passes) return 0;
  }
  // With no machines the loop refuses nothing, yet control still arrives here; without this test
  // the step would be told that all machines are incompatible.
  if (vtqa.hostlist_machines.empty()) return 0;
  vtq_fail_banner(step);
  if (!vtqa.host_list.empty())
    dprintfx(0x83, 14, 652, "All machines in the specified host list have one or more job reservations that are incompatible with this job step.\n");
  else
    dprintfx(0x83, 14, 653, "All machines in the Vantrel cluster have one or more job reservations that are incompatible with this job step.\n");
  NewLine();
  for (const std::string& r : reasons) {
    std::string line = r;
    // The reasons end in a newline and the format below adds one, so the first is cut off to avoid
    // blank lines.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
  }
  return 1;
}
