// The modify command of the central manager (35): the input is a connection's records, each
// a VtModifyParms request served to ModifyJobInboundTransaction against an empty queue, from
// a connection that proves a user (the settings byte's bit 2: root, else nobody). A record
// that does not decode closes the connection, as it does in the daemon; a request of any
// type, with missing or mistyped values, is answered or dropped without reading past them.
#include <string>

#include "cm/model/cmMachine.h"
#include "cm/usercmd/ModifyJobInboundTransaction.h"
#include "fuzz/UserCommandFuzz.h"
#include "model/CmdParms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vtfuzz::serve_user_command<ModifyJobInboundTransaction>(data, size, vtfuzz::user_command_requester());
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  using M = VtModifyParms;
  auto add = [&](const std::string& name, int type, const std::function<void(VtModifyParms&)>& values) {
    for (int bits : {0, 4})
      seeds.add(name + (bits ? "-root" : ""), vtfuzz::settings(VT_PROTOCOL_VERSION, bits), [&](VtStream& s) {
        VtModifyParms p;
        p.user_name = "erin";
        p.types.insert(type);
        values(p);
        p.names.insert(string("erin"));
        p.steps.insert(string("schedd.example.1.0"));
        p.text = "vtmodify";
        return vtfuzz::write_header(s, 35) && s.route(static_cast<Element&>(p));
      });
  };
  add("wclimit-add-min", M::WCLIMIT_ADD_MIN, [](VtModifyParms& p) { p.values.insert(Element::allocate_int(10)); });
  add("wall-clock-limit", M::WALL_CLOCK_LIMIT, [](VtModifyParms& p) {
    p.values.insert(Element::allocate_int64(7200));
    p.values.insert(Element::allocate_int64(5400));
  });
  add("job-class", M::JOB_CLASS, [](VtModifyParms& p) { p.values.insert(Element::allocate_string("short")); });
  add("consumable-memory", M::CONSUMABLE_MEMORY,
      [](VtModifyParms& p) { p.values.insert(Element::allocate_int64(int64_t{1} << 33)); });
  add("resources", M::RESOURCES,
      [](VtModifyParms& p) { p.values.insert(Element::allocate_string("ConsumableCpus(2) ConsumableMemory(1gb)")); });
  add("no-value", M::SYSPRIO, [](VtModifyParms&) {});
}
