/*
 * Writes arrays to a memory stream, reads them back through Element::route_decode and compares
 * type, count and text. Hand-built records with a bad count or element type must then fail and
 * yield no element.
 */
#include "core/ValueElement.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/VtStream.h"

namespace {

TEST(ElementArray, ValuesTravelAndBadCountsOrTypesAreRefused) {
  SimpleVector<string> v(0, 5);
  v.insert(string("h.1.0"));
  // The empty entry in the middle still gets its separator, hence the two blanks in the text
  // expected below.
  v.insert(string(""));
  v.insert(string("h.3.0"));
  ElementArray a(v);
  VtStream out;
  ASSERT_TRUE(out.route(a));
  ASSERT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  Element* got = nullptr;
  ASSERT_TRUE(Element::route_decode(in, got));
  std::unique_ptr<Element> owner(got);
  ElementArray* b = dynamic_cast<ElementArray*>(got);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->count(), 3);
  EXPECT_EQ(b->strings()[2], string("h.3.0"));
  string text;
  EXPECT_EQ(b->to_string(text), string("h.1.0  h.3.0"));

  // Int and 64-bit int arrays keep their element type and values.
  SimpleVector<int> codes(0, 5);
  codes.insert(-15);
  codes.insert(-28);
  SimpleVector<int64_t> ids(0, 5);
  // Needs more than 32 bits, so it would be lost if the values travelled as plain ints.
  ids.insert(int64_t{1} << 40);
  ElementArray ints(codes), words(ids);
  for (ElementArray* sent : {&ints, &words}) {
    VtStream o;
    ASSERT_TRUE(o.route(*sent) && o.endofrecord(1));
    VtStream i(o.buffer().data(), o.buffer().size());
    ASSERT_TRUE(i.skiprecord());
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(i, e));
    std::unique_ptr<Element> hold(e);
    auto* r = dynamic_cast<ElementArray*>(e);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->element_type(), sent->element_type());
    string a, b2;
    EXPECT_EQ(r->to_string(a), sent->to_string(b2));
  }
  EXPECT_EQ(ints.to_string(text), string("-15 -28"));

  struct Bad {
    int element_type, count;
  } bad[] = {{VT_TYPE_STRING, -1}, {VT_TYPE_STRING, (1 << 20) + 1},
             {VT_TYPE_INT, -1}, {VT_TYPE_FLOAT, 0}};
  // Each record ends after its count. A count of -1 needs an explicit test, since a loop up to it
  // would read nothing and succeed; the float case has a valid count, so only its element type can
  // be refused.
  for (const Bad& k : bad) {
    VtStream o;
    int code = VT_TYPE_ARRAY, type = k.element_type, n = k.count;
    ASSERT_TRUE(o.route(code) && o.route(type) && o.route(n) && o.endofrecord(1));
    VtStream i(o.buffer().data(), o.buffer().size());
    ASSERT_TRUE(i.skiprecord());
    Element* e = nullptr;
    EXPECT_EQ(Element::route_decode(i, e), 0) << k.element_type << " " << k.count;
    EXPECT_EQ(e, nullptr);
  }
}

}  // namespace
