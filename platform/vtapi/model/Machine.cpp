/*
 * Keeps Machine records in a directory by host name, counts references to them and binds a
 * connection's peer to its record. find_machine and get_machine return a record with a reference
 * the caller must release, while the directory holds one of its own from insert to remove.
 * MachineSync guards the directory, _lock a single record and _protocol_lock its version. insert,
 * remove and the cursor walks take no lock themselves.
 */
#include "model/Machine.h"

#include "net/TransActionCounter.h"

#include "net/PeerIdentity.h"

#include "log/Printer.h"
#include "core/VtStream.h"

// ---- directory ----

static int machine_name_compare(void* in_tree, void* key) {
  // The tree stores machines but is searched by plain name, so the key is a C string and not a
  // Machine.
  return Machine::nameCompare(static_cast<Machine*>(in_tree)->name().c_str(),
                              static_cast<const char*>(key));
}

MachineNamePath::MachineNamePath() : _tree(&machine_name_compare), _path(&_tree) {}

Machine* MachineNamePath::locate(const char* name) const {
  if (!name) return nullptr;
  cursor_t path(0, 5);
  return static_cast<Machine*>(_path.locate_value(path, const_cast<char*>(name)));
}

int MachineNamePath::insert(Machine* m) {
  if (!m) return 0;
  cursor_t path(0, 5);
  // The search refuses a duplicate name and also leaves path where insert_element needs it.
  if (_path.locate_value(path, const_cast<char*>(m->name().c_str()))) return 0;
  if (!_path.insert_element(path, m)) return 0;
  m->get_ref("int MachineNamePath::insert(Machine*)");
  return 1;
}

int MachineNamePath::remove(Machine* m) {
  if (!m) return 0;
  cursor_t path(0, 5);
  // Compares the record itself, so a different machine filed under the same name stays in place.
  if (_path.locate_value(path, const_cast<char*>(m->name().c_str())) != m) return 0;
  _path.delete_element(path);
  // Comes last because it may drop the final reference, after which m must not be used.
  m->rel_ref("int MachineNamePath::remove(Machine*)");
  return 1;
}

// first and next lend the record without adding a reference.
Machine* MachineNamePath::first(cursor_t& cur) const {
  return static_cast<Machine*>(_path.locate_first(cur));
}

Machine* MachineNamePath::next(cursor_t& cur) const {
  return static_cast<Machine*>(_path.locate_next(cur));
}

// Both live until exit: timer and listener threads may still look machines up while
// the process ends.
Semaphore& Machine::MachineSync = *new Semaphore(LockRank::MachineSync, "MachineSync");
MachineNamePath& Machine::machineNamePath = *new MachineNamePath();
Machine* (*Machine::_allocFcn)() = nullptr;

namespace {
// A thread's peer is a Machine: the streams ask it for its version through this hook.
int machine_peer_version(Machine* peer) { return peer->getLastKnownVersion(); }
// The variable exists only so that its initializer installs the hook at startup.
[[maybe_unused]] const bool peer_version_hook =
    (VtStream::_peerVersionFcn = &machine_peer_version, true);
}  // namespace

// ---- machine ----

Machine::Machine() : _last_known_version(VT_PROTOCOL_VERSION) {}

Machine::~Machine() = default;

int Machine::nameCompare(const char* a, const char* b) { return strcmpx(a, b); }

int Machine::getLastKnownVersion() {
  static const char* const who = "int Machine::getLastKnownVersion()";
  vt_lock_read(who, _protocol_lock, "protocol lock");
  int v = _last_known_version;
  vt_unlock(who, _protocol_lock, "protocol lock");
  return v;
}

void Machine::setLastKnownVersion(int version) {
  static const char* const who = "void Machine::setLastKnownVersion(int)";
  vt_lock_write(who, _protocol_lock, "protocol lock");
  _last_known_version = version;
  vt_unlock(who, _protocol_lock, "protocol lock");
}

// Logs before and after the wait, so a request without its second message shows who is blocked.
// unlock ends both this and the shared lock.
void Machine::writeLock(const char* who) {
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", who, _name.c_str());
  _lock.p();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", who, _name.c_str());
}

void Machine::readLock(const char* who) {
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", who, _name.c_str());
  _lock.pr();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", who, _name.c_str());
}

