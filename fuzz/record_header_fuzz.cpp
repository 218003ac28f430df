// The frame of every inbound connection: record after record, the transaction header, then
// a transaction that reads its body as one element, as a record-reading handler does.
#include "fuzz/FuzzSupport.h"
#include "core/Context.h"
#include "core/ValueElement.h"
#include "model/Job.h"
#include "net/InboundTransAction.h"

namespace {

class ElementBodyTransaction : public InboundTransAction {
 public:
  ElementBodyTransaction(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    Element* body = nullptr;
    _status = Element::route_decode(*_stream, body);
    Context::discard(body);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<ElementBodyTransaction>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("header-only", VT_PROTOCOL_VERSION,
                    [](VtStream& s) { return vtfuzz::write_header(s, 7); });
  seeds.add_records("int-body", VT_PROTOCOL_VERSION, [](VtStream& s) {
    ElementInt v(42);
    return vtfuzz::write_header(s, 7 | (2 << 24) | (1 << 28)) && v.route(s);
  });
  for (int version : {99, 150, VT_PROTOCOL_VERSION}) {
    seeds.add_records("job-body-" + std::to_string(version), version, [version](VtStream& s) {
      Job* job = vtfuzz::sample_job("j1", 2);
      int ok = vtfuzz::write_header(s, 24, version) && job->route(s);
      delete job;
      return ok;
    });
  }
  // Two transactions on one connection.
  seeds.add_records("two-records", VT_PROTOCOL_VERSION, [](VtStream& s) {
    ElementString text{string("negotiator")};
    Job* job = vtfuzz::sample_job("j2", 1);
    int ok = vtfuzz::write_header(s, 24) && job->route(s) && s.endofrecord(TRUE) &&
             vtfuzz::write_header(s, 9) && text.route(s);
    delete job;
    return ok;
  });
}
