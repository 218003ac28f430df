/*
 * Describes the make, change, remove and bind reservation requests as lists of numbered fields,
 * prints them as text, and moves requests and the answer to a make request over a stream. Static
 * initialization registers the field names and, for each request class, a type name and an
 * allocator. An incoming request is decoded into an Element first and handed out only if its type
 * is the one the caller asked for. The make answer is not such a record: it is a bare integer and
 * string, so its sender and reader must keep the same order.
 */
#include "model/ReservationRequests.h"

#include <cstdio>
#include <cstdlib>

#include "core/ContextFactory.h"
#include "core/Element.h"
#include "core/Specification.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/RecurringSchedule.h"

namespace {

// Pairs each field id used by the own_fields methods below with a name. A new field needs a row
// here, an entry in own_fields and a line in to_string, which spells its names itself and does not
// read this table.
const SpecificationName names[] = {
    {VT_MKRES_START_TIME, "MkresStartTime"},
    {VT_MKRES_DURATION, "MkresDuration"},
    {VT_MKRES_DATA_TYPE, "MkresDataType"},
    {VT_MKRES_NUMBER_OF_NODES, "MkresNumberOfNodes"},
    {VT_MKRES_NUMBER_OF_KT_CNODES, "MkresNumberOfKtCnodes"},
    {VT_MKRES_NODE_LIST, "MkresNodeList"},
    {VT_MKRES_JOB_STEP, "MkresJobStep"},
    {VT_MKRES_MODE, "MkresMode"},
    {VT_MKRES_USER_LIST, "MkresUserList"},
    {VT_MKRES_GROUP_LIST, "MkresGroupList"},
    {VT_MKRES_OWNER, "MkresOwner"},
    {VT_MKRES_GROUP, "MkresGroup"},
    {VT_MKRES_IS_ADMINISTRATOR, "MkresIsAdministrator"},
    {VT_MKRES_SCHEDD_HOST, "MkresScheddHost"},
    {VT_MKRES_SUBMIT_HOST, "MkresSubmitHost"},
    {VT_MKRES_RESERVATION_NUMBER, "MkresReservationNumber"},
    {VT_MKRES_RECURRENCE, "MkresRecurrence"},
    {VT_MKRES_EXPIRATION, "MkresExpiration"},
    {VT_MKRES_PROVISION_FLAG, "MkresProvisionFlag"},
    {VT_MKRES_MACHINE_TYPE, "MkresMachineType"},
    {VT_MKRES_JOB_COMMAND_FILE, "MkresJobCommandFile"},
    {VT_CHRES_RESERVATION_ID, "ChresReservationId"},
    {VT_CHRES_START_TIME_KIND, "ChresStartTimeKind"},
    {VT_CHRES_START_TIME, "ChresStartTime"},
    {VT_CHRES_DURATION_KIND, "ChresDurationKind"},
    {VT_CHRES_DURATION, "ChresDuration"},
    {VT_CHRES_NODE_KIND, "ChresNodeKind"},
    {VT_CHRES_NUMBER_OF_NODES, "ChresNumberOfNodes"},
    {VT_CHRES_NUMBER_OF_KT_CNODES, "ChresNumberOfKtCnodes"},
    {VT_CHRES_NODE_LIST, "ChresNodeList"},
    {VT_CHRES_JOB_STEP, "ChresJobStep"},
    {VT_CHRES_SHARED, "ChresShared"},
    {VT_CHRES_REMOVE_ON_IDLE, "ChresRemoveOnIdle"},
    {VT_CHRES_USER_LIST_KIND, "ChresUserListKind"},
    {VT_CHRES_USER_LIST, "ChresUserList"},
    {VT_CHRES_GROUP_LIST_KIND, "ChresGroupListKind"},
    {VT_CHRES_GROUP_LIST, "ChresGroupList"},
    {VT_CHRES_OWNER_CHANGE, "ChresOwnerChange"},
    {VT_CHRES_NEW_OWNER, "ChresNewOwner"},
    {VT_CHRES_GROUP_CHANGE, "ChresGroupChange"},
    {VT_CHRES_NEW_GROUP, "ChresNewGroup"},
    {VT_CHRES_BINDING_METHOD, "ChresBindingMethod"},
    {VT_CHRES_EXPIRATION, "ChresExpiration"},
    {VT_CHRES_SINGLE_OCCURRENCE, "ChresSingleOccurrence"},
    {VT_CHRES_RECURRENCE, "ChresRecurrence"},
    {VT_CHRES_JOB_COMMAND_FILE, "ChresJobCommandFile"},
    {VT_RMRES_IDS, "RmresIds"},
    {VT_RMRES_USERS, "RmresUsers"},
    {VT_RMRES_GROUPS, "RmresGroups"},
    {VT_RMRES_HOSTS, "RmresHosts"},
    {VT_RMRES_BASE_PARTITIONS, "RmresBasePartitions"},
    {VT_RMRES_BEGIN_TIME, "RmresBeginTime"},
    {VT_RMRES_END_TIME, "RmresEndTime"},
    {VT_BIND_JOBS, "BindJobs"},
    {VT_BIND_STEPS, "BindSteps"},
    {VT_BIND_RESERVATION_ID, "BindReservationId"},
    {VT_BIND_UNBIND, "BindUnbind"},
    {VT_BIND_METHOD, "BindMethod"},
};

// Gives the constructors one common function signature, so that they fit in the allocator column
// of the table below. Whoever calls it owns the new object.
template <class T>
Context* alloc() { return new T(); }

// The lambda runs once, when the static objects of this source file are initialized. The
// (void)registered statements further down only mention the variable and do not run it. The order
// against initializers in other source files is not fixed, so those cannot count on these types
// being registered.
const int registered = [] {
  register_specification_names(names, sizeof names / sizeof names[0]);
  const struct {
    int type;
    const char* name;
    ContextFactory::Allocator make;
  } types[] = {
      {VT_TYPE_MAKE_RESERVATION_PARMS, "VtMakeReservationParms", &alloc<VtMakeReservationParms>},
      {VT_TYPE_CHANGE_RESERVATION_PARMS, "VtChangeReservationParms",
       &alloc<VtChangeReservationParms>},
      {VT_TYPE_REMOVE_RESERVATION_PARMS, "VtRemoveReservationParms",
       &alloc<VtRemoveReservationParms>},
      {VT_TYPE_BIND_PARMS, "VtBindParms", &alloc<VtBindParms>},
  };
  // Both registrations use the same type number, so a request class added to the table gets its
  // name and its allocator together.
  for (const auto& t : types) {
    register_type_name(t.type, t.name);
    context_factory().add_context_allocator(t.type, t.make);
  }
  // The value means nothing; the lambda returns one only because it initializes a variable.
  return 1;
}();

// The position is the kind number: 0 is RESERVATION_START_TIME, 9 is RESERVATION_BY_JOBSTEP and
// 26, the last, is RESERVATION_OCCURRENCE. Inserting a name anywhere but at the end would shift
// the names of the kinds after it.
const char* const kind_names[] = {
    "RESERVATION_START_TIME",        "RESERVATION_ADD_START_TIME",
    "RESERVATION_DURATION",          "RESERVATION_ADD_DURATION",
    "RESERVATION_BY_NODE",           "RESERVATION_ADD_NUM_NODE",
    "RESERVATION_BY_HOSTLIST",       "RESERVATION_ADD_HOSTS",
    "RESERVATION_DEL_HOSTS",         "RESERVATION_BY_JOBSTEP",
    "RESERVATION_BY_JCF",            "RESERVATION_USERLIST",
    "RESERVATION_ADD_USERS",         "RESERVATION_DEL_USERS",
    "RESERVATION_GROUPLIST",         "RESERVATION_ADD_GROUPS",
    "RESERVATION_DEL_GROUPS",        "RESERVATION_MODE_SHARED",
    "RESERVATION_MODE_REMOVE_ON_IDLE", "RESERVATION_OWNER",
    "RESERVATION_GROUP",             "RESERVATION_BY_KT_CNODE",
    "RESERVATION_BY_HOSTFILE",       "RESERVATION_BINDING_METHOD",
    "RESERVATION_EXPIRATION",        "RESERVATION_RECURRENCE",
    "RESERVATION_OCCURRENCE",
};

// Puts one blank between names, so n1 and n2 give "n1 n2" and an empty list gives an empty string.
// A name that itself holds a blank cannot be told apart from two names, so the result suits
// display, not parsing.
std::string joined(const SimpleVector<string>& l) {
  std::string r;
  for (int i = 0; i < l.size(); ++i) {
    if (i) r += ' ';
    r += l[i].c_str();
  }
  return r;
}

// Appends one indented line to a dump; a name of owner and a value of ann give "  owner = ann".
void line(std::string& out, const char* name, const std::string& v) {
  out += "  ";
  out += name;
  out += " = ";
  out += v;
  out += '\n';
}

// Takes the 32-bit members too, which widen to int64_t without loss, so the dumps need no separate
// overload for them.
void line(std::string& out, const char* name, int64_t v) {
  line(out, name, std::to_string(v));
}

}  // namespace

