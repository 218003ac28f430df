// A step record read into a step (Step::route), the resource-set request (40043) among its
// fields: a request read is always one of the values the central manager's checks know,
// whether the record reads or fails, and a step that reads writes again and reads back
// with the same request. Settings bit 2: the step read into already asks for MCM affinity.
#include <cstdlib>

#include "fuzz/FuzzSupport.h"
#include "model/Job.h"
#include "model/RSetReqRoute.h"
#include "model/Step.h"

namespace {

void ask_mcm_affinity(Step& s) {
  RSetReq& r = s.rsetReq();
  r._type = RSET_MCM_AFFINITY;
  r.mcmReq()._mem_option = McmReq::MEM_PREF;
  r.mcmReq()._adapter_option = McmReq::ADP_PREF;
  r.mcmReq()._placement_option = McmReq::PLACE_CYCLE;
  r._cpus_per_task = 2;
}

int read_into(const void* data, size_t size, Step& step) {
  VtStream s(data, size);
  Element* e = &step;
  int ok = s.skiprecord() && Element::route_decode(s, e);
  if (ok && e != &step) abort();
  vtfuzz::check_stream(s);
  return ok;
}

// The requests the seeds carry: MCM affinity with each option, CPU placement, cores.
void seed_request(Step& s, int which) {
  RSetReq& r = s.rsetReq();
  switch (which) {
    case 0:
      ask_mcm_affinity(s);
      break;
    case 1:
      r._type = RSET_MCM_AFFINITY;
      r.mcmReq()._mem_option = McmReq::MEM_REQ;
      r.mcmReq()._adapter_option = McmReq::ADP_REQ;
      r.pcoreReq()._affinity_kind = PCoreReq::AFFINITY_CORE;
      r.pcoreReq()._count = 2;
      r.pcoreReq()._cpus_per_core = 1;
      r.pcoreReq()._parallel_threads = 4;
      break;
    case 2:
      r._type = RSET_CONSUMABLE_CPUS;
      r._cpus_per_task = RSET_REQ_MAX_COUNT;
      break;
    default:
      r.pcoreReq()._affinity_kind = PCoreReq::AFFINITY_CPU;
      r.pcoreReq()._count = 3;
      r.pcoreReq()._non_core = 1;
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vtfuzz::set_peer(vtfuzz::peer_version(data[0]));
  Step step;
  step.set_id("host.1.0");
  if (data[0] & 4) ask_mcm_affinity(step);
  const bool read = read_into(data + 1, size - 1, step);
  if (!rset_req_valid(step.rsetReq())) abort();
  if (read) {
    VtStream w;
    if (step.route(w) && w.endofrecord(TRUE)) {
      Step again;
      if (!read_into(w.buffer().data(), w.buffer().size(), again)) abort();
      if (!same_rset_req(step.rsetReq(), again.rsetReq())) abort();
    }
  }
  vtfuzz::set_peer(0);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  using vtfuzz::settings;
  for (int peer : {0, VT_PROTOCOL_VERSION}) {
    for (int which = 0; which < 4; ++which) {
      for (int into_request : {0, 1}) {
        seeds.add("step-" + std::to_string(peer) + "-" + std::to_string(which) + "-" +
                      std::to_string(into_request),
                  settings(peer, into_request), [which](VtStream& s) {
                    Job* job = vtfuzz::sample_job("host.1", 1);
                    JobStepList::cursor_t cur = nullptr;
                    Step* step = job->getFirstStep(cur);
                    seed_request(*step, which);
                    int ok = step->route(s);
                    delete job;
                    return ok;
                  });
      }
    }
  }
  // A step asking for none.
  seeds.add("none", settings(VT_PROTOCOL_VERSION, 1), [](VtStream& s) {
    Step step;
    step.set_id("host.1.0");
    return step.route(s);
  });
}
