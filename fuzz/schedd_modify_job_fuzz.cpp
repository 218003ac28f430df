// The schedd's modify order (35): the modify request in the element form, with the central
// manager's change flags. No schedd process exists here, so each order that reads whole is
// refused as coming from no central manager.
#include "fuzz/FuzzSupport.h"
#include "core/Element.h"
#include "core/ValueElement.h"
#include "core/string.h"
#include "model/CmdParms.h"
#include "peers/schedd/ScheddOrders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<ModifyJobInboundCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("request", VT_PROTOCOL_VERSION, [](VtStream& s) {
    ElementString e(string("request"));
    return vtfuzz::write_header(s, ScheddOrders::MODIFY_JOB) && s.route(static_cast<Element&>(e));
  });
  using M = VtModifyParms;
  const struct {
    const char* name;
    int types[2];
    int count;   // of types
    bool text;
    int64_t values[2];
    int values_count;
  } orders[] = {
      {"add-minutes", {M::WCLIMIT_ADD_MIN | M::HARD_LIMIT_CHANGED | M::SOFT_LIMIT_CHANGED, 0}, 1, false, {10, 0}, 1},
      {"wall-clock", {M::WALL_CLOCK_LIMIT | M::HARD_LIMIT_CHANGED, M::SOFT_LIMIT_CHANGED}, 2, false, {7200, 7000}, 2},
      {"class", {M::JOB_CLASS, 0}, 1, true, {0, 0}, 1},
  };
  for (const auto& o : orders)
    seeds.add_records(o.name, VT_PROTOCOL_VERSION, [o](VtStream& s) {
      M m;
      for (int i = 0; i < o.count; ++i) m.types.insert(o.types[i]);
      for (int i = 0; i < o.values_count; ++i)
        m.values.insert(o.text ? Element::allocate_string("long")
                        : o.types[0] == (M::WCLIMIT_ADD_MIN | M::HARD_LIMIT_CHANGED | M::SOFT_LIMIT_CHANGED)
                            ? Element::allocate_int(static_cast<int>(o.values[i]))
                            : Element::allocate_int64(o.values[i]));
      m.steps.insert(string("host.1.0"));
      return vtfuzz::write_header(s, ScheddOrders::MODIFY_JOB) && s.route(static_cast<Element&>(m));
    });
}
