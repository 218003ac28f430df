/*
 * Pins the text and mark bits of VtResource::display for one resource of 5 with 2 consumed, with
 * the name listed in another case, no list and an empty list.
 */
#include "model/VtResource.h"

#include <gtest/gtest.h>

#include "core/SimpleVector.h"

namespace {

TEST(VtResourceDisplay, AmountsAndMarks) {
  VtResource r(string("Licenses"), 5);
  r.consume(2, string("a.1.0"));
  SimpleVector<string> sbr(0, 5);
  sbr.insert(string("LICENSES"));
  string out;
  EXPECT_EQ(r.display(out, &sbr, 1), 0);
  EXPECT_STREQ(out.c_str(), "Licenses(3,5)");
  EXPECT_EQ(r.display(out, nullptr, 0), 0);
  EXPECT_STREQ(out.c_str(), "Licenses(5)");
  SimpleVector<string> empty(0, 5);
  r.setTotalFromStartd(true);
  r.setGenerated(true);
  // An empty list still marks the name, unlike a null one: 1 + 2 + 4 = 7.
  EXPECT_EQ(r.display(out, &empty, 1), 7);
  EXPECT_STREQ(out.c_str(), "Licenses*+<(3,5)");
}

}  // namespace
