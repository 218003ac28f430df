/*
 * Turns the answer to a class query into objects and lets a C caller read them by number.
 * readAnswer decodes the whole answer first, then, under the configuration's read lock, builds one
 * object per class and has configure fill it from a stanza. The helpers at the top turn a
 * keyword's text into lists, numbers, flags and resource entries, each with a fallback for a
 * missing keyword. get then serves the stored values: it copies strings and lists but hands out
 * entries by pointer, so those end with the object. Walk positions live in the object too, so get
 * changes it.
 */
#include "client/VtClassObject.h"

#include <stdlib.h>
#include <string.h>

#include <sstream>

#include "config/StanzaType.h"
#include "config/VtConfig.h"
#include "core/Context.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "sync/SemaphoreConfig.h"

namespace {

// Turns each comma into a blank and then splits on white space, so "a, b,,c" gives a, b and c with
// no empty word between. A null text gives an empty list.
std::vector<std::string> words(const std::string* text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string t = *text;
  for (char& ch : t)
    if (ch == ',') ch = ' ';
  std::istringstream in(t);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string text_of(const VtConfig* s, const char* key) {
  const std::string* v = s->value_of(key);
  return v ? *v : std::string();
}

// The whole text must be one number: "12" gives 12, while "12x", "12 " and an empty text give
// dflt. The range is tested before the cast, so 3000000000 gives dflt too instead of a wrapped
// value.
int32_t int_of(const VtConfig* s, const char* key, int32_t dflt) {
  const std::string* v = s->value_of(key);
  if (!v) return dflt;
  char* end = nullptr;
  long long n = strtoll(v->c_str(), &end, 10);
  if (end == v->c_str() || *end || n < INT32_MIN || n > INT32_MAX) return dflt;
  return static_cast<int32_t>(n);
}

// Only "true" and "yes", in upper or lower case, give 1; a missing keyword or other text, "1"
// included, gives 0.
int32_t bool_of(const VtConfig* s, const char* key) {
  const std::string* v = s->value_of(key);
  return v && (strcasecmp(v->c_str(), "true") == 0 || strcasecmp(v->c_str(), "yes") == 0) ? 1 : 0;
}

// "name(amount) name(amount) ..." as resource entries; a word without an amount counts 1.
std::vector<VtClassEntry*> resources_of(const VtConfig* s, const char* key) {
  // The entries are plain new objects; the class object that stores the list deletes them in its
  // destructor.
  std::vector<VtClassEntry*> out;
  for (const std::string& w : words(s->value_of(key))) {
    size_t open = w.find('(');
    VtClassEntry* e = new VtClassEntry(VtClassEntry::RESOURCE, w.substr(0, open));
    e->amount = 1;
    // strtoll stops at the closing parenthesis: "disk(40)" gives the name disk and amount 40,
    // "disk" alone keeps 1, and "disk(x)" gives 0.
    if (open != std::string::npos) e->amount = strtoll(w.c_str() + open + 1, nullptr, 10);
    out.push_back(e);
  }
  return out;
}

char** copy_list(const std::vector<std::string>& list) {
  // The extra zeroed slot ends the array with a null pointer, so an empty list is an array holding
  // just that null. The array and its strings come from calloc and strdup, so the receiver
  // releases both with free.
  char** out = static_cast<char**>(calloc(list.size() + 1, sizeof(char*)));
  if (!out) return nullptr;
  for (size_t i = 0; i < list.size(); ++i) out[i] = strdup(list[i].c_str());
  return out;
}

}  // namespace

VtClassObject::VtClassObject(const std::string& name, int32_t free, int32_t max, int32_t constraints)
    : name(name), free_slots(free), maximum_slots(max), constraints(constraints) {
  // These positions are the numbers get passes to walk: 0 serves codes 3712 and 3713, 1 serves
  // 3743 and 3744, 2 serves 3747 and 3748, 3 serves 3762 and 3763, 4 serves 3764 and 3765.
  // Reordering them changes which list a code walks. The pointers lead to this object's own
  // vectors, so a copied object would walk the lists of its source.
  _walks[0].list = &resources;
  _walks[1].list = &users;
  _walks[2].list = &node_resources;
  _walks[3].list = &max_resources;
  _walks[4].list = &max_node_resources;
}

// Entries handed out by get's walks are deleted here, so a caller must be done with them before
// the object goes.
VtClassObject::~VtClassObject() {
  for (auto* list : {&resources, &node_resources, &max_resources, &max_node_resources, &users})
    for (VtClassEntry* e : *list) delete e;
}

// Splits at the first comma only. "100,50" gives hard 100 and soft 50, "100" gives 100 for both,
// and "100," gives hard 100 but soft -1, since an empty second part is no number. In "3,2,1" the
// second part is "2,1", so soft becomes -1. A null text leaves both at -1.
VtClassObject::Limit VtClassObject::parseLimit(const std::string* text) {
  Limit l;
  std::vector<std::string> parts;
  if (text) {
    std::string t = *text;
    size_t comma = t.find(',');
    parts.push_back(t.substr(0, comma));
    if (comma != std::string::npos) parts.push_back(t.substr(comma + 1));
  }
  auto number = [](std::string w) -> int64_t {
    while (!w.empty() && (w.front() == ' ' || w.front() == '\t')) w.erase(0, 1);
    while (!w.empty() && (w.back() == ' ' || w.back() == '\t')) w.pop_back();
    if (w.empty()) return -1;
    char* end = nullptr;
    long long n = strtoll(w.c_str(), &end, 10);
    // *end is nonzero when something follows the digits or when there were none, so "10mb", "1:30"
    // and "abc" all become -1, as does a negative number.
    return *end || n < 0 ? -1 : n;
  };
  if (!parts.empty()) l.hard = l.soft = number(parts[0]);
  if (parts.size() > 1) l.soft = number(parts[1]);
  return l;
}

// Expects an object whose entry lists are still empty, as readAnswer passes it: the resource lists
// are assigned and the users appended, with no entry deleted first. The numbers, texts and lists
// are copies, so the stanza need not outlive the call.
void VtClassObject::configure(VtConfig* s) {
  if (!s) return;
  priority = int_of(s, "priority", 0);
  maxjobs = int_of(s, "maxjobs", -1);
  max_total_tasks = int_of(s, "max_total_tasks", -1);
  max_protocol_instances = int_of(s, "max_protocol_instances", -1);
  max_node = int_of(s, "max_node", -1);
  nice = int_of(s, "nice", 0);
  allow_scale_across = bool_of(s, "allow_scale_across_jobs");
  stripe_min_networks = bool_of(s, "stripe_min_networks");
  provision_job = bool_of(s, "provision_job");
  exclude_users = words(s->value_of("exclude_users"));
  include_users = words(s->value_of("include_users"));
  exclude_groups = words(s->value_of("exclude_groups"));
  include_groups = words(s->value_of("include_groups"));
  admin = words(s->value_of("admin"));
  exclude_ketra = words(s->value_of("exclude_ketra"));
  include_ketra = words(s->value_of("include_ketra"));
  comment = text_of(s, "class_comment");
  ckpt_dir = text_of(s, "ckpt_dir");
  preempt_class = text_of(s, "preempt_class");
  start_class = text_of(s, "start_class");
  restart = text_of(s, "restart");
  // Pairs each limit member with its keyword so that one loop fills them all; a keyword that is
  // not set reaches parseLimit as null and gives -1 for hard and soft. A new limit needs a row
  // here and its two cases in get.
  const struct {
    Limit* limit;
    const char* key;
  } limits[] = {{&ckpt_time, "ckpt_time_limit"}, {&wall_clock, "wall_clock_limit"}, {&job_cpu, "job_cpu_limit"},
                {&cpu, "cpu_limit"}, {&data, "data_limit"}, {&core, "core_limit"}, {&file, "file_limit"},
                {&stack, "stack_limit"}, {&rss, "rss_limit"}, {&default_wall_clock, "default_wall_clock_limit"},
                {&as, "as_limit"}, {&nproc, "nproc_limit"}, {&memlock, "memlock_limit"}, {&locks, "locks_limit"},
                {&nofile, "nofile_limit"}};
  for (const auto& l : limits) *l.limit = parseLimit(s->value_of(l.key));
  resources = resources_of(s, "resources");
  node_resources = resources_of(s, "node_resources");
  max_resources = resources_of(s, "max_resources");
  max_node_resources = resources_of(s, "max_node_resources");
  for (const auto& [uname, sub] : s->substanzas()) {
    // The substanza named "default" is no user of that name, so it gets no entry.
    if (!sub || uname == "default") continue;
    VtClassEntry* e = new VtClassEntry(VtClassEntry::USER_LIMIT, uname);
    e->maxidle = sub->get_int("maxidle");
    e->maxqueued = sub->get_int("maxqueued");
    e->maxjobs = sub->get_int("maxjobs");
    e->max_total_tasks = sub->get_int("max_total_tasks");
    users.push_back(e);
  }
}

// The code decides what out must point to: a char* for texts, a char** for lists, an int for
// numbers, an int64_t for limits and a void* for entries. Nothing checks this, so a new case must
// use the helper that fits the type its callers pass.
int VtClassObject::get(int code, void* out) {
  auto str = [out](const std::string& v) {
    *static_cast<char**>(out) = strdup(v.c_str());
    return 0;
  };
  auto list = [out](const std::vector<std::string>& v) {
    *static_cast<char***>(out) = copy_list(v);
    return 0;
  };
  auto num = [out](int32_t v) {
    *static_cast<int*>(out) = v;
    return 0;
  };
  auto hard = [out](const Limit& l) {
    *static_cast<int64_t*>(out) = l.hard;
    return 0;
  };
  auto soft = [out](const Limit& l) {
    *static_cast<int64_t*>(out) = l.soft;
    return 0;
  };
  // Entry walks: first (even code of the pair's first), next.
  auto walk = [this, out](int w, bool first) {
    // The position is kept per list, so two callers walking the same list of one object move each
    // other along. With two resources, 3712 gives the first, 3713 the second, and 3713 again gives
    // null, still with result 0. The pointer is converted to Element* before it becomes void*, so
    // it must be cast back to Element* first.
    Walk& k = _walks[w];
    if (first) k.next = 0;
    *static_cast<void**>(out) = k.next < k.list->size() ? static_cast<Element*>((*k.list)[k.next++]) : nullptr;
    return 0;
  };
  switch (code) {
    case 3700: return str(name);
    case 3701: return num(priority);
    case 3702: return list(exclude_users);
    case 3703: return list(include_users);
    case 3704: return list(exclude_groups);
    case 3705: return list(include_groups);
    case 3706: return list(admin);
    case 3711: return num(maxjobs);
    case 3712: return walk(0, true);
    case 3713: return walk(0, false);
    case 3714: return str(comment);
    case 3715: return str(ckpt_dir);
    case 3716: return hard(ckpt_time);
    case 3717: return soft(ckpt_time);
    case 3718: return hard(wall_clock);
    case 3719: return soft(wall_clock);
    case 3720: return hard(job_cpu);
    case 3721: return soft(job_cpu);
    case 3722: return hard(cpu);
    case 3723: return soft(cpu);
    case 3724: return hard(data);
    case 3725: return soft(data);
    case 3726: return hard(core);
    case 3727: return soft(core);
    case 3728: return hard(file);
    case 3729: return soft(file);
    case 3730: return hard(stack);
    case 3731: return soft(stack);
    case 3732: return hard(rss);
    case 3733: return soft(rss);
    case 3734: return num(nice);
    case 3735: return num(free_slots);
    case 3736: return num(maximum_slots);
    case 3737: return num(constraints);
    case 3739: return num(max_total_tasks);
    case 3740: return str(preempt_class);
    case 3741: return str(start_class);
    case 3742: return num(max_protocol_instances);
    case 3743: return walk(1, true);
    case 3744: return walk(1, false);
    case 3745: return hard(default_wall_clock);
    case 3746: return soft(default_wall_clock);
    case 3747: return walk(2, true);
    case 3748: return walk(2, false);
    case 3749: return hard(as);
    case 3750: return soft(as);
    case 3751: return hard(nproc);
    case 3752: return soft(nproc);
    case 3753: return hard(memlock);
    case 3754: return soft(memlock);
    case 3755: return hard(locks);
    case 3756: return soft(locks);
    case 3757: return hard(nofile);
    case 3758: return soft(nofile);
    case 3759: return list(exclude_ketra);
    case 3760: return list(include_ketra);
    case 3761: return num(allow_scale_across);
    case 3762: return walk(3, true);
    case 3763: return walk(3, false);
    case 3764: return walk(4, true);
    case 3765: return walk(4, false);
    case 3766: return num(stripe_min_networks);
    case 3767: return num(max_node);
    case 3768: return num(provision_job);
    case 3769: return str(restart);
    // Codes without a case, such as 3707 or 3738, leave *out untouched.
    default: return 1;
  }
}

int VtClassObject::readAnswer(VtStream& s, std::vector<VtClassObject*>& out, int32_t& ending) {
  static const char* const who = "static int VtClassObject::readAnswer(VtStream&, std::vector<VtClassObject*>&, int32_t&)";
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || !e) return 0;
  // The type tag and the cast must both agree before the element is used as an array; anything
  // else is discarded and fails the answer.
  ElementArray* a = e->type() == VT_TYPE_ARRAY ? dynamic_cast<ElementArray*>(e) : nullptr;
  if (!a) {
    Context::discard(e);
    return 0;
  }
  // The names are taken out before the element that carried them is discarded.
  SimpleVector<string> names = a->strings();
  Context::discard(e);
  std::vector<int32_t> ints[3];   // maximum, free, constraints
  for (auto& list : ints) {
    int32_t type = 0, element = 0, n = 0;
    if (!xdr_int(s.xdr(), &type) || !xdr_int(s.xdr(), &element) || !xdr_int(s.xdr(), &n)) return 0;
    // The count must equal the number of names before it sizes the list. This rules out negative
    // or oversized counts and lets the loop below index all three lists with one k.
    if (type != VT_TYPE_ARRAY || element != VT_TYPE_INT || n != names.size()) return 0;
    list.assign(static_cast<size_t>(n), 0);
    for (int32_t& v : list)
      if (!xdr_int(s.xdr(), &v)) return 0;
  }
  e = nullptr;
  if (!Element::route_decode(s, e) || !e) return 0;
  int32_t end = -1;
  const bool ok = e->type() == VT_TYPE_INT && e->to_int(end) && end >= 0;
  Context::discard(e);
  if (!ok) return 0;
  // Set only once every part has been read and the value is known to be an integer of at least 0;
  // on failure the caller's ending and out are unchanged.
  ending = end;
  // Taken after the last read from the stream, so the configuration is not locked while the answer
  // comes in. It covers each stanza lookup and configure call below.
  ConfigReadGuard g(who);
  for (int i = 0; i < names.size(); ++i) {
    const size_t k = static_cast<size_t>(i);
    // The answer carries maximum before free, but the constructor takes free first, hence the
    // order 1, 0, 2.
    VtClassObject* c = new VtClassObject(names[i].c_str(), ints[1][k], ints[0][k], ints[2][k]);
    if (VtConfig* stanza = VtConfig::find_stanza(names[i], VT_CLASS_STANZA)) {
      c->configure(stanza);
      stanza->rel_ref(who);
    } else if (VtConfig* dflt = VtConfig::find_stanza(string("default"), VT_CLASS_STANZA)) {
      // The default stanza is used whole and only when the class has none of its own; keywords
      // missing from a class's own stanza are not looked up here.
      c->configure(dflt);
      dflt->rel_ref(who);
    }
    // The caller owns the appended objects and deletes them.
    out.push_back(c);
  }
  return 1;
}
