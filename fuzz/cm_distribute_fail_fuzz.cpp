// The central manager's failure report of a scale-across distribution (183): the input is a
// connection's records, each served to DistributeFailInboundTransaction from the schedd of
// the one scale-across step known (a schedd peer), on a scale-across main cluster with one
// local cluster. A record that does not decode closes the connection, as in the daemon.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ScaleAcrossDistribution.h"
#include "config/ConfigFile.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "model/StepVars.h"
#include "net/PeerIdentity.h"
#include "sync/SemaphoreConfig.h"

namespace {

// Shared by the world and the seeds, so that a seeded report names the step that is really queued.
constexpr const char* STEP = "schedd.example.1.0";

// Built once and used for every input: nothing here resets it, so whatever a report changes in the
// step or the model is still there for the next one. The constructor works in dependency order:
// configuration, model, machine, job, step, then the peer.
struct World {
  cmModel* model = nullptr;
  cmMachine* schedd = nullptr;
  PeerIdentity peer;
  World() {
    ConfigFile file;
    // CLUSTER_NAME matches the first multicluster stanza, which makes this the main cluster; east
    // is the cluster that the seeds report about.
    if (!file.parse("CLUSTER_NAME = main\nSCALE_ACROSS_SCHEDULING = true\n"
                    "multicluster main {\n  main_scale_across_cluster = true\n}\n"
                    "multicluster east {\n  allow_scale_across_jobs = true\n}\n",
                    "fuzz.cfg"))
      abort();
    std::vector<std::string> errors;
    std::unique_ptr<StanzaTrees> trees = StanzaTrees::build(file, errors);
    if (!trees) abort();
    configuration_lock().p("fuzz");
    VtConfig::install(std::move(trees));
    configuration_lock().v("fuzz");
    model = new cmModel();
    // The cast is unchecked and relies on get_machine yielding a cmMachine; the model is created
    // before this look-up.
    schedd = static_cast<cmMachine*>(Machine::get_machine("schedd.example"));
    cmJob* job = new cmJob();
    // This reference, like those on the step and the schedd below, is never released here, so the
    // objects last as long as the process.
    job->get_ref("fuzz");
    job->set_id("schedd.example.1");
    job->set_scheddHost("schedd.example");
    cmStep* step = new cmStep();
    step->get_ref("fuzz");
    step->set_id(STEP);
    // The flag is added to those already set, and before initializeScaleAcrossStepData prepares
    // the step's scale-across data.
    step->stepVars().set_flags(step->stepVars().flags() | StepVars::SCALE_ACROSS);
    job->addStep(step);
    schedd->get_ref("fuzz");
    step->_schedd_machine = schedd;
    step->initializeScaleAcrossStepData();
    // Queued only when complete, so a look-up by id finds a step with its job, schedd and
    // scale-across data in place.
    model->global_steppath.enqueue(step);
    peer.roles = ROLE_SCHEDD;
    // The same machine object as the step's _schedd_machine, so the reports come from the schedd
    // that owns the step.
    peer.machine = schedd;
  }
};

World& world() {
  // Held through a pointer and never deleted, so no destructor of the world runs at exit.
  static World* w = new World();
  return *w;
}

// Writes the fields in the order step id, reason, cluster name, and stops at the first that fails.
int write_report(VtStream& s, const char* step, int reason, const char* cluster) {
  string id(step), name(cluster);
  int32_t r = reason;
  return vtfuzz::write_header(s, 183) && s.route(id) && s.route(r) && s.route(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  vtfuzz::serve_records<DistributeFailInboundTransaction>(data, size, 16, w.schedd, &w.peer);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("retry", VT_PROTOCOL_VERSION, [](VtStream& s) { return write_report(s, STEP, 1, "east"); });
  seeds.add_records("failed", VT_PROTOCOL_VERSION, [](VtStream& s) { return write_report(s, STEP, 5, "east"); });
  // The step is known but the configuration has no cluster of this name.
  seeds.add_records("unknown-cluster", VT_PROTOCOL_VERSION,
                    [](VtStream& s) { return write_report(s, STEP, 1, "nowhere"); });
  // The reverse case: a configured cluster with a step id that was never queued.
  seeds.add_records("unknown-step", VT_PROTOCOL_VERSION,
                    [](VtStream& s) { return write_report(s, "schedd.example.9.0", 1, "east"); });
  // Ends after the step id, leaving out the reason and the cluster name, to seed the path of a
  // record that does not decode.
  seeds.add_records("short", VT_PROTOCOL_VERSION, [](VtStream& s) {
    string id(STEP);
    return vtfuzz::write_header(s, 183) && s.route(id);
  });
}
