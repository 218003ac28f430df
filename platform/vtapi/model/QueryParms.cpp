/*
 * Carries a queue query between sender and receiver and limits what a received one may hold.
 * encode writes the plain fields and name lists through fetch in a fixed order, then the field
 * codes by hand. decode reads the lists and the field codes itself, so that counts and text are
 * checked before they are stored, and leaves the scalar fields to Context and do_insert. Name
 * lists are found by their field code, so the codes and the List enum must stay in step.
 */
#include "model/QueryParms.h"

#include "core/ContextFactory.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/FieldRouting.h"

namespace {

const SpecificationName names[] = {
    {VT_QUERY_COMMAND_TYPE, "QueryCommandType"}, {VT_QUERY_USER_NAME, "QueryUserName"},
    {VT_QUERY_FLAGS, "QueryFlags"},              {VT_QUERY_USERS, "QueryUsers"},
    {VT_QUERY_HOSTS, "QueryHosts"},              {VT_QUERY_GROUPS, "QueryGroups"},
    {VT_QUERY_CLASSES, "QueryClasses"},          {VT_QUERY_STEPS, "QuerySteps"},
    {VT_QUERY_JOBS, "QueryJobs"},                {VT_QUERY_UNUSED_LIST, "QueryUnusedList"},
    {VT_QUERY_RESERVATIONS, "QueryReservations"}, {VT_QUERY_KETRA_NAMES, "QueryKetraNames"},
    {VT_QUERY_KETRA_PARTITIONS, "QueryKetraPartitions"}, {VT_QUERY_OPTIONS, "QueryOptions"},
    {VT_QUERY_FIELDS, "QueryFields"},
};

// The fields before the field list, in the order they are written.
const VT_Specification fields_in_order[] = {
    VT_QUERY_COMMAND_TYPE, VT_QUERY_USER_NAME, VT_QUERY_FLAGS, VT_QUERY_USERS, VT_QUERY_HOSTS,
    VT_QUERY_GROUPS, VT_QUERY_CLASSES, VT_QUERY_STEPS, VT_QUERY_JOBS, VT_QUERY_UNUSED_LIST,
    VT_QUERY_RESERVATIONS, VT_QUERY_KETRA_NAMES, VT_QUERY_KETRA_PARTITIONS, VT_QUERY_OPTIONS};

Context* alloc_query() { return new QueryParms(); }

const int registered = (register_specification_names(names, sizeof names / sizeof names[0]),
                        register_type_name(VT_TYPE_QUERY_PARMS, "QueryParms"),
                        context_factory().add_context_allocator(VT_TYPE_QUERY_PARMS, &alloc_query), 1);

// The list codes are consecutive, which also makes them indexes: VT_QUERY_STEPS - VT_QUERY_USERS
// is 58008 - 58004 = 4, the value of STEPS. A new list code must stay inside this range and have
// its place in List.
bool is_list(VT_Specification id) { return id >= VT_QUERY_USERS && id <= VT_QUERY_KETRA_PARTITIONS; }

const char* const who_decode = "virtual int QueryParms::decode(VT_Specification, VtStream&)";

}  // namespace

QueryParms::QueryParms(int32_t type) : command_type(type) {
  (void)registered;
  for (auto& l : _lists) l = SimpleVector<string>(0, 5);
}

QueryParms::~QueryParms() = default;

int QueryParms::encode(VtStream& s) {
  if (!route_fields(*this, s, fields_in_order, sizeof fields_in_order / sizeof fields_in_order[0],
                    "virtual int QueryParms::encode(VtStream&)"))
    return 0;
  // Written even when empty, as a count of 0. The count and the codes are bare integers with no
  // element header, which is what decodeFields expects.
  int code = VT_QUERY_FIELDS;
  int n = fields.size();
  if (!xdr_int(s.xdr(), &code) || !xdr_int(s.xdr(), &n)) return 0;
  for (int i = 0; i < n; ++i)
    if (!xdr_int(s.xdr(), &fields[i])) return 0;
  return 1;
}

