/*
 * Accounts for the use of a named resource, as a total in use and as amounts per label. The labels
 * and amounts are parallel arrays: entry i of one belongs to entry i of the other, and they must
 * grow and shrink together. consume() adds to a label, release() sets its amount to 0 but keeps
 * the entry, and scrub() later drops such entries. VtResourceList applies these steps to its
 * members.
 */
#include "model/VtResource.h"

#include <strings.h>

#include "core/ContextFactory.h"
#include "model/FieldRouting.h"

namespace {
const SpecificationName names[] = {
    {VT_RESOURCE_NAME, "ResourceName"},
    {VT_RESOURCE_TOTAL, "ResourceTotal"},
    {VT_RESOURCE_USED, "ResourceUsed"},
};
// Labels and their amounts are not routed, so a receiver knows how much is in use but not by whom.
const VT_Specification fields[] = {VT_RESOURCE_NAME, VT_RESOURCE_TOTAL, VT_RESOURCE_USED};

Context* alloc_resource() { return new VtResource(); }
Context* alloc_resource_list() { return new VtResourceList(); }

const int registered =
    (register_specification_names(names, sizeof names / sizeof names[0]),
     register_type_name(VT_TYPE_RESOURCE, "VtResource"),
     register_type_name(VT_TYPE_RESOURCE_LIST, "VtResourceList"),
     context_factory().add_context_allocator(VT_TYPE_RESOURCE, &alloc_resource),
     context_factory().add_context_allocator(VT_TYPE_RESOURCE_LIST, &alloc_resource_list), 1);
}  // namespace

VtResource::VtResource() { (void)registered; }

VtResource::VtResource(const string& name, uint64_t total) : _name(name), _total(total) { (void)registered; }

VtResource::~VtResource() = default;

int VtResource::encode(VtStream& s) {
  return route_fields(*this, s, fields, sizeof fields / sizeof fields[0],
                      "virtual int VtResource::encode(VtStream&)");
}

Element* VtResource::fetch(VT_Specification id) {
  switch (id) {
    case VT_RESOURCE_NAME:
      return Element::allocate_string(_name);
    case VT_RESOURCE_TOTAL:
      return Element::allocate_int64(static_cast<int64_t>(_total));
    case VT_RESOURCE_USED:
      return Element::allocate_int64(static_cast<int64_t>(_used));
    default:
      return nullptr;
  }
}

int VtResource::do_insert(VT_Specification id, Element* v) {
  int64_t n = 0;
  switch (id) {
    case VT_RESOURCE_NAME:
      return field_string(v, _name);
    case VT_RESOURCE_TOTAL:
      // Negative values are refused because the cast would make them huge: -1 would become
      // 18446744073709551615.
      if (!field_int64(v, n) || n < 0) return 0;
      _total = static_cast<uint64_t>(n);
      return 1;
    case VT_RESOURCE_USED:
      if (!field_int64(v, n) || n < 0) return 0;
      _used = static_cast<uint64_t>(n);
      return 1;
    default:
      return unknown_field(*this, id, "virtual int VtResource::do_insert(VT_Specification, Element*)");
  }
}

Element* VtResource::key() { return Element::allocate_string(_name); }

int VtResource::matches(Element* key) {
  string k;
  return field_string(key, k) && k == _name;
}

void VtResource::consume(uint64_t amount, const string& label) {
  // Returning early keeps a zero amount from creating an entry for its label.
  if (amount == 0) return;
  _used = add_clamped(_used, amount);
  // A known label grows in place: 3 and then 2 for the same label give one entry of 5, with both
  // amounts added to _used.
  int at = _labels.locate(label, 0);
  if (at >= 0) {
    _amounts[at] = add_clamped(_amounts[at], amount);
    return;
  }
  _labels.insert(label);
  _amounts.insert(amount);
}

