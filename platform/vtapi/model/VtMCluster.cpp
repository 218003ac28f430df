/*
 * Keeps one shared, reference-counted record per cluster name, fills the records from the
 * configuration's stanzas and queues transactions to each cluster's central manager. configure
 * files the records and gives the local cluster's record a list of them all, which the look-ups
 * then search. The VtCluster methods at the end obtain the local record, which first brings the
 * configuration up to date, ask it and release it. Flag words and change marks are under _cm_lock,
 * stanza values, lists and queues under _data_lock, and the name table under a mutex of its own.
 * Records returned by look-ups carry a reference that the caller must release.
 */
#include "model/VtMCluster.h"

#include <algorithm>

#include "config/StanzaTrees.h"
#include "config/StanzaType.h"
#include "config/VtCluster.h"
#include "core/ContextFactory.h"
#include "model/FieldRouting.h"
#include "model/Machine.h"
#include "model/RemoteCMContact.h"
#include "net/MachineQueue.h"
#include "net/OutboundTransAction.h"
#include "net/Socket.h"
#include "log/Printer.h"
#include <atomic>
#include "sync/Mutex.h"
#include "util/Hashtable.h"

namespace {

// Attempts the link to a cluster's central manager allows a transaction; its reInit ends it
// sooner (most end after one, MetaCmd after four).
constexpr int CM_QUEUE_MAX_ATTEMPTS = 8;

const SpecificationName names[] = {{VT_MCLUSTER_NAME, "MClusterName"},
                                   {VT_MCLUSTER_FLAGS, "MClusterFlags"}};

Context* alloc_mcluster() { return new VtMCluster(); }

const int registered = (register_specification_names(names, 2),
                        register_type_name(VT_TYPE_MCLUSTER, "VtMCluster"),
                        context_factory().add_context_allocator(VT_TYPE_MCLUSTER, &alloc_mcluster),
                        1);

// The shared records; lives until exit.
struct Table {
  Mutex m;
  // The table owns one reference on each record in it: add takes it and remove gives it back.
  Hashtable<string, VtMCluster*> by_name VT_GUARDED_BY(m);
};
Table& table() {
  static Table* t = new Table();
  return *t;
}

const char* const kLockName = "cluster_cm_lock";

// The configuration last given to configureCurrent.
struct Configured {
  // Held by configureCurrent for the whole of a configure run, so a second caller waits and then
  // finds the work done.
  Mutex m;
  const StanzaTrees* trees VT_GUARDED_BY(m) = nullptr;
  int32_t count VT_GUARDED_BY(m) = -1;
};
Configured& configured() {
  static Configured* c = new Configured();
  return *c;
}

VtMClusterUsage usage_of(const VtConfig& stanza) {
  VtMClusterUsage u;
  u.inbound_hosts = stanza.get_list("inbound_hosts");
  u.outbound_hosts = stanza.get_list("outbound_hosts");
  u.include_users = stanza.get_list("include_users");
  u.exclude_users = stanza.get_list("exclude_users");
  u.include_groups = stanza.get_list("include_groups");
  u.exclude_groups = stanza.get_list("exclude_groups");
  u.include_classes = stanza.get_list("include_classes");
  u.exclude_classes = stanza.get_list("exclude_classes");
  u.inbound_schedd_port = stanza.get_int("inbound_schedd_port");
  u.secure_schedd_port = stanza.get_int("secure_schedd_port");
  return u;
}

}  // namespace

// Names are compared as exact strings, so "node1" does not match "node1.site". An empty host is
// refused even if a list holds an empty entry.
bool VtMClusterUsage::names_host(const std::string& host) const {
  auto has = [&](const std::vector<std::string>& l) {
    return std::find(l.begin(), l.end(), host) != l.end();
  };
  return !host.empty() && (has(inbound_hosts) || has(outbound_hosts));
}

VtMCluster::VtMCluster() { (void)registered; }

