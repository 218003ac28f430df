#include "cm/dispatch/SchedulingReasons.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "log/Printer.h"
#include "model/StepScheduleResult.h"
#include "cm/model/cmStep.h"

SimpleVector<string> SchedulingReasons::reasons(0, 5);

namespace {

size_t text_hash(std::string_view t) { return std::hash<std::string_view>{}(t); }

std::string_view view_of(const string& s) { return std::string_view(s.c_str(), strlen(s.c_str())); }

// Empties the index. Clearing a table writes every bucket, and a machine search that refused
// every machine leaves thousands: a table much larger than its content is given up instead, so
// that the decisions after it, with a few texts each, do not each clear it again.
void forget(std::unordered_multimap<size_t, int>& index) {
  if (index.empty()) return;
  if (index.bucket_count() > 64 && index.size() < index.bucket_count() / 8)
    std::unordered_multimap<size_t, int>().swap(index);
  else
    index.clear();
}

// The positions of the reasons in the vector by the hash of their texts, kept beside it; made
// again from it whenever the two differ in size (the vector is public).
std::unordered_multimap<size_t, int>& index_of_reasons() {
  static std::unordered_multimap<size_t, int> index;
  if (index.size() != static_cast<size_t>(SchedulingReasons::reasons.size())) {
    forget(index);
    for (int i = 0; i < SchedulingReasons::reasons.size(); ++i)
      index.emplace(text_hash(view_of(SchedulingReasons::reasons[i])), i);
  }
  return index;
}

bool find_text(std::unordered_multimap<size_t, int>& index, size_t h, std::string_view text) {
  auto [from, to] = index.equal_range(h);
  for (auto it = from; it != to; ++it)
    if (view_of(SchedulingReasons::reasons[it->second]) == text) return true;
  return false;
}

// Appends text unless an equal one is there. The slot's string keeps its buffer from earlier
// decisions (clear() keeps the array), so a new text is copied without an allocation.
void add_text(std::string_view text) {
  std::unordered_multimap<size_t, int>& index = index_of_reasons();
  const size_t h = text_hash(text);
  if (find_text(index, h, text)) return;
  const int k = SchedulingReasons::reasons.size();
  SchedulingReasons::reasons[k].assign(text.data(), static_cast<int>(text.size()));
  index.emplace(h, k);
}

}  // namespace

void SchedulingReasons::vrecord(const cmStep* step, const char* fmt, va_list ap) {
  // One formatting into the stack for the usual text; a longer one is formatted again at its size.
  char small[256];
  va_list copy;
  va_copy(copy, ap);
  const int n = StepScheduleResult::vformatText(small, sizeof small, fmt, copy);
  va_end(copy);
  std::string large;
  const char* text = small;
  if (n < 0) {
    small[0] = '\0';
  } else if (n >= static_cast<int>(sizeof small)) {
    large.resize(static_cast<size_t>(n));
    StepScheduleResult::vformatText(large.data(), large.size() + 1, fmt, ap);
    text = large.c_str();
  }
  recordText(step, text);
}

void SchedulingReasons::record(const cmStep* step, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vrecord(step, fmt, ap);
  va_end(ap);
}

void SchedulingReasons::recordText(const cmStep* step, const char* text) {
  if (step)
    dprintfx(D_NEGOTIATE, "Step %s: %s", step->id().c_str(), text);
  else
    dprintfx(D_NEGOTIATE, "%s", text);
  add_text(std::string_view(text, strlen(text)));
}

void SchedulingReasons::add(const string& text) { add_text(view_of(text)); }

void SchedulingReasons::add(const char* text) { add_text(std::string_view(text, strlen(text))); }

bool SchedulingReasons::contains(const char* text) {
  const std::string_view t(text, strlen(text));
  return find_text(index_of_reasons(), text_hash(t), t);
}

void SchedulingReasons::clear() {
  if (reasons.size() > 0) reasons.resize(0);
  forget(index_of_reasons());
}
