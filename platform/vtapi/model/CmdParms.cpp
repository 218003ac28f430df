/*
 * Carries the parameters of the commands as records of typed fields. Each class describes its
 * members once, in own_fields, as an id, a kind and a pointer; all_fields puts the common ones in
 * front, and encode, decode, fetch and do_insert work from that description. Reads from the stream
 * are checked against limits on counts, on single lengths and on the text of the whole record. The
 * set methods fill the same members from null-terminated name arrays on the sending side. A new
 * member needs an id, a name in the table and a line in own_fields.
 */
#include "model/CmdParms.h"

#include <cstdlib>
#include <cstring>

#include "core/ContextFactory.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/FieldRouting.h"

namespace {

// specification_name finds the names used in the refusal messages here.
const SpecificationName names[] = {
    {VT_CMD_COMMAND_TYPE, "CmdCommandType"},   {VT_CMD_USER_NAME, "CmdUserName"},
    {VT_CMD_ORIGIN, "CmdOrigin"},              {VT_PRIO_TYPE, "PrioType"},
    {VT_PRIO_VALUE, "PrioValue"},              {VT_PRIO_STEPS, "PrioSteps"},
    {VT_PRIO_JOBS, "PrioJobs"},                {VT_CANCEL_USERS, "CancelUsers"},
    {VT_CANCEL_HOSTS, "CancelHosts"},          {VT_CANCEL_STEPS, "CancelSteps"},
    {VT_CANCEL_JOBS, "CancelJobs"},            {VT_CANCEL_MESSAGE, "CancelMessage"},
    {VT_HOLD_TYPE, "HoldType"},                {VT_HOLD_USERS, "HoldUsers"},
    {VT_HOLD_HOSTS, "HoldHosts"},              {VT_HOLD_STEPS, "HoldSteps"},
    {VT_HOLD_JOBS, "HoldJobs"},                {VT_FAVORJOB_FLAG, "FavorjobFlag"},
    {VT_FAVORJOB_STEPS, "FavorjobSteps"},      {VT_FAVORJOB_JOBS, "FavorjobJobs"},
    {VT_FAVORUSER_FLAG, "FavoruserFlag"},      {VT_FAVORUSER_USERS, "FavoruserUsers"},
    {VT_PREEMPT_STEP, "PreemptStep"},          {VT_PREEMPT_TYPE, "PreemptType"},
    {VT_PREEMPT_METHOD, "PreemptMethod"},      {VT_PREEMPT_USERS, "PreemptUsers"},
    {VT_PREEMPT_HOSTS, "PreemptHosts"},        {VT_PREEMPT_JOBS, "PreemptJobs"},
    {VT_PREEMPT_STEPS, "PreemptSteps"},        {VT_PREEMPT_EXTRA, "PreemptExtra"},
    {VT_MODIFY_TYPES, "ModifyTypes"},          {VT_MODIFY_VALUES, "ModifyValues"},
    {VT_MODIFY_NAMES, "ModifyNames"},          {VT_MODIFY_STEPS, "ModifySteps"},
    {VT_MODIFY_TEXT, "ModifyText"},            {VT_START_STEP, "StartStep"},
    {VT_START_MACHINES, "StartMachines"},      {VT_START_PROTOCOLS, "StartProtocols"},
    {VT_START_SUBSYSTEMS, "StartSubsystems"},  {VT_START_DEVICES, "StartDevices"},
    {VT_START_INTS, "StartInts"},              {VT_START_WORDS, "StartWords"},
    {VT_START_NETWORK_IDS, "StartNetworkIds"}, {VT_START_NETWORK_TYPES, "StartNetworkTypes"},
    {VT_START_WINDOWS, "StartWindows"},        {VT_START_INSTANCES, "StartInstances"},
    {VT_START_EXCLUSIVE, "StartExclusive"},    {VT_MOVEJOB_JOB, "MoveJobJob"},
    {VT_MOVEJOB_CLUSTER, "MoveJobCluster"},
};

// Gives each class a plain function whose address fits the factory's allocator type.
template <class T>
Context* alloc() { return new T(); }

// The lambda is called at once, during static initialization, so the names, types and allocators
// are registered without any explicit call.
const int registered = [] {
  register_specification_names(names, sizeof names / sizeof names[0]);
  const struct {
    int type;
    const char* name;
    ContextFactory::Allocator make;
  } types[] = {
      {VT_TYPE_CMD_PARMS, "CmdParms", &alloc<CmdParms>},
      {VT_TYPE_PRIO_PARMS, "VtPrioParms", &alloc<VtPrioParms>},
      {VT_TYPE_CANCEL_PARMS, "VtCancelParms", &alloc<VtCancelParms>},
      {VT_TYPE_HOLD_PARMS, "VtHoldParms", &alloc<VtHoldParms>},
      {VT_TYPE_FAVORJOB_PARMS, "VtFavorjobParms", &alloc<VtFavorjobParms>},
      {VT_TYPE_FAVORUSER_PARMS, "VtFavoruserParms", &alloc<VtFavoruserParms>},
      {VT_TYPE_PREEMPT_PARMS, "VtPreemptParms", &alloc<VtPreemptParms>},
      {VT_TYPE_MODIFY_PARMS, "VtModifyParms", &alloc<VtModifyParms>},
      {VT_TYPE_START_PARMS, "StartParms", &alloc<StartParms>},
      {VT_TYPE_MOVEJOB_PARMS, "VtMoveJobParms", &alloc<VtMoveJobParms>},
  };
  for (const auto& t : types) {
    register_type_name(t.type, t.name);
    context_factory().add_context_allocator(t.type, t.make);
  }
  return 1;
}();

// Shared by the decode helpers, so their messages name decode as the place of the refusal.
const char* const who_decode = "virtual int CmdParms::decode(VT_Specification, VtStream&)";

}  // namespace

