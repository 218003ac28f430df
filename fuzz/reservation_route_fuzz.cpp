// A routed reservation (type 100) as a schedd or the central manager reads it: a fresh record
// from the factory, or the fields read into an existing recurring reservation. What was read
// writes again, and its schedule answers its searches. Settings bit 2 chooses the form.
#include "fuzz/FuzzSupport.h"
#include "core/Context.h"
#include "model/Reservation.h"

namespace {

// Decodes one record, either through a null element pointer so that the decoder supplies the
// object, or over a filled sample, then puts the resulting reservation through writing, text and
// schedule searches. A reservation is held by a reference while it is used and let go by dropping
// that reference; other elements are discarded. The peer version is set before decoding and put
// back to 0 at the end.
constexpr int64_t JAN1 = 1893456000;

Reservation* sample(bool with_occurrence) {
  auto* r = new Reservation();
  SimpleVector<string> users(0, 5), groups(0, 5), hosts(0, 5);
  users.insert(string("bob"));
  groups.insert(string("dev"));
  hosts.insert(string("node2"));
  r->setReservationSetupLead(300);
  r->setReservationAttributes(string("node1"), 3, string("node1"), string("alice"), string("staff"), JAN1 + 36000,
                              3600, Reservation::FIRM_BINDING, users, groups, Reservation::WAITING, JAN1 + 864000,
                              string("0 10 * * 1-5"), Reservation::RECURRING, 0, 0);
  r->reserved_nodes = hosts;
  r->cancelled_occurrences.insert(2);
  r->insert_bound_step(string("node1.7.0"), 1);
  r->addAlternate(JAN1 + 86400 + 36000, hosts);
  if (with_occurrence) {
    auto* occ = new Reservation();
    occ->setData(r);
    occ->occurrence = true;
    occ->setOccurrenceID(0);
    // The suffix matches occurrence ID 0 set above.
    occ->id += ".0";
    r->setFirstOccurrence(occ);
  }
  return r;
}

void exercise(Reservation* r) {
  VtStream w;
  r->route(w);
  string text;
  r->to_string(text);
  const RecurringSchedule& s = r->schedule;
  // The time found for index 3 is fed back into the reverse search. No result here is compared, so
  // only a crash or abort inside a search shows up.
  int64_t t = s.timeAtIndex(3);
  s.indexAtTime(t);
  s.nextOccurrence(r->start_time);
  s.getFirstIncludeInterruptID(r->start_time, r->expiration, r->duration);
  s.getLastInterruptID(r->start_time + 7 * 86400, r->expiration, r->setup_lead);
  int oid = -1;
  cut_occurrence_id(r->id, oid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vtfuzz::set_peer(vtfuzz::peer_version(data[0]));
  bool in_place = (data[0] >> 2) & 1;
  Reservation* target = in_place ? sample(false) : nullptr;
  if (target) target->get_ref("fuzz");
  {
    VtStream s(data + 1, size - 1);
    Element* e = target;
    // The last test covers a decode that succeeds but leaves no element.
    bool read = s.skiprecord() && Element::route_decode(s, e) && e;
    auto* r = read ? dynamic_cast<Reservation*>(e) : nullptr;
    if (target && read && r != target) abort();   // read in place, never replaced
    if (r) {
      // The in-place target already holds its reference from above; a fresh record needs its own
      // for the time it is exercised.
      if (r != target) r->get_ref("fuzz");
      exercise(r);
      if (r != target) r->rel_ref("fuzz");
    } else if (e && e != target) {
      Context::discard(e);   // another element type, or a record refused
    }
    vtfuzz::check_stream(s);
  }
  if (target) target->rel_ref("fuzz");
  vtfuzz::set_peer(0);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (int form : {0, 1})
    for (bool occ : {false, true})
      seeds.add(std::string(form ? "in-place" : "fresh") + (occ ? "-with-occurrence" : ""),
                vtfuzz::settings(VT_PROTOCOL_VERSION, form), [occ](VtStream& s) {
                  Reservation* r = sample(occ);
                  r->get_ref("seed");
                  int ok = s.route(static_cast<Element&>(*r));
                  r->rel_ref("seed");
                  return ok;
                });
}
