/*
 * Checks how user and group records take their limits from configuration text, and how the name
 * comparisons order them. Each test installs its own configuration before creating records,
 * because create reads the one installed at that moment.
 */
#include "cm/queues/UserRec.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/ConfigFile.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtTestSupport.h"

#include "tests/support/VtConfigSupport.h"

namespace {

// The base class captures the log, so a test can assert on the messages that a refused create
// leaves behind.
class RecordTest : public vt_test::PrinterCaptureTest {
 protected:
  void install(const std::string& text) { vt_test::install_config(text); }
  bool logged(const std::string& part) const { return count_containing(part) > 0; }
};

// No configuration: neither the record's stanza nor a default one.
TEST_F(RecordTest, NoStanzaAndNoDefaultIsRefusedWithMessage) {
  vt_test::install_empty_config();
  EXPECT_EQ(UserRec::create("alice"), nullptr);
  EXPECT_TRUE(logged("UserRec: User stanza is NULL.\n"));
  EXPECT_EQ(GroupRec::create("staff"), nullptr);
  EXPECT_TRUE(logged("GroupRec: Group stanza is NULL.\n"));
}

TEST_F(RecordTest, OwnStanzaElseDefaultStanza) {
  install(
      "user default {\n maxjobs = 3\n maxqueued = 7\n fair_shares = 2\n}\n"
      "user alice {\n maxjobs = 1\n maxidle = -5\n max_reservation_duration = 01:00\n}\n"
      "group staff {\n max_total_tasks = 12\n}\n");
  std::unique_ptr<UserRec> alice(UserRec::create("alice"));
  ASSERT_TRUE(alice);
  EXPECT_STREQ(alice->name, "alice");
  EXPECT_EQ(alice->maxjobs, 1);
  // Inheritance works key by key: alice's own stanza sets maxjobs to 1, yet maxqueued still comes
  // from "default".
  EXPECT_EQ(alice->maxqueued, 7);      // inherited from "default"
  EXPECT_EQ(alice->maxidle, -5);       // a negative limit is kept as it is
  // The text 01:00 is one minute, held as 60 seconds.
  EXPECT_EQ(alice->max_reservation_duration, 60);
  EXPECT_EQ(alice->fair_shares, 2);
  EXPECT_EQ(alice->steps_queued, 0);
  EXPECT_EQ(alice->steps_running.getReal(), 0);

  std::unique_ptr<UserRec> bob(UserRec::create("bob"));   // no stanza of his own
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->maxjobs, 3);
  // Neither bob nor "default" sets maxidle, so it reads -1, the value of a limit that was not
  // given.
  EXPECT_EQ(bob->maxidle, -1);

  // There is no default group stanza here; the group's own stanza is enough.
  std::unique_ptr<GroupRec> staff(GroupRec::create("staff"));
  ASSERT_TRUE(staff);
  EXPECT_EQ(staff->max_total_tasks, 12);
  EXPECT_EQ(staff->maxjobs, -1);
}

TEST_F(RecordTest, CopyLimitsRereadsWithoutTouchingCounters) {
  install("user alice {\n maxjobs = 1\n}\n");
  std::unique_ptr<UserRec> alice(UserRec::create("alice"));
  ASSERT_TRUE(alice);
  // A value that no stanza sets, so a reset of the counters by copy_limits would show.
  alice->steps_queued = 4;
  install("user alice {\n maxjobs = 6\n}\n");
  VtConfig* s = VtConfig::find_stanza("alice", VT_USER_STANZA);
  ASSERT_NE(s, nullptr);
  alice->copy_limits(s);
  // find_stanza returned the stanza with a reference, which is given back here.
  s->rel_ref("test");
  EXPECT_EQ(alice->maxjobs, 6);
  EXPECT_EQ(alice->steps_queued, 4);
}

TEST_F(RecordTest, NameComparisonsOrderRecordsAgainstKeys) {
  install("");
  std::unique_ptr<UserRec> alice(UserRec::create("alice"));
  std::unique_ptr<GroupRec> staff(GroupRec::create("staff"));
  ASSERT_TRUE(alice && staff);
  struct Case {
    const char* key;
    // The expected sign, not the exact result: "alicea" sorts after its prefix "alice", so the
    // record compares lower, and the empty key sorts before every name.
    int sign;
  } cases[] = {{"alice", 0}, {"bob", -1}, {"aaron", 1}, {"alicea", -1}, {"", 1}};
  for (const Case& c : cases) {
    int r = user_name_compare(alice.get(), const_cast<char*>(c.key));
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.key;
  }
  EXPECT_EQ(group_name_compare(staff.get(), const_cast<char*>("staff")), 0);
  EXPECT_LT(group_name_compare(staff.get(), const_cast<char*>("users")), 0);
}

}  // namespace
