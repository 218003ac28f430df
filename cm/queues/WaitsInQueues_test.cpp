// Which steps wait in the queues: all but those bound to, or asking for, a reservation
// with firm binding (their reservation schedules them).
#include <gtest/gtest.h>

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"

namespace {

TEST(WaitsInQueues, ByBindingTable) {
  struct Row {
    const char* what;
    const char* bound;
    const char* requested;
    int method;
    bool waits;
  } rows[] = {
      {"no reservation", "", "", Step::BIND_NONE, true},
      {"bound firmly", "h.1.r", "", Step::BIND_FIRM, false},
      {"bound softly", "h.1.r", "", Step::BIND_SOFT, true},
      {"asking firmly", "", "h.1.r", Step::BIND_FIRM, false},
      {"asking softly", "", "h.1.r.2", Step::BIND_SOFT, true},
      {"bound, no method given", "h.1.r", "", Step::BIND_NONE, false},
  };
  for (const Row& row : rows) {
    auto* s = new cmStep();
    s->get_ref("test");
    s->set_reservationIds(string(row.bound), string(row.requested));
    s->set_reservationBindingMethod(row.method);
    EXPECT_EQ(cmModel::waits_in_queues(s), row.waits) << row.what;
    s->rel_ref("test");
  }
}

}  // namespace