// Accepts any number, so a kind taken from a received request can be printed unchecked: -1 and 27
// both give "UNKNOWN". The result is a literal and is not freed.
const char* reservation_data_kind_name(int32_t kind) {
  (void)registered;
  if (kind < 0 || kind >= static_cast<int32_t>(sizeof kind_names / sizeof kind_names[0]))
    return "UNKNOWN";
  return kind_names[kind];
}

// Builds the id from the schedd host and the number, so both must be set first. Host c1 and number
// 12 give "c1.12.r".
std::string VtMakeReservationParms::reservation_id() const {
  return std::string(schedd_host.c_str()) + "." + std::to_string(reservation_number) + ".r";
}

// Appends one entry per member to f and keeps what f already holds. The helper has to match the
// member: int64_field for the two times, int_field for the 32-bit numbers, names_field for the
// lists and text_field for single strings.
void VtMakeReservationParms::own_fields(std::vector<Field>& f) {
  (void)registered;
  f.push_back(int64_field(VT_MKRES_START_TIME, start_time));
  f.push_back(int_field(VT_MKRES_DURATION, duration));
  f.push_back(int_field(VT_MKRES_DATA_TYPE, data_type));
  f.push_back(int_field(VT_MKRES_NUMBER_OF_NODES, number_of_nodes));
  f.push_back(int_field(VT_MKRES_NUMBER_OF_KT_CNODES, number_of_kt_cnodes));
  f.push_back(names_field(VT_MKRES_NODE_LIST, node_list));
  f.push_back(text_field(VT_MKRES_JOB_STEP, job_step));
  f.push_back(int_field(VT_MKRES_MODE, mode));
  f.push_back(names_field(VT_MKRES_USER_LIST, user_list));
  f.push_back(names_field(VT_MKRES_GROUP_LIST, group_list));
  f.push_back(text_field(VT_MKRES_OWNER, owner));
  f.push_back(text_field(VT_MKRES_GROUP, vt_group));
  f.push_back(int_field(VT_MKRES_IS_ADMINISTRATOR, is_administrator));
  f.push_back(text_field(VT_MKRES_SCHEDD_HOST, schedd_host));
  f.push_back(text_field(VT_MKRES_SUBMIT_HOST, submit_host));
  f.push_back(int_field(VT_MKRES_RESERVATION_NUMBER, reservation_number));
  // The recurrence and the job command file pass a limit of their own; the other text fields leave
  // that argument out.
  f.push_back(text_field(VT_MKRES_RECURRENCE, recurrence, VT_RESERVATION_MAX_RECURRENCE));
  f.push_back(int64_field(VT_MKRES_EXPIRATION, expiration));
  f.push_back(int_field(VT_MKRES_PROVISION_FLAG, provision_flag));
  f.push_back(text_field(VT_MKRES_MACHINE_TYPE, machine_type));
  f.push_back(text_field(VT_MKRES_JOB_COMMAND_FILE, job_command_file, MAX_MESSAGE));
}

