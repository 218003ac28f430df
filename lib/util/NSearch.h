// n_search: the n-ary search for the lowest index of a range that admits a solution, where
// admitting is monotone in the index (an index that admits has every later one admit too)
// and each test is costly but tests several indexes at once. The caller's nSearchSpace
// answers one group of candidate indexes (ascending) with the position of the first one
// that admits, or -1.
#pragma once

#include <cstddef>
#include <vector>

class nSearchSpace {
 public:
  virtual ~nSearchSpace() = default;
  // Position in candidates (ascending indexes) of the first that admits; -1 when none does.
  virtual int lowestCandidate(const std::vector<int>& candidates) = 0;
};

// Searches [first, last] with groups of at most n candidates (n below 1 counts as 1). With n
// of 2 or more each group ends at the range's last index and cuts the range into n
// near-equal parts: an answer p narrows the range to the part before candidate p, none ends
// the search. With n of 1 it is the binary search on the middle index. The lowest index that
// admitted, or -1 when no group had one (also for an empty range).
inline int n_search(int first, int last, int n, nSearchSpace& space) {
  if (n < 1) n = 1;
  int found = -1;
  int lo = first, hi = last;
  std::vector<int> group;
  while (lo <= hi) {
    const long long size = static_cast<long long>(hi) - lo + 1;
    group.clear();
    if (n == 1) {
      const int mid = static_cast<int>(lo + (size - 1) / 2);
      if (space.lowestCandidate({mid}) == 0) {
        found = mid;
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
      continue;
    }
    if (size <= n) {
      for (int i = lo; i <= hi; ++i) group.push_back(i);
    } else {
      for (int j = 1; j <= n; ++j) group.push_back(static_cast<int>(lo + (j * size) / n - 1));
    }
    const int p = space.lowestCandidate(group);
    if (p < 0 || p >= static_cast<int>(group.size())) break;
    found = group[static_cast<std::size_t>(p)];
    if (p > 0) lo = group[static_cast<std::size_t>(p) - 1] + 1;
    hi = found - 1;
  }
  return found;
}