// Refers to registered without doing any work; its initializer has its own effect.
CmdParms::CmdParms(int32_t type) : command_type(type) { (void)registered; }

CmdParms::~CmdParms() = default;

// The field keeps the address of the member, so it is valid only while the record lives, and
// writing through it changes the record.
CmdParms::Field CmdParms::int_field(VT_Specification id, int32_t& v) {
  Field f{id, Field::INT};
  f.i = &v;
  return f;
}

CmdParms::Field CmdParms::int64_field(VT_Specification id, int64_t& v) {
  Field f{id, Field::INT64};
  f.i64 = &v;
  return f;
}

// max_length is the limit in bytes that both decodeText and do_insert apply to this member.
CmdParms::Field CmdParms::text_field(VT_Specification id, string& v, int32_t max_length) {
  Field f{id, Field::TEXT};
  f.text = &v;
  f.max_length = max_length;
  return f;
}

CmdParms::Field CmdParms::names_field(VT_Specification id, SimpleVector<string>& v) {
  Field f{id, Field::NAMES};
  f.names = &v;
  return f;
}

CmdParms::Field CmdParms::ints_field(VT_Specification id, SimpleVector<int>& v) {
  Field f{id, Field::INTS};
  f.ints = &v;
  return f;
}

CmdParms::Field CmdParms::int64s_field(VT_Specification id, SimpleVector<int64_t>& v) {
  Field f{id, Field::INT64S};
  f.int64s = &v;
  return f;
}

CmdParms::Field CmdParms::values_field(VT_Specification id, SimpleVector<Element*>& v) {
  Field f{id, Field::VALUES};
  f.values = &v;
  // readString takes its limit from the field, so the texts within a value list get theirs here.
  f.max_length = MAX_VALUE_TEXT;
  return f;
}

// The vector holds bare pointers to elements it owns, so they are deallocated before the list is
// emptied. Null entries stand for "no value" and are skipped.
void CmdParms::clear_values(SimpleVector<Element*>& v) {
  for (int i = 0; i < v.size(); ++i)
    if (v[i]) v[i]->deallocate();
  v.clear();
}

