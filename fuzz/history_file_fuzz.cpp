// A history file as vtsummary reads it (model/HistoryRecord): the input's record carries the
// file's bytes. Every record read is written again and must read back the same.
#include <cstdlib>

#include "fuzz/FuzzSupport.h"
#include "model/HistoryRecord.h"

// Unwraps a file image from the input and hands it to readHistoryBuffer, whose callback formats
// each record as a line, parses that line and aborts unless the two records are equal. The error
// text and warnings are collected but not checked, so a damaged image is an acceptable input. The
// seeds use the same formatter to build their images.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  VtStream s(data + 1, size - 1);
  datum bytes;
  if (s.skiprecord() && s.route(bytes)) {
    std::string error;
    std::vector<std::string> warnings;
    readHistoryBuffer(bytes.dptr, static_cast<size_t>(bytes.dsize), "fuzz",
                      [](const HistoryRecord& r) {
                        // The longer form is chosen only when the record came with usage figures,
                        // so has_rusage can survive the trip.
                        std::string line = formatHistoryLine(r, r.has_rusage);
                        HistoryRecord again;
                        std::string why;
                        // Cuts off the closing newline, since the parser is given the line without
                        // it.
                        if (!parseHistoryLine(line.substr(0, line.size() - 1), again, why) ||
                            !(again == r))
                          abort();
                        return true;
                      },
                      error, &warnings);
  }
  datum_free(bytes);
  vtfuzz::check_stream(s);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  HistoryRecord r;
  r.job_id = "hosta.1";
  r.step_id = "hosta.1.0";
  // Holds the field separator, a comma, a backslash and a newline, which must all survive in a
  // one-line record.
  r.job_name = "a|b,c\\d\n";
  r.owner = "alice";
  r.group = "staff";
  r.unix_group = "users";
  r.job_class = "short";
  r.queue_time = 1893456000;
  r.dispatch_time = 1893456060;
  r.completion_time = 1893459660;
  r.hosts = {"hosta", "hostb"};
  r.cpu_seconds = 12.25;
  r.exit_status = 256;
  r.rusage.user_usec = 12000000;
  r.rusage.system_usec = 250000;
  r.rusage.maxrss_kb = 1024;
  const std::string plain = formatHistoryLine(r, false), detail = formatHistoryLine(r, true);
  auto text = [&](const std::string& t) {
    return [t](VtStream& s) {
      datum d;
      d.dptr = const_cast<char*>(t.data());
      d.dsize = static_cast<int>(t.size());
      return s.route(d);
    };
  };
  const uint8_t settings = vtfuzz::settings(VT_PROTOCOL_VERSION, 0);
  seeds.add("two_records", settings, text(plain + detail));
  // Keeps 30 characters of the second line, so the image ends without a newline.
  seeds.add("torn_last_line", settings, text(plain + detail.substr(0, 30)));
  // The middle line is complete but has just four fields, with a good record on either side.
  seeds.add("bad_line", settings, text(plain + "1|x.1|x.1.0|n\n" + detail));
}