// Returns what the label held, or 0 when it is unknown or already released. The entry stays, so a
// later consume() with that label finds it again.
uint64_t VtResource::release(const string& label) {
  int at = _labels.locate(label, 0);
  if (at < 0) return 0;
  uint64_t amount = _amounts[at];
  _amounts[at] = 0;
  // Stops at 0 instead of wrapping round: 8 in use less 5 gives 3, but 3 in use less 5 gives 0.
  // _used can be the smaller one, since do_insert sets it without regard to the labels.
  _used = amount > _used ? 0 : _used - amount;
  return amount;
}

// Rebuilds both arrays without the zero entries and in the same order. _used needs no change, as
// the dropped entries held nothing, but indexes into the arrays taken earlier no longer fit.
void VtResource::scrub() {
  SimpleVector<string> labels(0, 5);
  SimpleVector<uint64_t> amounts(0, 5);
  for (int i = 0; i < _labels.size(); ++i) {
    if (_amounts[i] == 0) continue;
    labels.insert(_labels[i]);
    amounts.insert(_amounts[i]);
  }
  _labels = labels;
  _amounts = amounts;
}

string VtResource::usageString() const {
  string s = _name + ":";
  int shown = 0;
  for (int i = 0; i < _labels.size(); ++i) {
    if (_amounts[i] == 0) continue;
    string amount;
    // shown is 0 for the first entry printed, so the comma starts with the second. Resource "mem"
    // with a=3, b=0 and c=2 gives "mem: a 3, c 2" and a newline.
    dprintfToBuf(amount, 0, "%s %s %llu", shown++ ? "," : "", _labels[i].c_str(),
                 static_cast<unsigned long long>(_amounts[i]));
    s += amount;
  }
  return s + "\n";
}

// Replaces out and returns the marks as bits too. An unlisted "mem" whose total came from the
// startd, with 6 of 8 available and with_available 1, gives "mem*+(6,8)".
int VtResource::display(string& out, const SimpleVector<string>* sbr, int with_available) const {
  int bits = 0;
  out = _name;
  // A null list skips the check, whereas an empty one marks the resource as not scheduled. Names
  // are compared without regard to case.
  if (sbr) {
    bool listed = false;
    for (int i = 0; i < sbr->size() && !listed; ++i) listed = strcasecmp((*sbr)[i].c_str(), _name.c_str()) == 0;
    if (!listed) {
      out += "*";
      bits |= DISPLAY_NOT_SCHEDULED;
    }
  }
  if (_total_from_startd) {
    out += "+";
    bits |= DISPLAY_FROM_STARTD;
  }
  if (_generated) {
    out += "<";
    bits |= DISPLAY_GENERATED;
  }
  string amounts;
  if (with_available == 1)
    dprintfToBuf(amounts, 0, "(%llu,%llu)", static_cast<unsigned long long>(available()),
                 static_cast<unsigned long long>(_total));
  else
    dprintfToBuf(amounts, 0, "(%llu)", static_cast<unsigned long long>(_total));
  out += amounts;
  return bits;
}

// Returns the first member of that name without adding a reference for the caller.
VtResource* VtResourceList::find(const string& name) {
  cursor_t cur = nullptr;
  while (VtResource* r = list().next(cur))
    if (r->name() == name) return r;
  return nullptr;
}

void VtResourceList::add(VtResource* r) {
  cursor_t cur = nullptr;
  insert_last(r, cur);
}

void VtResourceList::remove(VtResource* r) {
  cursor_t cur = nullptr;
  // The reference is released only if delete_elem reports success, so a resource that is not in
  // the list keeps its count.
  if (list().delete_elem(r, cur)) r->rel_ref("void VtResourceList::remove(VtResource*)");
}

// The amounts released are not reported, and the emptied label entries remain until scrub().
void VtResourceList::releaseResources(const string& label) {
  cursor_t cur = nullptr;
  while (VtResource* r = list().next(cur)) r->release(label);
}

void VtResourceList::scrub() {
  cursor_t cur = nullptr;
  while (VtResource* r = list().next(cur)) r->scrub();
}

void VtResourceList::resetRequirements() {
  cursor_t cur = nullptr;
  while (VtResource* r = list().next(cur)) r->resetRequirement();
}
