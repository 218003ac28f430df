// The central manager's bind request (126): the input is a connection's records, each a
// VtBindParms request served to JobBindInboundTransaction of a central manager that runs the
// backfill kind and holds one reservation ("schedd.example.1.r", usable by erin), from a
// connection that proves a user (the settings byte's bit 2: root, else nobody). No step is
// known, so an accepted request goes as far as the step look-up. A record that does not
// decode is answered -5 and closes the connection.
#include <string>

#include "fuzz/UserCommandFuzz.h"
#include "model/ReservationRequests.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "cm/usercmd/JobBindInboundTransaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Machine* requester = vtfuzz::user_command_requester([](cm& c) {
    c.scheduler = new BackfillKindOnly();
    auto* r = new cmReservation("schedd.example.1.r");
    r->get_ref("fuzz");
    r->owner = "erin";
    r->mode = Reservation::FIRM_BINDING;
    reservation_paths()->add(r, false);
  });
  return vtfuzz::serve_user_command<JobBindInboundTransaction>(data, size, requester);
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  auto add = [&](const std::string& name, int unbind, const char* rid, int method) {
    for (int bits : {0, 4})
      seeds.add(name + (bits ? "-root" : ""), vtfuzz::settings(VT_PROTOCOL_VERSION, bits), [&](VtStream& s) {
        VtBindParms p;
        p.jobs.insert(string("schedd.example.3"));
        p.steps.insert(string("schedd.example.4.0"));
        p.reservation_id = rid;
        p.unbind = unbind;
        p.binding_method = method;
        p.user_name = "erin";
        return vtfuzz::write_header(s, 126) && s.route(static_cast<Element&>(p));
      });
  };
  add("bind", 0, "schedd.example.1.r", 0);
  add("bind-occurrence", 0, "schedd.example.1.r.2", 4);
  add("bind-unknown", 0, "schedd.example.9.r", 8);
  add("unbind", 1, "", 0);
}
