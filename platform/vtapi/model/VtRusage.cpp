/*
 * Converts getrusage's record to fixed-width fields, compares two records and routes one over a
 * stream. The order of the counters array is part of the stream form, so both sides must agree on
 * it.
 */
#include "model/VtRusage.h"

#include "core/NetStream.h"

VtRusage VtRusage::from(const struct rusage& r) {
  VtRusage u;
  u.utime_sec = static_cast<int32_t>(r.ru_utime.tv_sec);
  u.utime_usec = static_cast<int32_t>(r.ru_utime.tv_usec);
  u.stime_sec = static_cast<int32_t>(r.ru_stime.tv_sec);
  u.stime_usec = static_cast<int32_t>(r.ru_stime.tv_usec);
  // The position in this list is the counter's index; reordering it changes the meaning of routed
  // records.
  const long c[COUNTERS] = {r.ru_maxrss, r.ru_ixrss,  r.ru_idrss,  r.ru_isrss,  r.ru_minflt,
                            r.ru_majflt, r.ru_nswap,  r.ru_inblock, r.ru_oublock, r.ru_msgsnd,
                            r.ru_msgrcv, r.ru_nsignals, r.ru_nvcsw, r.ru_nivcsw};
  for (int i = 0; i < COUNTERS; ++i) u.counters[i] = c[i];
  return u;
}

double VtRusage::cpuSeconds() const {
  return utime_sec + utime_usec / 1e6 + stime_sec + stime_usec / 1e6;
}

int VtRusage::route(NetStream& s) {
  // Works on a copy, so a read that fails halfway leaves this record as it was.
  VtRusage v = *this;
  int* times[] = {&v.utime_sec, &v.utime_usec, &v.stime_sec, &v.stime_usec};
  for (int* t : times)
    if (!s.route(*t)) return 0;
  for (int64_t& c : v.counters)
    if (!s.route(c)) return 0;
  if (s.decoding()) {
    // Checked on reads only: 999999 microseconds pass, 1000000 are refused.
    if (v.utime_sec < 0 || v.stime_sec < 0 || v.utime_usec < 0 || v.stime_usec < 0 ||
        v.utime_usec >= 1000000 || v.stime_usec >= 1000000)
      return 0;
    *this = v;
  }
  return 1;
}

bool VtRusage::operator==(const VtRusage& o) const {
  if (utime_sec != o.utime_sec || utime_usec != o.utime_usec || stime_sec != o.stime_sec ||
      stime_usec != o.stime_usec)
    return false;
  for (int i = 0; i < COUNTERS; ++i)
    if (counters[i] != o.counters[i]) return false;
  return true;
}
