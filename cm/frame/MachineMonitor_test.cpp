// The machine monitor: a machine whose startd falls silent past the monitoring interval is
// marked down, and its next report brings it back.
#include <gtest/gtest.h>

#include <functional>

#include "cm/frame/cm.h"
#include "cm/model/MachineReportsFixture.h"

namespace {

using vt_test::Report;

class MonitorReports : public vt_test::MachineReportsOf<cm> {
 protected:
  void TearDown() override {
    vt_test::MachineReportsOf<cm>::TearDown();
    cm::thecm = nullptr;
  }
};

// Report, silence past the monitoring interval, report again: the machine's flags and its
// place in the server path after each event.
TEST_F(MonitorReports, ReportSilenceAndReportAgain) {
  cmMachine* m = add("rep-a");
  m->set_flag(cmMachine::SCHEDD_CONNECTED);
  struct Event {
    const char* what;
    std::function<void()> act;
    bool startd_up, on_serverpath, held, schedd_connected;
    const char* state;
  } seq[] = {
      {"first report", [&] { EXPECT_EQ(report(m, Report()), 1); }, true, true, false, true, "Idle"},
      {"silence within the interval", [&] { c->clock += 60; c->monitor_machines(60); }, true, true, false, true, "Idle"},
      {"silence past the interval", [&] { c->clock += 1; c->monitor_machines(60); }, false, false, false, false, "Down"},
      {"report again", [&] { EXPECT_EQ(report(m, Report()), 1); }, true, true, false, false, "Idle"},
      {"report of a draining startd", [&] { EXPECT_EQ(report(m, Report{"Drain"}), 1); }, true, false, false, false, "Drain"},
  };
  for (const Event& e : seq) {
    e.act();
    ASSERT_TRUE(settle(m)) << e.what;
    EXPECT_EQ(m->flag_is_set(cmMachine::STARTD_UP), e.startd_up) << e.what;
    EXPECT_EQ(m->flag_is_set(cmMachine::ON_SERVERPATH), e.on_serverpath) << e.what;
    EXPECT_EQ(m->flag_is_set(cmMachine::HELD_FROM_SERVERPATH), e.held) << e.what;
    EXPECT_EQ(m->flag_is_set(cmMachine::SCHEDD_CONNECTED), e.schedd_connected) << e.what;
    EXPECT_STREQ(m->startd_state().c_str(), e.state) << e.what;
    EXPECT_EQ(c->serverpath.count(), e.on_serverpath ? 1 : 0) << e.what;
  }
  EXPECT_EQ(m->max_starters, 2);
  EXPECT_EQ(m->startd_configtime_seen, 100);
}

}  // namespace
