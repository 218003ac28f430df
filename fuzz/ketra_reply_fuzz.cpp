// The Ketra query's answer as vtstatus reads it (VtQueryKetra::readAnswer): each record of
// the input is one answer, the leading integer's record and the machine's record after it.
#include "client/VtQueryKetra.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VtStream s(data, size);
  for (int n = 0; n < 4; ++n) {
    s.decode();
    if (!s.skiprecord()) break;
    KtStatusMachine m;
    bool has = false;
    VtQueryKetra::readAnswer(s, m, has);
    vtfuzz::check_stream(s);
  }
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("machine", VT_PROTOCOL_VERSION, [](VtStream& s) {
    int one = 1;
    if (!s.route(one) || !s.endofrecord(1)) return 0;
    KtStatusMachine m;
    m.name = "KT2";
    m.bpX = m.bpY = m.bpZ = 2;
    m.cnodeX = m.cnodeY = m.cnodeZ = 8;
    KtStatusBP b;
    b.id = "R000";
    b.nodeCards.push_back(KtStatusNodeCard{"N00", "UP", "Q1", "", "FREE", 0, {{"J00", "10.0.0.1", "", "FREE"}}});
    m.bps.push_back(b);
    m.switches.push_back(KtStatusSwitch{"X_R000", "UP", "R000", "X", {{"S0", "S2", "P1", "READY", 2}}});
    m.wires.push_back(KtStatusWire{"W1", "UP", "X_R000", "S2", "X_R100", "S3", "", "FREE", 0});
    KtStatusPartition p;
    p.id = "P1";
    p.users = {"alice"};
    p.bps = {"R000", "R100"};
    m.partitions.push_back(p);
    return m.route(s);
  });
  seeds.add_records("refused", VT_PROTOCOL_VERSION, [](VtStream& s) {
    int zero = 0;
    return s.route(zero) && s.endofrecord(1);
  });
}
