/*
 * Pins down how the growable vector sizes, shares and gives up its storage. Probe opens the
 * protected capacity, increment and array pointer, so tests can tell a moved array from a copied
 * one and see when growth happens. Fragile counts its live objects and can throw from its default
 * constructor, which drives the out-of-memory paths. The comparison log and Fragile's counters are
 * shared state, so a test sets or clears them before relying on them.
 */
#include "core/SimpleVector.h"

#include <gtest/gtest.h>

#include <climits>
#include <new>
#include <string>
#include <vector>

namespace {

// Exposes the fields a test needs to see.
template <class T>
class Probe : public SimpleVector<T> {
 public:
  Probe(int capacity = 0, int increment = 5) : SimpleVector<T>(capacity, increment) {}
  // this-> is required because the base class depends on T and its members are not found by plain
  // name lookup.
  int capacity() const { return this->_capacity; }
  int increment() const { return this->_increment; }
  const T* elements() const { return this->_elements; }
  using SimpleVector<T>::replace_storage;
  using SimpleVector<T>::operator=;
};

// A class element whose default construction can be made to fail.
struct Fragile {
  static int fail_after;   // constructions left before one throws; -1 never
  // Objects constructed and not yet destroyed; a value above the expected one means that an array
  // leaked.
  static int live;
  // 42 marks a slot that was default-constructed and never written.
  int value = 42;
  Fragile() {
    if (fail_after == 0) throw std::bad_alloc();
    if (fail_after > 0) --fail_after;
    ++live;
  }
  // Copying ignores fail_after, so only default construction, as in a new array, can be made to
  // throw.
  Fragile(const Fragile& o) : value(o.value) { ++live; }
  // Assignment creates no object, so live stays unchanged.
  Fragile& operator=(const Fragile&) = default;
  ~Fragile() { --live; }
};
int Fragile::fail_after = -1;
int Fragile::live = 0;

// Takes the vector by const reference, so v[i] is the reading access and cannot grow the vector or
// raise its count.
std::vector<int> items(const SimpleVector<int>& v) {
  std::vector<int> out;
  for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
  return out;
}

TEST(SimpleVector, InsertDoublesTheCapacity) {
  Probe<int> v(0, 5);
  EXPECT_EQ(v.capacity(), 0);
  EXPECT_EQ(v.elements(), nullptr);
  // From no slots the first insert gets 0 + 1. Later a full array doubles: the insert at index 4
  // takes 4 slots to 8, and the one at index 8 takes 8 to 16. The increment of 5 is no step size;
  // it only has to be at least 1 to permit growth.
  const int expect_capacity[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(v.insert(100 + i), i);
    EXPECT_EQ(v.capacity(), expect_capacity[i]) << "after insert " << i + 1;
  }
  EXPECT_EQ(items(v), (std::vector<int>{100, 101, 102, 103, 104, 105, 106, 107, 108}));
}

TEST(SimpleVector, Resize) {
  struct Case {
    const char* name;
    int capacity, increment, count, n;
    int result, capacity_after, count_after;
  };
  // A request below the capacity only changes the count. At or above it, the array gets twice its
  // capacity, or n + 1 when n is not below that: with 4 slots, 4 gives 8 and 9 gives 10. An
  // increment below 1 refuses growth and keeps the old count.
  const Case cases[] = {
      {"negative", 4, 5, 2, -1, -1, 4, 2},
      {"shrink within capacity", 4, 5, 3, 1, 1, 4, 1},
      {"grow within capacity", 4, 5, 1, 3, 3, 4, 3},
      {"equal to capacity doubles", 4, 5, 4, 4, 4, 8, 4},
      {"from zero gets n + 1", 0, 5, 0, 6, 6, 7, 6},
      {"zero to zero gets one slot", 0, 5, 0, 0, 0, 1, 0},
      {"past twice the capacity gets n + 1", 4, 5, 4, 9, 9, 10, 9},
      {"fixed size refuses growth", 4, 0, 4, 4, -1, 4, 4},
      {"fixed size negative increment", 4, -3, 2, 7, -1, 4, 2},
      {"fixed size within capacity", 4, 0, 4, 2, 2, 4, 2},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Probe<int> v(t.capacity, t.increment);
    // Growing access sets the count to t.count, since each write at index size() appends.
    for (int i = 0; i < t.count; ++i) v[i] = i;
    EXPECT_EQ(v.resize(t.n), t.result);
    EXPECT_EQ(v.capacity(), t.capacity_after);
    EXPECT_EQ(v.size(), t.count_after);
    // Only the elements present both before and after have known values; slots added by growth
    // were never written here.
    for (int i = 0; i < std::min(t.count, t.count_after); ++i)
      EXPECT_EQ(v[i], i);   // growth keeps the elements
  }
}

TEST(SimpleVector, GrowingAccess) {
  Probe<Fragile> v(0, 5);
  // resize(5) allocates 5 + 1 slots and sets the count to 5, then the access itself raises the
  // count to 6.
  v[5].value = 7;
  EXPECT_EQ(v.capacity(), 6);
  EXPECT_EQ(v.size(), 6);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i].value, 42);   // default elements

  // The reference stays valid because a negative index on a vector with slots does not reallocate.
  Fragile& first = v[0];
  EXPECT_EQ(&v[-3], &first);   // slot 0, nothing changes
  EXPECT_EQ(v.size(), 6);
  EXPECT_EQ(v.capacity(), 6);

  v.resize(2);
  // Index 4 is past the count of 2 but within the 6 slots, so the count becomes 5 and the old
  // contents show again.
  EXPECT_EQ(v[4].value, 42);   // raising the count within capacity
  EXPECT_EQ(v.size(), 5);
  EXPECT_EQ(v[5].value, 7);   // shrinking left the slot as it was
}

