#include "model/VtAdapter.h"

#include "core/ContextFactory.h"
#include "core/VtStream.h"
#include "log/Printer.h"

namespace {
Context* alloc_adapter() { return new VtAdapter(); }
const int registered = (register_type_name(VT_TYPE_ADAPTER, "VtAdapter"),
                        context_factory().add_context_allocator(VT_TYPE_ADAPTER, &alloc_adapter), 1);
}  // namespace

VtAdapter::VtAdapter() { (void)registered; }

VtAdapter::~VtAdapter() = default;

int32_t VtAdapter::networkTypeCode() const {
  if (_network_type == string("ethernet")) return 1;
  if (_network_type == string("multilink")) return 2;
  return 0;
}

int VtAdapter::encode(VtStream& s) {
  int id = VT_ADAPTER_NAME;
  if (!s.route(id) || !s.route(_name)) return 0;
  id = VT_ADAPTER_NETWORK_TYPE;
  return s.route(id) && s.route(_network_type);
}

int VtAdapter::decode(VT_Specification id, VtStream& s) {
  if (id == VT_ADAPTER_NAME) return s.route(_name);
  if (id == VT_ADAPTER_NETWORK_TYPE) return s.route(_network_type);
  dprintfx(D_ALWAYS, "%s: field %d of %s not recognized.\n", dprintf_command(), id, type_name());
  return 0;
}

void VtAdapter::takeReported(const VtAdapter& reported) { _network_type = reported._network_type; }
