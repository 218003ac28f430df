// The orders every daemon's process frame takes from its master: the protocol reset of a
// machine (36), the on/off switches (111, 112, and the accounting ones 113, 145 through the
// switches' base) and the dump of the logging buffer (170). The peer is the master of the
// own machine, so that a record that reads well is acted on.
#include "fuzz/FuzzSupport.h"
#include "log/Printer.h"
#include "net/PeerCredential.h"
#include "net/PeerIdentity.h"
#include "process/ProcessCommands.h"
#include "process/SaveLogs.h"

namespace {

const char* const OWN = "own.example";
const char* const KNOWN[] = {"own.example", "node1.example", "node2.example"};

// The accounting switches belong to the schedd: here their base reads and checks them.
class AnySwitch : public InBinaryControlCommand {
 public:
  using InBinaryControlCommand::InBinaryControlCommand;

 protected:
  void apply(bool) override {}
};

// Runs the frame's transaction of the record's code, as the daemon's command table would.
class FrameOrder : public InboundTransAction {
 public:
  FrameOrder(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void set_thread_control() override {}
  void do_command() override {
    switch (routeFlag() & 0xFFFFFF) {
      case PROTOCOL_RESET: run<InProtocolResetCommand>(); break;
      case ENABLE_LOGS: run<LogsSwitchCommand>(); break;
      case ENABLE_SAVELOGS: run<SaveLogsSwitchCommand>(); break;
      case DUMP_LOGS: run<DumplogsCommandIn>(); break;
      default: run<AnySwitch>(); break;
    }
  }

 private:
  template <class T>
  void run() {
    T t(*_stream, _machine);
    t.set_listener_arg(listener_arg());
    t.do_command();
    _status = t.status();
  }
};

PeerIdentity& own_master() {
  static PeerIdentity* p = [] {
    PeerCredential::configure("", OWN);
    for (const char* name : KNOWN)
      if (Machine* m = Machine::get_machine(name)) m->rel_ref("fuzz");
    PeerCredential::Identity who;
    who.uid = 0;
    who.gid = 0;
    who.machine = OWN;
    auto* peer = new PeerIdentity();
    peer->setCredential(who);
    peer->roles = ROLE_MASTER;
    // A small logging buffer, so that dumps have lines to write (to standard error).
    if (Printer* pr = Printer::defPrinter()) pr->set_buffer_size(4096);
    return peer;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PeerIdentity& peer = own_master();
  vtfuzz::serve_records<FrameOrder>(data, size, 16, nullptr, &peer);
  // Each input starts from the log on.
  if (Printer* p = Printer::defPrinter()) p->enablePrint();
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("protocol-reset", VT_PROTOCOL_VERSION, [](VtStream& s) {
    string name("node1.example");
    int version = 150;
    return vtfuzz::write_header(s, PROTOCOL_RESET) && s.route(name) && s.route(version);
  });
  for (int code : {ENABLE_LOGS, ENABLE_SAVELOGS, ENABLE_ACCOUNTING, ENABLE_RESERVATION_ACCOUNTING})
    for (int on : {0, 1})
      seeds.add_records("switch-" + std::to_string(code) + "-" + std::to_string(on),
                        VT_PROTOCOL_VERSION, [code, on](VtStream& s) {
                          int v = on;
                          return vtfuzz::write_header(s, code) && s.route(v);
                        });
  seeds.add_records("dumplogs", VT_PROTOCOL_VERSION,
                    [](VtStream& s) { return vtfuzz::write_header(s, DUMP_LOGS); });
}