// Prints every field, set or not, so an empty text or list shows as a name with nothing after the
// equals sign.
std::string VtMakeReservationParms::to_string() const {
  std::string o = "VtMakeReservationParms:\n";
  line(o, "start_time", start_time);
  line(o, "duration", duration);
  // The kind is shown by name, so a request by node count reads RESERVATION_BY_NODE instead of 4.
  line(o, "data_type", std::string(reservation_data_kind_name(data_type)));
  line(o, "number_of_nodes", number_of_nodes);
  line(o, "number_of_kt_cnodes", number_of_kt_cnodes);
  line(o, "node_list", joined(node_list));
  line(o, "job_step", job_step.c_str());
  line(o, "mode", mode);
  line(o, "user_list", joined(user_list));
  line(o, "group_list", joined(group_list));
  line(o, "owner", owner.c_str());
  line(o, "vt_group", vt_group.c_str());
  line(o, "is_administrator", is_administrator);
  line(o, "schedd_host", schedd_host.c_str());
  line(o, "submit_host", submit_host.c_str());
  line(o, "reservation_number", reservation_number);
  line(o, "recurrence", recurrence.c_str());
  line(o, "expiration", expiration);
  line(o, "provision_flag", provision_flag);
  line(o, "machine_type", machine_type.c_str());
  line(o, "job_command_file", job_command_file.c_str());
  return o;
}

