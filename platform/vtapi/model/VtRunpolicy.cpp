/*
 * Moves a run policy and its run classes through streams and gives access to their plain fields by
 * specification id. The encode methods hand an id table to route_fields, while fetch and do_insert
 * switch over the same ids, so a new plain field needs a table entry and a case in both. The class
 * list is in neither switch: VtRunpolicy::encode routes it by hand after the other fields, and
 * VtRunpolicy::decode takes it back under its own id.
 */
#include "model/VtRunpolicy.h"

#include "core/ContextFactory.h"
#include "model/FieldRouting.h"
#include "core/VtStream.h"

namespace {
const SpecificationName names[] = {
    {VT_RUNCLASS_NAME, "RunclassName"},
    {VT_RUNCLASS_INITIATORS, "RunclassInitiators"},
    {VT_RUNCLASS_DRAIN, "RunclassDrain"},
    {VT_RUNCLASS_STARTERS_IN_USE, "RunclassStartersInUse"},
    {VT_RUNPOLICY_CLASSES, "RunpolicyClasses"},
    {VT_RUNPOLICY_MAX_STARTERS, "RunpolicyMaxStarters"},
    {VT_RUNPOLICY_MAX_DSTG_STARTERS, "RunpolicyMaxDstgStarters"},
    {VT_RUNPOLICY_START_EXPR, "RunpolicyStartExpr"},
    {VT_RUNPOLICY_MACHINE_MODE, "RunpolicyMachineMode"},
};
const VT_Specification class_fields[] = {VT_RUNCLASS_NAME, VT_RUNCLASS_INITIATORS, VT_RUNCLASS_DRAIN,
                                         VT_RUNCLASS_STARTERS_IN_USE};
// VT_RUNPOLICY_CLASSES must stay out of this table: fetch answers null for it and do_insert treats
// it as unknown.
const VT_Specification policy_fields[] = {VT_RUNPOLICY_MAX_STARTERS, VT_RUNPOLICY_MAX_DSTG_STARTERS,
                                          VT_RUNPOLICY_START_EXPR, VT_RUNPOLICY_MACHINE_MODE};

Context* alloc_runclass() { return new VtRunclass(); }
Context* alloc_runpolicy() { return new VtRunpolicy(); }

// The comma expression makes the registrations during static initialization and then yields 1, the
// value kept. The constructors merely mention the constant, which does no work when an object is
// made.
const int registered = (register_specification_names(names, sizeof names / sizeof names[0]),
                        register_type_name(VT_TYPE_RUNCLASS, "VtRunclass"),
                        register_type_name(VT_TYPE_RUNPOLICY, "VtRunpolicy"),
                        context_factory().add_context_allocator(VT_TYPE_RUNCLASS, &alloc_runclass),
                        context_factory().add_context_allocator(VT_TYPE_RUNPOLICY, &alloc_runpolicy), 1);
}  // namespace

VtRunclass::VtRunclass() { (void)registered; }

VtRunclass::VtRunclass(const string& name, int32_t initiators) : _name(name), _initiators(initiators) {
  (void)registered;
}

VtRunclass::~VtRunclass() = default;

int VtRunclass::encode(VtStream& s) {
  return route_fields(*this, s, class_fields, sizeof class_fields / sizeof class_fields[0],
                      "virtual int VtRunclass::encode(VtStream&)");
}

Element* VtRunclass::fetch(VT_Specification id) {
  switch (id) {
    case VT_RUNCLASS_NAME:
      return Element::allocate_string(_name);
    case VT_RUNCLASS_INITIATORS:
      return Element::allocate_int(_initiators);
    case VT_RUNCLASS_DRAIN:
      return Element::allocate_int(_drain);
    case VT_RUNCLASS_STARTERS_IN_USE:
      return Element::allocate_int(_starters_in_use);
    default:
      return nullptr;
  }
}

int VtRunclass::do_insert(VT_Specification id, Element* v) {
  switch (id) {
    case VT_RUNCLASS_NAME:
      return field_string(v, _name);
    case VT_RUNCLASS_INITIATORS:
      return field_int(v, _initiators);
    case VT_RUNCLASS_DRAIN:
      return field_int(v, _drain);
    case VT_RUNCLASS_STARTERS_IN_USE:
      return field_int(v, _starters_in_use);
    default:
      return unknown_field(*this, id, "virtual int VtRunclass::do_insert(VT_Specification, Element*)");
  }
}

Element* VtRunclass::key() { return Element::allocate_string(_name); }

int VtRunclass::matches(Element* key) {
  string k;
  // The result of field_string is tested first, so a key that gives no string matches nothing, not
  // even a class whose name is empty.
  return field_string(key, k) && k == _name;
}

VtRunpolicy::VtRunpolicy() { (void)registered; }

VtRunpolicy::~VtRunpolicy() = default;

int VtRunpolicy::encode(VtStream& s) {
  if (!route_fields(*this, s, policy_fields, sizeof policy_fields / sizeof policy_fields[0],
                    "virtual int VtRunpolicy::encode(VtStream&)"))
    return 0;
  // The list goes out as its id followed by its content, the layout decode relies on. The id is
  // copied to a local because xdr_int needs an address, and the list is not routed when the id
  // fails.
  int code = VT_RUNPOLICY_CLASSES;
  return xdr_int(s.xdr(), &code) && _classes.route(s);
}

int VtRunpolicy::decode(VT_Specification id, VtStream& s) {
  // The id has already been read from the stream when this runs, so only the list itself is left
  // to route; other ids go to the base class.
  if (id == VT_RUNPOLICY_CLASSES) return _classes.route(s);
  return Context::decode(id, s);
}

Element* VtRunpolicy::fetch(VT_Specification id) {
  switch (id) {
    case VT_RUNPOLICY_MAX_STARTERS:
      return Element::allocate_int(_max_starters);
    case VT_RUNPOLICY_MAX_DSTG_STARTERS:
      return Element::allocate_int(_max_dstg_starters);
    case VT_RUNPOLICY_START_EXPR:
      return Element::allocate_string(_start_expr);
    case VT_RUNPOLICY_MACHINE_MODE:
      return Element::allocate_string(_machine_mode);
    default:
      return nullptr;
  }
}

int VtRunpolicy::do_insert(VT_Specification id, Element* v) {
  switch (id) {
    case VT_RUNPOLICY_MAX_STARTERS:
      return field_int(v, _max_starters);
    case VT_RUNPOLICY_MAX_DSTG_STARTERS:
      return field_int(v, _max_dstg_starters);
    case VT_RUNPOLICY_START_EXPR:
      return field_string(v, _start_expr);
    case VT_RUNPOLICY_MACHINE_MODE:
      return field_string(v, _machine_mode);
    default:
      return unknown_field(*this, id, "virtual int VtRunpolicy::do_insert(VT_Specification, Element*)");
  }
}

// Walks the list from its start (a null cursor) and stops at the first equal name. With two
// classes of one name, the later one is therefore not reachable through this method.
VtRunclass* VtRunpolicy::runclass(const string& name) {
  ContextList<VtRunclass>::cursor_t cur = nullptr;
  while (VtRunclass* rc = _classes.list().next(cur))
    if (rc->_name == name) return rc;
  return nullptr;
}

// Appends without looking for a class of the same name; a caller that needs names to be unique
// checks with runclass first. The cursor is only there for the call and is dropped.
void VtRunpolicy::addRunclass(VtRunclass* rc) {
  ContextList<VtRunclass>::cursor_t cur = nullptr;
  _classes.insert_last(rc, cur);
}
