/*
 * Builds multicluster records from configuration stanzas, sends them as coded fields and reads a
 * whole answer back. Static initialization registers the type, its field names and its allocator.
 * encode passes the field table to route_fields, while fetch and do_insert translate between a
 * field code and the member behind it, both using list_of for the eight list fields. readAnswer
 * gathers decoded records privately and hands them over only when the ending integer arrives.
 */
#include "model/MClusterStatus.h"

#include "config/VtConfig.h"
#include "core/ContextFactory.h"
#include "core/ValueElement.h"
#include "model/FieldRouting.h"

namespace {

Context* alloc_mcluster_status() { return new MClusterStatus(); }

const SpecificationName names[] = {
    {VT_MCLUSTER_STATUS_NAME, "MClusterStatusName"},
    {VT_MCLUSTER_STATUS_LOCAL, "MClusterStatusLocal"},
    {VT_MCLUSTER_STATUS_INBOUND_PORT, "MClusterStatusInboundScheddPort"},
    {VT_MCLUSTER_STATUS_SECURE_PORT, "MClusterStatusSecureScheddPort"},
    {VT_MCLUSTER_STATUS_SECURITY, "MClusterStatusSecurity"},
    {VT_MCLUSTER_STATUS_CIPHERS, "MClusterStatusSslCipherList"},
    {VT_MCLUSTER_STATUS_INBOUND_HOSTS, "MClusterStatusInboundHosts"},
    {VT_MCLUSTER_STATUS_OUTBOUND_HOSTS, "MClusterStatusOutboundHosts"},
    {VT_MCLUSTER_STATUS_INCLUDE_USERS, "MClusterStatusIncludeUsers"},
    {VT_MCLUSTER_STATUS_EXCLUDE_USERS, "MClusterStatusExcludeUsers"},
    {VT_MCLUSTER_STATUS_INCLUDE_GROUPS, "MClusterStatusIncludeGroups"},
    {VT_MCLUSTER_STATUS_EXCLUDE_GROUPS, "MClusterStatusExcludeGroups"},
    {VT_MCLUSTER_STATUS_INCLUDE_CLASSES, "MClusterStatusIncludeClasses"},
    {VT_MCLUSTER_STATUS_EXCLUDE_CLASSES, "MClusterStatusExcludeClasses"},
    {VT_MCLUSTER_STATUS_MAIN_SCALE_ACROSS, "MClusterStatusMainScaleAcrossCluster"},
    {VT_MCLUSTER_STATUS_ALLOW_SCALE_ACROSS, "MClusterStatusAllowScaleAcrossJobs"},
};
// The comma expression runs the three registrations once, during static initialization, and leaves
// 1 as the value. The names table stands above it and is therefore ready when it is used.
const int registered =
    (register_type_name(VT_TYPE_MCLUSTER_STATUS, "MClusterStatus"),
     register_specification_names(names, sizeof names / sizeof names[0]),
     context_factory().add_context_allocator(VT_TYPE_MCLUSTER_STATUS, &alloc_mcluster_status), 1);

// The codes encode hands to route_fields. A new field needs an entry here as well as its cases in
// fetch and do_insert.
const VT_Specification fields[] = {
    VT_MCLUSTER_STATUS_NAME,            VT_MCLUSTER_STATUS_LOCAL,           VT_MCLUSTER_STATUS_INBOUND_PORT,
    VT_MCLUSTER_STATUS_SECURE_PORT,     VT_MCLUSTER_STATUS_SECURITY,        VT_MCLUSTER_STATUS_CIPHERS,
    VT_MCLUSTER_STATUS_INBOUND_HOSTS,   VT_MCLUSTER_STATUS_OUTBOUND_HOSTS,  VT_MCLUSTER_STATUS_INCLUDE_USERS,
    VT_MCLUSTER_STATUS_EXCLUDE_USERS,   VT_MCLUSTER_STATUS_INCLUDE_GROUPS,  VT_MCLUSTER_STATUS_EXCLUDE_GROUPS,
    VT_MCLUSTER_STATUS_INCLUDE_CLASSES, VT_MCLUSTER_STATUS_EXCLUDE_CLASSES, VT_MCLUSTER_STATUS_MAIN_SCALE_ACROSS,
    VT_MCLUSTER_STATUS_ALLOW_SCALE_ACROSS};

// The stanza keyword of each list, in List order.
const char* const list_keywords[MClusterStatus::LIST_COUNT] = {
    "inbound_hosts",  "outbound_hosts", "include_users",   "exclude_users",
    "include_groups", "exclude_groups", "include_classes", "exclude_classes"};

// The list of a field code, or -1.
int list_of(VT_Specification id) {
  // The range test comes before the subtraction, so a far negative code cannot overflow it. Codes
  // 59007 to 59014 must keep the order of List: 59009 gives 2, which is INCLUDE_USERS.
  if (id < VT_MCLUSTER_STATUS_INBOUND_HOSTS || id > VT_MCLUSTER_STATUS_EXCLUDE_CLASSES) return -1;
  return id - VT_MCLUSTER_STATUS_INBOUND_HOSTS;
}

}  // namespace

MClusterStatus::MClusterStatus() { (void)registered; }

MClusterStatus::~MClusterStatus() = default;