TEST(SimpleVector, FullFixedSizeVectorReplacesItsLastSlot) {
  Probe<int> v(4, 0);
  for (int i = 0; i < 4; ++i) v.insert(i);
  // The returned index is the former count, 4, although the value went into slot 3: the refused
  // growth falls back to the last slot and leaves the count.
  EXPECT_EQ(v.insert(9), 4);
  EXPECT_EQ(items(v), (std::vector<int>{0, 1, 2, 9}));
  EXPECT_EQ(v.capacity(), 4);
  EXPECT_EQ(&v[100], &v[3]);
  EXPECT_EQ(v.size(), 4);
}

TEST(SimpleVector, ConstAccessNeverGrows) {
  Probe<int> v(4, 5);
  v.insert(1);
  v.insert(2);
  // The const reference selects the reading operator[]; v[4] on the vector itself would grow it.
  const SimpleVector<int>& c = v;
  EXPECT_EQ(&c[3], v.elements() + 3);   // within the capacity, past the count
  // An index outside the capacity, on either side, yields slot 0.
  EXPECT_EQ(&c[4], v.elements());
  EXPECT_EQ(&c[-1], v.elements());
  EXPECT_EQ(v.size(), 2);
  EXPECT_EQ(v.capacity(), 4);
}

TEST(SimpleVector, RemoveAndFastRemove) {
  struct Case {
    bool fast;
    int index;
    int result;
    std::vector<int> after;
  };
  // Both forms refuse an index outside the count with -1 and change nothing. They differ in order:
  // removing index 0 from 1, 2, 3 leaves 2, 3 when shifting, but 3, 2 when the last element fills
  // the gap.
  const Case cases[] = {
      {false, 0, 0, {2, 3}},     {false, 1, 0, {1, 3}},      {false, 2, 0, {1, 2}},
      {false, 3, -1, {1, 2, 3}}, {false, -1, -1, {1, 2, 3}}, {true, 0, 0, {3, 2}},
      {true, 1, 0, {1, 3}},      {true, 2, 0, {1, 2}},       {true, 3, -1, {1, 2, 3}},
      {true, -1, -1, {1, 2, 3}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << (t.fast ? "fast_remove(" : "remove(") << t.index << ")");
    // Every case starts from a fresh vector, as a removal would otherwise affect the next one.
    SimpleVector<int> v(0, 5);
    for (int x : {1, 2, 3}) v.insert(x);
    EXPECT_EQ(t.fast ? v.fast_remove(t.index) : v.remove(t.index), t.result);
    EXPECT_EQ(items(v), t.after);
  }
  SimpleVector<int> empty(0, 5);
  EXPECT_EQ(empty.remove(0), -1);
  EXPECT_EQ(empty.fast_remove(0), -1);
}