VtMCluster::VtMCluster(const string& name) : _name(name) {}

// The list holds no reference on the record itself, so that entry is skipped; releasing it would
// give back a reference never taken.
VtMCluster::~VtMCluster() {
  delete _cm_queue;
  for (VtMCluster* c : _clusters)
    if (c != this) c->rel_ref("VtMCluster::~VtMCluster");
}

int VtMCluster::encode(VtStream& s) {
  static const char* const who = "virtual int VtMCluster::encode(VtStream&)";
  VT_Specification fields[2] = {VT_MCLUSTER_NAME, VT_MCLUSTER_FLAGS};
  // The flag word stands last, so a count of 1 sends the name alone and a count of 2 sends both.
  return route_fields(*this, s, fields, field_changed(VT_MCLUSTER_FLAGS) ? 2 : 1, who);
}

Element* VtMCluster::fetch(VT_Specification id) {
  if (id == VT_MCLUSTER_NAME) return Element::allocate_string(_name);
  if (id == VT_MCLUSTER_FLAGS) return Element::allocate_int(flags());
  return nullptr;
}

int VtMCluster::do_insert(VT_Specification id, Element* v) {
  if (id == VT_MCLUSTER_NAME) return field_string(v, _name);
  if (id == VT_MCLUSTER_FLAGS) {
    // A peer's view of the link; this process's flags come from its own configuration and
    // its own contacts only.
    int32_t f = 0;
    // A value that is not an integer is refused before the lock is taken, and the flags received
    // earlier stay as they were.
    if (!field_int(v, f)) return 0;
    static const char* const who = "int VtMCluster::do_insert(VT_Specification, Element*)";
    vt_lock_write(who, _cm_lock, kLockName);
    _received_flags = f;
    vt_unlock(who, _cm_lock, kLockName);
    return 1;
  }
  return unknown_field(*this, id, "virtual int VtMCluster::do_insert(VT_Specification, Element*)");
}

Element* VtMCluster::key() { return Element::allocate_string(_name); }

int VtMCluster::matches(Element* key) {
  string k;
  return field_string(key, k) && k == _name;
}

// A mask of several bits gives 1 when at least one is set: flags 0x4 with mask 0xC give 1. Callers
// that need every bit must compare flags() with the mask, as getActiveScaleAcrossClusters does.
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

// Leaves the changed-fields set alone, unlike set_cluster_up, so a bit set here does not by itself
// make encode send the flag word.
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

int VtMCluster::set_cluster_up(int up) {
  static const char* const who = "int VtMCluster::set_cluster_up(Boolean)";
  vt_lock_write(who, _cm_lock, kLockName);
  const int32_t before = _flags;
  if (up)
    _flags |= CLUSTER_UP;
  else
    _flags &= ~CLUSTER_UP;
  // The mark's index is 76010 - 76001 = 9, inside the 16 bits of _changed. A new field code must
  // stay within that span or the vector must grow.
  _changed.set(VT_MCLUSTER_FLAGS - VT_MCLUSTER_FIELD_BASE);
  // Compared while the write lock is still held, so the answer concerns this call's change and not
  // another thread's.
  const int changed = before != _flags;
  vt_unlock(who, _cm_lock, kLockName);
  return changed;
}

int VtMCluster::field_changed(int32_t code) {
  static const char* const who = "int VtMCluster::field_changed(int32_t)";
  // The name's code, 26001, lies below the base and would give a negative index; such codes count
  // as unchanged.
  if (code < VT_MCLUSTER_FIELD_BASE) return 0;
  vt_lock_read(who, _cm_lock, kLockName);
  int r = _changed.test(code - VT_MCLUSTER_FIELD_BASE);
  vt_unlock(who, _cm_lock, kLockName);
  return r;
}

void VtMCluster::clear_changed() {
  static const char* const who = "void VtMCluster::clear_changed()";
  vt_lock_write(who, _cm_lock, kLockName);
  _changed.clear_all();
  vt_unlock(who, _cm_lock, kLockName);
}

