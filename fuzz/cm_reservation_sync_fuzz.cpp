// The central manager's side of the reservation exchange with a schedd: the input is a
// connection's records. With the settings byte's bit 2 set, each record is served to
// ReservationSyncInboundTransaction (132) as an older schedd starts it; otherwise the
// records are the schedd's list as the order 131 reads it after its opening record. The
// central manager runs the backfill kind and holds no reservation at the start of an input;
// a received reservation that is taken is dropped again afterwards.
#include <string>

#include "fuzz/UserCommandFuzz.h"
#include "model/Reservation.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/reservation/ReservationExchange.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/status/ReservationSyncInboundTransaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Machine* peer = vtfuzz::user_command_requester([](cm& c) { c.scheduler = new BackfillKindOnly(); });
  if (size < 1) return 0;
  if (data[0] & 4) {
    vtfuzz::serve_records<ReservationSyncInboundTransaction>(data + 1, size - 1, 4, peer);
  } else {
    VtStream s(data + 1, size - 1);
    s.decode();
    if (s.skiprecord()) syncReservations(s, peer->name());
  }
  reservation_paths()->clear();
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  auto list = [](VtStream& s, int count) {
    for (int i = 0; i < count; ++i) {
      Reservation* r = new Reservation();
      r->id = ("client.example." + std::to_string(i + 1) + ".r").c_str();
      r->schedd_host = i == 2 ? "other.example" : "client.example";
      r->owner = "erin";
      r->start_time = 4000000000LL + 3600 * i;
      r->setup_time = r->start_time;
      r->duration = 3600;
      r->reserved_nodes.insert(string("node1"));
      Element* e = r;
      int ok = Element::route_decode(s, e);
      r->get_ref("seed");
      r->rel_ref("seed");
      if (!ok) return 0;
    }
    Element* end = Element::allocate_int(0);
    int ok = Element::route_decode(s, end);
    end->deallocate();
    return ok;
  };
  for (int count : {0, 3}) {
    seeds.add("list-" + std::to_string(count), vtfuzz::settings(VT_PROTOCOL_VERSION, 0),
              [&](VtStream& s) { return list(s, count); });
    seeds.add("sync-" + std::to_string(count), vtfuzz::settings(VT_PROTOCOL_VERSION, 4),
              [&](VtStream& s) { return vtfuzz::write_header(s, 132) && list(s, count); });
  }
}
