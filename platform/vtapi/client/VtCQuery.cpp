/*
 * Turns a C handle into a typed query to a daemon and hands out the answer as opaque objects whose
 * fields are read by numeric code. The caller makes a handle, sets a request, fetches, steps
 * through the objects and reads their fields; a fetch before any request is set fails with
 * BAD_REQUEST. The fetch picks a transaction by the handle's kind, and its readAnswer fills
 * containers inside the handle, so the objects belong to the handle and end with the next fetch, a
 * free or the deallocation. Reservation queries have a handle type of their own, tried first
 * wherever an entry point serves both.
 */
#include "client/VtCQuery.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/ClusterObject.h"
#include "client/QueryConnection.h"
#include "client/VtClassObject.h"
#include "client/VtFairShare.h"
#include "client/VtQueryReservations.h"
#include "core/ContextFactory.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "model/ClusterStatus.h"
#include "model/MClusterStatus.h"
#include "model/QueryParms.h"
#include "model/Reservation.h"

namespace {

constexpr int QUERY_CLUSTERS = 18;
constexpr int QUERY_CLASSES = 119;
constexpr int QUERY_MCLUSTERS = 241;
constexpr int QUERY_FAIR_SHARE = 154;
const char* const kWho = "vt_query";
constexpr uint32_t HANDLE_MAGIC = 0x56545133;   // "VTQ3"

// One query's state from request to answer. Just the container that matches kind is filled, and
// count() and object() pick it by the same tests, with clusters as the fallback. A new kind
// therefore needs a branch in both, in free_answer and in vt_get_objs.
struct QueryHandle {
  uint32_t magic = HANDLE_MAGIC;
  int kind = 0;
  QueryParms request;
  // Set by an accepted vt_set_request and not cleared by a fetch, so the same request can be asked
  // again.
  bool requested = false;
  SimpleVector<ClusterObject*> objects{0, 2};
  std::vector<VtClassObject*> classes;
  std::vector<MClusterStatus*> mclusters;
  std::vector<VtFairShareObject*> fair_share;
  std::string version;   // the answering schedd's version text (kind 8)
  // Index of the object vt_next_obj gives next. vt_get_objs hands out object 0 itself and sets
  // this to 1.
  int next = 0;
  int count() const {
    if (kind == VT_QUERY_JOB_CLASSES) return static_cast<int>(classes.size());
    if (kind == VT_QUERY_MCLUSTERS) return static_cast<int>(mclusters.size());
    if (kind == VT_QUERY_FAIR_SHARE) return static_cast<int>(fair_share.size());
    return objects.size();
  }
  // Does no range check, so callers compare i with count() first. The result is an Element*
  // because vt_get_data casts the caller's void* back to exactly that base.
  Element* object(int i) {
    const size_t at = static_cast<size_t>(i);
    if (kind == VT_QUERY_JOB_CLASSES) return classes[at];
    if (kind == VT_QUERY_MCLUSTERS) return mclusters[at];
    if (kind == VT_QUERY_FAIR_SHARE) return fair_share[at];
    return objects[i];
  }
};

// Gives null for a null pointer or a block whose magic differs, which the entry points turn into
// their own failure value. It reads through q, so q must be null or point to live memory.
QueryHandle* handle_of(void* q) {
  QueryHandle* h = static_cast<QueryHandle*>(q);
  return h && h->magic == HANDLE_MAGIC ? h : nullptr;
}

// Empties the answer but keeps the request. Cluster and multicluster objects are reference counted
// and give back the kWho reference, while class and fair share objects are owned outright and
// deleted. Pointers handed out by vt_get_objs or vt_next_obj end here.
void free_answer(QueryHandle& h) {
  for (int i = 0; i < h.objects.size(); ++i) h.objects[i]->rel_ref(kWho);
  h.objects.clear();
  for (VtClassObject* c : h.classes) delete c;
  h.classes.clear();
  for (MClusterStatus* m : h.mclusters) m->rel_ref(kWho);
  h.mclusters.clear();
  for (VtFairShareObject* f : h.fair_share) delete f;
  h.fair_share.clear();
  h.version.clear();
  h.next = 0;
}

// Reads cluster records until an integer closes the answer. Objects go straight into the handle's
// container, so those read before a failure stay there until vt_get_objs frees them.
class ClusterQueryTransaction : public QueryTransaction {
 public:
  ClusterQueryTransaction(QueryParms& request, SimpleVector<ClusterObject*>& objects)
      : QueryTransaction(QUERY_CLUSTERS, request), _objects(objects) {}

