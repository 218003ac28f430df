/*
 * Limits repeated log lines with one entry per key, holding the time of its last admitted line and
 * a count, in a map that admit and flush share under one lock. Callers supply the time, so both
 * must be given the same clock.
 */
#include "log/LogLimiter.h"

bool LogLimiter::admit(const std::string& key, int64_t now_ms, int& held) {
  std::lock_guard<std::mutex> g(_lock);
  held = 0;
  auto it = _keys.find(key);
  if (it == _keys.end()) {
    if (_keys.size() >= _max_keys) {
      // Too many sources at once: the rest share one count.
      it = _keys.find(std::string());
      if (it == _keys.end()) it = _keys.emplace(std::string(), Entry{now_ms, 0}).first;
      ++it->second.held;
      return false;
    }
    _keys.emplace(key, Entry{now_ms, 0});
    return true;
  }
  Entry& e = it->second;
  // With an interval of 10000 and a line at 0, 9999 is held back and 10000 is admitted.
  if (now_ms - e.since_ms < _interval_ms) {
    ++e.held;
    return false;
  }
  held = e.held;
  e.held = 0;
  e.since_ms = now_ms;
  return true;
}

void LogLimiter::flush(int64_t now_ms,
                       const std::function<void(const std::string&, int)>& emit) {
  std::map<std::string, int> due;
  {
    std::lock_guard<std::mutex> g(_lock);
    for (auto it = _keys.begin(); it != _keys.end();) {
      if (now_ms - it->second.since_ms < _interval_ms) {
        ++it;
        continue;
      }
      if (it->second.held > 0) due.emplace(it->first, it->second.held);
      it = _keys.erase(it);
    }
  }
  // Emitted without the lock: the caller logs.
  for (const auto& d : due) emit(d.first, d.second);
}
