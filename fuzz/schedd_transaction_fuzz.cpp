// One schedd or startd transaction of the central manager (job intake, a step report or
// its remote twin, a step limit, a checkpoint report, a spool move), chosen at
// build time by FUZZ_TX (the class) and FUZZ_CODE (its code): the input is a connection's
// records, served to that class with a known schedd machine as the peer. Nothing persists
// between inputs: jobs left for the negotiation thread are released after each one.
#include "fuzz/FuzzSupport.h"
#include "core/ValueElement.h"
#include "cm/frame/cm.h"
#include "model/Job.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/status/InboundScheddTransAction.h"
#include "cm/status/StepReportCommands.h"
#include "model/CkptUpdateData.h"
#include "cm/status/CmCkptUpdateInboundTransaction.h"
#include "cm/status/MoveSpoolJobsInboundTransaction.h"
#include "cm/status/StepLimitInboundTransaction.h"

namespace {

constexpr const char* SCHEDD = "schedd.example";

cmMachine* schedd_peer() {
  static cm* process = new cm();
  static cmMachine* m = [] {
    cmMachine* machine = static_cast<cmMachine*>(Machine::get_machine(SCHEDD));
    machine->set_flag(cmMachine::SCHEDD_UP);
    machine->set_connected(1);
    return machine;
  }();
  (void)process;
  return m;
}

void release_new_jobs() {
  cm* c = cm::thecm;
  c->new_jobs_lock.p();
  for (int i = 0; i < c->new_jobs_list.size(); ++i) c->new_jobs_list[i]->rel_ref("fuzz");
  c->new_jobs_list.clear();
  c->new_jobs_lock.v();
}

int write_string(VtStream& s, const char* text) {
  string v(text);
  return s.route(v);
}

int write_int(VtStream& s, int v) { return s.route(v); }

// The fields of FUZZ_CODE's record as its schedd writes them.
int write_body(VtStream& s, int code) {
  switch (code) {
    case 7:
    case 171: {
      Job* job = vtfuzz::sample_job("schedd.example.1", 2);
      ElementEnd end;
      int ok = job->route(s) && end.route(s);
      Context::discard(job);
      return ok;
    }
    case 114: case 179: case 98: case 99:
      return write_string(s, "schedd.example.1.0");
    case 9: case 175: case 8: case 176:
      return write_string(s, "schedd.example.1.0") && write_int(s, 1700000100);
    case 10: case 178:
      return write_string(s, "schedd.example.1.0") && write_int(s, 1700000100) && write_int(s, 0x100);
    case 12: case 177:
      return write_string(s, "schedd.example.1.0") && write_int(s, 1700000100) && write_int(s, 1);
    case 11: case 174:
      return write_string(s, "schedd.example.1.0") && write_int(s, 1700000100) && write_string(s, SCHEDD);
    case 90:
      return write_string(s, "schedd.example.1.0") && write_int(s, 2);
    case 93: {
      CkptUpdateData d;
      d._event = CkptUpdateData::ENDED;
      d._step_id = "schedd.example.1.0";
      d._order_time = 1700000100;
      d._end_time = 1700000160;
      d._error_text = "checkpoint ended";
      return d.route(s);
    }
    case 156:
      return write_string(s, "schedd.example.1") && write_string(s, "old.example") && write_string(s, SCHEDD);
    default:
      return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<FUZZ_TX>(data, size, 16, schedd_peer());
  release_new_jobs();
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (int version : {150, VT_PROTOCOL_VERSION}) {
    seeds.add_records("record-" + std::to_string(version), version, [version](VtStream& s) {
      return vtfuzz::write_header(s, FUZZ_CODE, version) && write_body(s, FUZZ_CODE);
    });
  }
}
