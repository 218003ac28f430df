// A step's rusage as the schedd reads it from the startd's step report (model/StepRusage).
// A record read is valid and travels again unchanged.
#include <cstdlib>

#include "fuzz/FuzzSupport.h"
#include "model/StepRusage.h"

// Decodes one StepRusage from the bytes after the first and requires it to be valid, then encodes
// it and decodes that copy, which must compare equal. A read that fails must leave the object as a
// new one, with no half-filled fields; any breach aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  VtStream s(data + 1, size - 1);
  StepRusage u;
  if (s.skiprecord() && u.route(s)) {
    if (!u.valid()) abort();
    VtStream out;
    if (!u.route(out) || !out.endofrecord(1)) abort();
    // The copy is opened by hand as a received record: skiprecord, then decode, before route can
    // read it.
    VtStream in(out.buffer().data(), out.buffer().size());
    in.skiprecord();
    in.decode();
    StepRusage again;
    if (!again.route(in) || again != u) abort();
  } else if (u != StepRusage()) {
    abort();
  }
  vtfuzz::check_stream(s);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  StepRusage u;
  u.user_usec = 1500000;
  u.system_usec = 20000;
  u.maxrss_kb = 65536;
  u.minflt = 1200;
  u.nvcsw = 30;
  u.nivcsw = 4;
  const uint8_t settings = vtfuzz::settings(VT_PROTOCOL_VERSION, 0);
  seeds.add("measured", settings, [u](VtStream& s) mutable { return u.route(s); });
  seeds.add("negative", settings, [](VtStream& s) {
    for (int i = 0; i < 9; ++i) {
      // Writes 0, 1, 2, 3, -1, 5, 6, 7, 8: only the fifth value is negative.
      int64_t v = i == 4 ? -1 : i;
      if (!s.route(v)) return 0;
    }
    return 1;
  });
  seeds.add("short", settings, [](VtStream& s) {
    // One value where the seed above writes nine.
    int64_t v = 5;
    return s.route(v);
  });
}
