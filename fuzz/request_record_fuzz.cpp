// A job control, modify, start or move request record (docs/wire.md, "Request records of
// the job control commands") as the central manager reads it: each record of the input read into an empty
// record of the target's class (FUZZ_RECORD). A record that reads is written again and
// must read back into the same bytes.
#include "fuzz/FuzzSupport.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "model/CmdParms.h"

namespace {

std::vector<uint8_t> written(FUZZ_RECORD& r) {
  VtStream out;
  if (!out.route(r) || !out.endofrecord(1)) abort();
  return std::vector<uint8_t>(out.buffer().begin(), out.buffer().end());
}

char* names[] = {const_cast<char*>("alice"), const_cast<char*>("node1.12.0"), nullptr};

// A record as a command fills it.
void fill(CmdParms& c) {
  c.user_name = "alice";
  if (auto* p = dynamic_cast<VtPrioParms*>(&c)) p->setVtPrioParms(1, -10, names, names);
  if (auto* p = dynamic_cast<VtCancelParms*>(&c)) {
    p->setVtCancelParms(names, names, names, names);
    p->message = "canceled";
  }
  if (auto* p = dynamic_cast<VtHoldParms*>(&c)) p->setVtHoldParms(2, names, nullptr, names, names);
  if (auto* p = dynamic_cast<VtFavorjobParms*>(&c)) p->setVtFavorjobParms(1, names, names);
  if (auto* p = dynamic_cast<VtFavoruserParms*>(&c)) p->setVtFavoruserParms(0, names);
  if (auto* p = dynamic_cast<VtPreemptParms*>(&c)) {
    p->step = "node1.12.0";
    CmdParms::fill_list(p->users, names);
    CmdParms::fill_list(p->jobs, names);
  }
  if (auto* p = dynamic_cast<VtModifyParms*>(&c)) {
    p->types.insert(VtModifyParms::WALL_CLOCK_LIMIT);
    p->values.insert(Element::allocate_int64(7200));
    p->values.insert(Element::allocate_int64(5400));
    p->values.insert(Element::allocate_string("ConsumableCpus(2)"));
    p->values.insert(Element::allocate_int(3));
    p->values.insert(nullptr);
    CmdParms::fill_list(p->steps, names);
  }
  if (auto* p = dynamic_cast<StartParms*>(&c)) {
    p->step = "node1.12.0";
    CmdParms::fill_list(p->machines, names);
    p->network_ids.insert(-1);
    p->network_types.insert(string("switch"));
    p->windows_per_instance.insert(1);
  }
  if (auto* p = dynamic_cast<VtMoveJobParms*>(&c)) {
    p->job = "node1.12";
    p->cluster = "c2";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VtStream s(data, size);
  for (int n = 0; n < 4; ++n) {
    s.decode();
    if (!s.skiprecord()) break;
    FUZZ_RECORD r;
    Element* e = &r;
    int ok = Element::route_decode(s, e);
    if (e != &r) abort();
    vtfuzz::check_stream(s);
    if (!ok) break;
    std::vector<uint8_t> once = written(r);
    VtStream back(once.data(), once.size());
    FUZZ_RECORD again;
    Element* a = &again;
    if (!back.skiprecord() || !Element::route_decode(back, a) || written(again) != once) abort();
  }
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("empty", VT_PROTOCOL_VERSION, [](VtStream& s) {
    FUZZ_RECORD r;
    return s.route(r);
  });
  seeds.add_records("filled", VT_PROTOCOL_VERSION, [](VtStream& s) {
    FUZZ_RECORD r;
    fill(r);
    return s.route(r);
  });
}
