// The startd's checkpoint report from its master (93): one CkptUpdateData record. Without a
// startd process object each report that reads is refused.
#include "fuzz/FuzzSupport.h"
#include "model/CkptUpdateData.h"
#include "peers/startd/StartdCkpt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<StartdCkptUpdateCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (int event : {CkptUpdateData::ORDER_TAKEN, CkptUpdateData::ENDED, CkptUpdateData::CANNOT_START})
    seeds.add_records("event-" + std::to_string(event), VT_PROTOCOL_VERSION, [event](VtStream& s) {
      CkptUpdateData* d = new CkptUpdateData();
      d->get_ref("seed");
      d->_event = event;
      d->_step_id = "host.1.0";
      d->_order_time = 1700000000;
      d->_end_time = 1700000005;
      d->_error_text = "text";
      int ok = vtfuzz::write_header(s, StartdCkpt::CKPT_UPDATE) && s.route(static_cast<Element&>(*d));
      d->rel_ref("seed");
      return ok;
    });
}
