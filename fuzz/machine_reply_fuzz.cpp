// The machine query's answer as the commands read it (VtQueryMachines::readAnswer): each
// record of the input is one answer, machines (a name, then the machine record with the
// query fields, full or short) up to the ending integer, read under the answer's route
// word. Whatever was read is released.
#include "fuzz/FuzzSupport.h"
#include "client/VtQueryMachines.h"
#include "core/Element.h"
#include "model/VtMachine.h"
#include "model/VtRunpolicy.h"
#include "model/VtSwitchAdapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VtStream s(data, size);
  for (int n = 0; n < 4; ++n) {
    s.decode();
    if (!s.skiprecord()) break;
    s.set_route_flag(VT_ROUTE_MACHINE_QUERY);
    SimpleVector<VtMachine*> machines(0, 5);
    int32_t ending = -1;
    VtQueryMachines::readAnswer(s, machines, ending);
    for (int i = 0; i < machines.size(); ++i) machines[i]->rel_ref("VtQueryMachines");
    vtfuzz::check_stream(s);
  }
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  auto answer = [](int machines, bool short_form) {
    return [machines, short_form](VtStream& s) {
      for (int i = 0; i < machines; ++i) {
        VtMachine m;
        m.set_name(string(i ? "node2.example" : "node1.example"));
        m.set_startd_state(string("Idle"));
        m.set_cpus(4);
        VtRunpolicy* p = new VtRunpolicy();
        p->addRunclass(new VtRunclass(string("batch"), 2));
        m.set_runpolicy(p);
        m.resources().add(new VtResource(string("ConsumableCpus"), 4));
        VtSwitchAdapter* sw = new VtSwitchAdapter();
        sw->setAdapterName(string("sn0"));
        sw->windowIds().setTotalWindows(8);
        m.addAdapter(sw);
        VtMachine::QueryFacts f;
        f.startd_runs_here = 1;
        f.reservations.insert(string("node1.example.r1"));
        f.schedd_total_steps = 3;
        f.schedd_active_steps = 1;
        Element* name = Element::allocate_string(m.name());
        int ok = s.route(*name) && m.routeQueryAnswer(s, f, short_form);
        name->deallocate();
        if (!ok) return 0;
      }
      Element* end = Element::allocate_int(0);
      int ok = s.route(*end);
      end->deallocate();
      return ok;
    };
  };
  seeds.add_records("two-machines", VT_PROTOCOL_VERSION, answer(2, false));
  seeds.add_records("two-machines-short", VT_PROTOCOL_VERSION, answer(2, true));
  seeds.add_records("none", VT_PROTOCOL_VERSION, answer(0, false));
}
