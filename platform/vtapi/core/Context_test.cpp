#include "core/Context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/ContextFactory.h"
#include "core/Specification.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "sync/Thread.h"

namespace {

constexpr int TEST_RECORD = 9001;
constexpr int OTHER_RECORD = 9002;
constexpr int LYING_RECORD = 9003;   // its creator makes a record of another type
constexpr int NULL_RECORD = 9004;    // its creator makes nothing
constexpr VT_Specification F_ID = 900001, F_NAME = 900002, F_CHILD = 900003, F_BIG = 900004,
                           F_RATIO = 900005;

int live_records = 0;

// A record with a value of each kind and an optional nested record.
class TestRecord : public Context {
 public:
  TestRecord() { ++live_records; }
  ~TestRecord() override {
    delete child;
    --live_records;
  }
  int type() const override { return TEST_RECORD; }
  const char* type_name() const override { return "TestRecord"; }

  int encode(VtStream& s) override {
    int ok = route_variable(s, F_ID) && route_variable(s, F_NAME) && route_variable(s, F_BIG) &&
             route_variable(s, F_RATIO);
    if (ok && child) ok = route_variable(s, F_CHILD);
    return ok;
  }
  Element* fetch(VT_Specification id) override {
    switch (id) {
      case F_ID: return Element::allocate_int(id_);
      case F_NAME: return Element::allocate_string(name);
      case F_BIG: return Element::allocate_int64(big);
      case F_RATIO: return Element::allocate_float(ratio);
      case F_CHILD: return child;
    }
    return nullptr;
  }
  int do_insert(VT_Specification id, Element* v) override {
    switch (id) {
      case F_ID: return v->to_int(id_);
      case F_NAME: v->to_string(name); return v->type() == VT_TYPE_STRING;
      case F_BIG: return v->to_int64(big);
      case F_RATIO: return v->to_float(ratio);
      case F_CHILD:
        if (v->type() != TEST_RECORD) return 0;   // refused: insert frees it
        delete child;
        child = static_cast<TestRecord*>(v);
        return 1;
    }
    return 0;
  }

  int id_ = 0;
  string name;
  int64_t big = 0;
  double ratio = 0;
  TestRecord* child = nullptr;
};

class OtherRecord : public Context {
 public:
  int type() const override { return OTHER_RECORD; }
};

Context* make_test() { return new TestRecord(); }
Context* make_other() { return new OtherRecord(); }
Context* make_null() { return nullptr; }

class Routing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    context_factory().add_context_allocator(TEST_RECORD, make_test);
    context_factory().add_context_allocator(OTHER_RECORD, make_other);
    context_factory().add_context_allocator(LYING_RECORD, make_other);
    context_factory().add_context_allocator(NULL_RECORD, make_null);
  }

  // One record holding what write() puts on a stream.
  template <class W>
  std::vector<char> record(W write) {
    VtStream out;
    EXPECT_TRUE(write(out));
    EXPECT_TRUE(out.endofrecord(1));
    return out.buffer();
  }

  // Reads one element from the bytes into e.
  int read(const std::vector<char>& bytes, Element*& e) {
    VtStream in(bytes.data(), bytes.size());
    if (!in.skiprecord()) return 0;
    return Element::route_decode(in, e);
  }
};

TEST(RefCount, FreshRecordAndDeletionAtZero) {
  int before = live_records;
  TestRecord* r = new TestRecord();
  EXPECT_EQ(r->display_ref(), 0);
  EXPECT_EQ(r->get_ref("holder one"), 1);
  EXPECT_EQ(r->get_ref(nullptr), 2);
  EXPECT_EQ(r->rel_ref("holder one"), 1);
  EXPECT_EQ(r->display_ref(), 1);
  EXPECT_EQ(r->rel_ref(nullptr), 0);
  EXPECT_EQ(live_records, before);
}

