// FairShareData: the fair share record of one user or group: the CPU seconds and Ketra
// c-node seconds (Ketra units) used, aged to the record's time stamp. A routed record (type
// 140, docs/wire.md "Fair share records") with its own reference count and a read/write
// lock over its values. The ageing law is exponential, its time constant scaled by
// FAIR_SHARE_INTERVAL (docs/config.md, "Fair share ageing").
//
// Usage is never below 0 nor undefined: arithmetic that would leave a negative value, a
// NaN or an infinity stores 0 (negative, NaN) or the largest double (infinity).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "core/Context.h"
#include "core/string.h"
#include "sync/Mutex.h"
#include "sync/Semaphore.h"

enum : int32_t { VT_TYPE_FAIR_SHARE_DATA = 140 };

enum : int32_t {
  VT_FS_NAME = 64001,        // string
  VT_FS_TYPE = 64002,        // int: 0 user, 1 group
  VT_FS_CPU = 64003,         // double, CPU seconds
  VT_FS_KTU = 64004,         // double, Ketra c-node seconds
  VT_FS_TIME_STAMP = 64005,  // int64, seconds since the epoch
};

class FairShareData : public Context {
 public:
  // What a record read from a peer may hold: bytes of its name.
  static constexpr int MAX_NAME_LENGTH = 1024;

  FairShareData();
  // A record of name and type (FairShare::USER, GROUP) with its usage at time_stamp; extra
  // is the further integer (-1 none), kept for the caller and never interpreted here.
  FairShareData(const string& name, double cpu, int64_t time_stamp, int32_t type,
                int32_t extra, double ktu);
  // Copies name, type, usage, time stamp, key, display name and the further integer; the
  // copy has no references and its own locks.
  FairShareData(const FairShareData& other);
  FairShareData& operator=(const FairShareData&) = delete;
  ~FairShareData() override;

  int sub_type() const override { return VT_TYPE_FAIR_SHARE_DATA; }
  const char* type_name() const override { return "FairShareData"; }

  // Member contract of a ContextList: the name as a string element (the caller
  // deallocates it); a record never matches another element; always routed.
  Element* key() const;
  int matches(Element*) const { return 0; }
  int enableRoute() const { return 1; }

  // The record framing of Context::route; a record read must pass verify_content.
  int route(VtStream& s) override;
  // Fields in the order of VT_FS_NAME .. VT_FS_TIME_STAMP.
  int encode(VtStream& s) override;
  // Each field in its element form, a name of at most MAX_NAME_LENGTH bytes read within that
  // bound; a field of another form or an unknown code fails the record.
  int decode(VT_Specification id, VtStream& s) override;
  using Context::fetch;
  Element* fetch(VT_Specification id) override;
  // After a read: every field was read, the type is USER or GROUP, the name holds only
  // the bytes 33 to 126, the usage is finite and not negative, the time stamp not negative.
  // Sets the key and display name. 1 when the record is sound, else 0.
  int verify_content() override;

  // Reference count under its own lock; traces "+REF(FAIRSHARE)" and "-REF(FAIRSHARE)"
  // under D_REFCOUNT. rel_ref deletes the record at 0 and stops the process below 0.
  int get_ref(const char* label = nullptr) override;
  int rel_ref(const char* label = nullptr) override;
  int display_ref() override;

  // Ages the usage from the time stamp to time (0: now) and sets the time stamp to it. A
  // time before the time stamp changes nothing (usage is never aged backwards).
  void update(int64_t time = 0);
  // Adds other's usage. Both sides are aged to the later of the two time stamps first
  // (other is not changed); the record takes that stamp. A null other does nothing.
  void plus(const FairShareData* other);
  // Takes other's usage out, aged as for plus; the result is clamped at 0.
  void minus(const FairShareData* other);

  // The factor that ages usage over `seconds` under the interval in force (1 for seconds
  // of 0 or less, or without an interval).
  static double decayFactor(double seconds);
  // A time stamp as local time text, for the logs ("N/A" when it has none).
  static std::string timeText(int64_t t);

  // "FAIRSHARE: <label>: <display name>: Cpu: ..., Ktu: ..., Time Stamp: <t>(<local time>)"
  // under D_FAIRSHARE; label null: this member's name.
  void printData(const char* label = nullptr) const;

  // The record's lock, traced under D_LOCKING with the label and the display name.
  void writeLock(const char* label);
  void readLock(const char* label);
  void unlock(const char* label);

  // Setters of the identity keep the key and display name in step.
  void setName(const string& name, int32_t type);

  // Values; read and changed under the record's lock.
  string fs_name;
  int32_t fs_type = 0;
  double fs_cpu = 0;
  double fs_ktu = 0;
  int64_t fs_time_stamp = 0;
  string fs_key;            // FairShare::formKey(fs_name, fs_type), the table key
  string fs_display_name;   // the name logs show: the key
  int32_t fs_extra = -1;    // the further integer

 private:
  // Usage aged to time (not stored).
  void aged(int64_t time, double& cpu, double& ktu) const;

  Semaphore _lock;
  Mutex _ref_lock;
  int32_t _refs = 0;
  uint32_t _fields_read = 0;   // bit per field code read
};
