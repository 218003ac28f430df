// A startd's checkpoint order (94) as the master reads it: QuindleCkptParms, read through
// the core library's CkptOrderInboundTransaction. Nothing is run.
#include "fuzz/FuzzSupport.h"
#include "model/CkptOrder.h"

namespace {

// Stops at decoding: do_command fills a local QuindleCkptParms that is dropped on return, so no
// order is acted on.
class ReadOrder : public CkptOrderInboundTransaction {
 public:
  using CkptOrderInboundTransaction::CkptOrderInboundTransaction;
  void do_command() override {
    QuindleCkptParms p;
    // receiveData reports success as 0, while _status takes the opposite sense: 1 for a record
    // that was read, 0 for one that was not.
    _status = receiveData(p) == 0 ? 1 : 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<ReadOrder>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (int action : {0, 2, static_cast<int>(QuindleCkptParms::ABORT)})
    seeds.add_records("order-" + std::to_string(action), VT_PROTOCOL_VERSION, [action](VtStream& s) {
      QuindleCkptParms p;
      p.step_id = "host.1.0";
      p.machine = "host";
      p.job_id = "/var/ckpt/host.1";
      p.action = action;
      p.argument = "-p 42";
      p.user = "someone";
      p.uid = 1000;
      p.limit_name = "CPU";
      p.soft_limit = 100;
      p.hard_limit = 200;
      // The header goes first, and a failed write of it skips the body and makes the result 0.
      return vtfuzz::write_header(s, 94) && p.route(s);
    });
}
