#include "model/CtlParms.h"

#include <gtest/gtest.h>

#include "core/VtStream.h"
#include "core/string.h"

namespace {

// The control request travels whole in the plain form; a name count out of bounds fails
// the read before any name is made.
TEST(CtlParms, TravelsWholeAndItsNamesAreBounded) {
  CtlParms sent;
  sent.operation = CtlParms::DRAINCLASS;
  sent.user = "root";
  sent.uid = 0;
  sent.names = {"short", "long"};
  VtStream out;
  ASSERT_TRUE(sent.route(out));
  ASSERT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  in.decode();
  CtlParms got;
  ASSERT_TRUE(got.route(in));
  EXPECT_EQ(got.operation, CtlParms::DRAINCLASS);
  EXPECT_EQ(got.user, "root");
  EXPECT_EQ(got.uid, 0);
  EXPECT_EQ(got.names, sent.names);

  for (int n : {-1, CtlParms::MAX_NAMES + 1}) {
    VtStream bad;
    int op = CtlParms::RESUMECLASS, uid = 5, count = n;
    string user("u");
    ASSERT_TRUE(bad.route(op) && bad.route(user) && bad.route(uid) && bad.route(count));
    bad.endofrecord(1);
    VtStream r(bad.buffer().data(), bad.buffer().size());
    r.skiprecord();
    r.decode();
    CtlParms p;
    EXPECT_FALSE(p.route(r)) << n;
    EXPECT_TRUE(p.names.empty());
  }

  // A name of the longest length is read; one byte more fails the record, and is not
  // written either.
  for (size_t length : {CtlParms::MAX_NAME_LENGTH, CtlParms::MAX_NAME_LENGTH + 1}) {
    VtStream o;
    int op = CtlParms::DRAINCLASS, uid = 0, count = 2;
    string user("root"), first("short"), second(std::string(length, 'c').c_str());
    ASSERT_TRUE(o.route(op) && o.route(user) && o.route(uid) && o.route(count) && o.route(first) &&
                o.route(second));
    ASSERT_TRUE(o.endofrecord(1));
    VtStream r(o.buffer().data(), o.buffer().size());
    ASSERT_TRUE(r.skiprecord());
    r.decode();
    CtlParms p;
    const bool fits = length <= CtlParms::MAX_NAME_LENGTH;
    EXPECT_EQ(p.route(r), fits ? 1 : 0) << length;
    CtlParms big;
    big.names = {"short", std::string(length, 'c')};
    VtStream w;
    EXPECT_EQ(big.route(w), fits ? 1 : 0) << length;
  }
}

}  // namespace
