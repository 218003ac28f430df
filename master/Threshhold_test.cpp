#include "master/Threshhold.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "master/FileSystemMonitor.h"
#include "master/Master.h"

namespace {

// Records its crossings.
class Counting : public Threshhold {
 public:
  Counting(int64_t low, int64_t high) : Threshhold("File System Size", "B", low, high, nullptr) {}
  void lowAction(const std::string&) override { events.push_back('L'); }
  void highAction(const std::string&) override { events.push_back('H'); }
  std::string events;
};

TEST(Threshhold, FiresOnceBelowTheLowBoundAndAgainOnlyAboveTheHighBound) {
  struct {
    std::vector<int64_t> values;
    std::string events;
  } cases[] = {
      {{150}, ""},
      {{150, 99}, "L"},
      {{150, 99, 150, 99}, "L"},          // no second low without a rise above the high bound
      {{150, 99, 201}, "LH"},
      {{150, 99, 200}, "L"},              // a value equal to a bound fires nothing
      {{150, 100}, ""},
      {{99}, "L"},                        // already low at the first check
      {{99, 201, 50, 300}, "LHLH"},
      {{int64_t{5} << 40, 99}, "L"},      // beyond 32 bits on both sides
  };
  for (const auto& c : cases) {
    Counting t(100, 200);
    for (int64_t v : c.values) t.check(v, "fs");
    EXPECT_EQ(t.events, c.events) << c.values.size() << " values";
  }
  Counting big(int64_t{5} << 40, int64_t{6} << 40);
  big.check((int64_t{5} << 40) - 1, "fs");
  EXPECT_EQ(big.events, "L");
}

TEST(Threshhold, SuspendKeepsWhatTheFileSystemHolds) {
  SuspendThreshhold s("File System Size", "B", 1, 2, nullptr);
  s.setLogs(1);
  s.setSchedd(3);   // bit 0 counts
  s.setStartd(2);
  EXPECT_EQ(s.content(), SuspendThreshhold::LOGS | SuspendThreshhold::SCHEDD);
  s.setLogs(0);
  EXPECT_EQ(s.content(), SuspendThreshhold::SCHEDD);
}

// Records the drains and resumes a threshhold orders, in their order.
class RecordingMaster : public Master {
 public:
  void sendDrainCommand(int target) override { orders.push_back("drain " + std::to_string(target)); }
  void sendResumeCommand(int target) override { orders.push_back("resume " + std::to_string(target)); }
  std::vector<std::string> orders;
};

// What the file system holds (the monitor's setters, as the master's set-up calls them)
// decides which daemons a suspend drains: the schedd (1) for the spool, the startd (4) for
// the execute directory, none for logs or accounting; the recovery resumes those same ones.
TEST(Threshhold, ASuspendDrainsTheDaemonsOfItsFileSystemAndItsRecoveryResumesThem) {
  using Setter = void (FileSystemMonitor::*)(int);
  struct {
    const char* what;
    std::vector<Setter> holds;
    std::vector<std::string> drains;   // then the resumes in the same order
  } cases[] = {
      {"nothing", {}, {}},
      {"the spool", {&FileSystemMonitor::setSchedd}, {"1"}},
      {"the execute directory", {&FileSystemMonitor::setStartd}, {"4"}},
      {"both", {&FileSystemMonitor::setStartd, &FileSystemMonitor::setSchedd}, {"1", "4"}},
      {"logs and accounting",
       {&FileSystemMonitor::setLogs, &FileSystemMonitor::setSavelogs, &FileSystemMonitor::setHistory,
        &FileSystemMonitor::setReservationHistory},
       {}},
      {"everything",
       {&FileSystemMonitor::setLogs, &FileSystemMonitor::setSchedd, &FileSystemMonitor::setStartd,
        &FileSystemMonitor::setHistory},
       {"1", "4"}},
  };
  vt_test::TempDir d;
  ASSERT_TRUE(d.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingMaster master;
    UiList<FileSystemMonitor> list;
    FileSystemMonitor* m = FileSystemSizeMonitor::create(d.path(), list);
    ASSERT_NE(m, nullptr);
    auto* suspend = new SuspendThreshhold("File System Size", "B", 100, 200, &master);
    m->addThreshhold(new NotifyThreshhold("File System Size", "B", 100, 200, nullptr));
    m->addThreshhold(suspend);
    for (Setter set : c.holds) (m->*set)(1);
    std::vector<std::string> drains, resumes;
    for (const std::string& t : c.drains) {
      drains.push_back("drain " + t);
      resumes.push_back("resume " + t);
    }
    suspend->check(50, "fs");
    EXPECT_EQ(master.orders, drains);
    master.orders.clear();
    suspend->check(60, "fs");   // still low: nothing more
    suspend->check(150, "fs");  // between the bounds: nothing yet
    EXPECT_TRUE(master.orders.empty());
    suspend->check(250, "fs");
    EXPECT_EQ(master.orders, resumes);
    while (FileSystemMonitor* x = list.delete_first()) delete x;
  }
}

TEST(FileSystemMonitor, DirectoriesOfOneFileSystemShareOneMonitor) {
  vt_test::TempDir d;
  ASSERT_TRUE(d.ok());
  UiList<FileSystemMonitor> list;
  FileSystemMonitor* a = FileSystemSizeMonitor::create(d.path(), list);
  FileSystemMonitor* b = FileSystemSizeMonitor::create(d.path() + "/.", list);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(a->directories(), (std::vector<std::string>{d.path(), d.path() + "/."}));
  EXPECT_EQ(FileSystemSizeMonitor::create(d.file("missing"), list), nullptr);
  EXPECT_EQ(list.count, 1);
  // The first check names the file system and its directories, and measures it.
  Counting* t = new Counting(INT64_MAX, INT64_MAX);
  a->addThreshhold(t);
  a->check();
  EXPECT_EQ(t->events, "L");
  EXPECT_GT(t->current(), 0);
  EXPECT_NE(a->description().find("Directory(ies) =" + d.path() + ", " + d.path() + "/."),
            std::string::npos) << a->description();
  while (FileSystemMonitor* m = list.delete_first()) delete m;
}

}  // namespace
