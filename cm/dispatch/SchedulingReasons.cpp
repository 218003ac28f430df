#include "cm/dispatch/SchedulingReasons.h"

#include <cstdio>
#include <vector>

#include "log/Printer.h"
#include "cm/model/cmStep.h"

SimpleVector<string> SchedulingReasons::reasons(0, 5);

void SchedulingReasons::vrecord(const cmStep* step, const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::vector<char> buf(n > 0 ? n + 1 : 1, '\0');
  if (n > 0) vsnprintf(buf.data(), buf.size(), fmt, ap);
  string text(buf.data());
  if (step)
    dprintfx(D_NEGOTIATE, "Step %s: %s", step->id().c_str(), text.c_str());
  else
    dprintfx(D_NEGOTIATE, "%s", text.c_str());
  add(text);
}

void SchedulingReasons::record(const cmStep* step, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vrecord(step, fmt, ap);
  va_end(ap);
}

void SchedulingReasons::add(const string& text) {
  if (!contains(text.c_str())) reasons.insert(text);
}

bool SchedulingReasons::contains(const char* text) {
  for (int i = 0; i < reasons.size(); ++i)
    if (reasons[i] == string(text)) return true;
  return false;
}
