// Element::route_decode into a null pointer: value elements and every record the factory
// makes. What was read and writes again must read again.
#include <cstdlib>

#include "fuzz/FuzzSupport.h"
#include "core/Context.h"
#include "core/ValueElement.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtMCluster.h"

namespace {

// Decodes one element from the input and, if that gives an object, encodes it into a second stream
// and decodes that too, aborting when the second decode fails. Both decodes go through read_one,
// so both streams get the same closing check. The first input byte sets the peer version, which
// stays in force for the two reads and the write between them and is put back to 0 before
// returning.
int read_one(const void* data, size_t size, Element*& e) {
  VtStream s(data, size);
  int ok = s.skiprecord() && Element::route_decode(s, e);
  vtfuzz::check_stream(s);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vtfuzz::set_peer(vtfuzz::peer_version(data[0]));
  Element* e = nullptr;
  if (read_one(data + 1, size - 1, e) && e) {
    VtStream w;
    // A write that fails is accepted; only a record that was written and closed has to decode
    // again.
    if (e->route(w) && w.endofrecord(TRUE)) {
      Element* again = nullptr;
      // Only success is asked for here: the second object is not compared with the first.
      if (!read_one(w.buffer().data(), w.buffer().size(), again)) abort();
      Context::discard(again);
    }
  }
  // Runs after a failed read as well, because route_decode may have set e before it gave up.
  Context::discard(e);
  vtfuzz::set_peer(0);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  using vtfuzz::settings;
  const int version = VT_PROTOCOL_VERSION;
  seeds.add("int", settings(version, 0), [](VtStream& s) { ElementInt v(-7); return v.route(s); });
  seeds.add("int64", settings(version, 0),
            [](VtStream& s) { ElementInt64 v(int64_t{1} << 50); return v.route(s); });
  seeds.add("float", settings(version, 0),
            [](VtStream& s) { ElementFloat v(2.5); return v.route(s); });
  seeds.add("string", settings(version, 0), [](VtStream& s) {
    ElementString v{string("step_0 == 0")};
    return v.route(s);
  });
  seeds.add("null", settings(version, 0), [](VtStream& s) {
    Element* const none = nullptr;
    return s.route(none);
  });
  seeds.add("node", settings(version, 0), [](VtStream& s) {
    Node n;
    n.set_instances(2, 4);
    return n.route(s);
  });
  seeds.add("cluster", settings(version, 0), [](VtStream& s) {
    VtMCluster c{string(vtfuzz::SHARED_CLUSTERS[0])};
    return c.route(s);
  });
  // One seed per peer version, the same two-step job each time, so job-99 and job-150 carry the
  // layout written for those versions.
  for (int peer : {0, 99, 150, VT_PROTOCOL_VERSION}) {
    seeds.add("job-" + std::to_string(peer), settings(peer, 0), [](VtStream& s) {
      Job* job = vtfuzz::sample_job("j1", 2);
      int ok = job->route(s);
      delete job;
      return ok;
    });
  }
  seeds.add("step", settings(version, 0), [](VtStream& s) {
    Job* job = vtfuzz::sample_job("j1", 1);
    JobStepList::cursor_t cur = nullptr;
    // The step is reached through its job, so the result is kept in ok and the job deleted only
    // after the route.
    int ok = job->getFirstStep(cur)->route(s);
    delete job;
    return ok;
  });
}