int32_t VtMCluster::received_flags() {
  static const char* const who = "int32_t VtMCluster::received_flags()";
  vt_lock_read(who, _cm_lock, kLockName);
  int32_t f = _received_flags;
  vt_unlock(who, _cm_lock, kLockName);
  return f;
}

VtMClusterUsage VtMCluster::usage() {
  MutexGuard g(_data_lock);
  return _usage;
}

std::vector<VtMCluster*> VtMCluster::clusters() {
  MutexGuard g(_data_lock);
  // The references are taken under the lock, because set_clusters may swap the list and release
  // its members as soon as the lock is free. The caller must release each entry, this record's
  // included.
  for (VtMCluster* c : _clusters) c->get_ref("std::vector<VtMCluster*> VtMCluster::clusters()");
  return _clusters;
}

// This record is not skipped, so asking for its own name returns it when it is in the list.
VtMCluster* VtMCluster::getRemoteCluster(const string& name) {
  MutexGuard g(_data_lock);
  for (VtMCluster* c : _clusters) {
    if (c->name() != name) continue;
    c->get_ref("VtMCluster* VtMCluster::getRemoteCluster(const string&)");
    return c;
  }
  return nullptr;
}

VtMCluster* VtMCluster::getRemoteCluster(const Machine* machine) {
  return machine ? getRemoteClusterOfHost(machine->name()) : nullptr;
}

VtMCluster* VtMCluster::getRemoteClusterOfHost(const string& host) {
  MutexGuard g(_data_lock);
  const std::string h = host.c_str();
  for (VtMCluster* c : _clusters) {
    // The test for this record comes first because usage() would take the _data_lock already held
    // here. For the others the order is this record's _data_lock, then the member's.
    if (c == this || !c->usage().names_host(h)) continue;
    c->get_ref("VtMCluster* VtMCluster::getRemoteClusterOfHost(const string&)");
    return c;
  }
  return nullptr;
}

// May return this very record when it carries the flag; with several marked, the first in the list
// wins.
VtMCluster* VtMCluster::getMainCluster() {
  MutexGuard g(_data_lock);
  for (VtMCluster* c : _clusters) {
    if (!c->flagIsSet(CLUSTER_SCALE_ACROSS_MAIN)) continue;
    c->get_ref("VtMCluster* VtMCluster::getMainCluster()");
    return c;
  }
  return nullptr;
}

int VtMCluster::getActiveScaleAcrossClusters(ContextList<VtMCluster>& list, std::vector<string>* names) {
  // The mask is 0x2 + 0x4 + 0x8 = 0xE and all three bits are required: flags 0x6 lack contact and
  // are passed over, while 0xF qualifies. flags() takes _cm_lock inside _data_lock, so code
  // holding _cm_lock must not go on to take _data_lock.
  constexpr int32_t active = CLUSTER_SCALE_ACROSS | CLUSTER_UP | CLUSTER_CM_CONTACT;
  int added = 0;
  MutexGuard g(_data_lock);
  for (VtMCluster* c : _clusters) {
    if (c == this || (c->flags() & active) != active) continue;
    ContextList<VtMCluster>::cursor_t cur = nullptr;
    list.insert_last(c, cur);
    if (names) names->push_back(c->name());
    ++added;
  }
  return added;
}

namespace {
// Zero means that no port has been given yet; queueToCM refuses transactions until a positive one
// is stored.
std::atomic<int> g_cm_port{0};
}

void VtMCluster::setCentralManagerPort(int port) { g_cm_port.store(port); }
int VtMCluster::centralManagerPort() { return g_cm_port.load(); }

std::string VtMCluster::cmHost() {
  MutexGuard g(_data_lock);
  if (!_usage.inbound_hosts.empty()) return _usage.inbound_hosts.front();
  if (!_usage.outbound_hosts.empty()) return _usage.outbound_hosts.front();
  return std::string();
}

