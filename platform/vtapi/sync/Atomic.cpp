/*
 * Sequentially consistent and in the strong form, so 0 means the word really differed.
 */
#include "sync/Atomic.h"

int compare_and_swap(int* word, int expected, int desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)
             ? 1
             : 0;
}
