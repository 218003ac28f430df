/*
 * Keeps the usage of one user or group as amounts that decay with time, carries it over a stream
 * and combines records. On a read, decode marks each field in a mask, and route accepts the record
 * only after verify_content has checked it and derived its key. plus and minus first age both
 * sides to the later time stamp, through aged and decayFactor, so that the amounts are comparable.
 * The reference count has its own mutex; the read and write locks are separate, and the arithmetic
 * takes neither, so callers sharing a record lock it themselves.
 */
#include "model/FairShareData.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ContextFactory.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/FairShare.h"
#include "model/FieldRouting.h"
#include "sync/Clock.h"

namespace {

const SpecificationName names[] = {
    {VT_FS_NAME, "FairShareName"},     {VT_FS_TYPE, "FairShareType"},
    {VT_FS_CPU, "FairShareCpu"},       {VT_FS_KTU, "FairShareKtu"},
    {VT_FS_TIME_STAMP, "FairShareTimeStamp"},
};

const VT_Specification fields_in_order[] = {VT_FS_NAME, VT_FS_TYPE, VT_FS_CPU, VT_FS_KTU,
                                            VT_FS_TIME_STAMP};
// Five low bits, 31, one for each field. decode sets bit id - VT_FS_NAME, so the five ids must be
// consecutive with VT_FS_NAME the lowest.
constexpr uint32_t ALL_FIELDS = (1u << 5) - 1;

Context* alloc_data() { return new FairShareData(); }

// The comma expression runs the three registrations while statics are initialised; the final 1 is
// merely the value stored.
const int registered = (register_specification_names(names, sizeof names / sizeof names[0]),
                        register_type_name(VT_TYPE_FAIR_SHARE_DATA, "FairShareData"),
                        context_factory().add_context_allocator(VT_TYPE_FAIR_SHARE_DATA, &alloc_data), 1);

const char* const who_decode = "virtual int FairShareData::decode(VT_Specification, VtStream&)";

// Usage as it is stored: NaN and negative values as 0, an infinity as the largest double.
double sane(double v) {
  // NaN needs its own test because v < 0 is false for it. Negative infinity also ends here as 0,
  // so the next line sees only the positive one.
  if (std::isnan(v) || v < 0) return 0;
  if (std::isinf(v)) return DBL_MAX;
  return v;
}


}  // namespace

std::string FairShareData::timeText(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  // localtime_r fills this local buffer, where localtime would share one between threads.
  struct tm tmv;
  char buf[64];
  if (!localtime_r(&tt, &tmv) || strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv) == 0)
    return "N/A";
  return buf;
}

FairShareData::FairShareData() { (void)registered; }

// Bad amounts are corrected here, whereas verify_content refuses a received record that holds
// them.
FairShareData::FairShareData(const string& name, double cpu, int64_t time_stamp, int32_t type,
                             int32_t extra, double ktu)
    : fs_cpu(sane(cpu)), fs_ktu(sane(ktu)), fs_time_stamp(time_stamp), fs_extra(extra) {
  (void)registered;
  setName(name, type);
}

// The reference count and the locks are not copied: holders of the source have no claim on the
// copy.
FairShareData::FairShareData(const FairShareData& o)
    : Context(),
      fs_name(o.fs_name),
      fs_type(o.fs_type),
      fs_cpu(o.fs_cpu),
      fs_ktu(o.fs_ktu),
      fs_time_stamp(o.fs_time_stamp),
      fs_key(o.fs_key),
      fs_display_name(o.fs_display_name),
      fs_extra(o.fs_extra) {}

FairShareData::~FairShareData() {
  if (Printer::enabled(D_FAIRSHARE))
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Destructor called.\n", log_escaped(fs_display_name.c_str()).c_str());
}

// Name, type and the texts derived from them change together: "u1" as USER gives the key USER_u1.
// Writing fs_name alone would leave the old key in place.
void FairShareData::setName(const string& name, int32_t type) {
  fs_name = name;
  fs_type = type;
  fs_key = FairShare::formKey(name, type);
  fs_display_name = fs_key;
}

// The element carries the bare name, without the prefix that fs_key has.
Element* FairShareData::key() const { return Element::allocate_string(fs_name); }

int FairShareData::route(VtStream& s) {
  // Without the reset, bits left by an earlier read into this object would hide a field missing
  // from the new record.
  if (s.decoding()) _fields_read = 0;
  int ok = Context::route(s);
  // The fields have been overwritten by now, so a record refused here no longer holds its former
  // values.
  if (ok && s.decoding() && !verify_content()) return 0;
  return ok;
}

int FairShareData::encode(VtStream& s) {
  return route_fields(*this, s, fields_in_order, sizeof fields_in_order / sizeof fields_in_order[0],
                      "virtual int FairShareData::encode(VtStream&)");
}

