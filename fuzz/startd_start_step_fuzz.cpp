// The startd's start order (250): the order's fields, their counts and lengths. Without a
// startd process object the order is read and answered, and nothing is run.
#include "fuzz/FuzzSupport.h"
#include "peers/startd/StartdCommands.h"
#include "peers/startd/StepOrder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<StartStepCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  StepOrder o;
  o.step_id = "host.1.0";
  o.uid = 1000;
  o.gid = 1000;
  o.owner = "user";
  o.executable = "/bin/sh";
  o.arguments = {"-c", "exit 3"};
  o.environment = {"PATH=/bin:/usr/bin", "HOME=/home/user"};
  o.initial_dir = "/tmp";
  o.output = "/tmp/out";
  o.error = "/tmp/err";
  o.limits = {{3, 8 << 20, -1}};
  o.wall_clock_limit = 60;
  o.job_id = "host.1";
  o.umask = 022;
  o.machines = {"host", "node2"};
  o.task = 1;
  seeds.add_records("order", VT_PROTOCOL_VERSION, [&](VtStream& s) {
    return vtfuzz::write_header(s, StartdCommands::START_STEP) && o.route(s);
  });
  seeds.add_records("empty-order", VT_PROTOCOL_VERSION, [](VtStream& s) {
    StepOrder empty;
    return vtfuzz::write_header(s, StartdCommands::START_STEP) && empty.route(s);
  });
}
