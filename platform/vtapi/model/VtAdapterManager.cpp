/*
 * Groups switch adapters under one adapter record and owns them. The stream form is the plain
 * adapter's fields, then the member id, the count and each member in turn; decode() rebuilds the
 * list in that order.
 */
#include "model/VtAdapterManager.h"

#include <memory>

#include "core/ContextFactory.h"
#include "core/VtStream.h"
#include "log/Printer.h"

namespace {
Context* alloc_adapter_manager() { return new VtAdapterManager(); }
const int registered =
    (register_type_name(VT_TYPE_ADAPTER_MANAGER, "VtAdapterManager"),
     context_factory().add_context_allocator(VT_TYPE_ADAPTER_MANAGER, &alloc_adapter_manager), 1);
}  // namespace

VtAdapterManager::VtAdapterManager() { (void)registered; }

VtAdapterManager::~VtAdapterManager() {
  for (int i = 0; i < _adapters.size(); ++i) delete _adapters[i];
}

// Stops at the first member for which the functor gives 0 and returns that 0; an empty manager
// gives 1.
int VtAdapterManager::traverse(AdapterFunctor& f) const {
  int rc = 1;
  for (int i = 0; i < _adapters.size() && rc; ++i) rc = f(_adapters[i]);
  return rc;
}

string& VtAdapterManager::format(string& out, int indent) const {
  for (int i = 0; i < indent; ++i) out += ' ';
  out += adapterName();
  out += "(";
  out += networkType();
  out += ",aggregate,members=";
  out += _adapters.size();
  out += ")";
  return out;
}

int VtAdapterManager::encode(VtStream& s) {
  if (!VtAdapter::encode(s)) return 0;
  int id = VT_ADAPTER_MANAGER_ADAPTERS, n = _adapters.size();
  if (!s.route(id) || !s.route(n)) return 0;
  for (int i = 0; i < n; ++i)
    if (!_adapters[i]->route(s)) return 0;
  return 1;
}

int VtAdapterManager::decode(VT_Specification id, VtStream& s) {
  if (id != VT_ADAPTER_MANAGER_ADAPTERS) return VtAdapter::decode(id, s);
  int n = 0;
  if (!s.route(n)) return 0;
  // The count is checked before the old members are deleted, so a refused count leaves the list
  // unchanged.
  if (n < 0 || n > MAX_ADAPTERS) {
    dprintfx(D_ALWAYS, "%s: %s with %d members refused (at most %d).\n", dprintf_command(),
             type_name(), n, MAX_ADAPTERS);
    return 0;
  }
  for (int i = 0; i < _adapters.size(); ++i) delete _adapters[i];
  _adapters.clear();
  for (int i = 0; i < n; ++i) {
    auto a = std::make_unique<VtSwitchAdapter>();
    // A member that fails to route is freed by its unique_ptr; those read before it stay in the
    // list, and the former members are already gone.
    if (!a->route(s)) return 0;
    addAdapter(a.release());
  }
  return 1;
}
