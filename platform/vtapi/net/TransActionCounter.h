// Connection and transaction counts of one machine, by kind.
#pragma once

#include <cstdint>

#include "sync/Mutex.h"

class TransActionCounter {
 public:
  enum countType {
    TOTAL_CONNECTIONS = 0,
    FAILED_CONNECTIONS = 1,
    TOTAL_IN_TRANSACTIONS = 2,
    FAILED_IN_TRANSACTIONS = 3,
    TOTAL_OUT_TRANSACTIONS = 4,
    FAILED_OUT_TRANSACTIONS = 5,
    NUM_COUNTS = 6
  };

  TransActionCounter() = default;
  TransActionCounter(const TransActionCounter&) = delete;
  TransActionCounter& operator=(const TransActionCounter&) = delete;

  // Adds 1 to one kind; a kind outside 0..5 is ignored.
  void incrData(countType kind);
  // The count of one kind; 0 for a kind outside 0..5.
  int32_t getData(countType kind) const;
  // Adds every count of other into this counter.
  void accumData(const TransActionCounter& other);

 private:
  mutable Mutex _lock;
  int32_t _counts[NUM_COUNTS] VT_GUARDED_BY(_lock) = {0, 0, 0, 0, 0, 0};
};
