// CachedExpression: one parsed expression per source text.
#include "model/CachedExpression.h"

std::atomic<uint64_t> CachedExpression::_parses{0};

CachedExpression::EntryPtr CachedExpression::find(const string& source) const {
  std::lock_guard<std::mutex> hold(_mutex);
  if (_entry && _entry->source == source) return _entry;
  return nullptr;
}

CachedExpression::EntryPtr CachedExpression::store(const string& source, const char* full) {
  auto entry = std::make_shared<Entry>();
  entry->source = source;
  if (!full) {
    entry->refused = true;
  } else {
    _parses.fetch_add(1, std::memory_order_relaxed);
    entry->full = full;
    entry->expr.reset(scan(full));
    if (!entry->expr) return nullptr;
  }
  std::lock_guard<std::mutex> hold(_mutex);
  _entry = std::move(entry);
  return _entry;
}

void CachedExpression::clear() {
  std::lock_guard<std::mutex> hold(_mutex);
  _entry.reset();
}
