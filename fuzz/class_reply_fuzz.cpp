// The class query's answer as the commands read it (VtClassObject::readAnswer): each record
// of the input is one answer, the class names, the maximum slots, the free slots and the
// constraint words, then the ending integer. Whatever was read is deleted.
#include "fuzz/FuzzSupport.h"

#include <vector>

#include "client/VtClassObject.h"
#include "core/Element.h"
#include "core/ValueElement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VtStream s(data, size);
  for (int n = 0; n < 4; ++n) {
    s.decode();
    if (!s.skiprecord()) break;
    std::vector<VtClassObject*> classes;
    int32_t ending = -1;
    VtClassObject::readAnswer(s, classes, ending);
    for (VtClassObject* c : classes) delete c;
    vtfuzz::check_stream(s);
  }
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  auto answer = [](int classes) {
    return [classes](VtStream& s) {
      SimpleVector<string> names(0, 5);
      for (int i = 0; i < classes; ++i) names.insert(string(i ? "long" : "short"));
      ElementArray a(names);
      if (!s.route(static_cast<Element&>(a))) return 0;
      for (int k = 0; k < 3; ++k) {
        int32_t head[3] = {VT_TYPE_ARRAY, VT_TYPE_INT, classes};
        for (int32_t& v : head)
          if (!xdr_int(s.xdr(), &v)) return 0;
        for (int i = 0; i < classes; ++i) {
          int32_t v = k == 2 ? 1 : 4 - i;
          if (!xdr_int(s.xdr(), &v)) return 0;
        }
      }
      Element* end = Element::allocate_int(0);
      int ok = s.route(*end);
      end->deallocate();
      return ok;
    };
  };
  seeds.add_records("two-classes", VT_PROTOCOL_VERSION, answer(2));
  seeds.add_records("none", VT_PROTOCOL_VERSION, answer(0));
}
