// The schedd's checkpoint report from a startd (93): one CkptUpdateData record. No
// checkpoint is under way here, so each report that reads is logged and ignored.
#include "fuzz/FuzzSupport.h"
#include "model/CkptUpdateData.h"
#include "peers/schedd/ScheddCkpt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<ScheddCkptUpdateCommand>(data, size);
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
      d->_result = event == CkptUpdateData::ENDED ? 3 : 0;
      d->_error_text = "vt_qndl-checkpoint: cannot write x";
      int ok = vtfuzz::write_header(s, ScheddCkpt::CKPT_UPDATE) && s.route(static_cast<Element&>(*d));
      d->rel_ref("seed");
      return ok;
    });
}
