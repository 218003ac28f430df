// The inbound schedd's RemoteSubmitJob (260): records after their header as another
// cluster's outbound schedd sends them, each read by the transaction (the sending cluster,
// the requester's credential, the job, the submission's texts). No schedd process object
// or proven peer exists here, so each read request is answered as refused.
#include "fuzz/FuzzSupport.h"
#include "client/JobFile.h"
#include "log/VtError.h"
#include "model/Job.h"
#include "peers/schedd/ScheddRemote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<RemoteSubmitJobCommand>(data, size);
  return 0;
}

namespace {

// The request as the outbound schedd writes it.
int write_request(VtStream& s, const char* text, const std::string& credential) {
  JobFile f;
  VtError* errors = nullptr;
  if (f.parse("seed.cmd", text, errors) != 0) return 0;
  ScheddRemote::RemoteSubmit r;
  r.sender_cluster = "main";
  r.credential = credential;
  r.submit.job = f.buildJob("user");
  r.submit.file_name = "seed.cmd";
  r.submit.file_text = text;
  int ok = vtfuzz::write_header(s, ScheddRemote::REMOTE_SUBMIT_JOB) && ScheddRemote::writeRemoteSubmit(s, r);
  delete r.submit.job;
  return ok;
}

}   // namespace

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("one-step", VT_PROTOCOL_VERSION,
                    [](VtStream& s) { return write_request(s, "# @ queue\necho one\n", "MUNGE:AwQDAAA"); });
  seeds.add_records("two-records", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return write_request(s, "# @ class = short\n# @ queue\n# @ queue\n", "") && s.endofrecord(TRUE) &&
           write_request(s, "# @ node = 2\n# @ queue\n", std::string(600, 'c'));
  });
}
