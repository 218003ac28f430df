// The startd's reply to the workload statistics query as VtQueryZormStat reads it: the
// result, then with 0 the step's figures. A reply that reads writes again and reads back the
// same.
#include <cstdlib>

#include "fuzz/FuzzSupport.h"
#include "client/VtQueryZormStat.h"

namespace {

// Feeds arbitrary bytes to the reply reader and aborts when a reply it accepted cannot be written,
// cannot be read again, or comes back with another result or other figures. The entry point
// decodes a record, checks the stream, writes the values to a second stream and reads them back
// through a third. The seed function supplies well-formed replies to start from.
bool same(const ZormStat& a, const ZormStat& b) {
  return a.step_id == b.step_id && a.cpu_snapshot == b.cpu_snapshot &&
         a.cpu_total == b.cpu_total && a.real_memory_snapshot == b.real_memory_snapshot &&
         a.real_memory_high_water == b.real_memory_high_water &&
         a.virtual_memory_snapshot == b.virtual_memory_snapshot &&
         a.virtual_memory_high_water == b.virtual_memory_high_water &&
         a.large_page_snapshot == b.large_page_snapshot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VtStream s(data, size);
  // One input may hold several records; at most 16 are tried, and the loop ends at the first one
  // that cannot be skipped to or read.
  for (int n = 0; n < 16; ++n) {
    s.decode();
    if (!s.skiprecord()) break;
    int32_t result = 0;
    ZormStat stat;
    int ok = VtQueryZormStat::readReply(s, result, stat);
    vtfuzz::check_stream(s);
    if (!ok) break;
    VtStream w;
    if (!VtQueryZormStat::writeReply(w, result, &stat)) abort();
    VtStream r(w.buffer().data(), w.buffer().size());
    r.decode();
    int32_t again = 0;
    ZormStat back;
    // Figures are compared only for OK, as another result comes without them.
    if (!r.skiprecord() || !VtQueryZormStat::readReply(r, again, back) || again != result ||
        (result == VtQueryZormStat::OK && !same(stat, back)))
      abort();
  }
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("figures", VT_PROTOCOL_VERSION, [](VtStream& s) {
    ZormStat stat;
    stat.step_id = "host.1.0";
    stat.cpu_snapshot = 12;
    stat.cpu_total = 4200;
    stat.real_memory_snapshot = 1024;
    stat.real_memory_high_water = 2048;
    stat.virtual_memory_snapshot = 8192;
    stat.virtual_memory_high_water = 9000;
    int32_t result = VtQueryZormStat::OK;
    return s.route(result) && stat.route(s);
  });
  for (int32_t code : {2, 3, -1})
    seeds.add_records("result-" + std::to_string(code), VT_PROTOCOL_VERSION, [code](VtStream& s) {
      int32_t result = code;
      return s.route(result);
    });
}