void Machine::unlock(const char* who) {
  _lock.v();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", who, _name.c_str());
}

int Machine::get_ref(const char* label) {
  int n = Context::get_ref(label);
  if (Printer::enabled(D_REFCOUNT))
    dprintfx(D_REFCOUNT, "+REF(MACHINE): %s: count incremented to %d, label %s.\n",
             _name.c_str(), n, label ? label : "NULL");
  return n;
}

int Machine::rel_ref(const char* label) {
  if (!Printer::enabled(D_REFCOUNT)) return Context::rel_ref(label);
  string name = _name;   // the record may be gone after the release
  int n = Context::rel_ref(label);
  dprintfx(D_REFCOUNT, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", name.c_str(),
           n, label ? label : "NULL");
  return n;
}

// _allocFcn, when set, lets a program file its own kind of machine record.
Machine* Machine::allocate() { return _allocFcn ? _allocFcn() : new Machine(); }

Machine* Machine::find_machine(const char* name, int lock) {
  static const char* const who = "static Machine* Machine::find_machine(const char*, int)";
  if (!name || !*name) return nullptr;
  if (lock) vt_lock_read(who, MachineSync, "MachineSync");
  Machine* m = machineNamePath.locate(name);
  // The reference is taken before MachineSync is released; otherwise another thread could remove
  // and free the record in between. With lock 0 the caller must hold MachineSync itself.
  if (m) m->get_ref(who);
  if (lock) vt_unlock(who, MachineSync, "MachineSync");
  return m;
}

int Machine::readCentralManagerNotice(VtStream& s, string& name) {
  if (!s.route(name)) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive central manager name.\n");
    return 0;
  }
  // An empty name passes and gives 1. A malformed one gives -1, which tells it apart from a failed
  // read, 0.
  if (name.length() > 0 && !validName(name.c_str())) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: \"%s\" is no host name; ignored.\n", log_escaped(name.c_str()).c_str());
    return -1;
  }
  return 1;
}

bool Machine::validName(const char* name) {
  if (!name) return false;
  int n = 0;
  for (const char* p = name; *p; ++p, ++n) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    // n counts the characters before this one, so 255 are accepted and the 256th fails.
    if (!ok || n >= 255) return false;
  }
  return n > 0;
}

Machine* Machine::get_machine(const char* name) {
  static const char* const who = "static Machine* Machine::get_machine(const char*)";
  if (!validName(name)) {
    if (name && *name)
      dprintfx(D_ALWAYS, "%s: \"%.64s\" is not a host name; no machine record made.\n",
               dprintf_command(), name);
    return nullptr;
  }
  // A known machine is found under the shared lock alone; only a missing one needs the exclusive
  // lock.
  Machine* m = find_machine(name, 1);
  if (m) return m;
  vt_lock_write(who, MachineSync, "MachineSync");
  m = machineNamePath.locate(name);   // another thread may have filed it meanwhile
  if (!m) {
    m = allocate();
    // The name must be set before insert, which files the record by it.
    m->set_name(name);
    machineNamePath.insert(m);
  }
  // A new record now has two references, the directory's and the caller's.
  m->get_ref(who);
  vt_unlock(who, MachineSync, "MachineSync");
  return m;
}

int Machine::attach_peer(PeerIdentity& peer, Machine* own, const char* who) {
  Machine* m = nullptr;
  // A peer with a MUNGE machine name is bound by that name only: if get_machine refuses it, own is
  // not tried instead and the peer is refused.
  if (peer.source() == PeerIdentity::SOURCE_MUNGE && !peer.machine_name().empty()) {
    m = get_machine(peer.machine_name().c_str());
  } else if (own) {
    m = own;
    m->get_ref(who);
  }
  if (!m) {
    peer.refusal = "no machine record for it";
    return 0;
  }
  // The reference obtained above now belongs to peer, until release_peer gives it back.
  peer.machine = m;
  peer.counter = TransActionCounter::of(m);
  return 1;
}

void Machine::release_peer(PeerIdentity& peer, const char* who) {
  if (peer.machine) peer.machine->rel_ref(who);
  // Clearing the pointer makes a second call harmless; the counter came from the same machine and
  // goes with it.
  peer.machine = nullptr;
  peer.counter = nullptr;
}
