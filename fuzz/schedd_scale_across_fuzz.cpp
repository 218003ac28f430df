// The schedd's side of a scale-across job: the distribute order (173: job id, the cluster
// names as a string array) and another cluster's send-all request (181: the asking
// cluster's name), each input served as records of both. No schedd process object or
// proven peer exists here, so every order that reads whole is refused. Each record is also
// read as the step record of another cluster's share (109, after its header fields), whose
// machines are filed by name as they are read. The whole input is also read as the spool
// file of a job's shares.
#include "fuzz/FuzzSupport.h"
#include "core/ValueElement.h"
#include "core/string.h"
#include "model/Machine.h"
#include "model/MachineList.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "peers/schedd/ScheddOrders.h"
#include "peers/schedd/ScheddScaleAcross.h"

namespace {

Machine* alloc_vt_machine() { return new VtMachine(); }

void read_shares(const uint8_t* data, size_t size) {
  static bool once = [] {
    Machine::_allocFcn = alloc_vt_machine;
    return true;
  }();
  (void)once;
  VtStream s(data, size);
  for (int n = 0; n < 4; ++n) {
    s.decode();
    if (!s.skiprecord()) break;
    ScheddScaleAcross::RemoteShareOrder share;
    std::string why;
    ScheddScaleAcross::readRemoteShare(s, share, why);
    vtfuzz::check_stream(s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<DistributeJobInboundCommand>(data, size);
  vtfuzz::serve_records<RemoteSendAllJobsCommand>(data, size);
  read_shares(data, size);
  std::vector<ScheddScaleAcross::SpooledShare> spooled;
  std::string why;
  ScheddScaleAcross::decodeShares(std::string(reinterpret_cast<const char*>(data), size), spooled, why);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("distribute", VT_PROTOCOL_VERSION, [](VtStream& s) {
    string id("main1.1");
    SimpleVector<string> names(0, 5);
    names.insert(string("east"));
    names.insert(string("west"));
    ElementArray a(names);
    return vtfuzz::write_header(s, ScheddOrders::DISTRIBUTE_JOB) && s.route(id) && s.route(a);
  });
  seeds.add_records("remote-share", VT_PROTOCOL_VERSION, [](VtStream& s) {
    Step step;
    step.set_id("main1.1.0");
    Node* node = new Node();
    node->set_initiatorCount(1);
    step.addNode(node);
    VtMachine* m = new VtMachine();
    m->get_ref("fuzz");
    m->set_name(string("east1"));
    step.addMachine(m);
    node->addMachine(m, 1);
    m->rel_ref("fuzz");
    s.set_route_flag(0x32000000 | VT_ROUTE_REMOTE_START_CODE);
    const int ok = s.route(step);
    s.set_route_flag(0);
    return ok;
  });
  seeds.add_records("share-file", VT_PROTOCOL_VERSION, [](VtStream& s) {
    // The form, one share, its fields and one machine, as the spool writes them.
    int32_t form = 1, count = 1, state = 3, dispatch = 1700000000, terminate = -1, waiting = 0, tasks = 1,
            machines = 1, machine_state = 1, wait_status = 0;
    string cluster("east"), id("main1.1.0"), reason(""), task("east1");
    StepRusage use;
    return s.route(form) && s.route(count) && s.route(cluster) && s.route(id) && s.route(state) &&
           s.route(dispatch) && s.route(terminate) && s.route(reason) && s.route(waiting) && s.route(tasks) &&
           s.route(task) && s.route(machines) && s.route(task) && s.route(machine_state) && s.route(wait_status) &&
           use.route(s);
  });
  seeds.add_records("send-all", VT_PROTOCOL_VERSION, [](VtStream& s) {
    string cluster("east");
    return vtfuzz::write_header(s, ScheddScaleAcross::REMOTE_SEND_ALL_JOBS) && s.route(cluster);
  });
}
