// The schedd's move order (143): the request record in the element form. No schedd process
// exists here, so each order that reads whole is refused as coming from no central manager.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "core/Element.h"
#include "core/ValueElement.h"
#include "core/string.h"
#include "model/CmdParms.h"
#include "peers/schedd/ScheddMove.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<MoveJobOrderCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("other-record", VT_PROTOCOL_VERSION, [](VtStream& s) {
    ElementString e(string("main1.1"));
    return vtfuzz::write_header(s, ScheddMove::MOVE_JOB) && s.route(static_cast<Element&>(e));
  });
  for (const char* cluster : {"east", ""})
    seeds.add_records(std::string("move-") + (*cluster ? cluster : "nowhere"), VT_PROTOCOL_VERSION, [cluster](VtStream& s) {
      VtMoveJobParms p;
      p.job = "main1.1";
      p.cluster = cluster;
      p.user_name = "root";
      return vtfuzz::write_header(s, ScheddMove::MOVE_JOB) && s.route(static_cast<Element&>(p));
    });
}
