#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/VtStream.h"
#include "core/string.h"
#include "peers/startd/CkptStepOrder.h"

namespace {

// The schedd's checkpoint order as it travels, and the startd's answer: what does not fit
// its bounds fails the read.
TEST(CkptStepOrder, ReadsWithinItsBounds) {
  struct Case {
    std::string id;
    int32_t type;
    bool reads;
  } cases[] = {
      {"host.1.0", 0, true},
      {"host.1.0", 2, true},
      {std::string(CkptStepOrder::MAX_STEP_ID, 's'), 1, true},
      {std::string(CkptStepOrder::MAX_STEP_ID + 1, 's'), 1, false},
      {"host.1.0", 3, false},
      {"host.1.0", -1, false},
  };
  for (const Case& c : cases) {
    VtStream out;
    out.encode();
    string id(c.id.c_str());
    int32_t type = c.type, when = 1234;
    ASSERT_TRUE(out.route(id) && out.route(type) && out.route(when) && out.endofrecord(1));
    std::vector<char> bytes = out.buffer();
    VtStream in(bytes.data(), bytes.size());
    ASSERT_TRUE(in.skiprecord());
    CkptStepOrder o;
    EXPECT_EQ(c.reads ? 1 : 0, o.route(in)) << c.type << " " << c.id.size();
    if (c.reads) EXPECT_EQ(1234, o.dispatch_time);
  }
  struct Answer {
    int32_t answer;
    bool reads;
  } answers[] = {{CkptStepOrder::ORDERED, true}, {CkptStepOrder::NOT_RUNNING, true},
                 {CkptStepOrder::CANNOT_ORDER, true}, {1, false}, {-3, false}};
  for (const Answer& a : answers) {
    VtStream out;
    ASSERT_TRUE(CkptStepOrder::writeAnswer(out, a.answer, "why"));
    std::vector<char> bytes = out.buffer();
    VtStream in(bytes.data(), bytes.size());
    ASSERT_TRUE(in.skiprecord());
    int32_t got = 99;
    std::string why;
    EXPECT_EQ(a.reads ? 1 : 0, CkptStepOrder::readAnswer(in, got, why)) << a.answer;
  }
}

}  // namespace
