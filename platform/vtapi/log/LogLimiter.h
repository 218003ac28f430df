// Log lines that outside events can repeat at will.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// At most one line per key (a source and a cause) in each interval; the lines held back are
// counted and given to the next line of the key, or to flush once the interval is over. Holds
// at most max_keys keys: past that the events of new keys are counted under one key, "".
// Safe for several threads.
class LogLimiter {
 public:
  explicit LogLimiter(int64_t interval_ms, size_t max_keys = 1024)
      : _interval_ms(interval_ms), _max_keys(max_keys) {}

  // true: log the line now (held: the lines of this key held back before it). false: it
  // was counted and is held back.
  bool admit(const std::string& key, int64_t now_ms, int& held);
  // For every key whose interval is over: emit(key, lines held back) when any were, and the
  // key is forgotten.
  void flush(int64_t now_ms, const std::function<void(const std::string& key, int held)>& emit);
  int64_t interval_ms() const { return _interval_ms.load(); }
  void set_interval_ms(int64_t ms) { _interval_ms.store(ms); }

 private:
  struct Entry {
    int64_t since_ms;   // when the last line of the key was logged
    int held;
  };
  std::atomic<int64_t> _interval_ms;
  size_t _max_keys;
  std::mutex _lock;
  std::map<std::string, Entry> _keys;
};
