/*
 * Turns the kernel's rusage counters into a fixed record that can be summed over processes,
 * checked and sent over a NetStream. Values enter through fromRusage or a decoding route, and both
 * leave each field within 0..MAX_VALUE. The summing in add relies on that range and keeps it, so a
 * total can itself be added or sent.
 */
#include "model/StepRusage.h"

#include <sys/resource.h>

#include <algorithm>

#include "core/NetStream.h"

namespace {

int64_t nonneg(long v) { return v < 0 ? 0 : static_cast<int64_t>(v); }

// Two seconds and 500000 microseconds give 2500000; a negative part makes the whole time 0.
int64_t usec(const struct timeval& tv) {
  if (tv.tv_sec < 0 || tv.tv_usec < 0) return 0;
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Two operands of at most 2^53 sum to at most 2^54, well inside int64_t, and the cap then brings
// the total back into the range that valid() accepts.
int64_t capped_sum(int64_t a, int64_t b) {
  int64_t s = a + b;  // both within 0..MAX_VALUE: no overflow
  return std::min(s, StepRusage::MAX_VALUE);
}

}  // namespace

StepRusage StepRusage::fromRusage(const struct rusage& ru) {
  StepRusage r;
  r.user_usec = std::min(usec(ru.ru_utime), MAX_VALUE);
  r.system_usec = std::min(usec(ru.ru_stime), MAX_VALUE);
  r.maxrss_kb = std::min(nonneg(ru.ru_maxrss), MAX_VALUE);
  r.minflt = std::min(nonneg(ru.ru_minflt), MAX_VALUE);
  r.majflt = std::min(nonneg(ru.ru_majflt), MAX_VALUE);
  r.inblock = std::min(nonneg(ru.ru_inblock), MAX_VALUE);
  r.oublock = std::min(nonneg(ru.ru_oublock), MAX_VALUE);
  r.nvcsw = std::min(nonneg(ru.ru_nvcsw), MAX_VALUE);
  r.nivcsw = std::min(nonneg(ru.ru_nivcsw), MAX_VALUE);
  return r;
}

void StepRusage::add(const StepRusage& o) {
  user_usec = capped_sum(user_usec, o.user_usec);
  system_usec = capped_sum(system_usec, o.system_usec);
  // A peak is not additive: peaks of 300 and 500 combine to 500.
  maxrss_kb = std::max(maxrss_kb, o.maxrss_kb);
  minflt = capped_sum(minflt, o.minflt);
  majflt = capped_sum(majflt, o.majflt);
  inblock = capped_sum(inblock, o.inblock);
  oublock = capped_sum(oublock, o.oublock);
  nvcsw = capped_sum(nvcsw, o.nvcsw);
  nivcsw = capped_sum(nivcsw, o.nivcsw);
}

double StepRusage::cpuSeconds() const {
  return static_cast<double>(user_usec + system_usec) / 1e6;
}

bool StepRusage::valid() const {
  for (int64_t v : {user_usec, system_usec, maxrss_kb, minflt, majflt, inblock, oublock, nvcsw,
                    nivcsw})
    if (v < 0 || v > MAX_VALUE) return false;
  return true;
}

int StepRusage::route(NetStream& s) {
  // Checked before the first field is routed, so a refused record puts nothing on the stream.
  if (s.encoding() && !valid()) return 0;
  int64_t* fields[] = {&user_usec, &system_usec, &maxrss_kb, &minflt, &majflt,
                       &inblock,   &oublock,     &nvcsw,     &nivcsw};
  for (int64_t* f : fields) {
    if (!s.route(*f)) {
      // Some fields may already hold decoded values here, so the whole record is reset.
      if (s.decoding()) *this = StepRusage();
      return 0;
    }
  }
  if (s.decoding() && !valid()) {
    *this = StepRusage();
    return 0;
  }
  return 1;
}

bool StepRusage::operator==(const StepRusage& o) const {
  return user_usec == o.user_usec && system_usec == o.system_usec && maxrss_kb == o.maxrss_kb &&
         minflt == o.minflt && majflt == o.majflt && inblock == o.inblock &&
         oublock == o.oublock && nvcsw == o.nvcsw && nivcsw == o.nivcsw;
}
