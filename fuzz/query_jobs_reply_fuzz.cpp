// The answer of a job query as a command reads it (VtQueryJobs::readAnswer): the input is
// one record of jobs (from a schedd each followed by its job command file) and the ending
// integer. An answer that breaks off, holds another element or too much fails; the jobs
// read are released either way.
#include "client/VtQueryJobs.h"
#include "core/ValueElement.h"
#include "fuzz/FuzzSupport.h"
#include "model/Job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::set_peer(VT_PROTOCOL_VERSION);
  VtStream s(data, size);
  s.decode();
  if (s.skiprecord()) {
    std::vector<Job*> jobs;
    int ending = -1;
    std::string why;
    if (VtQueryJobs::readAnswer(s, jobs, ending, why) == 0)
      for (Job* j : jobs) j->rel_ref("VtQueryJobs");
    else if (!jobs.empty())
      abort();   // a failed answer keeps nothing
    vtfuzz::check_stream(s);
  }
  vtfuzz::set_peer(0);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  auto ending = [](VtStream& s, int v) {
    ElementInt e(v);
    return s.route(e);
  };
  seeds.add_records("central-manager", VT_PROTOCOL_VERSION, [&](VtStream& s) {
    Job* j = vtfuzz::sample_job("schedd.example.1", 2);
    int ok = s.route(*j) && ending(s, 0);
    Context::discard(j);
    return ok;
  });
  seeds.add_records("schedd", VT_PROTOCOL_VERSION, [&](VtStream& s) {
    Job* j = vtfuzz::sample_job("schedd.example.2", 1);
    ElementString file(string("#!/bin/sh\n# @ queue\n"));
    int ok = s.route(*j) && s.route(file) && ending(s, 1);
    Context::discard(j);
    return ok;
  });
  seeds.add_records("nothing", VT_PROTOCOL_VERSION, [&](VtStream& s) { return ending(s, 0); });
}