// Built anew at each call, with the command type, user name and origin ahead of the class's own
// fields. The order is the one in which encode writes.
std::vector<CmdParms::Field> CmdParms::all_fields() {
  std::vector<Field> f{int_field(VT_CMD_COMMAND_TYPE, command_type),
                       text_field(VT_CMD_USER_NAME, user_name),
                       int_field(VT_CMD_ORIGIN, origin)};
  // Virtual, so the derived class's members are added; the constructor must not rely on this, as a
  // derived override is not yet active there.
  own_fields(f);
  return f;
}

int CmdParms::encode(VtStream& s) {
  for (const Field& f : all_fields()) {
    // Value lists can hold mixed types and nulls, which an ElementArray of one element type does
    // not describe, so they bypass route_fields. Sending one field per call keeps them in their
    // place in the order.
    if (f.kind == Field::VALUES) {
      if (!encodeValues(f, s)) return 0;
      continue;
    }
    if (!route_fields(*this, s, &f.id, 1, "virtual int CmdParms::encode(VtStream&)")) return 0;
  }
  return 1;
}

// A value list: its code, the count (XDR int), then each value in the element form.
int CmdParms::encodeValues(const Field& f, VtStream& s) {
  // Copies are taken because xdr_int wants the address of a variable it may also write to.
  int32_t code = f.id, n = f.values->size();
  if (!xdr_int(s.xdr(), &code) || !xdr_int(s.xdr(), &n)) return 0;
  for (int32_t i = 0; i < n; ++i) {
    Element* e = (*f.values)[i];
    // A null entry is sent as its type code alone, with nothing after it; decodeValues reads it
    // back as nullptr. Skipping it would make the count wrong.
    if (!e) {
      int32_t null_code = VT_TYPE_NULL;
      if (!xdr_int(s.xdr(), &null_code)) return 0;
      continue;
    }
    if (!e->route(s)) return 0;
  }
  return 1;
}

// Finds the field by its id, so fields may arrive in an order other than encode's. The first match
// decides, and the ids of one record must therefore differ.
int CmdParms::decode(VT_Specification id, VtStream& s) {
  for (const Field& f : all_fields()) {
    if (f.id != id) continue;
    switch (f.kind) {
      case Field::INT: {
        // Reads into locals first, so a wrong type or a short read leaves the member unchanged.
        int32_t type = 0, v = 0;
        if (!xdr_int(s.xdr(), &type) || type != VT_TYPE_INT || !xdr_int(s.xdr(), &v)) return 0;
        *f.i = v;
        return 1;
      }
      case Field::INT64: {
        int32_t type = 0;
        int64_t v = 0;
        if (!xdr_int(s.xdr(), &type) || type != VT_TYPE_INT64 || !s.route(v)) return 0;
        *f.i64 = v;
        return 1;
      }
      case Field::TEXT: return decodeText(f, s);
      case Field::NAMES: return decodeNames(f, s);
      case Field::INTS:
      case Field::INT64S: return decodeNumbers(f, s);
      case Field::VALUES: return decodeValues(f, s);
    }
  }
  return unknown_field(*this, id, who_decode);
}

// A string element whose length is checked before its bytes are taken.
int CmdParms::decodeText(const Field& f, VtStream& s) {
  int32_t type = 0;
  if (!xdr_int(s.xdr(), &type) || type != VT_TYPE_STRING) return 0;
  return readString(f, *f.text, s);
}

// An XDR string of at most f.max_length bytes, within the record's budget of text.
int CmdParms::readString(const Field& f, string& out, VtStream& s) {
  char* p = nullptr;
  // With p null, xdr_string allocates the buffer itself, after checking the length against the
  // limit; it is released with free below.
  if (!xdr_string(s.xdr(), &p, static_cast<u_int>(f.max_length))) {
    dprintfx(D_ALWAYS, "%s: %s: %s of %s longer than %d bytes or cut short, refused.\n",
             dprintf_command(), who_decode, specification_name(f.id), type_name(), f.max_length);
    return 0;
  }
  // The total runs across names, texts and text values of the record, so many strings that are
  // each short enough can still be refused together. A total of exactly MAX_TEXT passes; one byte
  // more does not.
  _text_read += static_cast<int64_t>(strlen(p));
  int ok = _text_read <= MAX_TEXT;
  if (ok) out = string(p);
  free(p);
  if (!ok)
    dprintfx(D_ALWAYS, "%s: %s: a %s of more than %lld bytes of names and texts refused.\n",
             dprintf_command(), who_decode, type_name(), static_cast<long long>(MAX_TEXT));
  return ok;
}

