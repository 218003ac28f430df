// The multicluster query's answer as the commands read it (kind 8 of the C query,
// MClusterStatus::readAnswer): each record of the input is one answer, MClusterStatus
// records, the schedd's version text and the ending integer. An answer that reads is
// written again and must read back the same; whatever was read is released.
#include "fuzz/FuzzSupport.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "core/Element.h"
#include "core/ValueElement.h"
#include "model/MClusterStatus.h"

namespace {

// Reads up to four answers from one stream; each one that decodes is written to a new stream, read
// back and compared. write_answer serves both this round trip and the seeds, so they share one
// layout: records, version text, ending integer. Records are reference counted, and release gives
// back one reference for each under the tag kWho.
const char* const kWho = "mcluster_reply_fuzz";

// After the first failure the remaining routes are skipped through ok, with no early return, so
// end is still deallocated.
int write_answer(VtStream& s, std::vector<MClusterStatus*>& records, const std::string& version, int32_t ending) {
  int ok = 1;
  for (MClusterStatus* r : records) ok = ok && s.route(*r);
  string v(version.c_str());
  ElementString text(v);
  Element* end = Element::allocate_int(ending);
  ok = ok && s.route(text) && s.route(*end);
  end->deallocate();
  return ok;
}

// Clearing the vector leaves no pointers to records whose reference has been given up.
void release(std::vector<MClusterStatus*>& records) {
  for (MClusterStatus* r : records) r->rel_ref(kWho);
  records.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VtStream s(data, size);
  for (int n = 0; n < 4; ++n) {
    s.decode();
    if (!s.skiprecord()) break;
    std::vector<MClusterStatus*> records;
    std::string version, why;
    int32_t ending = -1;
    if (MClusterStatus::readAnswer(s, records, version, ending, why)) {
      VtStream out;
      if (!write_answer(out, records, version, ending) || !out.endofrecord(1)) abort();
      VtStream back(out.buffer().data(), out.buffer().size());
      std::vector<MClusterStatus*> again;
      std::string version2;
      int32_t ending2 = -1;
      // The sizes must match before the loop below, which runs to again.size() and indexes records
      // with the same i.
      if (!back.skiprecord() || !MClusterStatus::readAnswer(back, again, version2, ending2, why) ||
          again.size() != records.size() || version2 != version || ending2 != ending)
        abort();
      // Comparing by index also checks the order. Only name and local are compared, not the port,
      // security or lists.
      for (size_t i = 0; i < again.size(); ++i)
        if (again[i]->name != records[i]->name || again[i]->local != records[i]->local) abort();
      release(again);
    }
    // Outside the if because a failed read may already have added records.
    release(records);
    vtfuzz::check_stream(s);
  }
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("two-clusters", VT_PROTOCOL_VERSION, [](VtStream& s) {
    std::vector<MClusterStatus*> records;
    for (const char* name : {"alpha", "beta"}) {
      MClusterStatus* r = new MClusterStatus();
      // Takes the reference that release later drops.
      r->get_ref(kWho);
      r->name = name;
      // The vector is still empty for alpha, which becomes local with 1; beta gets 0.
      r->local = records.empty() ? 1 : 0;
      r->inbound_schedd_port = 9605;
      r->security = "SSL";
      r->lists[MClusterStatus::OUTBOUND_HOSTS].insert(string("node1"));
      r->lists[MClusterStatus::EXCLUDE_USERS].insert(string("mallory"));
      records.push_back(r);
    }
    int ok = write_answer(s, records, "Vantrel_schedd   1.0.0.0  vt100", 0);
    release(records);
    return ok;
  });
  // An answer without records still carries its version text, here empty, and its ending integer.
  seeds.add_records("none", VT_PROTOCOL_VERSION, [](VtStream& s) {
    std::vector<MClusterStatus*> none;
    return write_answer(s, none, "", 1);
  });
}