// Fills out from the recurrence text, with the requested start as the first occurrence, and passes
// the result of set on unchanged, so the caller has to check it.
int VtMakeReservationParms::schedule(RecurringSchedule& out) const {
  return out.set(recurrence, start_time);
}

// The first occurrence of a new schedule is the absolute start when one is given, else the
// receiver's to set.
int VtChangeReservationParms::schedule(RecurringSchedule& out) const {
  // Kind 0 is RESERVATION_START_TIME in kind_names. Under another kind start_time is not an
  // absolute time and would give a wrong first occurrence, so 0 is passed in its place.
  return out.set(recurrence, start_time_kind == 0 ? start_time : 0);
}

// Each kind or change field goes with the value it qualifies, since the value alone does not say
// how to apply it: a start_time is read by its start_time_kind. All fields are listed whatever the
// kinds say.
void VtChangeReservationParms::own_fields(std::vector<Field>& f) {
  (void)registered;
  f.push_back(text_field(VT_CHRES_RESERVATION_ID, reservation_id));
  f.push_back(int_field(VT_CHRES_START_TIME_KIND, start_time_kind));
  f.push_back(int64_field(VT_CHRES_START_TIME, start_time));
  f.push_back(int_field(VT_CHRES_DURATION_KIND, duration_kind));
  f.push_back(int_field(VT_CHRES_DURATION, duration));
  f.push_back(int_field(VT_CHRES_NODE_KIND, node_kind));
  f.push_back(int_field(VT_CHRES_NUMBER_OF_NODES, number_of_nodes));
  f.push_back(int_field(VT_CHRES_NUMBER_OF_KT_CNODES, number_of_kt_cnodes));
  f.push_back(names_field(VT_CHRES_NODE_LIST, node_list_input));
  f.push_back(text_field(VT_CHRES_JOB_STEP, job_step));
  f.push_back(int_field(VT_CHRES_SHARED, shared));
  f.push_back(int_field(VT_CHRES_REMOVE_ON_IDLE, remove_on_idle));
  f.push_back(int_field(VT_CHRES_USER_LIST_KIND, user_list_kind));
  f.push_back(names_field(VT_CHRES_USER_LIST, user_list));
  f.push_back(int_field(VT_CHRES_GROUP_LIST_KIND, group_list_kind));
  f.push_back(names_field(VT_CHRES_GROUP_LIST, group_list));
  f.push_back(int_field(VT_CHRES_OWNER_CHANGE, owner_change));
  f.push_back(text_field(VT_CHRES_NEW_OWNER, new_owner));
  f.push_back(int_field(VT_CHRES_GROUP_CHANGE, group_change));
  f.push_back(text_field(VT_CHRES_NEW_GROUP, new_group));
  f.push_back(int_field(VT_CHRES_BINDING_METHOD, binding_method));
  f.push_back(int64_field(VT_CHRES_EXPIRATION, expiration));
  f.push_back(int_field(VT_CHRES_SINGLE_OCCURRENCE, single_occurrence));
  f.push_back(text_field(VT_CHRES_RECURRENCE, recurrence, VT_RESERVATION_MAX_RECURRENCE));
  f.push_back(text_field(VT_CHRES_JOB_COMMAND_FILE, job_command_file, MAX_MESSAGE));
}