// The element form of a string array: the count bounded before any name is read, each
// name's length before its bytes are taken. A read replaces the list.
int CmdParms::decodeNames(const Field& f, VtStream& s) {
  int32_t type = 0, element_type = 0, n = 0;
  if (!xdr_int(s.xdr(), &type) || type != VT_TYPE_ARRAY || !xdr_int(s.xdr(), &element_type) ||
      element_type != VT_TYPE_STRING || !xdr_int(s.xdr(), &n))
    return 0;
  // The count is signed on the wire, so a negative one is refused as well; exactly MAX_NAMES is
  // allowed.
  if (n < 0 || n > MAX_NAMES) {
    dprintfx(D_ALWAYS, "%s: %s: %s of %s: a list of %d names refused.\n", dprintf_command(),
             who_decode, specification_name(f.id), type_name(), n);
    return 0;
  }
  // Collected apart from the member, so a failure at the last name leaves the old list whole.
  SimpleVector<string> read(0, 5);
  for (int32_t i = 0; i < n; ++i) {
    string v;
    if (!readString(f, v, s)) return 0;
    read.insert(v);
  }
  *f.names = read;
  return 1;
}

// An int or 64-bit int array element, its count bounded before anything is allocated.
int CmdParms::decodeNumbers(const Field& f, VtStream& s) {
  // The element type must match the field's kind exactly: an array of ints is not widened for a
  // 64-bit field.
  const int32_t want = f.kind == Field::INTS ? VT_TYPE_INT : VT_TYPE_INT64;
  int32_t type = 0, element_type = 0, n = 0;
  if (!xdr_int(s.xdr(), &type) || type != VT_TYPE_ARRAY || !xdr_int(s.xdr(), &element_type) ||
      element_type != want || !xdr_int(s.xdr(), &n))
    return 0;
  if (n < 0 || n > MAX_NAMES) {
    dprintfx(D_ALWAYS, "%s: %s: %s of %s: a list of %d numbers refused.\n", dprintf_command(),
             who_decode, specification_name(f.id), type_name(), n);
    return 0;
  }
  if (f.kind == Field::INTS) {
    SimpleVector<int> read(0, 5);
    for (int32_t i = 0; i < n; ++i) {
      int v = 0;
      if (!xdr_int(s.xdr(), &v)) return 0;
      read.insert(v);
    }
    *f.ints = read;
    return 1;
  }
  // The same steps as for ints, but each number is read as 64 bits through the stream's route.
  SimpleVector<int64_t> read(0, 5);
  for (int32_t i = 0; i < n; ++i) {
    int64_t v = 0;
    if (!s.route(v)) return 0;
    read.insert(v);
  }
  *f.int64s = read;
  return 1;
}

