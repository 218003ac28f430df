// The schedd's job start order from the central manager (3, 109, 110): the step id, the
// scale-across fields, then the step record with its machines. No schedd process exists
// here, so each order that reads whole is answered as refused.
#include "fuzz/FuzzSupport.h"
#include "core/ValueElement.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "peers/schedd/ScheddCommands.h"
#include "core/SimpleVector.h"

namespace {

constexpr const char* MACHINE = "node1.example";

Machine* alloc_vt_machine() { return new VtMachine(); }

// The machine a step record names must be known to be read.
void known_machine() {
  static bool once = [] {
    Machine::_allocFcn = alloc_vt_machine;
    if (Machine* m = Machine::get_machine(MACHINE)) m->rel_ref("fuzz");
    return true;
  }();
  (void)once;
}

// The order as the central manager writes it for code.
int write_order(VtStream& s, int code, int machines) {
  known_machine();
  Step* st = Step::allocate();
  st->set_id("host.1.0");
  st->set_state(Step::PENDING);
  st->set_dispatchTime(1700000000);
  for (int i = 0; i < machines; ++i) {
    VtMachine* m = dynamic_cast<VtMachine*>(Machine::get_machine(MACHINE));
    st->addMachine(m, 0);
    m->rel_ref("fuzz");
  }
  string id("host.1.0");
  int ok = vtfuzz::write_header(s, 0x32000000 | code) && s.route(id);
  if (ok && code == JobStartInboundCommand::REMOTE_JOB_START) {
    string cluster("");
    int32_t t = 1700000000;
    ok = s.route(cluster) && s.route(t);
  }
  if (ok && code == JobStartInboundCommand::SCALE_ACROSS_JOB_START) {
    SimpleVector<string> clusters(0, 5);
    clusters.insert(string("beta"));
    ElementArray a(clusters);
    ok = s.route(a);
  }
  s.set_route_flag(0x32000000 | code);
  ok = ok && s.route(*st);
  s.set_route_flag(0);
  delete st;
  return ok;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  known_machine();
  vtfuzz::serve_records<JobStartInboundCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("start", VT_PROTOCOL_VERSION,
                    [](VtStream& s) { return write_order(s, JobStartInboundCommand::JOB_START, 1); });
  seeds.add_records("start-two-machines", VT_PROTOCOL_VERSION,
                    [](VtStream& s) { return write_order(s, JobStartInboundCommand::JOB_START, 2); });
  seeds.add_records("remote-start", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return write_order(s, JobStartInboundCommand::REMOTE_JOB_START, 1);
  });
  seeds.add_records("scale-across-start", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return write_order(s, JobStartInboundCommand::SCALE_ACROSS_JOB_START, 1);
  });
}
