// The central manager's fair share save-file reader: the input's one record carries the
// file's bytes (an XDR opaque). A file the reader takes is merged into a table, saved and
// read again, which must give back as many records.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cm/fairshare/cmFairShareHashtable.h"
#include "fuzz/FuzzSupport.h"
#include "model/FairShareData.h"

namespace {

// Takes a file image out of the input, restores a table from it through an in-memory FILE, merges
// that into an empty table, then saves and restores the result, aborting if the second restore
// fails or its count differs. The seeds are written as readable text, and shifted gives them the
// stored form by adding SAVE_SHIFT to every byte except newlines. Fuzzed bytes reach the reader as
// they come.
std::string shifted(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c != '\n') c = static_cast<char>(static_cast<unsigned char>(c) + cmFairShareHashtable::SAVE_SHIFT);
  return out;
}

// The caller owns the returned table; null means the stream could not be opened or the reader gave
// no table. The const_cast holds because the stream is opened for reading only.
FairShareHashtable* restore(cmFairShareHashtable& table, const char* bytes, size_t size) {
  FILE* f = fmemopen(const_cast<char*>(bytes), size, "r");
  if (!f) return nullptr;
  FairShareHashtable* t = table.restoreFromFile(f, "FairShareHashtableWithDataRestoredFromfuzz");
  fclose(f);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  VtStream s(data + 1, size - 1);
  datum file;
  // Sizes from 1 to 65536 bytes go on, so fmemopen is not handed an empty buffer.
  if (s.skiprecord() && s.route(file) && file.dsize > 0 && file.dsize <= (64 << 10)) {
    cmFairShareHashtable table("globalCMFairShareHashtable");
    std::unique_ptr<FairShareHashtable> restored(restore(table, file.dptr, static_cast<size_t>(file.dsize)));
    if (restored) {
      table.receiveNewData(string("fuzz"), restored.get(), "fuzz");
      char* saved = nullptr;
      size_t saved_size = 0;
      FILE* out = open_memstream(&saved, &saved_size);
      if (out && table.saveToFile(out) == 0) {
        // open_memstream brings saved and saved_size up to date only on a flush or close, so the
        // close must come before the restore. Clearing out keeps the later fclose from closing it
        // twice.
        fclose(out);
        out = nullptr;
        std::unique_ptr<FairShareHashtable> again(restore(table, saved, saved_size));
        if (!again || again->count() != table.count()) abort();
      }
      if (out) fclose(out);
      // The buffer is malloc memory left to the caller, and can be freed only once the stream is
      // closed.
      free(saved);
    }
  }
  datum_free(file);
  vtfuzz::check_stream(s);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  struct Seed {
    const char* name;
    std::string text;
  } files[] = {
      {"users_and_groups", "1600000000\nalice 0 120.5 0\nstaff 1 30 7.25\nbob 0 1e3\n"},
      {"time_only", "1600000000\n"},
      {"bad_type", "1600000000\nalice 2 1 0\n"},
  };
  for (const Seed& f : files) {
    std::string bytes = shifted(f.text);
    seeds.add(f.name, vtfuzz::settings(VT_PROTOCOL_VERSION, 0), [bytes](VtStream& s) {
      datum d;
      // Points into the lambda's own copy of the text, which lives through the route call.
      d.dptr = const_cast<char*>(bytes.data());
      d.dsize = static_cast<int>(bytes.size());
      return s.route(d);
    });
  }
}