// Counts taken and released by many threads at once add up, and a thread holding the
// run-control token keeps it through contended get_ref and rel_ref calls.
TEST(RefCount, ContendedCountsAddUpAndKeepTheToken) {
  int before = live_records;
  TestRecord* r = new TestRecord();
  r->get_ref("test");
  std::atomic<bool> holder_in_loop{false};
  std::atomic<bool> holder_done{false};
  std::atomic<bool> token_taken_meanwhile{false};
  constexpr int kRounds = 100000;
  std::thread holder([&] {
    Thread::gainControl();
    holder_in_loop = true;
    for (int i = 0; i < kRounds; ++i) {
      r->get_ref("holder");
      r->rel_ref("holder");
    }
    holder_in_loop = false;
    Thread::loseControl();
    holder_done = true;
  });
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t)
    others.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        r->get_ref("other");
        r->rel_ref("other");
      }
    });
  std::thread watcher([&] {
    while (!holder_done) {
      Thread::gainControl();
      if (holder_in_loop) token_taken_meanwhile = true;
      Thread::loseControl();
    }
  });
  holder.join();
  for (std::thread& t : others) t.join();
  watcher.join();
  EXPECT_FALSE(token_taken_meanwhile.load());
  EXPECT_EQ(r->display_ref(), 1);
  EXPECT_EQ(r->rel_ref("test"), 0);
  EXPECT_EQ(live_records, before);
}

TEST(RefCountDeathTest, BelowZeroStopsTheProcess) {
  EXPECT_DEATH(
      {
        TestRecord* r = new TestRecord();
        r->rel_ref("void holder()");
      },
      "reference count of TestRecord .* is -1 after release by void holder\\(\\)");
}

TEST(RecordDefaults, AsAContextAnswers) {
  Context c;
  EXPECT_EQ(c.type(), 17);
  EXPECT_EQ(c.sub_type(), 17);
  EXPECT_STREQ(c.type_name(), "Context");
  EXPECT_EQ(c.verify_content(), 1);
  EXPECT_EQ(c.fetch(F_ID), nullptr);
  EXPECT_EQ(c.fetch_reference(nullptr), nullptr);
  EXPECT_EQ(c.copy(), &c);
  c.deallocate();   // a shared record is never freed as a value
  VtStream s;
  EXPECT_EQ(c.routeFastPath(s), 1);
  EXPECT_EQ(s.buffer().size(), 0u);
  EXPECT_EQ(c.route_variable(s, F_ID), 0);   // nothing to fetch: nothing written
  int dummy = 3;
  EXPECT_EQ(c.to_int(dummy), 0);
  EXPECT_EQ(dummy, 3);
  Element* v = Element::allocate_int(1);
  EXPECT_EQ(c.insert(F_ID, v), 0);   // an unknown field; the value is freed
  EXPECT_EQ(Context::allocate_context(123456), nullptr);
}

TEST_F(Routing, EachValueElementRoundTrips) {
  std::vector<Element*> values = {Element::allocate_int(-5), Element::allocate_int64(INT64_MIN + 1),
                                  Element::allocate_float(2.5e-300),
                                  Element::allocate_string(string(std::string(5000, 'q').c_str())),
                                  Element::allocate_string("")};
  for (Element* v : values) {
    auto bytes = record([&](VtStream& s) { return s.route(*v); });
    Element* got = nullptr;
    ASSERT_EQ(read(bytes, got), 1) << v->type_name();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->type(), v->type());
    string a, b;
    EXPECT_EQ(got->to_string(a), v->to_string(b));
    got->deallocate();
    v->deallocate();
  }
  // The null element reads back as no element.
  auto bytes = record([](VtStream& s) { return s.route(static_cast<Element*>(nullptr)); });
  Element* got = nullptr;
  EXPECT_EQ(read(bytes, got), 1);
  EXPECT_EQ(got, nullptr);
}

