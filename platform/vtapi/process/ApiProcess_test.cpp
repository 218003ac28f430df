#include "process/ApiProcess.h"

#include <gtest/gtest.h>

namespace {

int freed = 0;

struct CountedData : ReturnData {
  CountedData() : ReturnData(0, "Vantrel_schedd", "answer") {}
  ~CountedData() override { ++freed; }
};

// The process object owns what daemons returned: each record is deleted once when it ends.
TEST(ApiProcess, FreesEveryReturnedRecordWhenItEnds) {
  freed = 0;
  ApiProcess* p = ApiProcess::create(0);
  for (int i = 0; i < 7; ++i) p->addReturnData(new CountedData());
  p->addReturnData(nullptr);
  EXPECT_EQ(p->returnData().size(), 7);
  ApiProcess::destroy();
  EXPECT_EQ(freed, 7);
  EXPECT_EQ(ApiProcess::theApiProcess, nullptr);
}

}  // namespace
