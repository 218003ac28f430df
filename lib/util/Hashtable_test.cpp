#include "util/Hashtable.h"

#include <gtest/gtest.h>

#include <new>
#include <utility>
#include <vector>

namespace {

typedef Hashtable<int, int> IntTable;

std::vector<std::pair<int, int>> entries(const IntTable& t) {
  std::vector<std::pair<int, int>> out;
  for (auto it = t.begin(); it != t.end(); ++it) out.push_back({it->key, it->value});
  return out;
}

TEST(Hashtable, NewTable) {
  struct Case {
    int size;
    uint32_t buckets, limit;
  };
  const Case cases[] = {{19, 47, 35}, {0, 17, 12}, {17, 17, 12}, {18, 47, 35}, {48, 113, 84}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    IntTable t(c.size, 0.75f);
    EXPECT_EQ(t.bucket_count(), c.buckets);
    EXPECT_EQ(t.limit(), c.limit);
    EXPECT_EQ(t.count(), 0);
    EXPECT_TRUE(t.begin() == t.end());
  }
  for (int size : {-1, 1073741824, 2000000000})
    EXPECT_THROW(IntTable(size, 0.75f), std::bad_alloc) << size;
}

TEST(Hashtable, InsertFindReplaceErase) {
  IntTable t(19, 0.75f);
  t.insert(5, 50);
  t.insert(52, 520);   // 52 % 47 == 5: same bucket
  t.insert(-1, 10);    // hashed as unsigned
  EXPECT_EQ(t.count(), 3);
  ASSERT_TRUE(t.find(52) != t.end());
  EXPECT_EQ(t.find(52)->value, 520);
  EXPECT_EQ(t.find(-1)->hash, 4294967295u);
  EXPECT_TRUE(t.find(99) == t.end());           // empty slot
  EXPECT_TRUE(t.find(5 + 47 * 3) == t.end());   // same bucket, other key

  t.insert(5, 55);
  EXPECT_EQ(t.count(), 3);
  EXPECT_EQ(t.find(5)->value, 55);

  t.erase(1234);   // missing: nothing changes
  EXPECT_EQ(t.count(), 3);
  t.erase(5);
  EXPECT_EQ(t.count(), 2);
  EXPECT_TRUE(t.find(5) == t.end());
  EXPECT_EQ(t.find(52)->value, 520);
}

TEST(Hashtable, IterationFollowsBucketsThenAppendOrder) {
  IntTable t(19, 0.75f);
  for (int k : {50, 3, 1, 46, 97})   // buckets 3, 3, 1, 46, 3
    t.insert(k, k * 10);
  EXPECT_EQ(entries(t),
            (std::vector<std::pair<int, int>>{{1, 10}, {50, 500}, {3, 30}, {97, 970}, {46, 460}}));

  t.erase(1);    // the only entry of its bucket: iteration skips the empty bucket
  t.erase(46);   // the entry of the last (end) bucket
  EXPECT_EQ(entries(t), (std::vector<std::pair<int, int>>{{50, 500}, {3, 30}, {97, 970}}));
  t.erase(50);
  t.erase(3);
  t.erase(97);
  EXPECT_TRUE(t.begin() == t.end());
}

TEST(Hashtable, GrowsAtTheLimitAndKeepsEntries) {
  IntTable t(19, 0.75f);
  // Keys sharing one bucket both before and after growth (47 x 113 apart),
  // inserted out of key order.
  const int shared[] = {10627, 5, 5316};
  for (int k : shared) t.insert(k, k);
  for (int k = 100; t.count() < 34; ++k) t.insert(k, k);
  EXPECT_EQ(t.bucket_count(), 47u);

  t.insert(100, -1);   // a replacement at count 34 still grows first
  EXPECT_EQ(t.bucket_count(), 113u);
  EXPECT_EQ(t.limit(), 84u);
  EXPECT_EQ(t.count(), 34);
  EXPECT_EQ(t.find(100)->value, -1);
  for (int k = 100; k < 131; ++k) EXPECT_TRUE(t.find(k) != t.end()) << k;

  std::vector<int> in_bucket;
  for (auto it = t.begin(); it != t.end(); ++it)
    if (it->hash % 113 == 5) in_bucket.push_back(it->key);
  // Old slots in order (5, then 118's slot 24), each in its own order.
  EXPECT_EQ(in_bucket, (std::vector<int>{10627, 5, 5316, 118}));

  const uint32_t sequence[] = {383, 743, 1583};
  for (uint32_t next : sequence) {
    while (t.bucket_count() < next) t.insert(static_cast<int>(1000 + t.count()), 0);
    EXPECT_EQ(t.bucket_count(), next);
  }
  EXPECT_EQ(t.limit(), 1187u);
}

TEST(Hashtable, ClearKeepsBucketsAndLimit) {
  IntTable t(19, 0.75f);
  for (int k = 0; k < 20; ++k) t.insert(k, k);
  t.clear();
  EXPECT_EQ(t.count(), 0);
  EXPECT_EQ(t.bucket_count(), 47u);
  EXPECT_EQ(t.limit(), 35u);
  EXPECT_TRUE(t.begin() == t.end());
  for (int k = 0; k < 34; ++k) t.insert(k, k);
  EXPECT_EQ(t.bucket_count(), 47u);   // no growth until the limit again
  EXPECT_EQ(t.count(), 34);
}

TEST(Hashtable, StringKeysHashTheirText) {
  hashfunction<string> h;
  EXPECT_EQ(h(string("abc")), 3014u);
  EXPECT_EQ(h(string("")), 0u);
  EXPECT_EQ(h(string("\xff")), 255u);   // bytes are unsigned

  Hashtable<string, int> t(19, 0.75f);
  t.insert("abc", 1);
  t.insert("", 2);   // the empty text is a valid key
  auto it = t.begin();
  EXPECT_EQ(it->key, "");   // bucket 0
  ++it;
  EXPECT_EQ(it->key, "abc");   // bucket 3014 % 47 == 6
  EXPECT_EQ(it->hash % t.bucket_count(), 6u);
  EXPECT_EQ(t.find(string("abc"))->value, 1);
  EXPECT_TRUE(t.find(string("abd")) == t.end());
}

// The table frees its nodes (and the strings in them) but never what a
// pointer value points to.
TEST(Hashtable, OwnsNodesNotPointedToValues) {
  int target = 7;
  {
    Hashtable<string, int*> t(19, 0.75f);
    t.insert("a key long enough to live on the heap", &target);
    t.insert("b", &target);
    t.erase("a key long enough to live on the heap");
    t.insert("c", &target);
  }
  EXPECT_EQ(target, 7);

  Hashtable<string, string> names(19, 0.75f);
  names.insert("k", "a value long enough to live on the heap");
  names.insert("k", "v");   // replacing assigns the value
  EXPECT_EQ(names.find("k")->value, "v");
  EXPECT_EQ(names.count(), 1);
  names.insert("m", "another value long enough to live on the heap");
  names.clear();
  EXPECT_EQ(names.count(), 0);
}

}   // namespace