// Answers from the addresses filed for the host, or looks them up and files them on the first
// question. An empty result is filed like any other, so the answer then stays false until
// set_configured clears the cache.
bool VtMCluster::hostHasAddress(const std::string& host, const std::string& address) {
  if (host.empty() || address.empty()) return false;
  {
    MutexGuard g(_data_lock);
    if (!_usage.names_host(host)) return false;
    for (const auto& h : _host_addresses)
      if (h.first == host) return std::find(h.second.begin(), h.second.end(), address) != h.second.end();
  }
  // Looked up without the record's lock; a second thread may look it up too.
  std::vector<std::string> addrs = Socket::hostAddresses(host.c_str());
  // Worked out before addrs is moved into the cache below, which leaves it without its contents.
  const bool has = std::find(addrs.begin(), addrs.end(), address) != addrs.end();
  MutexGuard g(_data_lock);
  // Another thread may have filed the host while the lock was free. The first entry is kept, since
  // the search above stops at the first match and would never reach a second.
  bool filed = false;
  for (const auto& h : _host_addresses) filed = filed || h.first == host;
  if (!filed) _host_addresses.emplace_back(host, std::move(addrs));
  return has;
}

int VtMCluster::queueCM(OutboundTransAction* tx) { return queueToCM(tx, false); }
int VtMCluster::forceQueueCM(OutboundTransAction* tx) { return queueToCM(tx, true); }

// Checks the link's state, host and port, makes the queue on first use and enqueues tx. Force
// skips the state check only; a missing host or port refuses the transaction either way.
int VtMCluster::queueToCM(OutboundTransAction* tx, bool force) {
  static const char* const who = "int VtMCluster::queueCM(OutboundTransAction*)";
  if (!tx) return 0;
  tx->get_ref(who);   // released before the return: a refused tx nobody holds goes
  const int32_t f = flags();
  // Read before the lock is taken below, since cmHost() locks _data_lock itself.
  const std::string host = cmHost();
  const int port = centralManagerPort();
  const char* refusal = nullptr;
  // Either bit is enough here: flags 0x8 alone, in contact but not marked up, let the transaction
  // through.
  if (!force && !(f & (CLUSTER_UP | CLUSTER_CM_CONTACT)))
    refusal = "it is neither marked up nor in contact";
  else if (host.empty())
    refusal = "its stanza names no host";
  else if (port <= 0)
    refusal = "no central manager port is known";
  if (refusal) {
    dprintfx(D_ALWAYS, "%s: transaction %d not queued to the central manager of cluster %s: %s.\n", who,
             tx->code(), _name.c_str(), refusal);
    tx->rel_ref(who);
    return 0;
  }
  StreamMachineQueue* q = nullptr;
  {
    // Looking for the queue and making it happen under one lock, so two callers cannot each create
    // one. An existing queue is given the destination again, because the stanza's host or the port
    // may have changed since.
    MutexGuard g(_data_lock);
    if (!_cm_queue) {
      string label("central manager of cluster ");
      label += _name;
      _cm_queue = new StreamMachineQueue(label.c_str(), host.c_str(), port, nullptr);
      // Each transaction decides on its retries (reInit); none is tried more often.
      _cm_queue->setRetry(CM_QUEUE_MAX_ATTEMPTS, 0);
      _cm_queue->setKeepIdle(0);
      _cm_queue->setTimeouts(5000, 30);
    } else {
      _cm_queue->setDestination(host.c_str(), port);
    }
    // The pointer may be used after the lock is freed because only the destructor deletes the
    // queue. The caller must therefore hold a reference on this record throughout the call.
    q = _cm_queue;
  }
  const int queued = q->enqueue(tx, nullptr);   // the queue takes a reference of its own
  tx->rel_ref(who);
  return queued;
}

