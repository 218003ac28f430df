// A schedd's fair share table (153) and its ScheddInfo answer (19) the way the listener runs
// them: the schedd's record on one end of a socket pair, the command table's handler on the
// other, the answer read back; the central manager's table is looked at afterwards.
#include "cm/status/SendFairShareDataInboundTransaction.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/VtStream.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"
#include "net/MachineQueue.h"
#include "net/TransAction.h"
#include "sync/Clock.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/fairshare/cmFairShareHashtable.h"
#include "cm/model/cmMachine.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/status/StatusTestSupport.h"
#include "cm/status/cmStatus.h"

namespace {

class FairShareDataTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }
  // A central manager with FAIR_SHARE_TOTAL_SHARES = shares and an interval of 2 hours; its
  // fair share table made when table is set.
  void boot(int shares, bool table) {
    stop();
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nSCHEDULER_TYPE = BACKFILL\n"
                            "FAIR_SHARE_INTERVAL = 2\nFAIR_SHARE_TOTAL_SHARES = " +
                            std::to_string(shares) + "\nmachine fsched {\n  schedd_runs_here = true\n}\n");
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    if (table) {
      global = std::make_unique<cmFairShareHashtable>("globalCMFairShareHashtable");
      cmFairShareHashtable::install(global.get());
    }
    schedd = static_cast<cmMachine*>(Machine::get_machine("fsched"));
  }
  void stop() {
    cmFairShareHashtable::install(nullptr);
    global.reset();
    if (schedd) {
      schedd->localQueue()->drain(10000);
      schedd->rel_ref(nullptr);
      schedd = nullptr;
    }
    if (!c) return;
    // The user and group records outlive the model: its steps leave them with it.
    vt_test::end_all_jobs(c.get());
    vt_test::keep_records(c.get());
    c.reset();
    cmStatus::thestatus = nullptr;
  }

  // One record of code from the schedd; the ints of its answer.
  std::vector<int> transact(int code, const std::function<void(VtStream&)>& fields, int reply_ints) {
    return vt_test::serve_status_record(code, schedd, fields, reply_ints, VT_PROTOCOL_VERSION, false, 0);
  }

  // The schedd's table: alice's 120.5 CPU seconds as of now.
  static void write_table(VtStream& s) {
    string name("fsched_table");
    FairShareHashtable t("fsched_table");
    FairShareData* d = new FairShareData(string("alice"), 120.5, Clock::now(), FairShare::USER, -1, 0);
    t.insert(d->fs_key, d, "test");
    ASSERT_TRUE(s.route(name));
    ASSERT_TRUE(t.routeFastPath(s, "test"));
  }
  int records() {
    if (!global) return 0;
    global->readLock("test");
    int n = global->count();
    global->unlock("test");
    return n;
  }
  bool contributed() {
    if (!global) return false;
    global->readLock("test");
    bool known = global->contributing_schedds.find(string("fsched")) != global->contributing_schedds.end();
    global->unlock("test");
    return known;
  }

  std::unique_ptr<cmStatus> c;
  std::unique_ptr<cmFairShareHashtable> global;
  cmMachine* schedd = nullptr;
};

// The acknowledgement is the interval while fair share is on, 0 while it is off (the table
// is read and dropped) and -1 for a record that does not read (nothing merged); the
// ScheddInfo answer carries the same interval or 0.
TEST_F(FairShareDataTest, TheAcknowledgementTellsTheScheddWhatBecameOfItsTable) {
  auto garbage_table = [](VtStream& s) {
    string name("fsched_table");
    int not_a_table = 77;
    ASSERT_TRUE(s.route(name) && s.route(not_a_table));
  };
  auto no_name = [](VtStream& s) {
    int not_a_name = 5;
    ASSERT_TRUE(s.route(not_a_name));
  };
  const struct Row {
    const char* what;
    int shares;
    bool table;
    std::function<void(VtStream&)> record;
    int ack, info;
    bool merged;
    const char* line;
  } rows[] = {
      {"on", 100, true, write_table, 2, 2, true, "FAIRSHARE: SendFairShareDataInboundTransaction: Send ack=2 to fsched"},
      {"off", 0, true, write_table, 0, 0, false,
       "Data in CM::fsched_table from fsched is rejected as Fair Share Scheduling is not on."},
      {"no table made yet", 100, false, write_table, 0, 0, false, "is rejected as Fair Share Scheduling is not on."},
      {"not a table", 100, true, garbage_table, -1, 2, false,
       "FAIRSHARE_WARNING: SendFairShareDataInboundTransaction: Failed to receive data in CM::fsched_table from fsched."},
      {"not a name", 100, true, no_name, -1, 2, false, "Failed to route table_name (108001)"},
  };
  for (const Row& r : rows) {
    boot(r.shares, r.table);
    vt_test::PrinterCapture cap;
    cap.printer()->add_flags(D_FAIRSHARE);
    EXPECT_EQ(std::vector<int>{r.ack}, transact(153, r.record, 2)) << r.what;
    EXPECT_EQ(records(), r.merged ? 1 : 0) << r.what;
    EXPECT_EQ(contributed(), r.merged) << r.what;
    EXPECT_EQ(cap.count_containing(r.line), 1) << r.what << ": " << r.line;
    // The schedd's own report is answered with the same interval.
    VtStream out;
    VtMachine report;
    report.set_schedd_state(0);
    ASSERT_TRUE(out.route(static_cast<Element&>(report)) && out.endofrecord(1));
    std::string buffer(reinterpret_cast<const char*>(out.buffer().data()), out.buffer().size());
    EXPECT_EQ(std::vector<int>{r.info}, transact(19, [&](VtStream& s) {
                datum d;
                d.dptr = const_cast<char*>(buffer.data());
                d.dsize = static_cast<int>(buffer.size());
                ASSERT_TRUE(s.route(d));
              }, 1)) << r.what;
  }
}

// The schedd's newer table replaces its contribution: the record holds the last one, not
// the sum of both.
TEST_F(FairShareDataTest, ALaterTableReplacesTheScheddsContribution) {
  boot(100, true);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(std::vector<int>{2}, transact(153, write_table, 1));
  global->readLock("test");
  FairShareData* d = global->do_find(FairShare::formKey(string("alice"), FairShare::USER));
  ASSERT_NE(d, nullptr);
  EXPECT_NEAR(d->fs_cpu, 120.5, 0.5);
  global->unlock("test");
}

}  // namespace
