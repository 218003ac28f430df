// One collector-port transaction of the central manager, chosen at build time by FUZZ_TX
// (the class) and FUZZ_CODE (its code): the input is a connection's records, served to that
// class with a known machine as the peer. The buffer of 19, 20, 120 and 206 is decoded by its
// local transaction in this thread too, so the decoders see every input.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "config/CpuManager.h"
#include "config/McmManager.h"
#include "config/PCoreManager.h"
#include "cm/frame/cm.h"
#include "cm/model/cmMachine.h"
#include "model/VtMachineGroupInstance.h"
#include "cm/status/InboundColTransAction.h"

namespace {

constexpr const char* PEER = "node.example";

cmMachine* peer_machine() {
  static cm* process = new cm();
  static cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(PEER));
  (void)process;
  return m;
}

std::string bytes(VtStream& s) {
  return std::string(reinterpret_cast<const char*>(s.buffer().data()), s.buffer().size());
}

// The buffer FUZZ_CODE carries, as its peer writes it.
std::string buffer_of(int code) {
  VtStream out;
  VtMachine m;
  m.set_startd_state(string("Idle"));
  m.set_schedd_state(0);
  if (code == 20) {
    string name(PEER);
    BitArray cpus(4);
    for (int i = 0; i < 4; ++i) cpus.set(i);
    CpuManager cpu;
    cpu.setAvailCpus(cpus);
    McmManager mcms;
    PCoreManager cores;
    VtMachineGroupInstance instance;
    instance.set_machine_group_name(string("default"));
    if (!out.route(name) || !out.route(static_cast<Element&>(instance)) || !out.route(static_cast<Element&>(m)) || !out.route(static_cast<Element&>(cpu)) ||
        !out.route(static_cast<Element&>(mcms)) || !out.route(static_cast<Element&>(cores)))
      return std::string();
  } else if (code == 206) {
    int n = 2;
    string known(PEER), unknown("ghost.example");
    if (!out.route(n) || !out.route(unknown) || !out.route(static_cast<Element&>(m)) || !out.route(known) ||
        !out.route(static_cast<Element&>(m)))
      return std::string();
  } else if (!out.route(static_cast<Element&>(m))) {
    return std::string();
  }
  return out.endofrecord(1) ? bytes(out) : std::string();
}

int write_body(VtStream& s, int code) {
  switch (code) {
    case 19: case 20: case 120: case 206: {
      std::string b = buffer_of(code);
      datum d;
      d.dptr = b.data();
      d.dsize = static_cast<int>(b.size());
      return s.route(d);
    }
    case 169: {
      int startd = 0, schedd = 0;
      return s.route(startd) && s.route(schedd);
    }
    default:
      return 1;
  }
}

// The local decoders on the first record's buffer, in this thread.
void decode_locally(const uint8_t* data, size_t size) {
  if (FUZZ_CODE != 19 && FUZZ_CODE != 20 && FUZZ_CODE != 120 && FUZZ_CODE != 206) return;
  VtStream s(data, size);
  s.decode();
  TransActionHeader h;
  datum d;
  if (!s.skiprecord() || !h.route(s) || !s.route(d)) return;
  std::string b(d.dptr ? d.dptr : "", static_cast<size_t>(d.dsize));
  datum_free(d);
  ColLocalTransaction* local = nullptr;
  if (FUZZ_CODE == 19) local = new ScheddInfoLocalTransaction(peer_machine(), b);
  else if (FUZZ_CODE == 20) local = new StartdInfoLocalTransaction(peer_machine(), b);
  else if (FUZZ_CODE == 120) local = new SendAllAdaptersLocalTransaction(peer_machine(), b);
  else local = new HeartbeatStatusLocalTransaction(peer_machine(), b);
  local->get_ref("fuzz");
  local->executeCommand(nullptr);
  local->rel_ref("fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<FUZZ_TX>(data, size, 16, peer_machine());
  decode_locally(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (int version : {90, 129, VT_PROTOCOL_VERSION}) {
    seeds.add_records("record-" + std::to_string(version), version, [version](VtStream& s) {
      return vtfuzz::write_header(s, FUZZ_CODE, version) && write_body(s, FUZZ_CODE);
    });
  }
}
