#include "peers/schedd/ScheddFairShare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include "core/VtStream.h"
#include "core/string.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"
#include "peers/schedd/ScheddSpool.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

namespace fs = std::filesystem;

class ScheddFairShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vt_test::install_config("FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 2\n");
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    spool_ = std::make_unique<ScheddSpool>(dir_);
  }
  std::string file() const { return dir_ + "/" + ScheddFairShare::FILE_NAME; }
  void write(const std::string& bytes) {
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
  }
  // The bytes of a table file: its magic, form and the routed records of table.
  static std::string file_of(uint32_t magic, int32_t format, FairShareHashtable* table,
                             bool whole = true) {
    VtStream s;
    s.encode();
    s.route(magic);
    s.route(format);
    if (table) table->routeFastPath(s);
    s.endofrecord(1);
    std::string b(s.buffer().data(), s.buffer().size());
    return whole ? b : b.substr(0, b.size() - 6);
  }

  vt_test::TempDir tmp_{"vt_fairshare"};
  std::string dir_;
  std::unique_ptr<ScheddSpool> spool_;
};

// A step's CPU seconds go to its owner's and its group's record, each aged to the step's
// end first; what names no one or used nothing adds nothing.
TEST_F(ScheddFairShareTest, AStepAddsToItsUserAndGroupAgedToItsEnd) {
  ScheddFairShare t(*spool_);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* owner;
    const char* group;
    double cpu;
    int64_t at;
  } steps[] = {{"alice", "staff", 100, 10000}, {"alice", "other", 50, 12400},
               {"bob", "", 30, 12400},         {"carol", "staff", 0, 12400},
               {"carol", "staff", nan, 12400}, {"carol", "staff", -5, 12400}};
  for (const auto& s : steps) t.add(s.owner, s.group, s.cpu, s.at);
  const double aged = FairShareData::decayFactor(2400);
  ASSERT_LT(aged, 1.0);
  const struct {
    const char* key;
    double cpu;
  } want[] = {{"USER_alice", 100 * aged + 50}, {"GROUP_staff", 100}, {"GROUP_other", 50},
              {"USER_bob", 30},                {"GROUP_", -1},       {"USER_carol", -1}};
  for (const auto& w : want) EXPECT_NEAR(w.cpu, t.cpu(w.key), 1e-9) << w.key;
  EXPECT_EQ(4, t.count());
  EXPECT_TRUE(t.changed());
}

// The table is saved to the spool under a temporary name and renamed; a new table of the
// spool reads it back whole, and the routed form of 153 carries it aged to the time given.
TEST_F(ScheddFairShareTest, TheSpoolKeepsTheTableAcrossARestart) {
  ScheddFairShare t(*spool_);
  EXPECT_EQ(0, t.load());   // none yet
  t.add("alice", "staff", 100, 10000);
  t.add("bob", "staff", 40, 10000);
  std::string error;
  ASSERT_EQ(0, t.save(error)) << error;
  EXPECT_FALSE(t.changed());
  struct stat st;
  ASSERT_EQ(0, ::stat(file().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_FALSE(fs::exists(file() + ".tmp"));

  ScheddFairShare back(*spool_);
  EXPECT_EQ(1, back.load());
  EXPECT_EQ(3, back.count());
  EXPECT_DOUBLE_EQ(100, back.cpu("USER_alice"));
  EXPECT_DOUBLE_EQ(140, back.cpu("GROUP_staff"));
  EXPECT_FALSE(back.changed());

  VtStream s;
  s.encode();
  ASSERT_TRUE(back.route(s, 12400) && s.endofrecord(1));
  VtStream r(s.buffer().data(), s.buffer().size());
  string name;
  FairShareHashtable got("got");
  ASSERT_TRUE(r.skiprecord() && r.route(name) && got.routeFastPath(r));
  EXPECT_STREQ(ScheddFairShare::TABLE_NAME, name.c_str());
  ASSERT_EQ(3, got.count());
  FairShareData* alice = got.do_find("USER_alice");
  ASSERT_NE(nullptr, alice);
  EXPECT_EQ(12400, alice->fs_time_stamp);
  EXPECT_NEAR(100 * FairShareData::decayFactor(2400), alice->fs_cpu, 1e-9);
}

// A file that is not a sound table is logged and moved into the spool's "bad" directory:
// the table starts empty and the next save writes a sound file.
TEST_F(ScheddFairShareTest, ABadFileIsSetAsideAndTheTableStartsEmpty) {
  FairShareHashtable one("one");
  one.insert("USER_alice", new FairShareData("alice", 10, 10000, FairShare::USER, -1, 0));
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no record", "not a table"},
      {"another magic", file_of(0x12345678, ScheddFairShare::FILE_FORMAT, &one)},
      {"an unknown form", file_of(ScheddFairShare::FILE_MAGIC, 99, &one)},
      {"no records", file_of(ScheddFairShare::FILE_MAGIC, ScheddFairShare::FILE_FORMAT, nullptr)},
      {"a record cut short",
       file_of(ScheddFairShare::FILE_MAGIC, ScheddFairShare::FILE_FORMAT, &one, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ + "/bad");
    write(c.bytes);
    ScheddFairShare t(*spool_);
    t.add("held", "", 5, 10000);   // what the table held before is gone too
    EXPECT_EQ(-1, t.load());
    EXPECT_EQ(0, t.count());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(fs::exists(dir_ + "/bad/" + ScheddFairShare::FILE_NAME));
    std::string error;
    ASSERT_EQ(0, t.save(error)) << error;
    ScheddFairShare again(*spool_);
    EXPECT_EQ(1, again.load());
  }
  // A link in the file's place is not followed.
  fs::remove(file());
  fs::create_symlink("/dev/null", file());
  ScheddFairShare t(*spool_);
  EXPECT_EQ(-1, t.load());
  EXPECT_FALSE(fs::is_symlink(file()));
}

// RESET empties the table; RESTORE makes it a copy of the central manager's table, which
// may go away after.
TEST_F(ScheddFairShareTest, ResetAndRestoreReplaceTheTable) {
  ScheddFairShare t(*spool_);
  t.add("alice", "staff", 100, 10000);
  std::string error;
  ASSERT_EQ(0, t.save(error)) << error;
  t.reset();
  EXPECT_EQ(0, t.count());
  EXPECT_TRUE(t.changed());

  t.add("alice", "staff", 100, 10000);
  auto restored = std::make_unique<FairShareHashtable>("restored");
  restored->insert("USER_bob", new FairShareData("bob", 70, 11000, FairShare::USER, -1, 0));
  restored->insert("GROUP_dev", new FairShareData("dev", 20, 11000, FairShare::GROUP, -1, 0));
  ASSERT_EQ(0, t.save(error)) << error;
  t.restore(*restored);
  restored.reset();
  EXPECT_TRUE(t.changed());
  EXPECT_EQ(2, t.count());
  EXPECT_DOUBLE_EQ(-1, t.cpu("USER_alice"));
  EXPECT_DOUBLE_EQ(70, t.cpu("USER_bob"));
  EXPECT_DOUBLE_EQ(20, t.cpu("GROUP_dev"));
  ASSERT_EQ(0, t.save(error)) << error;
  ScheddFairShare back(*spool_);
  EXPECT_EQ(1, back.load());
  EXPECT_DOUBLE_EQ(70, back.cpu("USER_bob"));
  EXPECT_EQ(2, back.count());
}

}  // namespace