int FairShareData::decode(VT_Specification id, VtStream& s) {
  int32_t type = 0;
  // Each value is preceded by its type code. It is read and compared first, so a value of another
  // type is not taken for this field.
  auto take = [&](int32_t want) { return xdr_int(s.xdr(), &type) && type == want; };
  int ok = 0;
  switch (id) {
    case VT_FS_NAME: {
      if (!take(VT_TYPE_STRING)) return 0;
      // A null pointer makes xdr_string allocate the text itself; the limit passed to it is tested
      // before that allocation.
      char* p = nullptr;
      if (!xdr_string(s.xdr(), &p, static_cast<u_int>(MAX_NAME_LENGTH))) {
        dprintfx(D_ALWAYS, "%s: %s: a name longer than %d bytes or cut short refused.\n", dprintf_command(),
                 who_decode, MAX_NAME_LENGTH);
        return 0;
      }
      fs_name = string(p);
      free(p);   // the XDR layer allocates with malloc
      ok = 1;
      break;
    }
    case VT_FS_TYPE: ok = take(VT_TYPE_INT) && xdr_int(s.xdr(), &fs_type); break;
    case VT_FS_CPU: ok = take(VT_TYPE_FLOAT) && xdr_double(s.xdr(), &fs_cpu); break;
    case VT_FS_KTU: ok = take(VT_TYPE_FLOAT) && xdr_double(s.xdr(), &fs_ktu); break;
    case VT_FS_TIME_STAMP: ok = take(VT_TYPE_INT64) && s.route(fs_time_stamp); break;
    default: return unknown_field(*this, id, who_decode);
  }
  // Only a field read in full is marked. One that comes twice sets the same bit again, and its
  // last value stands.
  if (ok) _fields_read |= 1u << (id - VT_FS_NAME);
  return ok;
}

Element* FairShareData::fetch(VT_Specification id) {
  switch (id) {
    case VT_FS_NAME: return Element::allocate_string(fs_name);
    case VT_FS_TYPE: return Element::allocate_int(fs_type);
    case VT_FS_CPU: return Element::allocate_float(fs_cpu);
    case VT_FS_KTU: return Element::allocate_float(fs_ktu);
    case VT_FS_TIME_STAMP: return Element::allocate_int64(fs_time_stamp);
    default: return nullptr;
  }
}

int FairShareData::verify_content() {
  const char* fault = nullptr;
  // Missing fields are tested first, as the later tests would otherwise judge values the peer did
  // not send. The chain stops at the first fault, so the log gives one reason.
  if ((_fields_read & ALL_FIELDS) != ALL_FIELDS) fault = "a field is missing";
  else if (fs_type != FairShare::USER && fs_type != FairShare::GROUP) fault = "its type is neither user nor group";
  else if (!std::isfinite(fs_cpu) || fs_cpu < 0 || !std::isfinite(fs_ktu) || fs_ktu < 0) fault = "its usage is negative or not a number";
  else if (fs_time_stamp < 0) fault = "its time stamp is negative";
  else
    for (int i = 0; i < fs_name.length() && !fault; ++i) {
      unsigned char c = static_cast<unsigned char>(fs_name[i]);
      if (c < 33 || c > 126) fault = "its name holds a blank or a byte that is not printable";
    }
  if (fault) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: a fair share record of %s refused: %s.\n", dprintf_command(),
             log_escaped(fs_name.c_str()).c_str(), fault);
    return 0;
  }
  // Done only after the type has been checked, because formKey returns an empty key for any type
  // other than user or group.
  setName(fs_name, fs_type);
  return 1;
}

int FairShareData::get_ref(const char* label) {
  int n;
  {
    MutexGuard g(_ref_lock);
    // The new count is copied under the lock, so the trace shows the number this call produced
    // even if other threads have changed it since.
    n = ++_refs;
  }
  if (Printer::enabled(D_REFCOUNT))
    dprintfx(D_REFCOUNT, "+REF(FAIRSHARE): %s: count incremented to %d, label %s.\n",
             log_escaped(fs_display_name.c_str()).c_str(), n, label ? label : "NULL");
  return n;
}

int FairShareData::rel_ref(const char* label) {
  // The name outlives the record only for the trace.
  const bool trace = Printer::enabled(D_REFCOUNT);
  std::string name;
  if (trace) name = fs_display_name.c_str();
  int n;
  {
    MutexGuard g(_ref_lock);
    n = --_refs;
  }
  if (n < 0) {
    char msg[512];
    snprintf(msg, sizeof msg, "reference count of FairShareData %s is %d after release by %s",
             log_escaped(fs_display_name.c_str()).c_str(), n, label ? label : "NULL");
    VT_FATAL(msg);
  }
  // From here on only locals may be used. Even with n above 0, another thread can release the last
  // reference and delete the record at any moment.
  if (n == 0) delete this;
  if (trace)
    dprintfx(D_REFCOUNT, "-REF(FAIRSHARE): %s: count decremented to %d, label %s.\n",
             log_escaped(name.c_str()).c_str(), n, label ? label : "NULL");
  return n;
}

int FairShareData::display_ref() {
  MutexGuard g(_ref_lock);
  return _refs;
}

