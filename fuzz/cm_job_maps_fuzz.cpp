// The job maps that follow a job in a 181 answer (ScaleAcrossArrival::receiveJobMaps): the
// input is a settings byte (the peer's version), then one record holding the two maps (a
// field code each, the XDR bytes unless it is 0), read into a fresh job of one
// scale-across step. Each map's bytes are decoded into the job.
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ScaleAcrossArrival.h"
#include "core/NetStream.h"
#include "model/StepVars.h"

namespace {

cmJob* fresh_job() {
  cmJob* job = new cmJob();
  job->get_ref("fuzz");
  job->set_id("schedd.example.1");
  job->set_scheddHost("schedd.example");
  cmStep* step = new cmStep();
  step->set_id("schedd.example.1.0");
  step->stepVars().set_flags(step->stepVars().flags() | StepVars::SCALE_ACROSS);
  job->addStep(step);
  return job;
}

cmModel& model() {
  static cmModel* m = new cmModel();
  return *m;
}

int write_map(VtStream& s, int code, const std::string& bytes) {
  int c = code;
  if (!s.route(c)) return 0;
  if (code == 0) return 1;
  datum d;
  d.dptr = const_cast<char*>(bytes.data());
  d.dsize = static_cast<int>(bytes.size());
  return s.route(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  model();
  vtfuzz::set_peer(vtfuzz::peer_version(data[0]));
  cmJob* job = fresh_job();
  VtStream s(data + 1, size - 1);
  if (s.skiprecord()) ScaleAcrossArrival::receiveJobMaps(s, job);
  vtfuzz::check_stream(s);
  job->rel_ref("fuzz");
  vtfuzz::set_peer(0);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  model();
  const uint8_t settings = vtfuzz::settings(VT_PROTOCOL_VERSION, 0);
  seeds.add("both-absent", settings, [](VtStream& s) { return write_map(s, 0, "") && write_map(s, 0, ""); });
  cmJob* own = fresh_job();
  std::unique_ptr<datum> d(own->prepareMap(0xb5));
  std::string bytes = d ? std::string(d->dptr, static_cast<size_t>(d->dsize)) : std::string();
  if (d) delete[] d->dptr;
  own->rel_ref("fuzz");
  seeds.add("own-map", settings, [bytes](VtStream& s) { return write_map(s, 40001, bytes) && write_map(s, 0, ""); });
  seeds.add("two-maps", settings,
            [bytes](VtStream& s) { return write_map(s, 40001, bytes) && write_map(s, 40002, bytes); });
  seeds.add("short", settings, [](VtStream& s) { return write_map(s, 0, ""); });
}
