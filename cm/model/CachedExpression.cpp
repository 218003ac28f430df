// CachedExpression: one parsed expression per source text.
#include "cm/model/CachedExpression.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>

std::atomic<uint64_t> CachedExpression::_parses{0};

namespace {

// The parses in use, by the text parsed: caches that hold the same text (the steps of a
// job mostly ask the same) share one parse. Entries no cache holds any more are swept
// when the table has doubled.
struct SharedParses {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<const CachedExpression::Entry>> by_text;
  size_t sweep_at = 64;

  CachedExpression::EntryPtr find(const char* full, const string& source) {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = by_text.find(full);
    if (it == by_text.end()) return nullptr;
    CachedExpression::EntryPtr e = it->second.lock();
    return e && e->source == source ? e : nullptr;
  }

  void keep(const CachedExpression::EntryPtr& e) {
    std::lock_guard<std::mutex> hold(mutex);
    by_text[e->full.c_str()] = e;
    if (by_text.size() < sweep_at) return;
    for (auto it = by_text.begin(); it != by_text.end();)
      it = it->second.expired() ? by_text.erase(it) : std::next(it);
    sweep_at = std::max<size_t>(64, 2 * by_text.size());
  }
};

SharedParses& shared_parses() {
  static SharedParses* s = new SharedParses();
  return *s;
}

}  // namespace

CachedExpression::EntryPtr CachedExpression::find(const string& source) const {
  std::lock_guard<std::mutex> hold(_mutex);
  if (_entry && _entry->source == source) return _entry;
  return nullptr;
}

CachedExpression::EntryPtr CachedExpression::confirm(const string& source, uint64_t stamp) {
  std::lock_guard<std::mutex> hold(_mutex);
  if (!_entry || _entry->source != source) return nullptr;
  _stamp = stamp;
  return _entry;
}

CachedExpression::EntryPtr CachedExpression::store(const string& source, const char* full,
                                                   uint64_t stamp) {
  EntryPtr shared = full ? shared_parses().find(full, source) : nullptr;
  if (!shared) {
    auto entry = std::make_shared<Entry>();
    entry->source = source;
    if (!full) {
      entry->refused = true;
    } else {
      _parses.fetch_add(1, std::memory_order_relaxed);
      entry->full = full;
      entry->expr.reset(scan(full));
      if (!entry->expr) return nullptr;
      shared_parses().keep(entry);
    }
    shared = std::move(entry);
  }
  std::lock_guard<std::mutex> hold(_mutex);
  _entry = std::move(shared);
  _stamp = stamp;
  return _entry;
}

void CachedExpression::clear() {
  std::lock_guard<std::mutex> hold(_mutex);
  _entry.reset();
  _stamp = 0;
}