// The share of usage left after the given seconds. With an interval of 24 hours the time constant
// is 28800 seconds: 8 hours leave about 0.37, and the full 24 hours, three time constants, about
// 0.05.
double FairShareData::decayFactor(double seconds) {
  int32_t interval = FairShare::fair_share_interval();
  // The negated comparison also catches NaN. Without an interval nothing decays.
  if (!(seconds > 0) || interval <= 0) return 1.0;
  // Time constant: FAIR_SHARE_INTERVAL x 1200 seconds (docs/config.md, "Fair share ageing").
  return std::exp(-seconds / (static_cast<double>(interval) * 1200.0));
}

void FairShareData::aged(int64_t time, double& cpu, double& ktu) const {
  // A time at or before the stamp gives factor 1, so usage is never scaled up. Both stamps become
  // doubles before the subtraction, which keeps distant ones from overflowing int64_t.
  double f = time > fs_time_stamp ? decayFactor(static_cast<double>(time) - static_cast<double>(fs_time_stamp)) : 1.0;
  cpu = sane(fs_cpu * f);
  ktu = sane(fs_ktu * f);
}

void FairShareData::update(int64_t time) {
  if (time == 0) time = static_cast<int64_t>(Clock::now());
  // An older or equal time changes nothing; otherwise the stamp would move back and the same span
  // would be charged again.
  if (time <= fs_time_stamp) return;
  // The fields serve as input and output at once. That works because aged computes the factor
  // first and derives each output from its own field alone.
  aged(time, fs_cpu, fs_ktu);
  fs_time_stamp = time;
}

namespace {

// a - b, with what rounding leaves of b taken from an equal a read as 0.
double difference(double a, double b) {
  double d = a - b;
  // For a = 100 any remainder up to 1e-10 becomes 0, and so does a negative one, when b is larger
  // than a.
  if (d <= a * 1e-12) return 0;
  return sane(d);
}

}  // namespace

// Only the record with the earlier stamp decays. With a 24 hour interval, 100 stamped 28800
// seconds before a record of 10 counts as 36.8, and the sum is 46.8 at the later stamp.
void FairShareData::plus(const FairShareData* other) {
  if (!other) return;
  int64_t t = fs_time_stamp > other->fs_time_stamp ? fs_time_stamp : other->fs_time_stamp;
  double c1, k1, c2, k2;
  aged(t, c1, k1);
  // The other record is aged into locals and stays unchanged. As both sides are computed before
  // any field is written, a record may also be added to itself.
  other->aged(t, c2, k2);
  fs_cpu = sane(c1 + c2);
  fs_ktu = sane(k1 + k2);
  fs_time_stamp = t;
}

// Ages as plus does, then subtracts. Taking away more than is there leaves 0, not negative usage.
void FairShareData::minus(const FairShareData* other) {
  if (!other) return;
  int64_t t = fs_time_stamp > other->fs_time_stamp ? fs_time_stamp : other->fs_time_stamp;
  double c1, k1, c2, k2;
  aged(t, c1, k1);
  other->aged(t, c2, k2);
  fs_cpu = difference(c1, c2);
  fs_ktu = difference(k1, k2);
  fs_time_stamp = t;
}

void FairShareData::printData(const char* label) const {
  // Returns before the name and time texts are built. The amounts logged are those at the stamp,
  // not aged to the present.
  if (!Printer::enabled(D_FAIRSHARE)) return;
  if (!label) label = "void FairShareData::printData(const char*) const";
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Ktu: %lf, Time Stamp: %lld(%s)\n", label,
           log_escaped(fs_display_name.c_str()).c_str(), fs_cpu, fs_ktu, static_cast<long long>(fs_time_stamp),
           timeText(fs_time_stamp).c_str());
}

void FairShareData::writeLock(const char* label) {
  const char* who = label ? label : "FairShareData::writeLock";
  // Logged before the call that may wait, so an attempt without a following "Got" line points to a
  // caller still waiting. The count is read without holding the lock and may be out of date.
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Attempting to lock FairShareData %s for write, value = %d\n", who,
             log_escaped(fs_display_name.c_str()).c_str(), _lock.shared_count());
  _lock.p();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareData write lock, value = %d\n", who, _lock.shared_count());
}

void FairShareData::readLock(const char* label) {
  const char* who = label ? label : "FairShareData::readLock";
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Attempting to lock FairShareData %s for read, value = %d\n", who,
             log_escaped(fs_display_name.c_str()).c_str(), _lock.shared_count());
  _lock.pr();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareData read lock, value = %d\n", who, _lock.shared_count());
}

// Ends a hold from either writeLock or readLock. The trace comes before the release, while the
// caller's hold still covers the name it prints.
void FairShareData::unlock(const char* label) {
  const char* who = label ? label : "FairShareData::unlock";
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Releasing lock on FairShareData %s , value = %d\n", who,
             log_escaped(fs_display_name.c_str()).c_str(), _lock.shared_count());
  _lock.v();
}