 protected:
  int readAnswer(VtStream& s) override {
    // n counts the records taken so far. After 16 of them the next element must be the closing
    // integer, since a seventeenth record refuses the answer.
    for (int n = 0;; ++n) {
      Element* e = nullptr;
      if (!Element::route_decode(s, e) || !e) return 0;
      if (e->type() == VT_TYPE_INT) {
        int32_t ending = -1;
        e->to_int(ending);
        Context::discard(e);
        setEnding(ending);
        // A negative ending fails the read although setEnding has already received it. Zero or
        // more ends it well with whatever records came, even none.
        return ending >= 0 ? 1 : 0;
      }
      ClusterStatus* read = dynamic_cast<ClusterStatus*>(e);
      if (!read || n >= 16) {
        Context::discard(e);
        return 0;
      }
      // The answer's record moves into an object that keeps a cursor.
      ClusterObject* o = new ClusterObject();
      // This is the reference that free_answer gives back under the same name.
      o->get_ref(kWho);
      o->name = read->name;
      o->scheduled_resources = read->scheduled_resources;
      o->central_managers = read->central_managers;
      o->serving_cm = read->serving_cm;
      o->negotiator_interval = read->negotiator_interval;
      o->machines = read->machines;
      o->scheduler_type = read->scheduler_type;
      o->machprio = read->machprio;
      o->sysprio = read->sysprio;
      o->ketra_enabled = read->ketra_enabled;
      o->ketra_active = read->ketra_active;
      VtResourceList::cursor_t cur = nullptr;
      for (VtResource* r = read->floating_resources.getFirstResource(cur); r;
           r = read->floating_resources.getNextResource(cur))
        o->floating_resources.add(r);
      // read is the same object as e, so the discard has to stay after the last use of read.
      Context::discard(e);
      _objects.insert(o);
    }
  }

