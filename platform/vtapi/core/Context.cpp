/*
 * Sends and receives records as a type code, a series of field ids with values, and an end marker,
 * and supplies defaults that derived records override. When decoding, route reads each id and
 * passes it to decode, which reads the value and hands it to insert. Named attributes and a
 * reference count are also kept here.
 */
#include "core/Context.h"

#include <cstdio>

#include "core/ContextFactory.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "core/VtStream.h"

Context::Context() = default;

Context::~Context() = default;

int Context::route(VtStream& s) {
  if (s.encoding()) {
    if (!route_type_code(s) || !encode(s)) return 0;
    int end = VT_SPEC_END_OF_FIELDS;
    return xdr_int(s.xdr(), &end);
  }
  if (!s.decoding()) return 0;
  if (!route_type_code(s)) return 0;
  if (s._route_depth >= VtStream::MAX_ROUTE_DEPTH) {
    dprintfx(D_ALWAYS, "%s: Records nested deeper than %d levels refused.\n", dprintf_command(),
             VtStream::MAX_ROUTE_DEPTH);
    return 0;
  }
  // Decoding a field can lead back into route for a nested record, so the depth is kept in the
  // stream. The loop leaves by break, not return, so that the decrement below is reached.
  ++s._route_depth;
  int ok = 0;
  for (;;) {
    int id = 0;
    if (!xdr_int(s.xdr(), &id)) break;
    if (id == VT_SPEC_END_OF_FIELDS) {
      ok = 1;
      break;
    }
    if (!decode(id, s)) break;
  }
  --s._route_depth;
  return ok;
}

int Context::encode(VtStream&) { return 1; }

int Context::decode(VT_Specification id, VtStream& s) {
  Element* value = nullptr;
  if (!Element::route_decode(s, value)) return 0;
  if (!value) return 1;   // the null element: no value for this field
  return insert(id, value);
}

Element* Context::fetch(VT_Specification) { return nullptr; }

void Context::ElementRelease::operator()(Element* e) const {
  if (e) e->deallocate();
}

// Takes over the value when both arguments are set; an earlier value of that name is deallocated.
void Context::addAttribute(const char* name, Element* value) {
  if (name == nullptr || value == nullptr) return;
  if (!_attributes) _attributes = std::make_unique<std::map<std::string, std::unique_ptr<Element, ElementRelease>>>();
  (*_attributes)[name].reset(value);
}

// Returns a new element that the caller must deallocate: integers become 64-bit, other types
// become text.
Element* Context::attribute(const char* name) const {
  if (!_attributes || name == nullptr) return nullptr;
  auto it = _attributes->find(name);
  if (it == _attributes->end()) return nullptr;
  const Element* e = it->second.get();
  if (e->type() == VT_TYPE_INT || e->type() == VT_TYPE_INT64) {
    int64_t v = 0;
    e->to_int64(v);
    return Element::allocate_int64(v);
  }
  string text;
  e->to_string(text);
  return Element::allocate_string(text);
}

Element* Context::fetch(const char* name) {
  // An attribute hides a specification of the same name.
  if (Element* a = attribute(name)) return a;
  VT_Specification id = specification_code(name);
  return id ? fetch(id) : nullptr;
}

int Context::fetch_value(const char*, VariableValue&, VariableMemo*) { return FETCH_ELEMENT; }

bool Context::has_attribute(const char* name) const { return _attributes->count(name) != 0; }

uint32_t Context::new_variable_class() {
  static std::atomic<uint32_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A plain value is deallocated here whatever do_insert returns, so do_insert must not keep its
// pointer. A record stays with do_insert on success and is discarded on refusal.
int Context::insert(VT_Specification id, Element* value) {
  Context* record = dynamic_cast<Context*>(value);
  int r = do_insert(id, value);
  if (record == nullptr) {
    if (value) value->deallocate();
  } else if (r == 0) {
    discard(record);
  }
  return r;
}

int Context::do_insert(VT_Specification, Element*) { return 0; }

void Context::discard(Element* e) {
  Context* record = dynamic_cast<Context*>(e);
  if (record != nullptr) {
    // A record that still has references is left to their holders.
    if (record->display_ref() == 0) delete record;
  } else if (e != nullptr) {
    e->deallocate();
  }
}

int Context::get_ref(const char*) { return _refs.get(); }

int Context::rel_ref(const char* label) {
  int n = _refs.rel();
  if (n < 0) {
    char msg[256];
    snprintf(msg, sizeof msg, "reference count of %s %p is %d after release by %s", type_name(),
             static_cast<void*>(this), n, label ? label : "(none)");
    VT_FATAL(msg);
  }
  // The object may be gone after this, so the result comes from the local n.
  if (n == 0) delete this;
  return n;
}

int Context::display_ref() { return _refs.value(); }

int Context::route_variable(VtStream& s, VT_Specification id) {
  Element* e = fetch(id);
  if (!e) return 0;
  int code = id;
  int ok = xdr_int(s.xdr(), &code) && e->route(s);
  // The fetched element is released whether or not the writing succeeded.
  e->deallocate();
  return ok;
}

Context* Context::allocate_context(int type) { return context_factory().allocate_context(type); }