void VtMCluster::stopCMQueue() {
  StreamMachineQueue* q = nullptr;
  {
    MutexGuard g(_data_lock);
    q = _cm_queue;
  }
  // Stopped outside the lock, so users of the stanza values and the list are not held up
  // meanwhile. _cm_queue stays set, and a later transaction finds the same object instead of
  // making another.
  if (q) q->stop();
}

// Uses the forced path because the cluster may be neither up nor in contact yet, and queueCM would
// refuse the very request meant to establish contact. The transaction carries this record's name
// as well as the other cluster's stanza values.
void VtMCluster::requestRemoteCMContact(VtMCluster* c) {
  if (!c || c == this) return;
  VtMClusterUsage u = c->usage();
  auto* tx = new RemoteCMContactOutboundTransaction(c, u, _name);
  // Keeps tx alive across the call whether it is queued or refused; after the release below, only
  // a reference taken by the queue can hold it.
  tx->get_ref("void VtMCluster::requestRemoteCMContact(VtMCluster*)");
  c->forceQueueCM(tx);
  tx->rel_ref("void VtMCluster::requestRemoteCMContact(VtMCluster*)");
}

void VtMCluster::requestRemoteCMContacts() {
  // clusters() returns a counted copy, so no lock is held while requests are queued. Every entry
  // is released, including this record's own, which gets no request.
  for (VtMCluster* c : clusters()) {
    if (c != this) requestRemoteCMContact(c);
    c->rel_ref("void VtMCluster::requestRemoteCMContacts()");
  }
}

void VtMCluster::set_configured(const VtMClusterUsage& u, int32_t bits) {
  {
    MutexGuard g(_data_lock);
    _usage = u;
    _configured = true;
    // The new stanza may name other hosts, and clearing also makes hostHasAddress look up the
    // remaining ones afresh.
    _host_addresses.clear();
  }
  static const char* const who = "void VtMCluster::set_configured(const VtMClusterUsage&, int32_t)";
  vt_lock_write(who, _cm_lock, kLockName);
  // Only the two scale-across bits are replaced. Flags 0xD with new bits 0x2 become 0xC | 0x2 =
  // 0xE: the main bit goes, while up and contact stay.
  _flags = (_flags & ~(CLUSTER_SCALE_ACROSS_MAIN | CLUSTER_SCALE_ACROSS)) | bits;
  vt_unlock(who, _cm_lock, kLockName);
}

// The old list is swapped out under the lock and released after it, because dropping a last
// reference runs a member's destructor.
void VtMCluster::set_clusters(std::vector<VtMCluster*> list) {
  std::vector<VtMCluster*> old;
  {
    MutexGuard g(_data_lock);
    old.swap(_clusters);
    _clusters = std::move(list);
  }
  for (VtMCluster* c : old)
    if (c != this) c->rel_ref("void VtMCluster::set_clusters(std::vector<VtMCluster*>)");
}

