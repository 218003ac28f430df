// The schedd's side of a scale-across job: the distribute order (173: job id, the cluster
// names as a string array) and another cluster's send-all request (181: the asking
// cluster's name), each input served as records of both. No schedd process object or
// proven peer exists here, so every order that reads whole is refused.
#include "fuzz/FuzzSupport.h"
#include "core/ValueElement.h"
#include "core/string.h"
#include "peers/schedd/ScheddOrders.h"
#include "peers/schedd/ScheddScaleAcross.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<DistributeJobInboundCommand>(data, size);
  vtfuzz::serve_records<RemoteSendAllJobsCommand>(data, size);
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
  seeds.add_records("send-all", VT_PROTOCOL_VERSION, [](VtStream& s) {
    string cluster("east");
    return vtfuzz::write_header(s, ScheddScaleAcross::REMOTE_SEND_ALL_JOBS) && s.route(cluster);
  });
}
