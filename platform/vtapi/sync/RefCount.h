// RefCount: the atomic reference count of a shared record. The record deletes itself when
// a release brings the count to 0; a count below 0 is the record's to report.
#pragma once

#include <atomic>
#include <cstdint>

class RefCount {
 public:
  // The new count.
  int32_t get() { return _n.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The new count; acquire-release, so that the thread that reaches 0 sees every write
  // made by the holders before their release.
  int32_t rel() { return _n.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  int32_t value() const { return _n.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> _n{0};
};