 private:
  SimpleVector<ClusterObject*>& _objects;
};

// A NULL-terminated list of new copies; 1 when it cannot be made.
int copy_list(const SimpleVector<string>& names, void* out) {
  const int n = names.size();
  // One slot more than there are names, zeroed by calloc, ends the list. An empty list thus gives
  // an array holding just the null, not a null pointer.
  char** list = static_cast<char**>(calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  if (!list) return 1;
  for (int i = 0; i < n; ++i) list[i] = strdup(names[i].c_str());
  *static_cast<char***>(out) = list;
  return 0;
}

// Gives the caller a heap copy to free. An empty text becomes an empty string here, where
// copy_optional gives null; when the copy fails, out is not written.
int copy_text(const string& text, void* out) {
  char* copy = strdup(text.c_str());
  if (!copy) return 1;
  *static_cast<char**>(out) = copy;
  return 0;
}

// The class query's answer: the class names (a string array), then the maximum slots, the
// free slots and the constraint words (int arrays of the same count), then the ending
// integer. Each entry becomes a class object joined with its class stanza.
class ClassQueryTransaction : public QueryTransaction {
 public:
  ClassQueryTransaction(QueryParms& request, std::vector<VtClassObject*>& classes)
      : QueryTransaction(QUERY_CLASSES, request), _classes(classes) {}

 protected:
  int readAnswer(VtStream& s) override {
    int32_t ending = -1;
    // The class objects land in the handle's vector through the reference, and the ending is
    // passed on only when the whole answer was read.
    if (!VtClassObject::readAnswer(s, _classes, ending)) return 0;
    setEnding(ending);
    return 1;
  }

 private:
  std::vector<VtClassObject*>& _classes;
};

// The multicluster query's answer, read by MClusterStatus::readAnswer.
class MClusterQueryTransaction : public QueryTransaction {
 public:
  MClusterQueryTransaction(QueryParms& request, std::vector<MClusterStatus*>& records, std::string& version)
      : QueryTransaction(QUERY_MCLUSTERS, request), _records(records), _version(version) {}

 protected:
  // Fills the handle's records and version text by reference, the latter for vt_get_version. A
  // failed read passes its reason on through setWhy.
  int readAnswer(VtStream& s) override {
    int32_t ending = -1;
    std::string why;
    if (!MClusterStatus::readAnswer(s, _records, _version, ending, why)) {
      setWhy(why);
      return 0;
    }
    setEnding(ending);
    return 1;
  }

 private:
  std::vector<MClusterStatus*>& _records;
  std::string& _version;
};

// The fair share query's answer: one object, or the central manager's refusal (the
// negative number_of_entries) with none.
class FairShareQueryTransaction : public QueryTransaction {
 public:
  FairShareQueryTransaction(QueryParms& request, std::vector<VtFairShareObject*>& objects)
      : QueryTransaction(QUERY_FAIR_SHARE, request), _objects(objects) {}

  // Zero until readAnswer has stored a code, so it tells something only after the exchange.
  int32_t refusal() const { return _refusal; }

 protected:
  // A refusal counts as an answer that was read: this returns 1, and vt_get_objs then puts the
  // code into the caller's error. The object goes to the handle only without a refusal and is
  // deleted on the other paths.
  int readAnswer(VtStream& s) override {
    VtFairShareObject* o = new VtFairShareObject();
    int32_t ending = -1;
    std::string why;
    if (!o->readAnswer(s, _refusal, ending, why)) {
      delete o;
      setWhy(why);
      return 0;
    }
    setEnding(ending);
    if (_refusal == 0)
      _objects.push_back(o);
    else
      delete o;
    return 1;
  }

 private:
  std::vector<VtFairShareObject*>& _objects;
  int32_t _refusal = 0;
};

// Writes a full uint64_t, so the caller's variable must be that wide, unlike the int fields.
int copy_u64(uint64_t v, void* out) {
  *static_cast<uint64_t*>(out) = v;
  return 0;
}

// A list as one text of blank-separated names; null when the list is empty.
int copy_joined(const SimpleVector<string>& names, void* out) {
  if (names.size() == 0) {
    *static_cast<char**>(out) = nullptr;
    return 0;
  }
  std::string text;
  for (int i = 0; i < names.size(); ++i) {
    // The blank goes before every name but the first, so b2 and b1 become "b2 b1" with none at
    // either end.
    if (i) text += ' ';
    text += names[i].c_str();
  }
  char* copy = strdup(text.c_str());
  if (!copy) return 1;
  *static_cast<char**>(out) = copy;
  return 0;
}

// A text, null when empty.
int copy_optional(const string& text, void* out) {
  if (text.length() == 0) {
    *static_cast<char**>(out) = nullptr;
    return 0;
  }
  return copy_text(text, out);
}

int mcluster_data(MClusterStatus& m, int code, void* out) {
  // A typed view of out, dereferenced only for the codes that give numbers. The text codes pass
  // out itself to the copy helpers.
  int* n = static_cast<int*>(out);
  switch (code) {
    case VT_MCLUSTER_CLUSTER_NAME: return copy_text(m.name, out);
    case VT_MCLUSTER_INBOUND_SCHEDD_PORT: *n = m.inbound_schedd_port; return 0;
    case VT_MCLUSTER_LOCAL: *n = m.local; return 0;
    case VT_MCLUSTER_SECURE_SCHEDD_PORT: *n = m.secure_schedd_port; return 0;
    case VT_MCLUSTER_SECURITY: return copy_optional(m.security, out);
    case VT_MCLUSTER_SSL_CIPHER_LIST: return copy_optional(m.ciphers, out);
    case VT_MCLUSTER_ALLOW_SCALE_ACROSS_JOBS: *n = m.allow_scale_across; return 0;
    case VT_MCLUSTER_MAIN_SCALE_ACROSS_CLUSTER: *n = m.main_scale_across; return 0;
    default:
      // The eight list codes are consecutive, so the distance from the first is the index: 3905
      // less 3903 picks lists[2], which must hold include_users. Reordering either the codes or
      // the array would return the wrong list.
      if (code >= VT_MCLUSTER_INBOUND_HOSTS && code <= VT_MCLUSTER_EXCLUDE_CLASSES)
        return copy_joined(m.lists[code - VT_MCLUSTER_INBOUND_HOSTS], out);
      return 1;
  }
}

}  // namespace

// The void* hides one of two unrelated handle types. The other entry points have to find out which
// one they hold before they use it.
void* vt_query(int kind) {
  if (kind == VT_QUERY_KIND_RESERVATIONS) return new VtQueryReservations();
  if (kind != VT_QUERY_CLUSTER && kind != VT_QUERY_JOB_CLASSES && kind != VT_QUERY_MCLUSTERS &&
      kind != VT_QUERY_FAIR_SHARE)
    return nullptr;
  QueryHandle* h = new QueryHandle();
  h->kind = kind;
  return h;
}

// Each accepted call adds its flag and replaces only the list it names. A fair share call with 8
// and then one with 16 leaves both lists set and the flags at 24. The last argument is ignored.
int vt_set_request(void* query, int flags, char** list, int) {
  if (VtQueryReservations* r = VtQueryReservations::of(query)) return r->setRequest(flags, list);
  QueryHandle* h = handle_of(query);
  if (!h) return 1;
  // Every kind handled here takes this form. With a list, flag 1 matches none of the pairs below
  // and gives 1.
  if (flags == QueryParms::QUERY_ALL && !list) {
    h->request.flags |= QueryParms::QUERY_ALL;
    h->requested = true;
    return 0;
  }
  QueryParms::List which = QueryParms::CLASSES;
  if (h->kind == VT_QUERY_JOB_CLASSES && flags == QueryParms::QUERY_CLASS)
    which = QueryParms::CLASSES;
  else if (h->kind == VT_QUERY_FAIR_SHARE && flags == QueryParms::QUERY_USER)
    which = QueryParms::USERS;
  else if (h->kind == VT_QUERY_FAIR_SHARE && flags == QueryParms::QUERY_GROUP)
    which = QueryParms::GROUPS;
  else
    return 1;
  if (!list) return 1;
  SimpleVector<string>& names = h->request.list(which);
  names.clear();
  // The list is read up to its null entry; one that holds only the null is accepted with no names.
  for (char** p = list; *p; ++p) {
    // Tested before each insert, so exactly MAX_NAMES names pass, and one more empties the list
    // and fails the call.
    if (names.size() >= QueryParms::MAX_NAMES) {
      names.clear();
      return 1;
    }
    names.insert(string(*p));
  }
  h->request.flags |= flags;
  h->requested = true;
  return 0;
}

void* vt_get_objs(void* query, int daemon, const char* host, int* count, int* error) {
  // Targets for a null count or error, so that the code below can write through both without
  // testing.
  int dc = 0, de = 0;
  if (!count) count = &dc;
  if (!error) error = &de;
  *count = 0;
  *error = 0;
  if (VtQueryReservations* r = VtQueryReservations::of(query))
    return static_cast<Element*>(r->getObjs(daemon, host, count, error));
  QueryHandle* h = handle_of(query);
  // The multicluster records come from a schedd, everything else from the central manager.
  const int asks = h && h->kind == VT_QUERY_MCLUSTERS ? QueryConnection::SCHEDD : QueryConnection::CENTRAL_MANAGER;
  // This check comes before free_answer, so a refused call leaves the previous answer and its
  // objects in place.
  if (!h || !h->requested || daemon != asks) {
    *error = QueryConnection::BAD_REQUEST;
    return nullptr;
  }
  // The cluster and fair share transactions append to the handle's containers, so the old answer
  // must go first or two answers would mix.
  free_answer(*h);
  QueryTransaction* tx = nullptr;
  // Keeps the derived type of the same transaction for the call to refusal(); null for the other
  // kinds.
  FairShareQueryTransaction* fair_share = nullptr;
  if (h->kind == VT_QUERY_FAIR_SHARE)
    tx = fair_share = new FairShareQueryTransaction(h->request, h->fair_share);
  else if (h->kind == VT_QUERY_JOB_CLASSES)
    tx = new ClassQueryTransaction(h->request, h->classes);
  else if (h->kind == VT_QUERY_MCLUSTERS)
    tx = new MClusterQueryTransaction(h->request, h->mclusters, h->version);
  else
    tx = new ClusterQueryTransaction(h->request, h->objects);
  // Holds the transaction across ask(), because refusal() is read from it afterwards. The matching
  // rel_ref must stay below that read.
  tx->get_ref(kWho);
  QueryConnection::Destination d;
  std::string why;
  *error = QueryConnection::ask(asks, host, *tx, d, why);
  // The central manager's refusal of a fair share query is its own code (-39, -40, -41).
  if (*error == QueryConnection::OK && fair_share && fair_share->refusal() < 0) *error = fair_share->refusal();
  tx->rel_ref(kWho);
  // A failed read may have left some records behind, so the handle is emptied; the caller's count
  // is still 0.
  if (*error != QueryConnection::OK) {
    free_answer(*h);
    return nullptr;
  }
  *count = h->count();
  // An answer that reads well but holds no object is reported as NOTHING with a null result. The
  // version text is kept, so vt_get_version can still give it.
  if (h->count() == 0) {
    *error = QueryConnection::NOTHING;
    return nullptr;
  }
  h->next = 1;
  return h->object(0);
}

// With two objects, vt_get_objs gives the first, this gives the second, and later calls give null
// because next stays at count().
void* vt_next_obj(void* query) {
  if (VtQueryReservations* r = VtQueryReservations::of(query)) return static_cast<Element*>(r->nextObj());
  QueryHandle* h = handle_of(query);
  if (!h || h->next >= h->count()) return nullptr;
  return h->object(h->next++);
}

// The void* is cast straight to Element*, so every object handed out must have been converted to
// Element* first, as the floating resource codes do below. dynamic_cast then finds the real type,
// and that type decides which codes are known.
int vt_get_data(void* object, int code, void* out) {
  Element* e = static_cast<Element*>(object);
  if (!e || !out) return 1;
  if (Reservation* r = dynamic_cast<Reservation*>(e)) return vt_reservation_data(*r, code, out);
  if (VtClassObject* c = dynamic_cast<VtClassObject*>(e)) return c->get(code, out);
  if (VtClassEntry* entry = dynamic_cast<VtClassEntry*>(e)) {
    // Shifts the codes of entries that are not RESOURCE so that one switch serves both kinds. Code
    // 5000 on such an entry becomes 15000 and gives its name, while 5000 on a resource entry
    // matches no case and returns 1.
    switch (entry->kind == VtClassEntry::RESOURCE ? code : code + 10000) {
      case 3000: *static_cast<char**>(out) = strdup(entry->name.c_str()); return 0;
      case 3002: *static_cast<int64_t*>(out) = entry->amount; return 0;
      case 15000: *static_cast<char**>(out) = strdup(entry->name.c_str()); return 0;
      case 15001: *static_cast<int*>(out) = entry->maxidle; return 0;
      case 15002: *static_cast<int*>(out) = entry->maxqueued; return 0;
      case 15003: *static_cast<int*>(out) = entry->maxjobs; return 0;
      case 15004: *static_cast<int*>(out) = entry->max_total_tasks; return 0;
      default: return 1;
    }
  }
  if (MClusterStatus* m = dynamic_cast<MClusterStatus*>(e)) return mcluster_data(*m, code, out);
  if (VtFairShareObject* f = dynamic_cast<VtFairShareObject*>(e)) return f->get(code, out);
  if (ClusterObject* c = dynamic_cast<ClusterObject*>(e)) {
    switch (code) {
      // The position is kept in the cluster object itself, so this restarts the walk and a second
      // walk over the same object would disturb the first.
      case VT_CLUSTER_FIRST_FLOATING:
        *static_cast<void**>(out) = static_cast<Element*>(c->floating_resources.getFirstResource(c->cursor));
        return 0;
      // After the last resource this stores null and still returns 0, so a caller's loop ends on
      // the pointer, not on the result.
      case VT_CLUSTER_NEXT_FLOATING:
        *static_cast<void**>(out) = static_cast<Element*>(c->floating_resources.getNextResource(c->cursor));
        return 0;
      case VT_CLUSTER_SCHEDULED_RESOURCES:
        return copy_list(c->scheduled_resources, out);
      case VT_CLUSTER_CENTRAL_MANAGERS:
        return copy_list(c->central_managers, out);
      case VT_CLUSTER_SERVING_CM:
        return copy_text(c->serving_cm, out);
      case VT_CLUSTER_NEGOTIATOR_INTERVAL:
        *static_cast<int*>(out) = c->negotiator_interval;
        return 0;
      case VT_CLUSTER_MACHINES:
        return copy_list(c->machines, out);
      case VT_CLUSTER_MACHPRIO_TEXT:
        return copy_text(c->machprio, out);
      case VT_CLUSTER_SYSPRIO_TEXT:
        return copy_text(c->sysprio, out);
      case VT_CLUSTER_KETRA_ENABLED:
        *static_cast<int*>(out) = c->ketra_enabled;
        return 0;
      case VT_CLUSTER_SCHEDULER_TYPE:
        return copy_text(c->scheduler_type, out);
      case VT_CLUSTER_KETRA_ACTIVE:
        *static_cast<int*>(out) = c->ketra_active;
        return 0;
      case VT_CLUSTER_NAME:
        return copy_text(c->name, out);
      default:
        return 1;
    }
  }
  if (VtResource* r = dynamic_cast<VtResource*>(e)) {
    switch (code) {
      case VT_FLOATING_NAME:
        *static_cast<char**>(out) = strdup(r->name().c_str());
        return 0;
      case VT_FLOATING_TOTAL:
        return copy_u64(r->total(), out);
      case VT_FLOATING_AVAILABLE:
        return copy_u64(r->available(), out);
      default:
        return 1;
    }
  }
  return 1;
}

// Only the multicluster transaction fills the version, so other kinds give 1. free_answer clears
// it, so it must be read before the next fetch or free.
int vt_get_version(void* query, char** out) {
  QueryHandle* h = handle_of(query);
  if (!out) return 1;
  *out = nullptr;
  if (!h || h->version.empty()) return 1;
  *out = strdup(h->version.c_str());
  return *out ? 0 : 1;
}

int vt_free_objs(void* query) {
  if (VtQueryReservations* r = VtQueryReservations::of(query)) {
    r->freeObjs();
    return 0;
  }
  // The handle and its request survive, so another vt_get_objs may follow.
  QueryHandle* h = handle_of(query);
  if (!h) return 1;
  free_answer(*h);
  return 0;
}

int vt_deallocate(void* query) {
  if (VtQueryReservations* r = VtQueryReservations::of(query)) {
    delete r;
    return 0;
  }
  QueryHandle* h = handle_of(query);
  if (!h) return 1;
  // QueryHandle holds raw pointers and has no destructor to release them, so this must come before
  // the delete. A separate vt_free_objs beforehand is optional.
  free_answer(*h);
  h->magic = 0;
  delete h;
  return 0;
}
