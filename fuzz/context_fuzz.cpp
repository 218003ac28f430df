// A record read into an existing record (Context::route and the records' decode): a job
// with its steps, whose lists are read in place under every list mode, a lone step, a node
// and a cluster record. Settings bits 2 and 3 choose the record.
#include "fuzz/FuzzSupport.h"
#include "core/Context.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtMCluster.h"

namespace {

enum Target { JOB, STEP, NODE, CLUSTER };

Context* make_target(int which) {
  switch (which) {
    case JOB:
      return vtfuzz::sample_job("j1", 2);
    case STEP: {
      Job* job = vtfuzz::sample_job("j1", 1);
      JobStepList::cursor_t cur = nullptr;
      Step* step = job->getFirstStep(cur);
      job->removeStep(step);
      delete job;
      return step;
    }
    case NODE:
      return new Node();
    default:
      return new VtMCluster(string(vtfuzz::LOCAL_CLUSTER));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vtfuzz::set_peer(vtfuzz::peer_version(data[0]));
  int which = (data[0] >> 2) & 3;
  Context* target = make_target(which);
  {
    VtStream s(data + 1, size - 1);
    Element* e = target;
    if (s.skiprecord() && Element::route_decode(s, e) && e != target) abort();
    vtfuzz::check_stream(s);
  }
  // What was read in place writes again.
  VtStream w;
  target->route(w);
  delete target;
  vtfuzz::set_peer(0);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  using vtfuzz::settings;
  for (int peer : {0, 99, 150, VT_PROTOCOL_VERSION}) {
    for (int mode : {VtStream::REPLACE, VtStream::MERGE, VtStream::UPDATE_ONLY}) {
      seeds.add("job-" + std::to_string(peer) + "-mode" + std::to_string(mode),
                settings(peer, JOB), [mode](VtStream& s) {
                  // Steps of the receiver's and a third, new one.
                  Job* job = vtfuzz::sample_job("j1", 3);
                  s._list_mode = mode;
                  int ok = job->route(s);
                  delete job;
                  return ok;
                });
    }
  }
  seeds.add("step", settings(VT_PROTOCOL_VERSION, STEP), [](VtStream& s) {
    Job* job = vtfuzz::sample_job("j1", 1);
    JobStepList::cursor_t cur = nullptr;
    s._list_mode = VtStream::MERGE;
    int ok = job->getFirstStep(cur)->route(s);
    delete job;
    return ok;
  });
  seeds.add("node", settings(VT_PROTOCOL_VERSION, NODE), [](VtStream& s) {
    Node n;
    n.set_index(3);
    n.set_instances(1, 8);
    return n.route(s);
  });
  seeds.add("cluster", settings(VT_PROTOCOL_VERSION, CLUSTER), [](VtStream& s) {
    VtMCluster c{string(vtfuzz::SHARED_CLUSTERS[0])};
    return c.route(s);
  });
}
