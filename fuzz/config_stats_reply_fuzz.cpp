// The master's answer to 13 as a requester reads it: the acknowledgement, then with 0 the
// configuration statistics (VtConfigStats::route: the master file, at most 16 files, the
// database part). Statistics that read are routed again and read back the same, in a
// stream and as the segment's bytes (toBytes, fromBytes).
#include <cstdlib>

#include "config/VtConfigStats.h"
#include "fuzz/FuzzSupport.h"

namespace {

void round_trip(const VtConfigStats& stats) {
  VtStream w;
  VtConfigStats copy = stats;
  int ack = 0;
  if (!w.route(ack) || !copy.route(w) || !w.endofrecord(1)) abort();
  VtStream r(w.buffer().data(), w.buffer().size());
  r.decode();
  int again = -1;
  VtConfigStats back;
  if (!r.skiprecord() || !r.route(again) || again != 0 || !back.route(r) || back != stats) abort();
  std::string bytes = stats.toBytes();
  VtConfigStats from;
  if (bytes.empty() || !from.fromBytes(bytes.data(), bytes.size()) || from != stats) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VtStream s(data, size);
  for (int n = 0; n < 16; ++n) {
    s.decode();
    if (!s.skiprecord()) break;
    int32_t ack = 0;
    if (!s.route(ack)) break;
    VtConfigStats stats;
    int ok = ack == 0 ? stats.route(s) : 1;
    vtfuzz::check_stream(s);
    if (!ok) {
      // A record that fails leaves the statistics empty.
      if (stats != VtConfigStats()) abort();
      break;
    }
    if (ack == 0) {
      if (stats.files().size() > VtConfigStats::MAX_FILES ||
          stats.databasePart().size() > VtConfigStats::MAX_DB_PART)
        abort();
      round_trip(stats);
    }
  }
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  VtConfigStats stats;
  stats.setMasterFile("/etc/Vantrel.cfg");
  stats.addFile(VtConfigStats::FileStat::of("/etc/hostname"));
  stats.addFile(VtConfigStats::FileStat::of("/no/such/file"));
  stats.setDatabasePart(std::string("\x01\x00\x00\x00seq 42", 10));
  seeds.add_records("statistics", VT_PROTOCOL_VERSION, [stats](VtStream& s) {
    int ack = 0;
    VtConfigStats copy = stats;
    return s.route(ack) && copy.route(s);
  });
  // At the bound: sixteen files.
  VtConfigStats full;
  full.setMasterFile("/etc/Vantrel.cfg");
  for (size_t i = 0; i < VtConfigStats::MAX_FILES; ++i)
    full.addFile(VtConfigStats::FileStat::of(i % 2 ? "/etc/hostname" : "/etc/passwd"));
  seeds.add_records("sixteen-files", VT_PROTOCOL_VERSION, [full](VtStream& s) {
    int ack = 0;
    VtConfigStats copy = full;
    return s.route(ack) && copy.route(s);
  });
  seeds.add_records("not-database", VT_PROTOCOL_VERSION, [](VtStream& s) {
    int ack = -1;
    return s.route(ack);
  });
  seeds.add_records("no-statistics", VT_PROTOCOL_VERSION, [](VtStream& s) {
    int ack = -2;
    return s.route(ack);
  });
}
