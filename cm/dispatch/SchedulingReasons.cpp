#include "cm/dispatch/SchedulingReasons.h"

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "log/Printer.h"
#include "cm/model/cmStep.h"

SimpleVector<string> SchedulingReasons::reasons(0, 5);

namespace {

// The texts of reasons, kept beside the vector; made again from it whenever the two differ
// in size (the vector is public).
std::unordered_set<std::string>& index_of_reasons() {
  static std::unordered_set<std::string> index;
  if (index.size() != static_cast<size_t>(SchedulingReasons::reasons.size())) {
    index.clear();
    for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) index.insert(SchedulingReasons::reasons[i].c_str());
  }
  return index;
}

}  // namespace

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
  if (index_of_reasons().insert(text.c_str()).second) reasons.insert(text);
}

bool SchedulingReasons::contains(const char* text) { return index_of_reasons().count(text) != 0; }

void SchedulingReasons::clear() {
  reasons.clear();
  index_of_reasons().clear();
}
