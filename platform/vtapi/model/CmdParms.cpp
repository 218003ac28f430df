#include "model/CmdParms.h"

#include <cstdlib>
#include <cstring>

#include "core/ContextFactory.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/FieldRouting.h"

namespace {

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
};

template <class T>
Context* alloc() { return new T(); }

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
  };
  for (const auto& t : types) {
    register_type_name(t.type, t.name);
    context_factory().add_context_allocator(t.type, t.make);
  }
  return 1;
}();

const char* const who_decode = "virtual int CmdParms::decode(VT_Specification, VtStream&)";

}  // namespace

CmdParms::CmdParms(int32_t type) : command_type(type) { (void)registered; }

CmdParms::~CmdParms() = default;

CmdParms::Field CmdParms::int_field(VT_Specification id, int32_t& v) {
  Field f{id, Field::INT};
  f.i = &v;
  return f;
}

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

std::vector<CmdParms::Field> CmdParms::all_fields() {
  std::vector<Field> f{int_field(VT_CMD_COMMAND_TYPE, command_type),
                       text_field(VT_CMD_USER_NAME, user_name),
                       int_field(VT_CMD_ORIGIN, origin)};
  own_fields(f);
  return f;
}

int CmdParms::encode(VtStream& s) {
  std::vector<Field> fields = all_fields();
  std::vector<VT_Specification> ids;
  for (const Field& f : fields) ids.push_back(f.id);
  return route_fields(*this, s, ids.data(), static_cast<int>(ids.size()),
                      "virtual int CmdParms::encode(VtStream&)");
}

int CmdParms::decode(VT_Specification id, VtStream& s) {
  for (const Field& f : all_fields()) {
    if (f.id != id) continue;
    switch (f.kind) {
      case Field::INT: {
        int32_t type = 0, v = 0;
        if (!xdr_int(s.xdr(), &type) || type != VT_TYPE_INT || !xdr_int(s.xdr(), &v)) return 0;
        *f.i = v;
        return 1;
      }
      case Field::TEXT: return decodeText(f, s);
      case Field::NAMES: return decodeNames(f, s);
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
  if (!xdr_string(s.xdr(), &p, static_cast<u_int>(f.max_length))) {
    dprintfx(D_ALWAYS, "%s: %s: %s of %s longer than %d bytes or cut short, refused.\n",
             dprintf_command(), who_decode, specification_name(f.id), type_name(), f.max_length);
    return 0;
  }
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
  if (n < 0 || n > MAX_NAMES) {
    dprintfx(D_ALWAYS, "%s: %s: %s of %s: a list of %d names refused.\n", dprintf_command(),
             who_decode, specification_name(f.id), type_name(), n);
    return 0;
  }
  SimpleVector<string> read(0, 5);
  for (int32_t i = 0; i < n; ++i) {
    string v;
    if (!readString(f, v, s)) return 0;
    read.insert(v);
  }
  *f.names = read;
  return 1;
}

Element* CmdParms::fetch(VT_Specification id) {
  for (const Field& f : all_fields()) {
    if (f.id != id) continue;
    switch (f.kind) {
      case Field::INT: return Element::allocate_int(*f.i);
      case Field::TEXT: return Element::allocate_string(*f.text);
      case Field::NAMES: return new ElementArray(*f.names);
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
      case Field::TEXT: {
        string t;
        if (!field_string(v, t) || t.length() > f.max_length) return 0;
        *f.text = t;
        return 1;
      }
      case Field::NAMES: {
        if (!v || v->type() != VT_TYPE_ARRAY) return 0;
        const auto* a = static_cast<const ElementArray*>(v);
        if (a->element_type() != VT_TYPE_STRING || a->count() > MAX_NAMES) return 0;
        for (int i = 0; i < a->count(); ++i)
          if (a->strings()[i].length() > f.max_length) return 0;
        *f.names = a->strings();
        return 1;
      }
    }
  }
  return unknown_field(*this, id, who);
}

int CmdParms::fill_list(SimpleVector<string>& into, char** names) {
  SimpleVector<string> l(0, 5);
  int32_t n = 0;
  for (char** p = names; p && *p; ++p) {
    if (++n > MAX_NAMES || strlen(*p) > static_cast<size_t>(MAX_NAME)) return -1;
    l.insert(string(*p));
  }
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
  hold_type = type;
  return 0;
}

void VtFavorjobParms::own_fields(std::vector<Field>& f) {
  f.push_back(int_field(VT_FAVORJOB_FLAG, flag));
  f.push_back(names_field(VT_FAVORJOB_STEPS, steps));
  f.push_back(names_field(VT_FAVORJOB_JOBS, jobs));
}

int VtFavorjobParms::setVtFavorjobParms(int32_t type, char** s, char** j) {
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
