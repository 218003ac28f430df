// FairShareHashtable: a named table of fair share records keyed by their keys ("USER_" or
// "GROUP_" + name), each record held with one reference, under a read/write lock. The
// central manager derives its table from it; a schedd keeps its own. A table travels only
// through routeFastPath (docs/wire.md, "Fair share records").
//
// Lock order: a table's lock, then a record's lock (inside the table's lock only). The do_
// members take no lock: their caller holds the table's lock (or is its only user).
#pragma once

#include <cstdint>
#include <ctime>

#include "core/string.h"
#include "sync/Semaphore.h"
#include "util/Hashtable.h"

class FairShareData;
class VtStream;

// The field code under which a transaction traces the name of the table it carries.
enum : int32_t { VT_FAIR_SHARE_TABLE_NAME = 108001 };

class FairShareHashtable {
 public:
  typedef Hashtable<string, FairShareData*> Records;
  // Records one routed table may hold.
  static constexpr int32_t MAX_RECORDS = 1 << 20;

  // name null or empty: "NewTable". Logs "FAIRSHARE: FairShareHashtable %s has been created."
  // size: the records expected (the bucket count grows past it as records arrive).
  explicit FairShareHashtable(const char* name = nullptr, int size = 19);
  explicit FairShareHashtable(const string& name) : FairShareHashtable(name.c_str()) {}
  // clear(name + " Destructor").
  virtual ~FairShareHashtable();
  FairShareHashtable(const FairShareHashtable&) = delete;
  FairShareHashtable& operator=(const FairShareHashtable&) = delete;

  const string& name() const { return _name; }
  int count() const { return _records.count(); }
  // For walking under the table's lock.
  Records& records() { return _records; }

  // Writes nothing, 0: a table travels through routeFastPath.
  virtual int encode(VtStream& s);
  // The whole table in the stream's direction: writing takes the table's lock for read and
  // each record's lock while it is written; reading takes the lock for write and replaces
  // the records by those read. A read that fails leaves the table empty. 1 or 0. The
  // caller holds neither lock.
  virtual int routeFastPath(VtStream& s, const char* label = nullptr);

  // Under the table's write lock: do_clear(label), do_insert(key, record, label).
  void clear(const char* label = nullptr);
  void insert(const string& key, FairShareData* record, const char* label = nullptr);
  // The record under key, or null (no reference is taken for the caller).
  FairShareData* do_find(const string& key);
  // Holds record under key with one reference (labelled); a record held under that key
  // before is released. A null record does nothing.
  void do_insert(const string& key, FairShareData* record, const char* label = nullptr);
  // Releases every record and empties the table.
  void do_clear(const char* label = nullptr);
  // Under the table's write lock and each record's lock: FairShareData::update(time) on
  // every record (time 0: now, read once for the walk).
  void update_all(const char* label, time_t time);

  // The table's lock, traced under D_LOCKING with the label and the table's name.
  void writeLock(const char* label);
  void readLock(const char* label);
  void unlock(const char* label);

 protected:
  string _name;
  Records _records;
  Semaphore _lock;
};