// Records the calls of a comparison so the argument order can be checked.
std::vector<std::pair<int, int>> calls;
// The match is lopsided on purpose of order: value 2 matches element 20, while the swapped pair 20
// and 2 gives 2 / 10 = 0 and no match.
int record_cmp(const int& value, const int& element) {
  calls.push_back({value, element});
  return value == element / 10 ? 0 : 1;   // matches element 10 x value
}

TEST(SimpleVector, FindAndLocate) {
  SimpleVector<int> v(0, 5);
  for (int x : {10, 20, 30, 20}) v.insert(x);

  calls.clear();
  EXPECT_EQ(v.find(2, record_cmp), 1);
  // The search stops at the first match, so 30 and the second 20 are never compared.
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{2, 10}, {2, 20}}));   // cmp(value, element)
  EXPECT_EQ(v.find(4, record_cmp), 0);
  EXPECT_EQ(v.find(30), 1);   // no comparison: ==
  EXPECT_EQ(v.find(3), 0);

  struct Case {
    int value, start, result;
  };
  // The start index is included: 20 from 0 is found at 1, from 2 at 3, and from 4, the count,
  // nowhere. 10 sits at index 0, so a search from 1 misses it.
  const Case cases[] = {{20, 0, 1}, {20, 2, 3}, {20, 4, -1}, {10, 1, -1}, {99, 0, -1}};
  for (const Case& t : cases)
    EXPECT_EQ(v.locate(t.value, t.start, nullptr), t.result) << t.value << " from " << t.start;

  SimpleVector<int> two(0, 5);
  two.insert(1);
  two.insert(2);
  // The log still holds the pairs from the searches above, and the check below needs it empty.
  calls.clear();
  EXPECT_EQ(two.locate(1, 2, record_cmp), -1);
  EXPECT_TRUE(calls.empty());   // start past the count: nothing compared

  SimpleVector<int> empty(0, 5);
  EXPECT_EQ(empty.find(1), 0);
}

TEST(SimpleVector, FindAnyOfAnotherVector) {
  SimpleVector<std::string> a(0, 5), b(0, 5), none(0, 5);
  for (const char* s : {"x", "y"}) a.insert(s);
  for (const char* s : {"q", "y"}) b.insert(s);
  // "y" is the only shared text. An empty vector on either side can never match.
  EXPECT_EQ(a.find(b), 1);
  EXPECT_EQ(a.find(none), 0);
  EXPECT_EQ(none.find(a), 0);
}

TEST(SimpleVector, InsertVectorAppendsInOrder) {
  SimpleVector<std::string> a(0, 5), b(0, 5);
  a.insert("a");
  for (const char* s : {"b", "c", "d"}) b.insert(s);
  // The elements are written from the last to the first, so the write at index 3 grows the array
  // once for all three.
  a.insert(b);
  ASSERT_EQ(a.size(), 4);
  EXPECT_EQ(a[0] + a[1] + a[2] + a[3], "abcd");
  // The old count is taken before anything is written, so the source range stays 0 to 3 while the
  // copies go to 4 to 7. Each element is copied to a local first, because the write may replace
  // the array it is read from.
  a.insert(a);   // onto itself
  ASSERT_EQ(a.size(), 8);
  EXPECT_EQ(a[4] + a[7], "ad");
}

TEST(SimpleVector, AssignMovesStorage) {
  Probe<std::string> src(0, 7), dst(0, 5);
  src.insert("one");
  src.insert("two");
  dst.insert("old");
  // Remembered to show that the very same array changes hands rather than being copied.
  const std::string* storage = src.elements();
  int capacity = src.capacity();

  src.assign(&dst);
  EXPECT_EQ(dst.elements(), storage);
  EXPECT_EQ(dst.size(), 2);
  EXPECT_EQ(dst.capacity(), capacity);
  // The increment travels with the storage, and src keeps its own copy of it, which is why src can
  // grow again below.
  EXPECT_EQ(dst.increment(), 7);
  EXPECT_EQ(dst[1], "two");
  EXPECT_EQ(src.size(), 0);
  EXPECT_EQ(src.capacity(), 0);
  EXPECT_EQ(src.elements(), nullptr);
  EXPECT_EQ(src.increment(), 7);
  src.insert("again");   // still usable
  EXPECT_EQ(src.capacity(), 1);

  SimpleVector<int> other_type(0, 5);
  other_type.insert(1);
  // The dynamic_cast to a vector of strings yields null for a vector of int, so the call returns
  // before clearing either side.
  src.assign(&other_type);   // not a vector of strings: nothing moves
  EXPECT_EQ(src.size(), 1);
  EXPECT_EQ(other_type.size(), 1);
}

