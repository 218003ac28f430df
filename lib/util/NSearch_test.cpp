#include "util/NSearch.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

namespace {

// A space whose indexes admit as `admits` says; every group it is asked is kept.
class Oracle : public nSearchSpace {
 public:
  explicit Oracle(std::function<bool(int)> admits) : admits_(std::move(admits)) {}
  int lowestCandidate(const std::vector<int>& candidates) override {
    groups.push_back(candidates);
    for (size_t i = 0; i < candidates.size(); ++i)
      if (admits_(candidates[i])) {
        answered.push_back(candidates[i]);
        return static_cast<int>(i);
      }
    return -1;
  }
  std::vector<std::vector<int>> groups;
  std::vector<int> answered;   // the candidate of every answer that found one

 private:
  std::function<bool(int)> admits_;
};

// Every group lies in [first, last], holds at most n (at least 1) distinct indexes in
// ascending order.
void expectGroupsWellFormed(const Oracle& o, int first, int last, int n) {
  for (const std::vector<int>& g : o.groups) {
    ASSERT_FALSE(g.empty());
    EXPECT_LE(static_cast<int>(g.size()), n < 1 ? 1 : n);
    for (size_t i = 0; i < g.size(); ++i) {
      EXPECT_GE(g[i], first);
      EXPECT_LE(g[i], last);
      if (i > 0) {
        EXPECT_LT(g[i - 1], g[i]);
      }
    }
  }
}

// Monotone spaces: the result is the lowest admitting index of the range (or -1), found in
// few groups.
TEST(NSearch, FindsTheLowestAdmittingIndexOfAMonotoneRange) {
  struct Case {
    const char* name;
    int first, last, n, threshold;   // indexes from threshold on admit
    int expected;
    int most_groups;
  };
  const Case cases[] = {
      {"single index admits", 0, 0, 4, 0, 0, 1},
      {"single index refuses", 0, 0, 4, 1, -1, 1},
      {"empty range asks nothing", 3, 2, 4, 0, -1, 0},
      {"nothing admits: one group", 0, 99, 4, 100, -1, 1},
      {"everything admits", 0, 99, 4, 0, 0, 4},
      {"only the last admits", 0, 99, 4, 99, 99, 4},
      {"in the middle", 10, 73, 4, 41, 41, 4},
      {"range smaller than n", 5, 7, 4, 6, 6, 1},
      {"binary", 0, 63, 1, 17, 17, 7},
      {"n below 1 counts as 1", 0, 15, 0, 9, 9, 5},
      {"wide n", 0, 1000, 16, 777, 777, 4},
      {"threshold before the range", 20, 30, 4, 5, 20, 3},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Oracle o([&](int i) { return i >= t.threshold; });
    EXPECT_EQ(n_search(t.first, t.last, t.n, o), t.expected);
    EXPECT_LE(static_cast<int>(o.groups.size()), t.most_groups);
    expectGroupsWellFormed(o, t.first, t.last, t.n);
  }
}

// Any space, monotone or not: the result is non-negative exactly when some group had an
// admitting candidate, and then it is the lowest candidate any answer named.
TEST(NSearch, ResultIsNonNegativeExactlyWhenSomeGroupAdmitted) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const int first = static_cast<int>(rng() % 20);
    const int last = first + static_cast<int>(rng() % 40) - 3;
    const int n = 1 + static_cast<int>(rng() % 5);
    std::vector<bool> admit(64);
    const int density = static_cast<int>(rng() % 4);   // 0: none admits
    for (size_t i = 0; i < admit.size(); ++i) admit[i] = density > 0 && rng() % 4 < static_cast<unsigned>(density);
    Oracle o([&](int i) { return admit[static_cast<size_t>(i)]; });
    const int r = n_search(first, last, n, o);
    SCOPED_TRACE("round " + std::to_string(round));
    expectGroupsWellFormed(o, first, last, n);
    if (o.answered.empty()) {
      EXPECT_LT(r, 0);
    } else {
      int lowest = o.answered[0];
      for (int a : o.answered) lowest = std::min(lowest, a);
      EXPECT_EQ(r, lowest);
    }
  }
}

}  // namespace
