#include "model/VtMCluster.h"

#include "config/VtCluster.h"
#include "core/ContextFactory.h"
#include "model/FieldRouting.h"
#include "sync/Mutex.h"
#include "util/Hashtable.h"

namespace {

const SpecificationName names[] = {{VT_MCLUSTER_NAME, "MClusterName"}};
const VT_Specification fields[] = {VT_MCLUSTER_NAME};

Context* alloc_mcluster() { return new VtMCluster(); }

const int registered = (register_specification_names(names, 1),
                        register_type_name(VT_TYPE_MCLUSTER, "VtMCluster"),
                        context_factory().add_context_allocator(VT_TYPE_MCLUSTER, &alloc_mcluster),
                        1);

// The shared records; lives until exit.
struct Table {
  Mutex m;
  Hashtable<string, VtMCluster*> by_name VT_GUARDED_BY(m);
};
Table& table() {
  static Table* t = new Table();
  return *t;
}

const char* const kLockName = "cluster_cm_lock";

}  // namespace

VtMCluster::VtMCluster() { (void)registered; }

VtMCluster::VtMCluster(const string& name) : _name(name) {}

VtMCluster::~VtMCluster() = default;

int VtMCluster::encode(VtStream& s) {
  return route_fields(*this, s, fields, 1, "virtual int VtMCluster::encode(VtStream&)");
}

Element* VtMCluster::fetch(VT_Specification id) {
  return id == VT_MCLUSTER_NAME ? Element::allocate_string(_name) : nullptr;
}

int VtMCluster::do_insert(VT_Specification id, Element* v) {
  if (id == VT_MCLUSTER_NAME) return field_string(v, _name);
  return unknown_field(*this, id, "virtual int VtMCluster::do_insert(VT_Specification, Element*)");
}

Element* VtMCluster::key() { return Element::allocate_string(_name); }

int VtMCluster::matches(Element* key) {
  string k;
  return field_string(key, k) && k == _name;
}

int VtMCluster::flagIsSet(int bit) {
  static const char* const who = "int VtMCluster::flagIsSet(int)";
  vt_lock_read(who, _cm_lock, kLockName);
  int r = (_flags & bit) != 0;
  vt_unlock(who, _cm_lock, kLockName);
  return r;
}

int32_t VtMCluster::flags() {
  static const char* const who = "int32_t VtMCluster::flags()";
  vt_lock_read(who, _cm_lock, kLockName);
  int32_t f = _flags;
  vt_unlock(who, _cm_lock, kLockName);
  return f;
}

void VtMCluster::set_flag(int bit) {
  static const char* const who = "void VtMCluster::set_flag(int)";
  vt_lock_write(who, _cm_lock, kLockName);
  _flags |= bit;
  vt_unlock(who, _cm_lock, kLockName);
}

void VtMCluster::clear_flag(int bit) {
  static const char* const who = "void VtMCluster::clear_flag(int)";
  vt_lock_write(who, _cm_lock, kLockName);
  _flags &= ~bit;
  vt_unlock(who, _cm_lock, kLockName);
}

int VtMCluster::add(VtMCluster* c) {
  if (!c) return 0;
  Table& t = table();
  MutexGuard g(t.m);
  if (t.by_name.find(c->name()) != t.by_name.end()) return 0;
  t.by_name.insert(c->name(), c);
  c->get_ref("static int VtMCluster::add(VtMCluster*)");
  return 1;
}

int VtMCluster::remove(VtMCluster* c) {
  if (!c) return 0;
  Table& t = table();
  {
    MutexGuard g(t.m);
    auto it = t.by_name.find(c->name());
    if (it == t.by_name.end() || it->value != c) return 0;
    t.by_name.erase(c->name());
  }
  c->rel_ref("static int VtMCluster::remove(VtMCluster*)");
  return 1;
}

VtMCluster* VtMCluster::find(const string& name) {
  Table& t = table();
  MutexGuard g(t.m);
  auto it = t.by_name.find(name);
  if (it == t.by_name.end()) return nullptr;
  it->value->get_ref("static VtMCluster* VtMCluster::find(const string&)");
  return it->value;
}

VtMCluster* VtMCluster::locate(Element& key) {
  string name;
  if (!field_string(&key, name)) return nullptr;
  return find(name);
}

VtMCluster* VtMCluster::forCluster(const string& name) {
  if (VtMCluster* shared = find(name)) return shared;
  VtMCluster* c = new VtMCluster(name);
  c->get_ref("static VtMCluster* VtMCluster::forCluster(const string&)");
  return c;
}

VtMCluster* VtCluster::getMCluster() const { return multicluster() ? VtMCluster::forCluster(name()) : nullptr; }