// Works in three passes: file or refresh a record per stanza, retire records whose stanza is gone,
// then give the local record its list. From here on, list holds one reference per record, whether
// it came from find or from the get_ref on a new one.
void VtMCluster::configure(const StanzaTrees& trees, const std::string& local) {
  static const char* const who = "static void VtMCluster::configure(const StanzaTrees&, const std::string&)";
  std::vector<VtMCluster*> list;   // one reference each
  for (const auto& s : trees.tree(VT_MCLUSTER_STANZA)) {
    if (s.first == "default") continue;
    const VtConfig& stanza = *s.second;
    string name(s.first.c_str());
    VtMCluster* c = find(name);
    if (!c) {
      c = new VtMCluster(name);
      c->get_ref(who);
      if (!add(c)) {   // filed meanwhile by another caller
        c->rel_ref(who);
        c = find(name);
        // The record that won the race was itself taken out before find ran, so this stanza is
        // left without a record in this pass.
        if (!c) continue;
      }
    }
    int32_t bits = 0;
    // The main cluster always takes part, so this keyword alone gives 0x3; allow_scale_across_jobs
    // alone gives 0x2.
    if (stanza.get_bool("main_scale_across_cluster")) bits |= CLUSTER_SCALE_ACROSS_MAIN | CLUSTER_SCALE_ACROSS;
    if (stanza.get_bool("allow_scale_across_jobs")) bits |= CLUSTER_SCALE_ACROSS;
    c->set_configured(usage_of(stanza), bits);
    list.push_back(c);
  }

  // Records of stanzas gone are taken out; the others lose a list they held before.
  std::vector<VtMCluster*> filed;
  {
    Table& t = table();
    MutexGuard g(t.m);
    for (auto it = t.by_name.begin(); it != t.by_name.end(); ++it) {
      it->value->get_ref(who);
      filed.push_back(it->value);
    }
  }
  for (VtMCluster* c : filed) {
    bool configured = false;
    {
      MutexGuard g(c->_data_lock);
      configured = c->_configured;
    }
    const bool listed = std::find(list.begin(), list.end(), c) != list.end();
    // Records filed through add() alone never had _configured set, so they stay in the table even
    // without a stanza.
    const bool gone = configured && !listed;
    if (gone) {
      {
        MutexGuard g(c->_data_lock);
        c->_configured = false;
      }
      remove(c);
    }
    // The local record keeps its old list until the new one replaces it below, so look-ups do not
    // find it empty in between. If its own stanza is gone, the list is dropped too, and with it
    // the references on the members.
    if (gone || c->name() != string(local.c_str())) c->set_clusters({});
    c->rel_ref(who);
  }

  VtMCluster* own = nullptr;
  for (VtMCluster* c : list)
    if (c->name() == string(local.c_str())) own = c;
  // Without a stanza for the local name, no record receives a list.
  if (own) {
    // set_clusters takes over one reference per member except own, and the loop at the end gives
    // back those of list. A new member thus goes from 2 (table and list) to 3 and back to 2, while
    // own ends with the table's 1.
    for (VtMCluster* c : list)
      if (c != own) c->get_ref(who);
    own->set_clusters(list);   // holds no reference on itself
  }
  for (VtMCluster* c : list) c->rel_ref(who);
}

// Does nothing while there is no configuration or when both tree and count match the last run. The
// local name is not part of that comparison, so a different name alone does not start a new run.
void VtMCluster::configureCurrent(const std::string& local) {
  const StanzaTrees* trees = VtConfig::current();
  if (!trees) return;
  Configured& done = configured();
  MutexGuard g(done.m);
  // Read before configure runs, so a change of the count during the run differs from the stored
  // value and the next call configures again.
  const int32_t count = VtConfig::global_config_count.load();
  if (done.trees == trees && done.count == count) return;
  configure(*trees, local);
  done.trees = trees;
  done.count = count;
}

// The name is the table's key, so it must not change while the record is filed; find and remove
// look under the current name. The table's reference is taken under the lock, before remove can
// give it back.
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
    // Another record filed under the same name is left in place; only the very object given is
    // taken out.
    if (it == t.by_name.end() || it->value != c) return 0;
    t.by_name.erase(c->name());
  }
  // Released after the table's lock is freed, since this may be the last reference and the
  // destructor then releases further records.
  c->rel_ref("static int VtMCluster::remove(VtMCluster*)");
  return 1;
}

VtMCluster* VtMCluster::find(const string& name) {
  Table& t = table();
  MutexGuard g(t.m);
  auto it = t.by_name.find(name);
  if (it == t.by_name.end()) return nullptr;
  // Taken under the table's lock; otherwise remove could release the record between the search and
  // this line.
  it->value->get_ref("static VtMCluster* VtMCluster::find(const string&)");
  return it->value;
}

VtMCluster* VtMCluster::locate(Element& key) {
  string name;
  if (!field_string(&key, name)) return nullptr;
  return find(name);
}

