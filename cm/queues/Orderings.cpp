/*
 * Decides which of two steps, jobs, machines or rejection records comes first. Each comparison
 * casts its untyped pointers, walks its keys from strongest to weakest and returns at the first
 * one that differs, usually ending on an identifier or a name. The time-delay group recovers its
 * elements through Context, so it must be given pointers as they were queued, while the others
 * take direct step, job or machine pointers. No state is kept between calls, so an ordered
 * container stays ordered only while the keys of its elements do not change.
 */
#include "cm/queues/Orderings.h"

#include <cmath>

#include "core/string.h"
#include "cm/model/RejectedStepMach.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/UserRec.h"

namespace {

// Reduces a text comparison to -1, 0 or 1.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Earlier first: -1, 0 or 1.
int earlier(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

cmStep* S(void* p) { return static_cast<cmStep*>(p); }
cmJob* J(void* p) { return static_cast<cmJob*>(p); }
// Elements of a time-delay queue arrive as the Context pointers that were queued.
cmStep* QS(void* p) { return static_cast<cmStep*>(static_cast<Context*>(p)); }
// Going through Context lets the compiler adjust the address if that base does not sit at the
// start of the object; a direct cast from void* would not.
cmJob* QJ(void* p) { return static_cast<cmJob*>(static_cast<Context*>(p)); }

int steps_by_id(cmStep* a, cmStep* b) { return sign(strcmpx(a->id().c_str(), b->id().c_str())); }

// Identifiers with their numbers compared as numbers ("host.4.0" before "host.10.0"), so a
// schedd's jobs keep the order it numbered them in; equal so far, the text decides.
int steps_by_numbered_id(cmStep* a, cmStep* b) {
  // Traced for "h.19.0" and "h.100.0": the shared start is "h.1", the step back lands on the 1,
  // and the runs 19 and 100 are then compared whole.
  const char* x = a->id().c_str();
  const char* y = b->id().c_str();
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A shared beginning compares equal either way: skip it, back to the start of the digit
  // run it ends in (the run is compared as a number below). Steps of one job share all but
  // their step number.
  const char* from = x;
  while (*x && *x == *y) ++x, ++y;
  if (!*x && !*y) return 0;
  while (x > from && digit(x[-1])) --x, --y;
  while (*x && *y) {
    if (digit(*x) && digit(*y)) {
      while (*x == '0' && digit(x[1])) ++x;
      while (*y == '0' && digit(y[1])) ++y;
      const char* ex = x;
      const char* ey = y;
      while (digit(*ex)) ++ex;
      while (digit(*ey)) ++ey;
      // With leading zeros gone, the longer run is the larger number. Comparing lengths and then
      // digits avoids converting to an integer, so a run of any length cannot overflow.
      if (ex - x != ey - y) return ex - x < ey - y ? -1 : 1;
      for (; x < ex; ++x, ++y)
        if (*x != *y) return *x < *y ? -1 : 1;
      continue;
    }
    // Unsigned, so that bytes above 127 sort after ASCII even where char is signed.
    if (*x != *y) return static_cast<unsigned char>(*x) < static_cast<unsigned char>(*y) ? -1 : 1;
    ++x;
    ++y;
  }
  // One identifier is the beginning of the other: the shorter comes first.
  if (*x || *y) return *x ? 1 : -1;
  // Reached when only leading zeros differ, as in "h.04.0" and "h.4.0". The plain text order keeps
  // such identifiers from counting as equal.
  return steps_by_id(a, b);
}
int jobs_by_id(cmJob* a, cmJob* b) { return sign(strcmpx(a->id().c_str(), b->id().c_str())); }
cmMachine* M(void* p) { return static_cast<cmMachine*>(p); }

bool favored_user(cmStep* s) { return s->_user_rec != nullptr && (s->_user_rec->rec_flags & UserRec::FAVORED) != 0; }

}  // namespace

int step_prio_compare(void* a, void* b) {
  cmStep* x = S(a);
  cmStep* y = S(b);
  bool fx = x->favored_job(), fy = y->favored_job();
  if (fx != fy) return fx ? -1 : 1;
  bool ux = favored_user(x), uy = favored_user(y);
  if (ux != uy) return ux ? -1 : 1;
  int32_t px = x->sysprio(), py = y->sysprio();
  if (px != py) return px > py ? -1 : 1;
  if (x->queue_date != y->queue_date) return earlier(x->queue_date, y->queue_date);
  // Compared directly because earlier() takes signed values: 0x80000000 would turn negative there
  // and sort before 5.
  if (x->_sequence != y->_sequence) return x->_sequence < y->_sequence ? -1 : 1;
  // There is no identifier tie-break here, so two distinct steps can compare equal.
  return 0;
}

int step_uprio_compare(void* a, void* b) {
  cmStep* x = S(a);
  cmStep* y = S(b);
  bool fx = x->favored_job(), fy = y->favored_job();
  if (fx != fy) return fx ? -1 : 1;
  int32_t ux = x->stepVars().user_priority(), uy = y->stepVars().user_priority();
  if (ux != uy) return ux > uy ? -1 : 1;
  // Reads newSysprio(), where step_prio_compare reads sysprio(), so the two orders can disagree
  // about the same pair.
  int32_t px = x->newSysprio(), py = y->newSysprio();
  if (px != py) return px > py ? -1 : 1;
  // A step without a job counts as date 0, ahead of one whose job has a positive date.
  int32_t dx = x->job() ? x->job()->queueDate() : 0, dy = y->job() ? y->job()->queueDate() : 0;
  if (dx != dy) return earlier(dx, dy);
  return steps_by_numbered_id(x, y);
}

int step_compare(void* a, void* b) { return steps_by_id(S(a), S(b)); }

int step_numbered_compare(void* a, void* b) { return steps_by_numbered_id(S(a), S(b)); }

int step_compare_qsort(const void* a, const void* b) {
  // qsort passes the addresses of the array slots, and each slot holds a step pointer, hence the
  // extra dereference.
  return step_compare(*static_cast<void* const*>(a), *static_cast<void* const*>(b));
}

int step_id_compare(void* step, void* key) {
  // The key must point to a string object, not to characters. The result matches step_compare, not
  // the numbered order, so it suits only searches in an index kept by step_compare.
  return sign(strcmpx(S(step)->id().c_str(), static_cast<string*>(key)->c_str()));
}

int job_compare(void* a, void* b) { return jobs_by_id(J(a), J(b)); }

int job_id_compare(void* job, void* key) {
  return sign(strcmpx(J(job)->id().c_str(), static_cast<string*>(key)->c_str()));
}

int job_date_compare(void* a, void* b) {
  int r = earlier(QJ(a)->inactive_until.tv_sec, QJ(b)->inactive_until.tv_sec);
  return r != 0 ? r : jobs_by_id(QJ(a), QJ(b));
}

int step_date_compare(void* a, void* b) {
  int r = earlier(QS(a)->deferral_time(), QS(b)->deferral_time());
  return r != 0 ? r : steps_by_id(QS(a), QS(b));
}

int step_assigned_date_compare(void* a, void* b) {
  int r = earlier(QS(a)->_assigned_time, QS(b)->_assigned_time);
  return r != 0 ? r : steps_by_id(QS(a), QS(b));
}

int step_wallclock_hard_date_compare(void* a, void* b) {
  int r = earlier(QS(a)->_expected_end_time, QS(b)->_expected_end_time);
  if (r == 0) r = steps_by_id(QS(a), QS(b));
  return r != 0 ? r : sign(strcmpx(QS(a)->id().c_str(), QS(b)->id().c_str()));
}

int step_wallclock_soft_date_compare(void* a, void* b) {
  int r = earlier(QS(a)->_soft_limit_end_time, QS(b)->_soft_limit_end_time);
  if (r == 0) r = steps_by_id(QS(a), QS(b));
  return r != 0 ? r : sign(strcmpx(QS(a)->id().c_str(), QS(b)->id().c_str()));
}

int step_rejected_date_compare(void* a, void* b) {
  RejectedStepMach* x = static_cast<RejectedStepMach*>(static_cast<Context*>(a));
  RejectedStepMach* y = static_cast<RejectedStepMach*>(static_cast<Context*>(b));
  int r = earlier(x->rejected_until.tv_sec, y->rejected_until.tv_sec);
  if (r == 0) r = steps_by_id(x->step, y->step);
  if (r != 0) return r;
  // Returned without sign(), so callers may rely only on whether it is negative, zero or positive.
  return strcmpx(x->machine ? x->machine->name().c_str() : nullptr,
                 y->machine ? y->machine->name().c_str() : nullptr);
}

int machine_prio_compare(void* a, void* b) {
  cmMachine* x = M(a);
  cmMachine* y = M(b);
  float px = x->machprio, py = y->machprio;
  // A MACHPRIO that is not a number comes after every number, so that the order stays a
  // strict weak order; such machines are ordered by name among themselves.
  bool nx = std::isnan(px), ny = std::isnan(py);
  if (nx != ny) return nx ? 1 : -1;
  // Two NaN priorities skip the numeric tests and go straight to the names.
  if (!nx) {
    if (py > px) return 1;
    if (px > py) return -1;
  }
  return strcmpx(x->name().c_str(), y->name().c_str());
}

int RESmachine_prio_compare(void* a, void* b) {
  cmMachine* x = M(a);
  cmMachine* y = M(b);
  if (x->already_reserved != y->already_reserved) return x->already_reserved > y->already_reserved ? -1 : 1;
  if (x->RESprio != y->RESprio) return x->RESprio > y->RESprio ? -1 : 1;
  if (x->latest_end_time != y->latest_end_time) return earlier(x->latest_end_time, y->latest_end_time);
  return machine_prio_compare(a, b);
}