TEST(SimpleVector, CopyAndAssignmentAreDeep) {
  Probe<std::string> a(0, 3);
  a.insert("x");
  a.insert("y");
  Probe<std::string> b(0, 5);
  b.insert("z");
  // All three settings come from the source: b gives up its own text and its increment of 5 for 3.
  b = a;
  EXPECT_EQ(b.size(), 2);
  EXPECT_EQ(b.capacity(), a.capacity());
  EXPECT_EQ(b.increment(), 3);
  EXPECT_NE(b.elements(), a.elements());
  // Writing through a after the assignment shows that b holds its own strings.
  a[0] = "changed";
  EXPECT_EQ(b[0], "x");

  SimpleVector<std::string> c(a);
  EXPECT_EQ(c.size(), 2);
  EXPECT_EQ(c[0], "changed");

  SimpleVector<std::string> empty(0, 9);
  // A source without slots leaves a null array, and the increment is still taken over.
  b = empty;
  EXPECT_EQ(b.size(), 0);
  EXPECT_EQ(b.elements(), nullptr);
  EXPECT_EQ(b.increment(), 9);
}

TEST(SimpleVector, SelfAssignmentKeepsTheElements) {
  Probe<std::string> v(0, 5);
  v.insert("a long text that does not fit a small buffer");
  v.insert("b");
  const std::string* storage = v.elements();
  SimpleVector<std::string>& same = v;
  v = same;
  // An unchanged pointer proves that the assignment returned early; a deep copy would have put a
  // new array here.
  EXPECT_EQ(v.elements(), storage);
  ASSERT_EQ(v.size(), 2);
  EXPECT_EQ(v[0], "a long text that does not fit a small buffer");
  EXPECT_EQ(v[1], "b");
}

TEST(SimpleVector, FailedGrowthLeavesTheVectorAsItWas) {
  // The counter is static, so it is reset before the scoped block whose end must bring it back to
  // 0.
  Fragile::live = 0;
  {
    Probe<Fragile> v(2, 5);
    v[0].value = 1;
    v[1].value = 2;
    const Fragile* storage = v.elements();

    // resize(2) on a full array of 2 asks for 4 slots. Three are constructed, the fourth throws,
    // and the language destroys those three before the exception leaves new[].
    Fragile::fail_after = 3;   // the new array of 4 fails on its fourth slot
    EXPECT_THROW(v.resize(2), std::bad_alloc);
    // Failure is switched off at once, since fail_after has reached 0 and any later default
    // construction would throw as well.
    Fragile::fail_after = -1;
    EXPECT_EQ(v.capacity(), 2);
    EXPECT_EQ(v.size(), 2);
    EXPECT_EQ(v.elements(), storage);
    EXPECT_EQ(v[0].value, 1);
    EXPECT_EQ(v[1].value, 2);
    EXPECT_EQ(Fragile::live, 2);   // the partial array was destroyed

    Fragile::fail_after = 0;
    // Building the argument uses the copy constructor, which cannot fail here, so the exception
    // comes from the new array's first slot.
    EXPECT_THROW(v.insert(Fragile(v[0])), std::bad_alloc);
    Fragile::fail_after = -1;
    EXPECT_EQ(v.capacity(), 2);
    EXPECT_EQ(v.size(), 2);

    Probe<Fragile> w(3, 5);
    w[0].value = 5;
    // The assignment allocates 2 slots for v's capacity and throws on the second, before w's old
    // array is deleted.
    Fragile::fail_after = 1;
    EXPECT_THROW(w = v, std::bad_alloc);
    Fragile::fail_after = -1;
    EXPECT_EQ(w.capacity(), 3);
    EXPECT_EQ(w.size(), 1);
    EXPECT_EQ(w[0].value, 5);

    EXPECT_EQ(v.resize(2), 2);   // and it grows once memory is there
    EXPECT_EQ(v.capacity(), 4);
  }
  // Both vectors are gone here, so any remainder would be a slot lost on one of the failure paths.
  EXPECT_EQ(Fragile::live, 0);
}