// The new record is not filed, so two calls for an unfiled name give two separate records. Such a
// record has no flags and no cluster list, and look-ups on it find nothing.
VtMCluster* VtMCluster::forCluster(const string& name) {
  if (VtMCluster* shared = find(name)) return shared;
  VtMCluster* c = new VtMCluster(name);
  c->get_ref("static VtMCluster* VtMCluster::forCluster(const string&)");
  return c;
}

// Returns null when multicluster() is false. Otherwise the configuration is refreshed before the
// look-up, so the methods below see current stanzas; each must release the record it gets.
VtMCluster* VtCluster::getMCluster() const {
  if (!multicluster()) return nullptr;
  VtMCluster::configureCurrent(name().c_str());
  return VtMCluster::forCluster(name());
}

VtMCluster* VtCluster::getMainCluster() const {
  VtMCluster* own = getMCluster();
  if (!own) return nullptr;
  VtMCluster* c = own->getMainCluster();
  // The result carries a reference of its own, so own can be released first even when both are the
  // same record.
  own->rel_ref("VtMCluster* VtCluster::getMainCluster()");
  return c;
}

VtMCluster* VtCluster::getRemoteCluster(const string& cluster) const {
  VtMCluster* own = getMCluster();
  if (!own) return nullptr;
  VtMCluster* c = own->getRemoteCluster(cluster);
  own->rel_ref("VtMCluster* VtCluster::getRemoteCluster(const string&)");
  return c;
}

// A null machine gives null, by way of the record's own look-up.
VtMCluster* VtCluster::getRemoteCluster(const Machine* machine) const {
  VtMCluster* own = getMCluster();
  if (!own) return nullptr;
  VtMCluster* c = own->getRemoteCluster(machine);
  own->rel_ref("VtMCluster* VtCluster::getRemoteCluster(const Machine*)");
  return c;
}

VtMCluster* VtCluster::getRemoteClusterOfHost(const string& host) const {
  VtMCluster* own = getMCluster();
  if (!own) return nullptr;
  VtMCluster* c = own->getRemoteClusterOfHost(host);
  own->rel_ref("VtMCluster* VtCluster::getRemoteClusterOfHost(const string&)");
  return c;
}

// scale_across() is asked first, so a cluster without the feature answers without fetching a
// record or refreshing the configuration.
bool VtCluster::isScaleAcrossMain() const {
  if (!scale_across()) return false;
  VtMCluster* own = getMCluster();
  if (!own) return false;
  const int32_t f = own->flags();
  own->rel_ref("Boolean VtCluster::isScaleAcrossMain()");
  return (f & CLUSTER_SCALE_ACROSS_MAIN) != 0;
}

bool VtCluster::isScaleAcrossLocal() const {
  if (!scale_across()) return false;
  VtMCluster* own = getMCluster();
  if (!own) return false;
  const int32_t f = own->flags();
  own->rel_ref("Boolean VtCluster::isScaleAcrossLocal()");
  // The main cluster carries both bits, so the second test is needed to tell them apart: 0x2 gives
  // true, 0x3 gives false.
  return (f & CLUSTER_SCALE_ACROSS) && !(f & CLUSTER_SCALE_ACROSS_MAIN);
}

int VtCluster::getActiveScaleAcrossClusters(ContextList<VtMCluster>& list, std::vector<string>* names) const {
  VtMCluster* own = getMCluster();
  // With no record the result is 0, and list and names are left as the caller passed them.
  if (!own) return 0;
  const int added = own->getActiveScaleAcrossClusters(list, names);
  own->rel_ref("void VtCluster::getActiveScaleAcrossClusters(ContextList<VtMCluster>&, std::vector<string>*)");
  return added;
}

// The caller keeps its own reference on c; only the local record fetched here is released.
void VtCluster::requestRemoteCMContact(VtMCluster* c) const {
  VtMCluster* own = getMCluster();
  if (!own) return;
  own->requestRemoteCMContact(c);
  own->rel_ref("void VtCluster::requestRemoteCMContact(VtMCluster*)");
}