// The new record is returned without a reference being taken here; the caller takes one or deletes
// the record itself.
MClusterStatus* MClusterStatus::fromStanza(const VtConfig& stanza, bool is_local) {
  MClusterStatus* r = new MClusterStatus();
  r->name = stanza.name();
  r->local = is_local ? 1 : 0;
  r->inbound_schedd_port = stanza.get_int("inbound_schedd_port");
  r->secure_schedd_port = stanza.get_int("secure_schedd_port");
  r->security = stanza.get_string("multicluster_security").c_str();
  r->ciphers = stanza.get_string("ssl_cipher_list").c_str();
  // One index picks both the keyword and the list, so list_keywords and List have to stay in step.
  for (int i = 0; i < LIST_COUNT; ++i)
    for (const std::string& w : stanza.get_list(list_keywords[i])) r->lists[i].insert(string(w.c_str()));
  r->main_scale_across = stanza.get_bool("main_scale_across_cluster") ? 1 : 0;
  r->allow_scale_across = stanza.get_bool("allow_scale_across_jobs") ? 1 : 0;
  return r;
}

int MClusterStatus::encode(VtStream& s) {
  return route_fields(*this, s, fields, sizeof fields / sizeof fields[0], "virtual int MClusterStatus::encode(VtStream&)");
}

Element* MClusterStatus::fetch(VT_Specification id) {
  // List codes are answered first; the switch below handles the single values, and an unknown code
  // gives nullptr.
  if (int l = list_of(id); l >= 0) return new ElementArray(lists[l]);
  switch (id) {
    case VT_MCLUSTER_STATUS_NAME: return Element::allocate_string(name);
    case VT_MCLUSTER_STATUS_LOCAL: return Element::allocate_int(local);
    case VT_MCLUSTER_STATUS_INBOUND_PORT: return Element::allocate_int(inbound_schedd_port);
    case VT_MCLUSTER_STATUS_SECURE_PORT: return Element::allocate_int(secure_schedd_port);
    case VT_MCLUSTER_STATUS_SECURITY: return Element::allocate_string(security);
    case VT_MCLUSTER_STATUS_CIPHERS: return Element::allocate_string(ciphers);
    case VT_MCLUSTER_STATUS_MAIN_SCALE_ACROSS: return Element::allocate_int(main_scale_across);
    case VT_MCLUSTER_STATUS_ALLOW_SCALE_ACROSS: return Element::allocate_int(allow_scale_across);
    default: return nullptr;
  }
}

int MClusterStatus::do_insert(VT_Specification id, Element* v) {
  if (int l = list_of(id); l >= 0) {
    // A null value or one that is no array makes the cast null and is refused. The checks come
    // before the assignment, so a refused value leaves the list as it was; exactly 65536 names
    // still pass.
    const ElementArray* a = dynamic_cast<const ElementArray*>(v);
    if (!a || a->element_type() != VT_TYPE_STRING || a->count() > MAX_NAMES) return 0;
    lists[l] = a->strings();
    return 1;
  }
  switch (id) {
    case VT_MCLUSTER_STATUS_NAME: return field_string(v, name);
    case VT_MCLUSTER_STATUS_LOCAL: return field_int(v, local);
    case VT_MCLUSTER_STATUS_INBOUND_PORT: return field_int(v, inbound_schedd_port);
    case VT_MCLUSTER_STATUS_SECURE_PORT: return field_int(v, secure_schedd_port);
    case VT_MCLUSTER_STATUS_SECURITY: return field_string(v, security);
    case VT_MCLUSTER_STATUS_CIPHERS: return field_string(v, ciphers);
    case VT_MCLUSTER_STATUS_MAIN_SCALE_ACROSS: return field_int(v, main_scale_across);
    case VT_MCLUSTER_STATUS_ALLOW_SCALE_ACROSS: return field_int(v, allow_scale_across);
    default: return unknown_field(*this, id, "virtual int MClusterStatus::do_insert(VT_Specification, Element*)");
  }
}

int MClusterStatus::readAnswer(VtStream& s, std::vector<MClusterStatus*>& records, std::string& version,
                               int32_t& ending, std::string& why) {
  static const char* const who = "static int MClusterStatus::readAnswer(...)";
  // Holds the records, with one reference each, until the answer is complete.
  std::vector<MClusterStatus*> got;
  std::string text;
  bool versioned = false;
  // Releases what was gathered and sets why; records, version and ending are left as the caller
  // passed them.
  auto fail = [&](const char* reason) {
    for (MClusterStatus* r : got) r->rel_ref(who);
    why = reason;
    return 0;
  };
  for (;;) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return fail("the answer does not read");
    // An integer ends the answer wherever it comes, so an answer with no records at all is valid.
    if (e->type() == VT_TYPE_INT) {
      // Starting at -1 means a value that was never stored is refused by the test below.
      int32_t end = -1;
      e->to_int(end);
      Context::discard(e);
      if (end < 0) return fail("the answer's ending integer is negative");
      // Appends to what the caller's vector already holds; the references in got pass to the
      // caller along with the pointers.
      records.insert(records.end(), got.begin(), got.end());
      version = text;
      ending = end;
      return 1;
    }
    // A second string skips this branch and fails at the record cast below.
    if (e->type() == VT_TYPE_STRING && !versioned) {
      string v;
      e->to_string(v);
      Context::discard(e);
      text = v.c_str();
      versioned = true;
      continue;
    }
    MClusterStatus* r = dynamic_cast<MClusterStatus*>(e);
    // A record that follows the version text is refused too: records must come first.
    if (!r || versioned) {
      Context::discard(e);
      return fail("the answer carries an unexpected element");
    }
    // Tested before the record is added, so the 4096th is kept and the 4097th fails the answer.
    if (static_cast<int32_t>(got.size()) >= MAX_RECORDS) {
      Context::discard(e);
      return fail("the answer carries too many multicluster records");
    }
    // Taken before the record joins got, since fail releases one reference for each entry there.
    r->get_ref(who);
    got.push_back(r);
  }
}