// Unlike data_type in the make request, the kinds are printed as plain numbers here. Values are
// printed even where their kind does not select them, so read each value together with its kind.
std::string VtChangeReservationParms::to_string() const {
  std::string o = "VtChangeReservationParms:\n";
  line(o, "reservation_id", reservation_id.c_str());
  line(o, "start_time_kind", start_time_kind);
  line(o, "start_time", start_time);
  line(o, "duration_kind", duration_kind);
  line(o, "duration", duration);
  line(o, "node_kind", node_kind);
  line(o, "number_of_nodes", number_of_nodes);
  line(o, "number_of_kt_cnodes", number_of_kt_cnodes);
  line(o, "node_list_input", joined(node_list_input));
  line(o, "job_step", job_step.c_str());
  line(o, "shared", shared);
  line(o, "remove_on_idle", remove_on_idle);
  line(o, "user_list_kind", user_list_kind);
  line(o, "user_list", joined(user_list));
  line(o, "group_list_kind", group_list_kind);
  line(o, "group_list", joined(group_list));
  line(o, "owner_change", owner_change);
  line(o, "new_owner", new_owner.c_str());
  line(o, "group_change", group_change);
  line(o, "new_group", new_group.c_str());
  line(o, "binding_method", binding_method);
  line(o, "expiration", expiration);
  line(o, "single_occurrence", single_occurrence);
  line(o, "recurrence", recurrence.c_str());
  line(o, "job_command_file", job_command_file.c_str());
  return o;
}

// The selection criteria are separate lists, each under its own id, and the two bounds of the time
// window are 64-bit fields.
void VtRemoveReservationParms::own_fields(std::vector<Field>& f) {
  (void)registered;
  f.push_back(names_field(VT_RMRES_IDS, reservation_ids));
  f.push_back(names_field(VT_RMRES_USERS, users));
  f.push_back(names_field(VT_RMRES_GROUPS, groups));
  f.push_back(names_field(VT_RMRES_HOSTS, hosts));
  f.push_back(names_field(VT_RMRES_BASE_PARTITIONS, base_partitions));
  f.push_back(int64_field(VT_RMRES_BEGIN_TIME, begin_time));
  f.push_back(int64_field(VT_RMRES_END_TIME, end_time));
}

std::string VtRemoveReservationParms::to_string() const {
  std::string o = "VtRemoveReservationParms:\n";
  line(o, "reservation_ids", joined(reservation_ids));
  line(o, "users", joined(users));
  line(o, "groups", joined(groups));
  line(o, "hosts", joined(hosts));
  line(o, "base_partitions", joined(base_partitions));
  line(o, "begin_time", begin_time);
  line(o, "end_time", end_time);
  return o;
}

