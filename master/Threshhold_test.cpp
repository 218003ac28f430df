#include "master/Threshhold.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "master/FileSystemMonitor.h"
#include "log/Printer.h"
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

// A suspend threshhold's recovery gives back only its own drain: an administrator's drain
// (a control request) and another file system's stay until their holders resume them.
// Steps: A/a the administrator drains/resumes the schedd, 1/2 a threshhold falls low,
// !/@ it recovers, R the monitors are built again.
TEST(Threshhold, ARecoveryResumesOnlyWhatItsThreshholdDrained) {
  struct {
    const char* steps;
    const char* orders;   // D drain, R resume (all to the schedd)
    const char* line;     // in the log of the last step, when set
  } cases[] = {
      {"1!", "DR", "Schedd is being resumed"},
      {"A1!", "DD", "Schedd stays drained: the administrator drained it"},
      {"1A!", "DD", "Schedd stays drained: the administrator drained it"},
      {"A1!a", "DDR", nullptr},
      {"A1a!", "DDRR", "Schedd is being resumed"},
      {"12!", "DD", "Schedd stays drained: it is drained for another file system"},
      {"12!@", "DDR", "Schedd is being resumed"},
      {"1R", "DR", "the schedd they drained is resumed"},
      {"A1R", "DD", nullptr},
      {"1R!", "DR", "Schedd is resumed already"},
      {"Aa", "DR", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    RecordingMaster master;
    SuspendThreshhold t1("File System Size", "B", 100, 200, &master);
    SuspendThreshhold t2("Available Inodes", "", 100, 200, &master);
    t1.setSchedd(1);
    t2.setSchedd(1);
    std::vector<std::string> lines;
    Printer::defPrinter()->set_capture([&lines](uint64_t, const char* l) { lines.push_back(l); });
    for (const char* p = c.steps; *p; ++p) {
      lines.clear();
      switch (*p) {
        case 'A': master.drainFor(1, Master::ADMINISTRATOR); break;
        case 'a': master.resumeFor(1, Master::ADMINISTRATOR); break;
        case '1': t1.check(50, "fs1"); break;
        case '2': t2.check(50, "fs2"); break;
        case '!': t1.check(250, "fs1"); break;
        case '@': t2.check(250, "fs2"); break;
        case 'R': master.releaseThreshholdDrains(); break;
      }
    }
    Printer::defPrinter()->set_capture(nullptr);
    std::string orders;
    for (const std::string& o : master.orders) {
      EXPECT_TRUE(o == "drain 1" || o == "resume 1") << o;
      orders += o[0] == 'd' ? 'D' : 'R';
    }
    EXPECT_EQ(orders, c.orders);
    if (c.line) {
      bool found = false;
      for (const std::string& l : lines) found = found || l.find(c.line) != std::string::npos;
      EXPECT_TRUE(found) << c.line;
    }
  }
}

// Records the accounting switches (113) the threshholds of the history directory send.
class AccountingMaster : public Master {
 public:
  void enableAccounting(int on) override { switches += on ? '1' : '0'; }
  std::string switches;
};

// The size and the inode threshholds of the history directory each hold the schedd's
// accounting off: it comes back when the last recovers, or when the rebuilt monitors find
// space again. Steps: 1/2 a threshhold falls low, !/@ it recovers, R the monitors are built
// again and find space (r: they find it short again).
TEST(Threshhold, AccountingComesBackOnlyWhenNoMonitorOfTheHistoryDirectoryHoldsItOff) {
  struct {
    const char* steps;
    const char* switches;   // 0 off, 1 on
    const char* line;       // in the log of the last step, when set
  } cases[] = {
      {"1", "0", "Accounting is being turned off"},
      {"1!", "01", "Accounting is being turned on"},
      {"12!", "00", "Accounting stays off: another monitor of the history directory holds it off"},
      {"12!@", "001", "Accounting is being turned on"},
      {"1R", "01", "the accounting they turned off is turned on"},
      {"1r", "00", nullptr},
      {"R", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    AccountingMaster master;
    auto history = [&](const char* name) {
      auto* t = new SuspendThreshhold(name, "", 100, 200, &master);
      t->setHistory(1);
      return std::unique_ptr<SuspendThreshhold>(t);
    };
    auto t1 = history("File System Size"), t2 = history("Available Inodes");
    std::vector<std::string> lines;
    Printer::defPrinter()->set_capture([&lines](uint64_t, const char* l) { lines.push_back(l); });
    for (const char* p = c.steps; *p; ++p) {
      lines.clear();
      switch (*p) {
        case '1': t1->check(50, "fs1"); break;
        case '2': t2->check(50, "fs2"); break;
        case '!': t1->check(250, "fs1"); break;
        case '@': t2->check(250, "fs2"); break;
        case 'R':
        case 'r': {
          bool held = master.releaseAccountingHolders();
          t1 = history("File System Size");
          if (*p == 'r') t1->check(50, "fs1");
          master.accountingAfterRebuild(held);
          break;
        }
      }
    }
    Printer::defPrinter()->set_capture(nullptr);
    EXPECT_EQ(master.switches, c.switches);
    if (c.line) {
      bool found = false;
      for (const std::string& l : lines) found = found || l.find(c.line) != std::string::npos;
      EXPECT_TRUE(found) << c.line;
    }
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
