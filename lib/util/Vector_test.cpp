#include "util/Vector.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "core/BitArray.h"
#include "core/ValueElement.h"

namespace {

std::vector<char> written(GenericVector& v) {
  VtStream w;
  EXPECT_EQ(v.route(w), 1);
  w.endofrecord(TRUE);
  return w.buffer();
}

// The XDR ints of a record (its mark dropped).
std::vector<int> ints(const std::vector<char>& rec) {
  std::vector<int> out;
  for (size_t i = 4; i + 4 <= rec.size(); i += 4) {
    uint32_t n;
    memcpy(&n, rec.data() + i, 4);
    out.push_back(static_cast<int>(ntohl(n)));
  }
  return out;
}

// A record holding the given XDR ints.
std::vector<char> record(std::vector<int> values) {
  VtStream w;
  for (int& v : values) xdr_int(w.xdr(), &v);
  w.endofrecord(TRUE);
  return w.buffer();
}

int readInto(GenericVector& v, const std::vector<char>& rec) {
  VtStream r(rec.data(), rec.size());
  r.skiprecord();
  return v.route(r);
}

TEST(VectorTest, StreamFormIsCountIncrementThenElements) {
  Vector<int> v(0, 5);
  v.insert(3);
  v.insert(7);
  std::vector<char> rec = written(v);
  EXPECT_EQ(rec.size(), 4 + 16u);
  EXPECT_EQ(ints(rec), (std::vector<int>{2, 5, 3, 7}));

  Vector<int> empty(0, 5);
  EXPECT_EQ(ints(written(empty)), (std::vector<int>{0, 5}));
}

// The count written is the number of elements, whatever the capacity.
TEST(VectorTest, WritesItsCountNotItsCapacity) {
  struct Case {
    int capacity;
    int elements;
  };
  for (Case c : {Case{10, 2}, Case{1, 3}, Case{4, 0}, Case{5, 5}}) {
    Vector<int> v(c.capacity, 5);
    std::vector<int> expect{c.elements, 5};
    for (int i = 0; i < c.elements; ++i) {
      v.insert(100 + i);
      expect.push_back(100 + i);
    }
    EXPECT_EQ(ints(written(v)), expect) << c.capacity << " " << c.elements;
  }
}

TEST(VectorTest, ReadReplacesTheVector) {
  Vector<string> names(0, 5);
  for (int i = 0; i < 10; ++i) names.insert(string(i));
  Vector<string> two(0, 3);
  two.insert("alpha");
  two.insert("a name longer than twenty-three characters");
  ASSERT_EQ(readInto(names, written(two)), 1);
  EXPECT_EQ(names.size(), 2);
  EXPECT_EQ(names[1], two[1]);

  Vector<unsigned long long> big(0, 5);
  big.insert(0xfedcba9876543210ULL);
  Vector<unsigned long long> got(2, 3);
  ASSERT_EQ(readInto(got, written(big)), 1);
  EXPECT_EQ(got.size(), 1);
  EXPECT_EQ(got[0], 0xfedcba9876543210ULL);

  Vector<BitArray> masks(0, 5);
  masks[1].set(40);
  Vector<BitArray> read_masks(0, 5);
  ASSERT_EQ(readInto(read_masks, written(masks)), 1);
  EXPECT_EQ(read_masks.size(), 2);
  EXPECT_EQ(read_masks[1].test(40), 1);
  EXPECT_EQ(read_masks[0].count(), 0);
}

TEST(VectorTest, CountZeroFreesTheOldArrayAndTheVectorCanGrow) {
  for (int increment : {5, 0, -2}) {
    Vector<int> v(4, 5);
    v.insert(1);
    ASSERT_EQ(readInto(v, record({0, increment})), 1);
    EXPECT_EQ(v.size(), 0);
    // A vector read without slots still takes elements.
    v.insert(9);
    v.insert(10);
    EXPECT_EQ(v.size(), increment < 1 ? 1 : 2);
    EXPECT_EQ(v[0], increment < 1 ? 10 : 9);
  }
}

TEST(VectorTest, BadCountsAreRefusedBeforeAnythingChanges) {
  for (int count : {-1, GenericVector::max_routed_count + 1, 0x7fffffff}) {
    Vector<int> v(0, 5);
    v.insert(4);
    EXPECT_EQ(readInto(v, record({count, 9})), 0) << count;
    EXPECT_EQ(v.size(), 1);
    EXPECT_EQ(v[0], 4);
    ASSERT_EQ(ints(written(v)), (std::vector<int>{1, 5, 4})) << "increment untouched";
  }
}

TEST(VectorTest, FailedElementReadKeepsTheCount) {
  Vector<int> v(0, 5);
  EXPECT_EQ(readInto(v, record({5, 5, 1, 2})), 0);
  EXPECT_EQ(v.size(), 5);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 2);
}

TEST(VectorTest, VectorOfRecordPointersIsWrittenButNotRead) {
  Vector<Element*> v(0, 5);
  ElementInt one(1);
  v.insert(&one);
  v.insert(nullptr);
  std::vector<char> rec = written(v);
  EXPECT_EQ(ints(rec), (std::vector<int>{2, 5, VT_TYPE_INT, 1, VT_TYPE_NULL}));
  EXPECT_EQ(readInto(v, rec), 0);
  EXPECT_EQ(v.size(), 2);
  EXPECT_EQ(v[0], &one);
}

}   // namespace