// A value list: at most MAX_VALUES values, each an int, a 64-bit int, a text of at most
// MAX_VALUE_TEXT bytes or no value; anything else fails the record. A read replaces the
// list once every value is read.
int CmdParms::decodeValues(const Field& f, VtStream& s) {
  int32_t n = 0;
  if (!xdr_int(s.xdr(), &n)) return 0;
  if (n < 0 || n > MAX_VALUES) {
    dprintfx(D_ALWAYS, "%s: %s: %s of %s: a list of %d values refused.\n", dprintf_command(),
             who_decode, specification_name(f.id), type_name(), n);
    return 0;
  }
  // Owns the elements read so far until they are handed to the member or cleared after a failure.
  SimpleVector<Element*> read(0, 5);
  int ok = 1;
  for (int32_t i = 0; ok && i < n; ++i) {
    int32_t type = 0;
    if (!xdr_int(s.xdr(), &type)) {
      ok = 0;
      break;
    }
    switch (type) {
      // Nothing follows the type code of a null; the entry is kept so that later values hold their
      // positions.
      case VT_TYPE_NULL: read.insert(nullptr); break;
      case VT_TYPE_INT: {
        int v = 0;
        // The break leaves only the switch; it is ok being 0 that ends the loop. The assignment
        // inside the condition is intended.
        if (!(ok = xdr_int(s.xdr(), &v))) break;
        read.insert(Element::allocate_int(v));
        break;
      }
      case VT_TYPE_INT64: {
        int64_t v = 0;
        if (!(ok = s.route(v))) break;
        read.insert(Element::allocate_int64(v));
        break;
      }
      case VT_TYPE_STRING: {
        string v;
        if (!(ok = readString(f, v, s))) break;
        read.insert(Element::allocate_string(v));
        break;
      }
      default:
        // The length of an unknown type is not known, so it cannot be skipped to reach the next
        // value.
        dprintfx(D_ALWAYS, "%s: %s: %s of %s: a value of type %d refused.\n", dprintf_command(),
                 who_decode, specification_name(f.id), type_name(), type);
        ok = 0;
    }
  }
  if (!ok) {
    // The elements already allocated are freed here, and the member's old list is still intact.
    clear_values(read);
    return 0;
  }
  // The old elements must go before the assignment overwrites their pointers. Afterwards the
  // member owns the new ones, so read is not cleared.
  clear_values(*f.values);
  *f.values = read;
  return 1;
}

// Builds a new element from the member's present value. Null means an unknown id or a value list.
Element* CmdParms::fetch(VT_Specification id) {
  for (const Field& f : all_fields()) {
    if (f.id != id) continue;
    switch (f.kind) {
      case Field::INT: return Element::allocate_int(*f.i);
      case Field::INT64: return Element::allocate_int64(*f.i64);
      case Field::TEXT: return Element::allocate_string(*f.text);
      case Field::NAMES: return new ElementArray(*f.names);
      case Field::INTS: return new ElementArray(*f.ints);
      case Field::INT64S: return new ElementArray(*f.int64s);
      case Field::VALUES: return nullptr;   // written by encodeValues
    }
  }
  return nullptr;
}

// Values given as elements (Context::insert); the wire's reads go through decode.
int CmdParms::do_insert(VT_Specification id, Element* v) {
  const char* const who = "virtual int CmdParms::do_insert(VT_Specification, Element*)";
  for (const Field& f : all_fields()) {
    if (f.id != id) continue;
    switch (f.kind) {
      case Field::INT: return field_int(v, *f.i);
      case Field::INT64: return field_int64(v, *f.i64);
      case Field::TEXT: {
        string t;
        // The text goes into a local first, so one that is too long does not replace the member.
        if (!field_string(v, t) || t.length() > f.max_length) return 0;
        *f.text = t;
        return 1;
      }
      case Field::NAMES: {
        if (!v || v->type() != VT_TYPE_ARRAY) return 0;
        const auto* a = static_cast<const ElementArray*>(v);
        if (a->element_type() != VT_TYPE_STRING || a->count() > MAX_NAMES) return 0;
        // Every name is checked before the list is assigned, so one name over the limit refuses
        // the whole list and keeps the old one.
        for (int i = 0; i < a->count(); ++i)
          if (a->strings()[i].length() > f.max_length) return 0;
        *f.names = a->strings();
        return 1;
      }
      case Field::INTS:
      case Field::INT64S: {
        if (!v || v->type() != VT_TYPE_ARRAY) return 0;
        const auto* a = static_cast<const ElementArray*>(v);
        if (a->count() > MAX_NAMES) return 0;
        // Kind and element type must agree, as in decodeNumbers; ints offered to a 64-bit field
        // are refused.
        if (f.kind == Field::INTS && a->element_type() == VT_TYPE_INT) *f.ints = a->ints();
        else if (f.kind == Field::INT64S && a->element_type() == VT_TYPE_INT64)
          *f.int64s = a->int64s();
        else return 0;
        return 1;
      }
      case Field::VALUES: return 0;   // read by decodeValues alone
    }
  }
  return unknown_field(*this, id, who);
}

