// Machine: the process's record of one host, kept in the machine directory by name.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/BTree.h"
#include "core/Context.h"
#include "core/string.h"
#include "sync/Semaphore.h"

class VtStream;

class Machine;
class PeerIdentity;

// Element sub type of a machine record.
enum : int32_t { VT_TYPE_MACHINE = 6 };

// The machine directory: every machine record of the process by name, each holding one
// reference of the directory's own. Read and changed under Machine::MachineSync.
class MachineNamePath {
 public:
  typedef BT_Path::path_t cursor_t;

  MachineNamePath();
  MachineNamePath(const MachineNamePath&) = delete;
  MachineNamePath& operator=(const MachineNamePath&) = delete;

  // The machine of that name, or null; no reference is taken.
  Machine* locate(const char* name) const;
  // Files the machine under its name and takes a reference: 1, or 0 when the name is taken.
  int insert(Machine* m);
  // Takes the machine out and releases the directory's reference: 1, or 0 when absent.
  int remove(Machine* m);
  // Walks the machines in name order with a cursor of the caller's own.
  Machine* first(cursor_t& cur) const;
  Machine* next(cursor_t& cur) const;
  int count() const { return _tree.count(); }

 private:
  BTree _tree;
  BT_Path _path;
};

class Machine : public Context {
 public:
  Machine();
  ~Machine() override;

  int type() const override { return VT_TYPE_CONTEXT; }
  int sub_type() const override { return VT_TYPE_MACHINE; }
  const char* type_name() const override { return "Machine"; }

  // The name keys the directory: it is set before the machine is filed and never after.
  const string& name() const { return _name; }
  void set_name(const string& n) { _name = n; }
  // 0 when the other name names this machine.
  int nameCompare(const string& other) const { return nameCompare(_name.c_str(), other.c_str()); }
  static int nameCompare(const char* a, const char* b);

  // Network address of the host (text form); guarded by the machine lock.
  const string& address() const { return _address; }
  void set_address(const string& a) { _address = a; }

  // Last protocol version known for the machine's daemons, under the "protocol lock".
  int getLastKnownVersion();
  void setLastKnownVersion(int version);

  // The machine lock guards the record's own fields. The traced forms print the
  // caller's signature text and the machine's name.
  Semaphore& machineLock() { return _lock; }
  void writeLock(const char* who);
  void readLock(const char* who);
  void unlock(const char* who);

  // Flag word. Single-word atomic updates, so that a holder of the read lock can
  // change one bit without disturbing other readers.
  uint32_t flag_word() const { return _flags.load(); }
  void set_flag_word(uint32_t f) { _flags.store(f); }
  void set_flag(uint32_t bits) { _flags.fetch_or(bits); }
  void clear_flag(uint32_t bits) { _flags.fetch_and(~bits); }
  bool flag_is_set(uint32_t bits) const { return (_flags.load() & bits) != 0; }

  // Time (seconds) of the last report about the machine; 0 when nothing was heard.
  int32_t lastUpdate() const { return _last_update.load(); }
  void setLastUpdate(int32_t t) { _last_update.store(t); }

  // Configuration generation the record was last read in (compared by the
  // configuration's currency test).
  int32_t configCount() const { return _config_count.load(); }
  void setConfigCount(int32_t c) { _config_count.store(c); }

  // Reference counts, traced under D_REFCOUNT with the holder label.
  int get_ref(const char* label = nullptr) override;
  int rel_ref(const char* label = nullptr) override;

  // Allocation hook: a daemon installs the creator of its own machine class.
  static Machine* (*_allocFcn)();
  // A new machine record of the installed class (a plain Machine without a hook).
  static Machine* allocate();

  // The directory and its read/write lock ("MachineSync").
  static Semaphore& MachineSync;
  static MachineNamePath& machineNamePath;

  // The machine of that name with one reference for the caller, or null. With lock 1
  // the call takes MachineSync for read itself; with 0 the caller holds it.
  static Machine* find_machine(const char* name, int lock = 1);
  // As find_machine, but a name not yet known gets a new record (through _allocFcn),
  // filed in the directory. Null for a name that is no host name (validName). The caller
  // must not hold MachineSync.
  static Machine* get_machine(const char* name);
  // Hands an accepted peer its machine record and transaction counter: the machine its
  // MUNGE credential names, else (a local peer, or a command that speaks for none) `own`.
  // 1 with a reference held for the connection, 0 with the reason in peer.refusal.
  static int attach_peer(PeerIdentity& peer, Machine* own, const char* who);
  // Gives back what attach_peer handed out.
  static void release_peer(PeerIdentity& peer, const char* who);
  // A host name: 1 to 255 letters, digits, '.', '-' and '_'.
  static bool validName(const char* name);
  // Reads the central manager's name of a master's notice (67): 1 read (empty: the first
  // of the configuration), 0 the record cannot be read, -1 no host name (ignored). Each
  // failure is logged.
  static int readCentralManagerNotice(VtStream& s, string& name);

 private:
  string _name;
  string _address;
  Semaphore _lock{LockRank::Machine, "machine lock"};
  Semaphore _protocol_lock{1, 0, 0};   // "protocol lock"
  int32_t _last_known_version;
  std::atomic<uint32_t> _flags{0};
  std::atomic<int32_t> _last_update{0};
  std::atomic<int32_t> _config_count{0};
};
