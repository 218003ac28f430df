#include "cm/dispatch/SchedulingReasons.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log/Printer.h"
#include "model/StepScheduleResult.h"
#include "cm/model/cmStep.h"

SchedulingReasons::List SchedulingReasons::reasons;

namespace {

size_t text_hash(std::string_view t) { return std::hash<std::string_view>{}(t); }

std::string_view view_of(const string& s) { return std::string_view(s.c_str(), strlen(s.c_str())); }

// The positions of the texts in the vector by the hash of their texts, kept beside it: an
// open-addressed table of positions (no allocation per text), emptied by the slots it used.
// Made again from the vector whenever the two differ in size (texts put in beside it).
struct Index {
  std::vector<int32_t> slots;     // a position in the vector, or -1
  std::vector<uint32_t> used;     // the slots taken, in the order taken
  std::vector<size_t> hashes;     // the hash of each text, by position
  size_t mask = 0;

  void forget() {
    for (uint32_t u : used) slots[u] = -1;
    used.clear();
    hashes.clear();
  }
  void place(size_t h, int32_t k) {
    size_t p = h & mask;
    while (slots[p] >= 0) p = (p + 1) & mask;
    slots[p] = k;
    used.push_back(static_cast<uint32_t>(p));
  }
  void grow() {
    const size_t n = slots.empty() ? 64 : slots.size() * 2;
    slots.assign(n, -1);
    mask = n - 1;
    used.clear();
    for (size_t k = 0; k < hashes.size(); ++k) place(hashes[k], static_cast<int32_t>(k));
  }
  void insert(size_t h, int32_t k) {
    if ((hashes.size() + 1) * 2 > slots.size()) {
      hashes.push_back(h);
      grow();   // places every text, the new one too
      return;
    }
    hashes.push_back(h);
    place(h, k);
  }
  bool find(size_t h, std::string_view text, SimpleVector<string>& texts) const {
    if (slots.empty()) return false;
    for (size_t p = h & mask; slots[p] >= 0; p = (p + 1) & mask) {
      const int32_t k = slots[p];
      if (hashes[static_cast<size_t>(k)] == h && view_of(texts[k]) == text) return true;
    }
    return false;
  }
};

Index& index_of(SimpleVector<string>& texts) {
  static Index index;
  if (index.hashes.size() != static_cast<size_t>(texts.size())) {
    index.forget();
    for (int i = 0; i < texts.size(); ++i) index.insert(text_hash(view_of(texts[i])), i);
  }
  return index;
}

// Appends text unless an equal one is there. The slot's string keeps its buffer from earlier
// decisions (clear() keeps the array), so a new text is copied without an allocation.
void add_text(SimpleVector<string>& texts, std::string_view text) {
  Index& index = index_of(texts);
  const size_t h = text_hash(text);
  if (index.find(h, text, texts)) return;
  const int k = texts.size();
  texts[k].assign(text.data(), static_cast<int>(text.size()));
  index.insert(h, k);
}

// A refusal kept unformatted: its format and arguments, the texts among them copied into the
// pending list's own characters (a text added while refusals are pending is kept as "%s" of
// its copy, so that the order stays the order recorded).
struct Pending {
  const char* fmt;
  int n;
  int32_t d[SchedulingReasons::kMaxArgs];
  uint32_t s[SchedulingReasons::kMaxArgs];   // offset into chars, or UINT32_MAX for an int
};

struct PendingList {
  std::vector<Pending> items;
  std::vector<char> chars;
  void clear() {
    items.clear();
    chars.clear();
  }
  uint32_t copy(const char* text, size_t len) {
    const uint32_t at = static_cast<uint32_t>(chars.size());
    chars.insert(chars.end(), text, text + len);
    chars.push_back('\0');
    return at;
  }
};

PendingList& pending() {
  static PendingList list;
  return list;
}

// The text of a pending refusal, as StepScheduleResult::vformatText formats a plain format.
void format_pending(const Pending& p, const std::vector<char>& chars, std::string& out) {
  out.clear();
  int a = 0;
  for (const char* q = p.fmt; *q;) {
    const char* c = strchr(q, '%');
    if (!c) {
      out.append(q);
      break;
    }
    out.append(q, static_cast<size_t>(c - q));
    if (c[1] == 's' || c[1] == 'd') {
      if (a < p.n) {
        if (p.s[a] != UINT32_MAX) {
          out.append(chars.data() + p.s[a]);
        } else {
          char digits[16];
          const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, p.d[a]);
          out.append(digits, static_cast<size_t>(r.ptr - digits));
        }
      }
      ++a;
    } else {
      out.push_back('%');
    }
    if (!c[1]) break;
    q = c + 2;
  }
}

}  // namespace

bool SchedulingReasons::deferring() { return !Printer::enabled(D_NEGOTIATE); }

void SchedulingReasons::defer(const char* fmt, const Arg* args, int n) {
  PendingList& list = pending();
  Pending p;
  p.fmt = fmt;
  p.n = n;
  for (int i = 0; i < n; ++i) {
    if (args[i].s) {
      p.s[i] = list.copy(args[i].s, strlen(args[i].s));
      p.d[i] = 0;
    } else {
      p.s[i] = UINT32_MAX;
      p.d[i] = args[i].d;
    }
  }
  list.items.push_back(p);
}

void SchedulingReasons::settle() {
  PendingList& list = pending();
  if (list.items.empty()) return;
  static std::string text;
  for (const Pending& p : list.items) {
    format_pending(p, list.chars, text);
    add_text(reasons._texts, std::string_view(text));
  }
  list.clear();
}

int SchedulingReasons::List::size() {
  settle();
  return _texts.size();
}

string& SchedulingReasons::List::operator[](int i) {
  settle();
  return _texts[i];
}

void SchedulingReasons::List::insert(const string& text) {
  settle();
  _texts.insert(text);
}

void SchedulingReasons::List::clear() {
  pending().clear();
  _texts.clear();
}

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
  add(text);
}

void SchedulingReasons::add(const string& text) { add(text.c_str()); }

void SchedulingReasons::add(const char* text) {
  PendingList& list = pending();
  if (!list.items.empty()) {
    const Arg arg(text);
    defer("%s", &arg, 1);
    return;
  }
  add_text(reasons._texts, std::string_view(text, strlen(text)));
}

bool SchedulingReasons::contains(const char* text) {
  settle();
  const std::string_view t(text, strlen(text));
  return index_of(reasons._texts).find(text_hash(t), t, reasons._texts);
}

void SchedulingReasons::clear() {
  pending().clear();
  if (reasons._texts.size() > 0) reasons._texts.resize(0);
  index_of(reasons._texts).forget();
}
