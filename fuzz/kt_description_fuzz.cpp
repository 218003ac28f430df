// The simulated Ketra bridge's machine description reader: the input's one record carries the
// file's bytes (an XDR opaque). A description it takes builds a machine whose every wire ends
// at one of its BPs or switches; one it refuses is named with the file, line and field.
#include <cstdlib>
#include <set>
#include <string>

#include "KtDescription.h"
#include "KtTopology.h"
#include "fuzz/FuzzSupport.h"

namespace {

void run(const std::string& text) {
  ketra::KtDescription d;
  std::string error;
  if (!ketra::parseKtDescription(text, "/fuzz/kt.desc", d, error)) {
    if (error.rfind("/fuzz/kt.desc", 0) != 0 || error.find(": ") == std::string::npos) abort();
    return;
  }
  int n = d.size[0] * d.size[1] * d.size[2];
  if (static_cast<int>(d.bp_ids.size()) != n) abort();
  ketra::KtTopology t = ketra::buildTopology(d, d.size);
  if (static_cast<int>(t.bp_index.size()) != n) abort();
  for (auto& w : t.wires) {
    for (const std::string* end : {&w.from, &w.to})
      if (!t.bp_index.count(*end) && !t.switch_index.count(*end)) abort();
  }
  if (t.wire_index.size() != t.wires.size()) abort();   // wire ids are unique
  if (d.switches == 0 && !t.wires.empty()) abort();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  VtStream s(data + 1, size - 1);
  datum file;
  if (s.skiprecord() && s.route(file) && file.dsize > 0 && file.dsize <= (16 << 10))
    run(std::string(file.dptr, static_cast<size_t>(file.dsize)));
  datum_free(file);
  vtfuzz::check_stream(s);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  const std::string base = "machine M\nbp_size 8 8 8\nionodes_per_bp 8\nstate_file s\n";
  struct Seed {
    const char* name;
    std::string text;
  } files[] = {
      {"cube", base + "size 2 2 2\n"},
      {"split_ring", base + "size 4 2 1\nring x 0 1 3 2\nsplit x 0 1\nsplit x 3 2\n"},
      {"named_bps", base + "size 3 1 1\nbp 0 0 0 M0 # first\nbp 2 0 0 M2\nswitches 0\n"},
      {"bad_ring", base + "size 3 1 1\nring x 0 0 1\n"},
  };
  for (const Seed& f : files) {
    std::string bytes = f.text;
    seeds.add(f.name, vtfuzz::settings(VT_PROTOCOL_VERSION, 0), [bytes](VtStream& s) {
      datum d;
      d.dptr = const_cast<char*>(bytes.data());
      d.dsize = static_cast<int>(bytes.size());
      return s.route(d);
    });
  }
}