TEST_F(Routing, NestedRecordRoundTripsIntoNewAndExistingRecords) {
  TestRecord r;
  r.id_ = 7;
  r.name = "outer record with a long name";
  r.big = int64_t{1} << 40;
  r.ratio = 0.25;
  r.child = new TestRecord();
  r.child->id_ = 8;
  r.child->name = "inner";
  auto bytes = record([&](VtStream& s) { return s.route(r); });

  Element* got = nullptr;
  ASSERT_EQ(read(bytes, got), 1);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->type(), TEST_RECORD);
  TestRecord* t = static_cast<TestRecord*>(got);
  EXPECT_EQ(t->id_, 7);
  EXPECT_STREQ(t->name.c_str(), "outer record with a long name");
  EXPECT_EQ(t->big, int64_t{1} << 40);
  EXPECT_EQ(t->ratio, 0.25);
  ASSERT_NE(t->child, nullptr);
  EXPECT_EQ(t->child->id_, 8);
  EXPECT_STREQ(t->child->name.c_str(), "inner");
  EXPECT_EQ(t->child->child, nullptr);
  delete t;

  TestRecord into;
  Element* target = &into;
  ASSERT_EQ(read(bytes, target), 1);
  EXPECT_EQ(target, &into);
  EXPECT_EQ(into.id_, 7);
  ASSERT_NE(into.child, nullptr);
  EXPECT_EQ(into.child->id_, 8);
}

TEST_F(Routing, WrongTypesAndUnknownCodesFailTheRead) {
  int before = live_records;
  TestRecord r;
  auto bytes = record([&](VtStream& s) { return s.route(r); });
  OtherRecord other;
  Element* target = &other;
  EXPECT_EQ(read(bytes, target), 0);   // a TestRecord is not read into another record
  ElementInt i;
  target = &i;
  EXPECT_EQ(read(bytes, target), 0);

  auto int_bytes = record([](VtStream& s) {
    ElementInt v(3);
    return s.route(v);
  });
  TestRecord into;
  target = &into;
  EXPECT_EQ(read(int_bytes, target), 0);   // an int is not read into a record

  for (int code : std::vector<int>{LYING_RECORD, NULL_RECORD, 424242}) {
    auto b = record([&](VtStream& s) {
      int c = code, end = VT_SPEC_END_OF_FIELDS;
      return s.route(c) && s.route(end);
    });
    Element* got = nullptr;
    EXPECT_EQ(read(b, got), 0) << code;
    EXPECT_EQ(got, nullptr) << code;
  }
  // The end code is an element of its own (the end of a sequence), never a record.
  auto end_bytes = record([](VtStream& s) {
    int c = VT_TYPE_END;
    return s.route(c);
  });
  Element* end = nullptr;
  EXPECT_EQ(read(end_bytes, end), 1);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->type(), VT_TYPE_END);
  EXPECT_EQ(dynamic_cast<Context*>(end), nullptr);
  end->deallocate();
  EXPECT_EQ(live_records, before + 2);   // r and into only
}

TEST_F(Routing, TruncatedAndGarbageRecordsFailWithoutCrashing) {
  TestRecord r;
  r.id_ = 1;
  r.name = "some name";
  r.child = new TestRecord();
  auto bytes = record([&](VtStream& s) { return s.route(r); });
  int before = live_records;
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<char> part(bytes.begin(), bytes.begin() + cut);
    Element* got = nullptr;
    EXPECT_EQ(read(part, got), 0) << cut;
    EXPECT_EQ(got, nullptr);
  }
  EXPECT_EQ(live_records, before);   // partly read records are freed

  // A string that announces more than the limit.
  auto huge = record([](VtStream& s) {
    int code = VT_TYPE_STRING;
    unsigned int len = VT_MAX_STRING + 1;
    return s.route(code) && s.route(len);
  });
  Element* got = nullptr;
  EXPECT_EQ(read(huge, got), 0);

  // Records nested beyond the limit.
  auto deep = record([](VtStream& s) {
    int ok = 1;
    for (int i = 0; i < 200 && ok; ++i) {
      int code = TEST_RECORD, field = F_CHILD;
      ok = s.route(code) && s.route(field);
    }
    return ok;
  });
  EXPECT_EQ(read(deep, got), 0);
  EXPECT_EQ(live_records, before);

  // Pseudo-random bytes behind a valid record mark.
  unsigned seed = 12345;
  for (int round = 0; round < 200; ++round) {
    std::vector<char> junk(64);
    for (char& c : junk) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 16);
    }
    uint32_t mark = htonl(0x80000000u | 60u);
    memcpy(junk.data(), &mark, 4);
    uint32_t code = htonl(TEST_RECORD);
    if (round % 2) memcpy(junk.data() + 4, &code, 4);
    Element* g = nullptr;
    if (read(junk, g) && g) g->type() >= 100 ? delete g : g->deallocate();
  }
  EXPECT_EQ(live_records, before);
}

}  // namespace

