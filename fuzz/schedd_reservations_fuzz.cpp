// The schedd's reservation inputs: the central manager's orders 124 (a routed reservation),
// 125 (the remove order) and 126 (the bind order), the reservation list of its answer to
// 131, and the schedd's own reservation files. Each record is read as the schedd reads it;
// a reservation read is written into a reservation file's form and read back. Then the
// input runs through the order transactions, which without a schedd process object refuse
// each order before reading it.
#include <vector>

#include "core/Element.h"
#include "core/string.h"
#include "fuzz/FuzzSupport.h"
#include "model/Reservation.h"
#include "peers/schedd/ScheddReservations.h"
#include "util/Vector.h"

namespace {

void round_trip(Reservation* r) {
  std::string bytes, why;
  std::vector<int32_t> ended{1, 2};
  if (!ScheddReservations::encodeFile(*r, ended, bytes)) return;
  Reservation* back = nullptr;
  if (!ScheddReservations::decodeFile(bytes, back, ended, why)) abort();
  back->rel_ref("ScheddReservations");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  register_reservation_routing();
  // A reservation file.
  {
    Reservation* r = nullptr;
    std::vector<int32_t> ended;
    std::string why;
    if (ScheddReservations::decodeFile(std::string(reinterpret_cast<const char*>(data), size), r,
                                       ended, why)) {
      round_trip(r);
      r->rel_ref("ScheddReservations");
    }
  }
  VtStream s(data, size);
  for (int n = 0; n < 16; ++n) {
    s.decode();
    if (!s.skiprecord()) break;
    TransActionHeader h;
    if (!h.route(s)) break;
    int code = h.code();
    if (code == ScheddReservationCommands::REMOVE_RESERVATION) {
      std::string id;
      int64_t end = 0;
      int32_t type = 0;
      std::vector<int32_t> occ;
      const char* why = nullptr;
      ScheddReservationCommands::readRemoveOrder(s, id, end, type, occ, why);
    } else if (code == ScheddReservationCommands::JOB_BIND) {
      std::string step, res;
      int32_t method = 0;
      const char* why = nullptr;
      bool bad = false;
      ScheddReservationCommands::readBindOrder(s, step, res, method, why, bad);
    } else {
      // 124, and the answer list of 131: reservations up to an integer element.
      for (int k = 0; k < 64; ++k) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) break;
        Reservation* r = dynamic_cast<Reservation*>(e);
        if (r) {
          r->get_ref("fuzz");
          round_trip(r);
          r->rel_ref("fuzz");
        } else {
          Context::discard(e);
          break;
        }
      }
    }
    vtfuzz::check_stream(s);
  }
  vtfuzz::serve_records<ChangeReservationInboundCommand>(data, size);
  vtfuzz::serve_records<RemoveReservationInboundCommand>(data, size);
  vtfuzz::serve_records<JobBindInboundCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  register_reservation_routing();
  auto sample = [] {
    Reservation* r = new Reservation();
    SimpleVector<string> users(0, 5), none(0, 5);
    users.insert("bob");
    r->setReservationAttributes("host", 3, "host", "alice", "staff", 2000000000, 3600, 5, users, none,
                                Reservation::WAITING, 2100000000, "0 10 * * *", 1, 0, 0);
    r->reserved_nodes.insert("node2");
    r->get_ref("seed");
    return r;
  };
  seeds.add_records("change", VT_PROTOCOL_VERSION, [&](VtStream& s) {
    Reservation* r = sample();
    Element* e = r;
    int ok = vtfuzz::write_header(s, ScheddReservationCommands::CHANGE_RESERVATION) && s.route(e);
    r->rel_ref("seed");
    return ok;
  });
  seeds.add_records("remove", VT_PROTOCOL_VERSION, [](VtStream& s) {
    string id("host.3.r");
    int32_t end = 2000003600, type = 1;
    Vector<int32_t> occ(0, 5);
    occ.insert(4);
    return vtfuzz::write_header(s, ScheddReservationCommands::REMOVE_RESERVATION) && s.route(id) &&
           s.route(end) && s.route(type) && occ.route(s);
  });
  seeds.add_records("bind", VT_PROTOCOL_VERSION, [](VtStream& s) {
    string step("host.4.0"), id("host.3.r");
    int32_t method = 4;
    return vtfuzz::write_header(s, ScheddReservationCommands::JOB_BIND) && s.route(step) &&
           s.route(id) && s.route(method);
  });
  seeds.add_records("answer131", VT_PROTOCOL_VERSION, [&](VtStream& s) {
    Reservation* r = sample();
    Element* e = r;
    Element* end = Element::allocate_int(-1);
    int ok = vtfuzz::write_header(s, 131) && s.route(e) && s.route(end);
    end->deallocate();
    r->rel_ref("seed");
    return ok;
  });
}
