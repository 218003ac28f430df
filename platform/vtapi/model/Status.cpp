/*
 * Sends a Status as a single integer field and takes it back through do_insert, after the context
 * factory has built an empty one from the type code.
 */
#include "model/Status.h"

#include "core/ContextFactory.h"
#include "model/FieldRouting.h"

namespace {
const SpecificationName names[] = {{VT_STATUS_VALUE, "StatusValue"}};
const VT_Specification fields[] = {VT_STATUS_VALUE};

Context* alloc_status() { return new Status(); }

// The comma chain makes all three registrations run during static initialisation; the resulting 1
// has no meaning.
const int registered = (register_specification_names(names, 1), register_type_name(VT_TYPE_STATUS, "Status"),
                        context_factory().add_context_allocator(VT_TYPE_STATUS, &alloc_status), 1);
}  // namespace

Status::Status(int32_t value) : _value(value) { (void)registered; }

Status::~Status() = default;

int Status::encode(VtStream& s) {
  return route_fields(*this, s, fields, 1, "virtual int Status::encode(VtStream&)");
}

Element* Status::fetch(VT_Specification id) {
  return id == VT_STATUS_VALUE ? Element::allocate_int(_value) : nullptr;
}

int Status::do_insert(VT_Specification id, Element* v) {
  if (id == VT_STATUS_VALUE) return field_int(v, _value);
  return unknown_field(*this, id, "virtual int Status::do_insert(VT_Specification, Element*)");
}