namespace {

// What a peer may announce is bounded: a string of 1 MiB, an opaque buffer of 64 MiB and
// records nested 64 deep are read; one byte or one level more fails the read.
TEST_F(Routing, BoundsAcceptTheLimitAndRefuseOnePast) {
  struct Bound {
    const char* what;
    int limit;
    std::function<bool(VtStream&, int)> write;   // n bytes or levels, past any writer check
    std::function<int(VtStream&, int)> read;   // 1 when n bytes or levels were read
  };
  auto write_bytes = [](VtStream& s, int n) {
    std::vector<char> body(static_cast<size_t>(n), 'x');
    u_int len = static_cast<u_int>(n);
    return xdr_u_int(s.xdr(), &len) && xdr_opaque(s.xdr(), body.data(), len);
  };
  std::vector<Bound> bounds = {
      {"string", static_cast<int>(VT_MAX_STRING),
       [&](VtStream& s, int n) {
         int code = VT_TYPE_STRING;
         return s.route(code) && write_bytes(s, n);
       },
       [](VtStream& s, int n) {
         Element* e = nullptr;
         int ok = Element::route_decode(s, e);
         string text;
         if (ok) ok = e->to_string(text).length() == n;
         if (e) e->deallocate();
         return ok;
       }},
      {"opaque", static_cast<int>(VT_MAX_DATUM), write_bytes,
       [](VtStream& s, int n) {
         datum d;
         int ok = s.route(d) && d.dsize == n;
         datum_free(d);
         return ok;
       }},
      {"nesting", VtStream::MAX_ROUTE_DEPTH,
       [](VtStream& s, int n) {
         TestRecord outer;
         TestRecord* r = &outer;
         for (int i = 1; i < n; ++i) r = r->child = new TestRecord();
         return s.route(outer) != 0;
       },
       [](VtStream& s, int n) {
         Element* e = nullptr;
         int ok = Element::route_decode(s, e);
         int levels = 0;
         for (TestRecord* r = dynamic_cast<TestRecord*>(e); r; r = r->child) ++levels;
         delete e;
         return ok && levels == n;
       }},
  };
  int before = live_records;
  for (Bound& b : bounds) {
    for (int n : {b.limit, b.limit + 1}) {
      auto bytes = record([&](VtStream& s) { return b.write(s, n); });
      VtStream in(bytes.data(), bytes.size());
      ASSERT_TRUE(in.skiprecord());
      EXPECT_EQ(b.read(in, n), n == b.limit ? 1 : 0) << b.what << " " << n;
    }
  }
  EXPECT_EQ(live_records, before);
}

// A writer refuses what a reader would refuse, before it writes anything.
TEST(NetStreamBounds, WriterRefusesOversizeValuesWithoutWriting) {
  VtStream out;
  string text;
  std::string big(VT_MAX_STRING + 1, 'y');
  text = big.c_str();
  EXPECT_EQ(out.route(text), 0);
  string inner("a\0b", 3);
  EXPECT_EQ(out.route(inner), 0);   // an XDR string ends at its first NUL
  EXPECT_EQ(out.buffer().size(), 0u);
}

TEST_F(Routing, RecordValueOfAnUnknownFieldIsFreed) {
  int before = live_records;
  // An OtherRecord knows no field: a record sent as a field value is refused.
  auto bytes = record([](VtStream& s) {
    int code = OTHER_RECORD;
    VT_Specification field = F_CHILD;
    int end = VT_SPEC_END_OF_FIELDS;
    TestRecord value;
    return s.route(code) && s.route(field) && s.route(value) && s.route(end);
  });
  Element* got = nullptr;
  EXPECT_EQ(read(bytes, got), 0);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(live_records, before);

  // A record that refuses a record value of the wrong type: insert frees it.
  auto wrong = record([](VtStream& s) {
    int code = TEST_RECORD;
    VT_Specification field = F_CHILD;
    int end = VT_SPEC_END_OF_FIELDS;
    OtherRecord value;
    return s.route(code) && s.route(field) && s.route(value) && s.route(end);
  });
  EXPECT_EQ(read(wrong, got), 0);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(live_records, before);

  // The same through insert() directly; a record someone holds is left alone.
  Context c;
  EXPECT_EQ(c.insert(F_CHILD, new TestRecord()), 0);
  EXPECT_EQ(live_records, before);
  TestRecord* held = new TestRecord();
  held->get_ref("test");
  EXPECT_EQ(c.insert(F_CHILD, held), 0);
  EXPECT_EQ(held->display_ref(), 1);
  held->rel_ref("test");
  EXPECT_EQ(live_records, before);
}

TEST(ContextAttributes, NamedValuesAreFetchedAsCopiesBeforeFieldsAndReplacedByALaterOne) {
  Context c;
  EXPECT_EQ(c.fetch("prep"), nullptr);
  c.addAttribute("prep", Element::allocate_int(3));
  c.addAttribute("machine.prep", Element::allocate_string("node1"));
  for (int round = 0; round < 2; ++round) {   // each fetch is a copy of its own
    Element* e = c.fetch("prep");
    ASSERT_NE(e, nullptr);
    int64_t v = 0;
    EXPECT_TRUE(e->to_int64(v));
    EXPECT_EQ(v, 3);
    e->deallocate();
  }
  c.addAttribute("prep", Element::allocate_int(1001));
  Element* e = c.attribute("prep");
  int64_t v = 0;
  e->to_int64(v);
  EXPECT_EQ(v, 1001);
  e->deallocate();
  string text;
  e = c.fetch("machine.prep");
  e->to_string(text);
  EXPECT_STREQ(text.c_str(), "node1");
  e->deallocate();
}

}  // namespace