// Copies an array that ends with a null pointer. A null array counts as empty and so clears the
// list; the answer is 0, or -1 when there are too many names or one is too long.
int CmdParms::fill_list(SimpleVector<string>& into, char** names) {
  SimpleVector<string> l(0, 5);
  int32_t n = 0;
  for (char** p = names; p && *p; ++p) {
    // n is raised before the test, so MAX_NAMES names are accepted and the next one is refused. A
    // name of exactly MAX_NAME bytes passes.
    if (++n > MAX_NAMES || strlen(*p) > static_cast<size_t>(MAX_NAME)) return -1;
    l.insert(string(*p));
  }
  // Reached only when every name has passed, so a refusal leaves this list unchanged.
  into = l;
  return 0;
}

void VtPrioParms::own_fields(std::vector<Field>& f) {
  f.push_back(int_field(VT_PRIO_TYPE, prio_type));
  f.push_back(int_field(VT_PRIO_VALUE, prio_value));
  f.push_back(names_field(VT_PRIO_STEPS, steps));
  f.push_back(names_field(VT_PRIO_JOBS, jobs));
}

int VtPrioParms::setVtPrioParms(int32_t type, int32_t value, char** s, char** j) {
  // The -1 of fill_list counts as true, so the first refused list ends the call before the type
  // and value are set.
  if (fill_list(steps, s) || fill_list(jobs, j)) return -1;
  prio_type = type;
  prio_value = value;
  return 0;
}

void VtCancelParms::own_fields(std::vector<Field>& f) {
  f.push_back(names_field(VT_CANCEL_USERS, users));
  f.push_back(names_field(VT_CANCEL_HOSTS, hosts));
  f.push_back(names_field(VT_CANCEL_STEPS, steps));
  f.push_back(names_field(VT_CANCEL_JOBS, jobs));
  f.push_back(text_field(VT_CANCEL_MESSAGE, message, MAX_MESSAGE));
}

int VtCancelParms::setVtCancelParms(char** u, char** h, char** s, char** j) {
  // The lists are filled from left to right and the first refusal stops the rest; the message is
  // not touched here.
  return fill_list(users, u) || fill_list(hosts, h) || fill_list(steps, s) || fill_list(jobs, j)
             ? -1 : 0;
}

void VtHoldParms::own_fields(std::vector<Field>& f) {
  f.push_back(int_field(VT_HOLD_TYPE, hold_type));
  f.push_back(names_field(VT_HOLD_USERS, users));
  f.push_back(names_field(VT_HOLD_HOSTS, hosts));
  f.push_back(names_field(VT_HOLD_STEPS, steps));
  f.push_back(names_field(VT_HOLD_JOBS, jobs));
}

int VtHoldParms::setVtHoldParms(int32_t type, char** u, char** h, char** s, char** j) {
  if (fill_list(users, u) || fill_list(hosts, h) || fill_list(steps, s) || fill_list(jobs, j))
    return -1;
  // Set last, so the type changes only when all four lists were accepted.
  hold_type = type;
  return 0;
}

void VtFavorjobParms::own_fields(std::vector<Field>& f) {
  f.push_back(int_field(VT_FAVORJOB_FLAG, flag));
  f.push_back(names_field(VT_FAVORJOB_STEPS, steps));
  f.push_back(names_field(VT_FAVORJOB_JOBS, jobs));
}

int VtFavorjobParms::setVtFavorjobParms(int32_t type, char** s, char** j) {
  // The flag keeps its old value if either list is refused.
  if (fill_list(steps, s) || fill_list(jobs, j)) return -1;
  flag = type;
  return 0;
}

void VtFavoruserParms::own_fields(std::vector<Field>& f) {
  f.push_back(int_field(VT_FAVORUSER_FLAG, flag));
  f.push_back(names_field(VT_FAVORUSER_USERS, users));
}

int VtFavoruserParms::setVtFavoruserParms(int32_t type, char** u) {
  if (fill_list(users, u)) return -1;
  flag = type;
  return 0;
}