int QueryParms::decode(VT_Specification id, VtStream& s) {
  if (is_list(id)) return decodeNames(_lists[id - VT_QUERY_USERS], s);
  if (id == VT_QUERY_FIELDS) return decodeFields(s);
  return Context::decode(id, s);
}

// The element form of a string array, read here so that what a peer announces is bounded
// before anything is kept.
int QueryParms::decodeNames(SimpleVector<string>& into, VtStream& s) {
  // The header is the array type, the element type and the count. Reading stops at the first value
  // that does not fit, so n is used only when all three were read.
  int32_t type = 0, element_type = 0, n = 0;
  if (!xdr_int(s.xdr(), &type) || type != VT_TYPE_ARRAY || !xdr_int(s.xdr(), &element_type) ||
      element_type != VT_TYPE_STRING || !xdr_int(s.xdr(), &n))
    return 0;
  // 4096 names pass, 4097 are refused before the first one is read.
  if (n < 0 || n > MAX_NAMES) {
    dprintfx(D_ALWAYS, "%s: %s: a list of %d names refused.\n", dprintf_command(), who_decode, n);
    return 0;
  }
  // Names are collected apart, so a list that fails partway leaves the earlier content of into
  // unchanged.
  SimpleVector<string> read(0, 5);
  for (int32_t i = 0; i < n; ++i) {
    string v;
    if (!s.route(v)) return 0;
    // The sum runs over all lists read into this object and is not reset between them: 3 MiB of
    // users followed by 2 MiB of hosts is refused in the second list, though each alone would
    // pass. Exactly MAX_TEXT bytes are still accepted.
    _text_read += v.length();
    if (_text_read > MAX_TEXT) {
      dprintfx(D_ALWAYS, "%s: %s: a query of more than %lld bytes of names refused.\n", dprintf_command(),
               who_decode, static_cast<long long>(MAX_TEXT));
      return 0;
    }
    read.insert(v);
  }
  into = read;
  return 1;
}

int QueryParms::decodeFields(VtStream& s) {
  int32_t n = 0;
  if (!xdr_int(s.xdr(), &n)) return 0;
  if (n < 0 || n > MAX_FIELDS) {
    dprintfx(D_ALWAYS, "%s: %s: a list of %d field codes refused.\n", dprintf_command(), who_decode, n);
    return 0;
  }
  // As with the names, the held codes are replaced only after the whole list was read. The codes
  // themselves are not checked here, and duplicates are kept.
  SimpleVector<int32_t> read(0, 5);
  for (int32_t i = 0; i < n; ++i) {
    int32_t v = 0;
    if (!xdr_int(s.xdr(), &v)) return 0;
    read.insert(v);
  }
  fields = read;
  return 1;
}

Element* QueryParms::fetch(VT_Specification id) {
  // Serves the write: encode gets each list as a string array element, the form decodeNames reads
  // back.
  if (is_list(id)) return new ElementArray(_lists[id - VT_QUERY_USERS]);
  switch (id) {
    case VT_QUERY_COMMAND_TYPE: return Element::allocate_int(command_type);
    case VT_QUERY_USER_NAME: return Element::allocate_string(user_name);
    case VT_QUERY_FLAGS: return Element::allocate_int(flags);
    case VT_QUERY_OPTIONS: return Element::allocate_int(options);
    default: return nullptr;
  }
}

int QueryParms::do_insert(VT_Specification id, Element* v) {
  // Only the scalar fields have a case. Lists and field codes are taken from the stream by decode,
  // so one that arrives here as an element is treated as an unknown field.
  switch (id) {
    case VT_QUERY_COMMAND_TYPE: return field_int(v, command_type);
    case VT_QUERY_USER_NAME: return field_string(v, user_name);
    case VT_QUERY_FLAGS: return field_int(v, flags);
    case VT_QUERY_OPTIONS: return field_int(v, options);
    default: return unknown_field(*this, id, "virtual int QueryParms::do_insert(VT_Specification, Element*)");
  }
}