// Binding and unbinding share this one record; the unbind field tells them apart.
void VtBindParms::own_fields(std::vector<Field>& f) {
  (void)registered;
  f.push_back(names_field(VT_BIND_JOBS, jobs));
  f.push_back(names_field(VT_BIND_STEPS, steps));
  f.push_back(text_field(VT_BIND_RESERVATION_ID, reservation_id));
  f.push_back(int_field(VT_BIND_UNBIND, unbind));
  f.push_back(int_field(VT_BIND_METHOD, binding_method));
}

std::string VtBindParms::to_string() const {
  std::string o = "VtBindParms:\n";
  line(o, "jobs", joined(jobs));
  line(o, "steps", joined(steps));
  line(o, "reservation_id", reservation_id.c_str());
  line(o, "unbind", unbind);
  line(o, "binding_method", binding_method);
  return o;
}

// Decodes the next request from s and returns it as a T, which then belongs to the caller. A null
// return means either that decoding failed or that the record had another type; only the second
// case is logged here.
template <class T>
T* receive_reservation_request(VtStream& s) {
  (void)registered;
  Element* e = nullptr;
  // The stream decides which class is built, so e starts as null and its type is still open
  // afterwards. A decode that reports success but leaves e null counts as a failure.
  if (!Element::route_decode(s, e) || !e) return nullptr;
  T* r = dynamic_cast<T*>(e);
  // The cast alone would also accept a class derived from T, so the type number must match as
  // well. A bind request arriving where a make request is expected already fails the cast. The
  // temporary T serves only to supply the expected number and name.
  if (!r || e->sub_type() != T().sub_type()) {
    dprintfx(D_ALWAYS, "%s: a record of type %d (%s) where a %s was expected, refused.\n",
             dprintf_command(), e->sub_type(), type_to_string(e->sub_type()), T().type_name());
    // Discarding comes after the message, which still reads the type from e. The caller gets no
    // pointer to a refused record, so it has to be released here.
    Context::discard(e);
    return nullptr;
  }
  return r;
}

// The template body is visible only in this source file, so other files can link only against the
// instantiations listed here. A new request class needs its own line.
template VtMakeReservationParms* receive_reservation_request(VtStream&);
template VtChangeReservationParms* receive_reservation_request(VtStream&);
template VtRemoveReservationParms* receive_reservation_request(VtStream&);
template VtBindParms* receive_reservation_request(VtStream&);

// Writes the result, then the id, then closes the record; the reader below relies on that order.
// The chain stops at the first failure and returns 0, for example for an id longer than MAX_NAME.
int send_make_reservation_answer(VtStream& s, int32_t result, const std::string& id) {
  s.encode();
  // xdr_string serves both directions and so wants a writable pointer; when encoding it only reads
  // the text, which makes the cast harmless.
  char* p = const_cast<char*>(id.c_str());
  return xdr_int(s.xdr(), &result) && xdr_string(s.xdr(), &p, CmdParms::MAX_NAME) &&
         s.endofrecord(1);
}

// Returns 1 and sets both outputs, or returns 0 and leaves both as they were, because decoding
// goes into locals first.
int read_make_reservation_answer(VtStream& s, int32_t& result, std::string& id) {
  s.decode();
  int32_t r = 0;
  // A null pointer makes xdr_string allocate the text itself with malloc, so this function has to
  // free it on both paths.
  char* p = nullptr;
  // skiprecord comes first because a record stream must be moved to the start of the next record
  // before anything is decoded from it.
  if (!s.skiprecord() || !xdr_int(s.xdr(), &r) || !xdr_string(s.xdr(), &p, CmdParms::MAX_NAME)) {
    // p is still null if an earlier step failed, and freeing null does nothing.
    free(p);
    return 0;
  }
  result = r;
  // The assignment copies the text, so the buffer can be freed right after it.
  id = p;
  free(p);
  return 1;
}