// The single step and the list of steps are separate fields with separate ids, and both are sent.
void VtPreemptParms::own_fields(std::vector<Field>& f) {
  f.push_back(text_field(VT_PREEMPT_STEP, step));
  f.push_back(int_field(VT_PREEMPT_TYPE, preempt_type));
  f.push_back(int_field(VT_PREEMPT_METHOD, method));
  f.push_back(names_field(VT_PREEMPT_USERS, users));
  f.push_back(names_field(VT_PREEMPT_HOSTS, hosts));
  f.push_back(names_field(VT_PREEMPT_JOBS, jobs));
  f.push_back(names_field(VT_PREEMPT_STEPS, steps));
  f.push_back(text_field(VT_PREEMPT_EXTRA, extra));
}

// The list owns its elements, and destroying a vector of pointers would not free them.
VtModifyParms::~VtModifyParms() { clear_values(values); }

const char* VtModifyParms::type_text(int32_t type) {
  static const char* const names[] = {
      nullptr,           "CONSUMABLE_CPUS", "CONSUMABLE_MEMORY", "WCLIMIT_ADD_MIN",
      "JOB_CLASS",       "ACCOUNT_NO",      "PREEMPTABLE",       "SYSPRIO",
      "KT_SIZE",         "KT_SHAPE",        "KT_CONNECTION",     "KT_PARTITION",
      "KT_ROTATE",       "KT_REQUIREMENTS", "RESOURCES",         "NODE_RESOURCES",
      "CLUSTER_OPTION",  "DSTG_RESOURCES",  "KT_PARTITION_TYPE", "KT_USER_LIST",
      "STARTDATE",       "WALL_CLOCK_LIMIT"};
  // Index 0 is a null placeholder, so a type is its own index: 4 gives "JOB_CLASS" and 21
  // "WALL_CLOCK_LIMIT". Types outside 1 to 21 give null, which a caller has to check before
  // printing. The bound must grow with the table.
  return type >= 1 && type <= 21 ? names[type] : nullptr;
}

void VtModifyParms::own_fields(std::vector<Field>& f) {
  f.push_back(ints_field(VT_MODIFY_TYPES, types));
  // The one value list among these classes, and so the only field that goes through encodeValues
  // and decodeValues.
  f.push_back(values_field(VT_MODIFY_VALUES, values));
  f.push_back(names_field(VT_MODIFY_NAMES, names));
  f.push_back(names_field(VT_MODIFY_STEPS, steps));
  f.push_back(text_field(VT_MODIFY_TEXT, text));
}

void StartParms::own_fields(std::vector<Field>& f) {
  f.push_back(text_field(VT_START_STEP, step));
  f.push_back(names_field(VT_START_MACHINES, machines));
  f.push_back(names_field(VT_START_PROTOCOLS, protocols));
  f.push_back(names_field(VT_START_SUBSYSTEMS, subsystems));
  f.push_back(names_field(VT_START_DEVICES, devices));
  // The kind has to match the member's width: ints and window counts go as ints, words and network
  // ids as 64-bit numbers. Changing a kind changes the wire form, and a reader expecting the other
  // one refuses the record.
  f.push_back(ints_field(VT_START_INTS, ints));
  f.push_back(int64s_field(VT_START_WORDS, words));
  f.push_back(int64s_field(VT_START_NETWORK_IDS, network_ids));
  f.push_back(names_field(VT_START_NETWORK_TYPES, network_types));
  f.push_back(ints_field(VT_START_WINDOWS, windows_per_instance));
  f.push_back(ints_field(VT_START_INSTANCES, instances_per_task));
  f.push_back(ints_field(VT_START_EXCLUSIVE, exclusive));
}

// Two single texts and no list; each is bounded by the default length limit of text_field.
void VtMoveJobParms::own_fields(std::vector<Field>& f) {
  f.push_back(text_field(VT_MOVEJOB_JOB, job));
  f.push_back(text_field(VT_MOVEJOB_CLUSTER, cluster));
}
