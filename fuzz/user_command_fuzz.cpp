// One step command of the central manager (38 to 42, 134), chosen at build time by FUZZ_TX
// (the class) and FUZZ_CODE (its code): the input is a connection's records, each a request
// record served to that class against an empty queue, from a connection that proves a user
// (the settings byte's bit 2: root, else nobody). A record that does not decode closes the
// connection, as it does in the daemon.
#include <string>

#include "fuzz/UserCommandFuzz.h"
#include "cm/model/cmMachine.h"
#include "cm/usercmd/HoldCommand.h"
#include "cm/usercmd/OrderJobCommand.h"
#include "cm/usercmd/OrderUserCommand.h"
#include "cm/usercmd/PrioCommand.h"
#include "cm/usercmd/RemoveCommand.h"
#include "cm/usercmd/RunSchedulerInboundTransaction.h"
#include "model/CmdParms.h"

namespace {

SimpleVector<string> one(const char* name) {
  SimpleVector<string> v(0, 5);
  v.insert(string(name));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vtfuzz::serve_user_command<FUZZ_TX>(data, size, vtfuzz::user_command_requester());
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  const int code = FUZZ_CODE;
  auto add = [&](const std::string& name, const std::function<int(VtStream&)>& body) {
    for (int bits : {0, 4})
      seeds.add(name + (bits ? "-root" : ""), vtfuzz::settings(VT_PROTOCOL_VERSION, bits),
                [&](VtStream& s) { return vtfuzz::write_header(s, code) && body(s); });
  };
  switch (code) {
    case 38: {
      VtPrioParms p;
      p.prio_type = VtPrioParms::PRIO_RELATIVE;
      p.prio_value = -10;
      p.steps = one("schedd.example.1.0");
      p.jobs = one("schedd.example.2");
      add("prio", [&](VtStream& s) { return s.route(p); });
      break;
    }
    case 39: {
      VtCancelParms p;
      p.users = one("erin");
      p.hosts = one("schedd.example");
      p.message = "not scheduled";
      add("cancel", [&](VtStream& s) { return s.route(p); });
      break;
    }
    case 40: {
      VtHoldParms p;
      p.hold_type = VtHoldParms::HOLD_SYSTEM;
      p.origin = CmdParms::ORIGIN_DAEMON;
      p.jobs = one("schedd.example.1");
      p.hosts = one("schedd.example");
      add("hold", [&](VtStream& s) { return s.route(p); });
      break;
    }
    case 41: {
      VtFavoruserParms p;
      p.users = one("erin");
      add("favor-user", [&](VtStream& s) { return s.route(p); });
      break;
    }
    case 42: {
      VtFavorjobParms p;
      p.flag = 1;
      p.steps = one("schedd.example.1.0");
      add("favor-job", [&](VtStream& s) { return s.route(p); });
      break;
    }
    default: {
      CmdParms p;
      add("run-scheduler", [&](VtStream& s) { return s.route(p); });
    }
  }
}
