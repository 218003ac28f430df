// The cluster query's answer as the commands read it (the C query of kind 3): each record
// of the input is one answer, cluster records (ClusterStatus) up to the ending integer,
// read element by element as the reader does. Whatever was read is released.
#include "fuzz/FuzzSupport.h"
#include "core/Element.h"
#include "core/ValueElement.h"
#include "model/ClusterStatus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VtStream s(data, size);
  for (int n = 0; n < 4; ++n) {
    s.decode();
    if (!s.skiprecord()) break;
    for (int k = 0; k < 16; ++k) {
      Element* e = nullptr;
      if (!Element::route_decode(s, e) || !e) break;
      const bool ending = e->type() == VT_TYPE_INT;
      const bool cluster = dynamic_cast<ClusterStatus*>(e) != nullptr;
      Context::discard(e);
      if (ending || !cluster) break;
    }
    vtfuzz::check_stream(s);
  }
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("one-cluster", VT_PROTOCOL_VERSION, [](VtStream& s) {
    ClusterStatus c;
    c.name = "demo";
    c.scheduled_resources.insert(string("ConsumableCpus"));
    c.central_managers.insert(string("localhost"));
    c.serving_cm = "localhost";
    c.negotiator_interval = 60;
    c.machines.insert(string("node2"));
    c.machines.insert(string("node3"));
    c.scheduler_type = "BACKFILL";
    c.sysprio = "0 - QDate";
    c.ketra_enabled = 1;
    VtResource* lic = new VtResource(string("Licenses"), 8);
    lic->consume(3, string("s.1.0"));
    c.floating_resources.add(lic);
    Element* end = Element::allocate_int(0);
    int ok = s.route(static_cast<Element&>(c)) && s.route(*end);
    end->deallocate();
    return ok;
  });
}
