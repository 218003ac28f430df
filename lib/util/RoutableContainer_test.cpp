#include "util/RoutableContainer.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/ContextFactory.h"

namespace {

typedef RoutableContainer<std::vector<int>, int> IntList;

// Writes one record with fill and returns its bytes.
std::vector<char> record(const std::function<void(VtStream&)>& fill) {
  VtStream out;
  fill(out);
  EXPECT_TRUE(out.endofrecord(1));
  return out.buffer();
}

// A stream positioned at the start of the record in bytes.
struct Reader {
  explicit Reader(const std::vector<char>& bytes) : s(bytes.data(), bytes.size()) {
    EXPECT_TRUE(s.skiprecord());
  }
  VtStream s;
};

TEST(RoutableContainer, BaseRoutesNothingAndFails) {
  RoutableContainerBase<std::vector<int>, int> base;
  base.push_back(1);
  VtStream out;
  EXPECT_EQ(base.route(out), 0);
  EXPECT_TRUE(out.endofrecord(1));
  EXPECT_EQ(out.buffer().size(), 4u);   // the record mark only: nothing was written
}

TEST(RoutableContainer, IntsRoundTripAndReplaceWhatWasThere) {
  IntList written;
  written.push_back(3);
  written.push_back(7);
  std::vector<char> bytes = record([&](VtStream& s) { EXPECT_EQ(written.route(s), 1); });
  EXPECT_EQ(bytes.size(), 4u + 12u);   // count and two XDR ints

  IntList read;
  read.assign({9, 9, 9, 9});
  Reader r(bytes);
  EXPECT_EQ(read.route(r.s), 1);
  EXPECT_EQ(read, (std::vector<int>{3, 7}));

  IntList empty, into;
  into.push_back(1);
  Reader r2(record([&](VtStream& s) { EXPECT_EQ(empty.route(s), 1); }));
  EXPECT_EQ(into.route(r2.s), 1);
  EXPECT_TRUE(into.empty());
}

// Counts read from a peer are checked before anything is allocated.
TEST(RoutableContainer, CountsOutOfBoundsFailTheRead) {
  for (int count : {-1, GenericVector::max_routed_count + 1, 0x7fffffff}) {
    SCOPED_TRACE(count);
    IntList into;
    into.push_back(5);
    Reader r(record([&](VtStream& s) {
      int c = count;
      s.route(c);
    }));
    EXPECT_EQ(into.route(r.s), 0);
    EXPECT_EQ(into, (std::vector<int>{5}));   // untouched
    EXPECT_EQ(into.capacity(), 1u);
  }
}

TEST(RoutableContainer, ShortRecordFailsAndKeepsWhatArrived) {
  IntList into;
  Reader r(record([](VtStream& s) {
    int c = 1000000, v = 4;
    s.route(c);
    s.route(v);
  }));
  EXPECT_EQ(into.route(r.s), 0);
  EXPECT_EQ(into, (std::vector<int>{4}));
  EXPECT_LE(into.capacity(), 1024u);   // storage follows the elements read
}

// A routable record type for the pointer container.
constexpr int TEST_RECORD_TYPE = 9101;
struct TRecord : Context {
  int type() const override { return TEST_RECORD_TYPE; }
  static Context* create() { return new TRecord; }
};

typedef RoutablePtrContainer<std::vector<TRecord*>, TRecord> RecordList;

TEST(RoutablePtrContainer, RecordsRoundTripHoldingOneReferenceEach) {
  context_factory().add_context_allocator(TEST_RECORD_TYPE, &TRecord::create);
  TRecord a, b;
  RecordList written;
  written.push_back(&a);
  written.push_back(nullptr);
  written.push_back(&b);
  std::vector<char> bytes = record([&](VtStream& s) { EXPECT_EQ(written.route(s), 1); });

  RecordList read;
  TRecord* kept = new TRecord;
  kept->get_ref(nullptr);
  read.push_back(kept);
  Reader r(bytes);
  ASSERT_EQ(read.route(r.s), 1);
  ASSERT_EQ(read.size(), 4u);   // appended behind what was there
  EXPECT_EQ(read[0], kept);
  EXPECT_NE(read[1], nullptr);
  EXPECT_NE(read[1], &a);
  EXPECT_EQ(read[2], nullptr);
  for (TRecord* p : read) {
    if (p) {
      EXPECT_EQ(p->display_ref(), 1);
      p->rel_ref(nullptr);
    }
  }
  context_factory().add_context_allocator(TEST_RECORD_TYPE, nullptr);
}

TEST(RoutablePtrContainer, ObjectOfAnotherTypeFailsTheRead) {
  Element* value = Element::allocate_int(5);
  std::vector<char> bytes = record([&](VtStream& s) {
    int count = 1;
    s.route(count);
    Element* const e = value;
    s.route(e);
  });
  value->deallocate();
  RecordList read;
  Reader r(bytes);
  EXPECT_EQ(read.route(r.s), 0);
  EXPECT_TRUE(read.empty());   // and the integer element read was freed
}

TEST(RoutablePtrContainer, CountOutOfBoundsFailsTheRead) {
  RecordList read;
  Reader r(record([](VtStream& s) {
    int c = GenericVector::max_routed_count + 1;
    s.route(c);
  }));
  EXPECT_EQ(read.route(r.s), 0);
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(read.capacity(), 0u);
}

}   // namespace