// Field codes by name: the lowest code of a repeated name, and a renamed code found by its
// new name only.
TEST(SpecificationNames, CodeByNameFollowsRegistration) {
  static const SpecificationName first[] = {{990002, "ctx_test_twice"}, {990001, "ctx_test_twice"},
                                            {990003, "ctx_test_old"}};
  register_specification_names(first, 3);
  EXPECT_EQ(specification_code("ctx_test_twice"), 990001);
  EXPECT_EQ(specification_code("ctx_test_old"), 990003);
  static const SpecificationName renamed[] = {{990003, "ctx_test_new"}};
  register_specification_names(renamed, 1);
  EXPECT_EQ(specification_code("ctx_test_new"), 990003);
  EXPECT_EQ(specification_code("ctx_test_old"), 0);
  EXPECT_EQ(specification_code("ctx_test_none"), 0);
  EXPECT_EQ(specification_code(nullptr), 0);
}

TEST(SpecificationNames, MemoFollowsRegistration) {
  SpecificationCodeMemo known, unknown, renamed;
  static const SpecificationName first[] = {{990011, "ctx_memo_known"}, {990012, "ctx_memo_old"}};
  register_specification_names(first, 2);
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_EQ(specification_code("ctx_memo_known", known), 990011);
    EXPECT_EQ(specification_code("ctx_memo_later", unknown), 0);
    EXPECT_EQ(specification_code("ctx_memo_old", renamed), 990012);
  }
  // A table registered after the memos were filled is seen by them at once.
  static const SpecificationName later[] = {{990013, "ctx_memo_later"}, {990012, "ctx_memo_new"}};
  register_specification_names(later, 2);
  EXPECT_EQ(specification_code("ctx_memo_later", unknown), 990013);
  EXPECT_EQ(specification_code("ctx_memo_old", renamed), 0);
  EXPECT_EQ(specification_code("ctx_memo_known", known), 990011);
  SpecificationCodeMemo none;
  EXPECT_EQ(specification_code(nullptr, none), 0);
}
