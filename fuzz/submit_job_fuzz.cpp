// The schedd's SubmitJob (240): records after their header as a command's connection sends
// them, each read by the schedd's transaction (the job, then the submission's texts). No
// schedd process exists here, so each read submission is answered as refused.
#include "fuzz/FuzzSupport.h"
#include "client/JobFile.h"
#include "client/JobManagement.h"
#include "log/VtError.h"
#include "model/Job.h"
#include "peers/schedd/ScheddCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<SubmitJobCommand>(data, size);
  return 0;
}

namespace {

// The request as vtsubmit writes it: the job built from a job command file, then the texts.
int write_submission(VtStream& s, const char* text, const char* monitor) {
  JobFile f;
  VtError* errors = nullptr;
  if (f.parse("seed.cmd", text, errors) != 0) return 0;
  Job* job = f.buildJob("user");
  string path(f.path().c_str()), body(f.text().c_str()), program(monitor),
      argument(*monitor ? "127.0.0.1:4000:0123456789abcdef0123456789abcdef" : ""),
      clusters("c1 c2 "), option("");
  int ok = vtfuzz::write_header(s, VT_SUBMIT_JOB) && job->route(s) && s.route(path) &&
           s.route(body) && s.route(program) && s.route(argument) && s.route(clusters) &&
           s.route(option);
  delete job;
  return ok;
}

}   // namespace

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  const char* two =
      "# @ step_name = first\n# @ class = short\n# @ queue\n"
      "# @ step_name = second\n# @ dependency = (first == 0)\n# @ queue\necho\n";
  seeds.add_records("one-step", VT_PROTOCOL_VERSION,
                    [](VtStream& s) { return write_submission(s, "# @ queue\necho one\n", ""); });
  seeds.add_records("two-steps-monitor", VT_PROTOCOL_VERSION, [two](VtStream& s) {
    return write_submission(s, two, "/usr/libexec/vantrel/vtstepnotify");
  });
  seeds.add_records("two-records", VT_PROTOCOL_VERSION, [two](VtStream& s) {
    return write_submission(s, two, "") && s.endofrecord(TRUE) &&
           write_submission(s, "# @ node = 2\n# @ queue\n", "");
  });
}
