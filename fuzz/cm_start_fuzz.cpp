// The external scheduler's start request (84) as the central manager reads it: the input
// is a connection's records, each a StartParms request served to the start command of a
// central manager that runs the external scheduler, from a connection that proves a user
// (the settings byte's bit 2: root, else nobody). No step is known, so a request that
// decodes goes as far as the step look-up. A record that does not decode closes the
// connection, as it does in the daemon.
#include <functional>
#include <string>

#include "fuzz/UserCommandFuzz.h"
#include "cm/usercmd/StartCommand.h"
#include "model/CmdParms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Machine* requester = vtfuzz::user_command_requester([](cm& c) { c.external_scheduler = 1; });
  return vtfuzz::serve_user_command<StartCommand>(data, size, requester);
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  auto add = [&](const std::string& name, const std::function<void(StartParms&)>& fill) {
    for (int bits : {0, 4})
      seeds.add(name + (bits ? "-root" : ""), vtfuzz::settings(VT_PROTOCOL_VERSION, bits), [&](VtStream& s) {
        StartParms p;
        p.step = "schedd.example.1.0";
        p.machines.insert(string("node1"));
        p.machines.insert(string("node2"));
        fill(p);
        return vtfuzz::write_header(s, 84) && s.route(static_cast<Element&>(p));
      });
  };
  add("plain", [](StartParms&) {});
  add("adapter-usages", [](StartParms& p) {
    for (const char* d : {"sn0", "sn0"}) p.devices.insert(string(d));
    for (const char* d : {"MPI", "MPI"}) p.protocols.insert(string(d));
    for (const char* d : {"US", "US"}) p.subsystems.insert(string(d));
  });
  add("network-usages", [](StartParms& p) {
    p.network_ids.insert(7);
    p.network_types.insert(string("switch"));
    p.protocols.insert(string("MPI"));
    p.subsystems.insert(string("us"));
    p.windows_per_instance.insert(1);
    p.instances_per_task.insert(1);
    p.exclusive.insert(0);
    p.ints.insert(3);
    p.words.insert(9);
  });
}
