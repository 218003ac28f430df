// The fair share query's answer as the commands read it (VtFairShareObject::readAnswer): each
// record of the input is one answer, number_of_entries, the heading ints and the five
// counted vectors, or a refusal; then the ending integer.
#include "fuzz/FuzzSupport.h"

#include "client/VtFairShare.h"
#include "core/Element.h"
#include "core/ValueElement.h"
#include "util/Vector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VtStream s(data, size);
  for (int n = 0; n < 4; ++n) {
    s.decode();
    if (!s.skiprecord()) break;
    VtFairShareObject o;
    int32_t refusal = 0, ending = -1;
    std::string why;
    if (o.readAnswer(s, refusal, ending, why) && refusal == 0) {
      // What read holds one value per entry in every list.
      const size_t n_names = o.names.size();
      if (o.types.size() != n_names || o.allocated.size() != n_names || o.used.size() != n_names ||
          o.used_kt.size() != n_names)
        __builtin_trap();
    }
    vtfuzz::check_stream(s);
  }
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  auto answer = [](int entries) {
    return [entries](VtStream& s) {
      int32_t head[4] = {entries, 1800000000, 100, 168};
      if (entries < 0) {
        if (!xdr_int(s.xdr(), &head[0])) return 0;
      } else {
        for (int32_t& v : head)
          if (!xdr_int(s.xdr(), &v)) return 0;
        Vector<string> names(0, 5);
        Vector<int> values(0, 5);
        for (int i = 0; i < entries; ++i) {
          names.insert(string(i ? "staff" : "alice"));
          values.insert(i);
        }
        if (!names.route(s)) return 0;
        for (int k = 0; k < 4; ++k)
          if (!values.route(s)) return 0;
      }
      Element* end = Element::allocate_int(entries < 0 ? 0 : 1);
      int ok = s.route(*end);
      end->deallocate();
      return ok;
    };
  };
  seeds.add_records("two-entries", VT_PROTOCOL_VERSION, answer(2));
  seeds.add_records("none", VT_PROTOCOL_VERSION, answer(0));
  seeds.add_records("refused", VT_PROTOCOL_VERSION, answer(-41));
}
