/*
 * Collects, per thread, the reasons why a step could not be placed. The static store functions
 * find the thread's current result, take the next slot from add() and fill it; without a current
 * result they return at once. Slots and their strings outlive clear(), so add() has to empty
 * whatever an earlier round left. Message texts pass through a small formatter that handles the
 * simple formats itself and leaves the others to vsnprintf.
 */
#include "model/StepScheduleResult.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
// Each thread starts with null here. The pointer does not own the result, so it must be reset
// before that result is destroyed.
thread_local StepScheduleResult* current_result = nullptr;
}

StepScheduleResult* StepScheduleResult::current() { return current_result; }

void StepScheduleResult::setCurrent(StepScheduleResult* r) { current_result = r; }

namespace {
// True when every conversion of fmt is %s, %d or %%.
bool plain_format(const char* fmt) {
  // Stepping by two skips the second sign of %%. A lone % at the end has the terminator as p[1]
  // and returns false first, so p + 2 stays inside the string.
  for (const char* p = strchr(fmt, '%'); p; p = strchr(p + 2, '%'))
    if (p[1] != 's' && p[1] != 'd' && p[1] != '%') return false;
  return true;
}

// Formats into out, reusing its buffer: one formatting into the stack for the usual text, a
// longer one formatted again at its size.
void format_into(string& out, const char* fmt, va_list ap) {
  char small[256];
  va_list ap2;
  // The first formatting uses up ap, so a second pass needs its own copy.
  va_copy(ap2, ap);
  const int n = StepScheduleResult::vformatText(small, sizeof small, fmt, ap);
  if (n <= 0) {
    out.clear();
  } else if (n < static_cast<int>(sizeof small)) {
    out.assign(small, static_cast<int>(strlen(small)));
  } else {
    std::vector<char> buf(static_cast<size_t>(n) + 1, '\0');
    StepScheduleResult::vformatText(buf.data(), buf.size(), fmt, ap2);
    out = buf.data();
  }
  va_end(ap2);
}
}  // namespace

int StepScheduleResult::vformatText(char* buf, size_t size, const char* fmt, va_list ap) {
  if (!plain_format(fmt)) return vsnprintf(buf, size, fmt, ap);
  size_t n = 0;   // the length of the whole text; what fits is written
  auto put = [&](const char* s, size_t len) {
    // With size 9 and n at 5, room is 3, leaving one byte for the terminator. Once the buffer is
    // full, or when size is 0, only n grows.
    if (n + 1 < size) {
      const size_t room = size - 1 - n;
      memcpy(buf + n, s, len < room ? len : room);
    }
    n += len;
  };
  for (const char* p = fmt; *p;) {
    const char* q = strchr(p, '%');
    if (!q) {
      put(p, strlen(p));
      break;
    }
    put(p, static_cast<size_t>(q - p));
    if (q[1] == 's') {
      const char* s = va_arg(ap, const char*);
      if (!s) s = "(null)";
      put(s, strlen(s));
    } else if (q[1] == 'd') {
      // The longest int, -2147483648, takes 11 characters, so to_chars cannot run out of room.
      char digits[16];
      const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, va_arg(ap, int));
      put(digits, static_cast<size_t>(r.ptr - digits));
    } else {
      put("%", 1);
    }
    p = q + 2;
  }
  if (size > 0) buf[n < size ? n : size - 1] = '\0';
  return static_cast<int>(n);
}

StepScheduleResult::MachineResult& StepScheduleResult::add() {
  // Growth may move the vector's elements, so a reference from add() holds only until the next
  // add().
  if (static_cast<size_t>(_count) == _results.size()) _results.emplace_back();
  MachineResult& m = _results[static_cast<size_t>(_count++)];
  m.machine.clear();
  m.code = 0;
  m.message.clear();
  m.tasks_met = -1;
  return m;
}

void StepScheduleResult::storeMachineResult(int64_t code, const char* fmt, ...) {
  StepScheduleResult* r = current_result;
  if (!r) return;
  va_list ap;
  va_start(ap, fmt);
  MachineResult& m = r->add();
  m.machine = r->_machine;
  m.code = code;
  format_into(m.message, fmt, ap);
  va_end(ap);
}

void StepScheduleResult::storeGlobalScheduleResult(int64_t code, const char* fmt, ...) {
  StepScheduleResult* r = current_result;
  if (!r) return;
  va_list ap;
  va_start(ap, fmt);
  MachineResult& m = r->add();
  m.code = code;
  format_into(m.message, fmt, ap);
  va_end(ap);
}

void StepScheduleResult::storeGlobalScheduleText(int64_t code, const char* text) {
  StepScheduleResult* r = current_result;
  if (!r) return;
  MachineResult& m = r->add();
  m.code = code;
  m.message.assign(text, static_cast<int>(strlen(text)));
}

void StepScheduleResult::vformatText(string& out, const char* fmt, va_list ap) { format_into(out, fmt, ap); }

void StepScheduleResult::storeMachineTasksMet(int32_t tasks) {
  StepScheduleResult* r = current_result;
  if (!r) return;
  MachineResult& m = r->add();
  m.machine = r->_machine;
  m.tasks_met = tasks;
}

const StepScheduleResult::MachineResult* StepScheduleResult::machineResult(
    const string& machine) const {
  // Searching from the end makes the newest of several records about one machine win.
  for (int i = _count - 1; i >= 0; --i)
    if (_results[static_cast<size_t>(i)].machine == machine) return &_results[static_cast<size_t>(i)];
  return nullptr;
}
