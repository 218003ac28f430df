// next_combination: advances a k-combination of a sequence of distinct values to the next
// one in lexicographic order of positions; 0 when it holds the last k values. The
// combination keeps its values in sequence order; its end is not read.
#pragma once

#include <algorithm>

template <class SeqIt, class CombIt>
int next_combination(SeqIt first, SeqIt last, CombIt comb_first, CombIt comb_last, int k) {
  if (k < 1) return 0;
  SeqIt p = std::find(first, last, *comb_first);
  if (p == last || last - p <= k) return 0;
  if (k == 1) {
    *comb_first = *(p + 1);
    return 1;
  }
  if (next_combination(p + 1, last, comb_first + 1, comb_last, k - 1)) return 1;
  for (int i = 0; i < k; ++i) *(comb_first + i) = *(p + 1 + i);
  return 1;
}