TEST(SimpleVector, UnrepresentableGrowthFails) {
  Probe<int> v(0, 5);
  v.insert(1);
  // INT_MAX + 1 slots are computed in 64 bits, so the request does not wrap to a negative size;
  // allocate refuses it before any memory is requested.
  EXPECT_THROW(v.resize(INT_MAX), std::bad_alloc);
  // The growing access takes the same path through resize, and the exception leaves before the
  // count is raised.
  EXPECT_THROW(v[INT_MAX] = 0, std::bad_alloc);
  EXPECT_EQ(v.capacity(), 1);
  EXPECT_EQ(items(v), (std::vector<int>{1}));
}

// A fixed-size vector never ends up without a slot to hand out: one built (or
// read) with capacity 0 and increment 0 gets its slots on first use and is
// fixed from then on.
TEST(SimpleVector, FixedSizeVectorWithoutSlotsGetsThemOnFirstUse) {
  Probe<int> negative_index(0, 0);
  // A negative index must return slot 0, so one slot is created for it, while the count stays 0.
  negative_index[-2] = 5;
  EXPECT_EQ(negative_index.capacity(), 1);
  EXPECT_EQ(negative_index.size(), 0);

  Probe<int> v(0, 0);
  const SimpleVector<int>& c = v;
  EXPECT_EQ(c[0], 0);   // reading a vector without slots gives a default element
  // Growth is refused only when the increment is below 1 and slots already exist, so this first
  // insert still gets its slot.
  EXPECT_EQ(v.insert(7), 0);
  EXPECT_EQ(v.capacity(), 1);
  EXPECT_EQ(v.insert(8), 1);   // now full and fixed: the last slot is replaced
  EXPECT_EQ(items(v), (std::vector<int>{8}));
  EXPECT_EQ(v.resize(1), -1);

  Probe<int> resized(0, -1);
  // resize(3) allocates 3 + 1 slots, and from then on the capacity of 4 is final: resize(4) needs
  // more and is refused.
  EXPECT_EQ(resized.resize(3), 3);
  EXPECT_EQ(resized.capacity(), 4);
  EXPECT_EQ(resized.resize(4), -1);
}

// The storage of a vector being read from a peer: counts out of bounds are
// refused before anything is allocated or changed.
TEST(SimpleVector, ReplaceStorageBoundsTheCount) {
  Probe<int> v(0, 5);
  v.insert(3);
  v.insert(4);
  const int* storage = v.elements();
  // The middle value is 1048577, one past the largest count accepted from a peer.
  for (int n : {-1, GenericVector::max_routed_count + 1, INT_MAX}) {
    EXPECT_EQ(v.replace_storage(n), -1) << n;
    EXPECT_EQ(v.elements(), storage);
    EXPECT_EQ(items(v), (std::vector<int>{3, 4}));
  }
  // The fresh array has exactly n slots, without the spare room that resize leaves.
  EXPECT_EQ(v.replace_storage(3), 3);
  EXPECT_EQ(v.size(), 3);
  EXPECT_EQ(v.capacity(), 3);
  // A count of 0 frees the array and is a success, not a refusal.
  EXPECT_EQ(v.replace_storage(0), 0);
  EXPECT_EQ(v.size(), 0);
  EXPECT_EQ(v.capacity(), 0);
  EXPECT_EQ(v.elements(), nullptr);
  v.insert(1);   // grows again
  EXPECT_EQ(v.capacity(), 1);
}

struct Machine {
  int n;
};

