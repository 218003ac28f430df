// The central manager's change (124) and remove (125) reservation requests, chosen at build
// time by FUZZ_CODE: the input is a connection's records from a connection that proves a
// user (the settings byte's bit 2: root, else nobody), served to the transaction under the
// backfill scheduler with root as administrator, against two reservations (one-time and
// daily) made afresh for each input. A record that does not decode is answered -5; a
// by-step change does not wait for its step.
#include <string>

#include "config/ConfigFile.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/Element.h"
#include "fuzz/UserCommandFuzz.h"
#include "model/ReservationRequests.h"
#include "sync/SemaphoreConfig.h"

#include "cm/model/cmModel.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "cm/usercmd/ChangeReservationInboundTransaction.h"
#include "cm/usercmd/RemoveReservationInboundTransaction.h"

namespace {

// Passed as the setup of user_command_requester, which calls it inside the initialiser of a
// function static, so it runs once per process and after the cm is built. A configuration that
// does not parse or build aborts at once, rather than letting inputs run against a half-made
// central manager.
void configure(cm& c) {
  ConfigFile file;
  if (!file.parse("SCHEDULER_TYPE = BACKFILL\nVANTREL_ADMIN = root\nRESERVATION_SETUP_TIME = 300\n", "fuzz")) abort();
  std::vector<std::string> errors;
  std::unique_ptr<StanzaTrees> trees = StanzaTrees::build(file, errors);
  if (!trees) abort();
  // Held across both steps, because the scheduler kind is read back from VtConfig::this_cluster,
  // which must already reflect the trees just installed.
  configuration_lock().p("fuzz");
  // Ownership of the trees moves to VtConfig here; the local pointer is empty afterwards.
  VtConfig::install(std::move(trees));
  c.installScheduler(VtConfig::this_cluster->scheduler_type());
  configuration_lock().v("fuzz");
  // A by-step change waits for its step; none arrives here.
  ChangeReservationInboundTransaction::step_wait_ms = 0;
}

// Both reservations are allocated anew and handed to reservation_paths, which is cleared at the
// end of the input, so a change or removal made by one input is not seen by the next.
void reservations() {
  const int64_t start = 2000000000;
  cmReservation* one = new cmReservation("schedd.example.1.r");
  one->owner = "root";
  one->group = "system";
  one->start_time = start;
  one->setup_lead = 300;
  // The setup time is the start less the lead: 2000000000 - 300 = 1999999700. The lead equals the
  // configured RESERVATION_SETUP_TIME.
  one->setup_time = start - 300;
  one->duration = 3600;
  one->reserved_nodes.insert(string("node1"));
  one->reserved_nodes.insert(string("node2"));
  reservation_paths()->add(one, false);
  cmReservation* daily = new cmReservation("schedd.example.2.r");
  daily->owner = "nobody";
  daily->group = "nogroup";
  daily->recurring = Reservation::RECURRING;
  daily->recurrence = "0 10 * * *";
  // The schedule has to be set before the start time, which is its entry at index 0, and the setup
  // time is then derived from that start.
  daily->schedule.set(string("0 10 * * *"), start);
  daily->start_time = daily->schedule.timeAtIndex(0);
  daily->setup_lead = 300;
  daily->setup_time = daily->start_time - 300;
  daily->duration = 3600;
  daily->reserved_nodes.insert(string("node3"));
  // Called once the schedule, times, duration and nodes are filled in, and before the reservation
  // is added to the paths.
  daily->createFirstOccurrence(0);
  reservation_paths()->add(daily, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Comes before the reservations are made, since the first call builds the central manager and
  // installs the configuration.
  Machine* requester = vtfuzz::user_command_requester(configure);
  if (size < 1) return 0;
  reservations();
  // The flag must be set before any record is served, because ProvenCommand reads it in its
  // constructor. A first byte of 4 gives root, 3 gives nobody.
  vtfuzz::proven_root() = (data[0] & 4) != 0;
  // FUZZ_CODE is fixed for a build, so one branch is ever taken; a value other than 124 serves the
  // remove request.
  if (FUZZ_CODE == 124)
    vtfuzz::serve_records<vtfuzz::ProvenCommand<ChangeReservationInboundTransaction>>(data + 1, size - 1, 16,
                                                                                      requester);
  else
    vtfuzz::serve_records<vtfuzz::ProvenCommand<RemoveReservationInboundTransaction>>(data + 1, size - 1, 16,
                                                                                      requester);
  {
    // The inner block bounds the guard's life: the update queues stay locked while the paths are
    // cleared and are released before the return.
    SemaphoreGuard q = cmModel::themodel->lockUpdateQueues("fuzz");
    reservation_paths()->clear();
  }
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  // Each request is seeded once per value of bits, and the suffix keeps the two names distinct.
  for (int bits : {0, 4}) {
    const std::string who = bits ? "-root" : "";
    if (FUZZ_CODE == 124) {
      VtChangeReservationParms p;
      p.reservation_id = "schedd.example.1.r";
      p.duration_kind = 3;
      p.duration = 600;
      p.user_list_kind = 12;
      p.user_list.insert(string("erin"));
      // The callback holds p by reference, so it has to run while p is still in scope.
      seeds.add("duration" + who, vtfuzz::settings(VT_PROTOCOL_VERSION, bits),
                [&](VtStream& s) { return vtfuzz::write_header(s, 124) && s.route(static_cast<Element&>(p)); });
      VtChangeReservationParms q;
      q.reservation_id = "schedd.example.2.r";
      // Moves the daily 10:00 reservation to 12:00 on Mondays, in crontab field order.
      q.recurrence = "0 12 * * 1";
      q.node_kind = 8;
      q.node_list_input.insert(string("node3"));
      seeds.add("recurrence" + who, vtfuzz::settings(VT_PROTOCOL_VERSION, bits),
                [&](VtStream& s) { return vtfuzz::write_header(s, 124) && s.route(static_cast<Element&>(q)); });
    } else {
      VtRemoveReservationParms p;
      // Mixes an id with a further number after the daily reservation's own id and the plain id of
      // the one-time reservation.
      p.reservation_ids.insert(string("schedd.example.2.r.3"));
      p.reservation_ids.insert(string("schedd.example.1.r"));
      seeds.add("ids" + who, vtfuzz::settings(VT_PROTOCOL_VERSION, bits),
                [&](VtStream& s) { return vtfuzz::write_header(s, 125) && s.route(static_cast<Element&>(p)); });
      VtRemoveReservationParms q;
      q.reservation_ids.insert(string("all"));
      // The range spans 500000 seconds, a little under six days, and its lower end is exactly the
      // start of the one-time reservation.
      q.begin_time = 2000000000;
      q.end_time = 2000500000;
      seeds.add("all-range" + who, vtfuzz::settings(VT_PROTOCOL_VERSION, bits),
                [&](VtStream& s) { return vtfuzz::write_header(s, 125) && s.route(static_cast<Element&>(q)); });
    }
  }
}