TEST(SimpleVector, QsortWithUnique) {
  Machine m[3];
  // Elements of one array have ascending addresses, which fixes the expected order.
  Machine* by_address[3] = {&m[0], &m[1], &m[2]};
  for (int unique : {1, 0}) {
    SCOPED_TRACE(unique);
    SimpleVector<Machine*> v(0, 5);
    // The same pointer goes in twice, out of order, so both the sorting and the removal of equals
    // have work to do.
    for (int i : {2, 0, 2, 1}) v.insert(by_address[i]);
    v.qsort(unique, elementCompare<Machine*>);
    std::vector<Machine*> got;
    for (int i = 0; i < v.size(); ++i) got.push_back(v[i]);
    if (unique)
      EXPECT_EQ(got, (std::vector<Machine*>{&m[0], &m[1], &m[2]}));
    else
      EXPECT_EQ(got, (std::vector<Machine*>{&m[0], &m[1], &m[2], &m[2]}));
  }
  Machine* a = &m[0];
  Machine* b = &m[1];
  EXPECT_EQ(elementCompare<Machine*>(&a, &b), -1);
  EXPECT_EQ(elementCompare<Machine*>(&b, &a), 1);
  EXPECT_EQ(elementCompare<Machine*>(&a, &a), 0);
}

int text_cmp(const std::string* a, const std::string* b) { return a->compare(*b); }

TEST(SimpleVector, QsortOfClassElements) {
  SimpleVector<std::string> v(0, 5);
  for (const char* s : {"pear", "apple", "pear", "fig", "apple"}) v.insert(s);
  // After sorting, the run is apple, apple, fig, pear, pear. The first of each run is moved
  // forward, fig to slot 1 and pear to slot 2, and the count becomes 3.
  v.qsort(1, text_cmp);
  ASSERT_EQ(v.size(), 3);
  EXPECT_EQ(v[0] + "," + v[1] + "," + v[2], "apple,fig,pear");
}

TEST(SimpleVector, ClearThenGrowAgain) {
  Probe<int> v(0, 5);
  for (int i = 0; i < 5; ++i) v.insert(i);
  v.clear();
  EXPECT_EQ(v.size(), 0);
  EXPECT_EQ(v.capacity(), 0);
  EXPECT_EQ(v.elements(), nullptr);
  v.insert(9);
  // Growth starts again from one slot; the earlier capacity of 8 is not remembered.
  EXPECT_EQ(v.capacity(), 1);
  EXPECT_EQ(items(v), (std::vector<int>{9}));
}

TEST(SimpleVector, ConvertToStdVectorAndInsertUnique) {
  SimpleVector<int> src(0, 5);
  std::vector<int> dst = {7, 8, 9};
  // An empty source still clears the old contents of dst, so nothing of 7, 8, 9 remains.
  convertToStdVector(src, dst);
  EXPECT_TRUE(dst.empty());
  src.insert(1);
  src.insert(2);
  convertToStdVector(src, dst);
  EXPECT_EQ(dst, (std::vector<int>{1, 2}));

  std::vector<std::string> names;
  for (const char* s : {"a", "b", "a"}) insert_unique(std::string(s), names);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST(SimpleVector, StringElements) {
  SimpleVector<string> v(0, 5);
  for (const char* s : {"alpha", "a text long enough to live on the heap", "beta"}) v.insert(s);
  // Equality compares the characters, so a separately built string matches and the shorter "bet"
  // does not.
  EXPECT_EQ(v.find(string("beta")), 1);   // no comparison: equal texts match
  EXPECT_EQ(v.find(string("bet")), 0);
  EXPECT_EQ(v.locate(string("a text long enough to live on the heap"), 0, nullptr), 1);

  SimpleVector<string> others(0, 5);
  others.insert("gamma");
  EXPECT_EQ(v.find(others), 0);
  others.insert("alpha");
  EXPECT_EQ(v.find(others), 1);

  // The last element, "beta", moves into slot 0, which puts the long text at index 1.
  EXPECT_EQ(v.fast_remove(0), 0);
  ASSERT_EQ(v.size(), 2);
  EXPECT_EQ(v[0], "beta");
  SimpleVector<string> copy(0, 5);
  copy = v;
  // Removing from the copy shifts its long text to slot 0, while v keeps both of its elements.
  EXPECT_EQ(copy.remove(0), 0);
  ASSERT_EQ(copy.size(), 1);
  EXPECT_EQ(copy[0], "a text long enough to live on the heap");
  EXPECT_EQ(v.size(), 2);
}

}   // namespace
