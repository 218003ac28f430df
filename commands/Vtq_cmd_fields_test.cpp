/*
 * Compares field values and whole listings with exact expected text, trailing blanks included.
 * Fixture supplies one completed serial step with its job, machine and core; a test changes what
 * it needs and then calls GetFieldValue or runs a listing inside printed, which hands back the
 * text. The listings share the global columns and W_option, so SetUp restores both before each
 * test. Within a test the widths carry over from one call to the next, and the -W checks depend on
 * that order.
 */
#include "commands/Vtq_cmd_fields.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/Vtq_cmd_columns.h"
#include "commands/Vtq_cmd_status.h"
#include "model/Step.h"

namespace {

constexpr time_t kQueued = 1709283900;     // 1 March 2024, 09:05 UTC
constexpr time_t kDispatched = 1709287500; // 10:05
constexpr time_t kCompleted = 1709291100;  // 11:05

// One job of one step, filled as an answer would fill it: a completed serial step on a
// machine with a domain.
struct Fixture {
  // The records point at one another inside this object: the step at its job, core and machine,
  // the job back at the step. A copy would still point into the original, so each test or table
  // row builds its own Fixture and passes it by reference.
  VTQ_JOB job;
  VTQ_STEP step;
  VTQ_MACH mach;
  Step core;   // the step the answer carried: the Ketra values are read there

  // Fields not set here keep their defaults, and the table of values leans on them: the unchanged
  // step counts as serial, has 0 windows and is not favored.
  Fixture() {
    step.step = &core;
    job.job_number = 12;
    job.job_name = "nightly";
    job.owner = "erin";
    job.unix_group = "staff";
    job.queue_date = kQueued;
    job.scheduling_cluster = "east";
    job.submitting_cluster = "west";
    job.requested_cluster = "north";
    job.submitting_user = "erin@west";
    job.sending_cluster = "south";
    step.job_rec = &job;
    // Repeated from the job because the raw id is put together from the step's own host and
    // numbers, not from the job record.
    step.job_number = 12;
    step.step_number = 3;
    step.id_host = "sched1.example.com";
    step.step_name = "build";
    step.state = VTQ_COMPLETED;
    step.dispatch_time = kDispatched;
    step.completion_date = kCompleted;
    step.completion_code = 7;
    step.user_priority = 50;
    step.image_size = 4096;
    step.class_name = "batch";
    step.group = "dev";
    step.account = "acct9";
    step.reservation_id = "sched1.example.com.4.r";
    mach.name = "node1.example.com";
    step.machines.push_back(&mach);
    job.steps.push_back(&step);
  }
};

class VtqFields : public ::testing::Test {
 protected:
  // The dates are formatted in local time, so the zone is fixed to make 1709283900 read as 09:05
  // on each machine; tzset makes the C library take up the new TZ. The columns are set up anew
  // because an earlier test may have widened them.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    init_default_disp_recs();
    W_option = 0;
  }
  // W_option is a global, and some tests leave it at 1; clearing it here keeps it from reaching
  // code that runs after this class.
  void TearDown() override { W_option = 0; }

  // The fixture's step as a Ketra step whose bridge job runs on a booted partition.
  static void ketra(Fixture& x) {
    // Both halves are needed: type 4 opens the Ketra categories in GetFieldValue, and the values
    // themselves come from the core. The signature fits Row::change, so the table can name this
    // function directly.
    x.step.job_type = 4;
    x.step.state = VTQ_RUNNING;
    x.core.set_ktPartitionId("VT26122900000001");
    x.core.set_ktPartitionState(Step::KT_PARTITION_READY);
    x.core.set_ktJobState(Step::KT_JOB_RUNNING);
    x.core.set_ktSize(1024);
  }

  // Runs the callback and returns what reached stderr, where the listings end up. Several calls
  // made in one callback come back as one text, which also checks their order.
  static std::string printed(const std::function<void()>& print) {
    testing::internal::CaptureStderr();
    print();
    return testing::internal::GetCapturedStderr();
  }
};

// Every category's -f and -r value, on the fixture changed as each row says.
TEST_F(VtqFields, ValuesOfEachCategory) {
  // f is the text expected with raw 0 and r the one with raw 1; what names the row when a check
  // fails.
  struct Row {
    const char* what;
    int bit;
    std::function<void(Fixture&)> change;
    const char* f;
    const char* r;
  };
  auto none = [](Fixture&) {};
  // The bits are written as numbers because the enum is local to the other source file, so the
  // table also pins each number to its category. 0x80000000 does not fit an int and needs the
  // cast. The unchanged step is completed, hence the rows on where it runs must first set another
  // state. Rows that call ketra and then set type 0 leave the partition in the core, which shows
  // that the type alone hides it.
  const std::vector<Row> rows = {
      {"job name", 0x1, none, "nightly", "nightly"},
      {"step name", 0x2, none, "build", "build"},
      {"id: -r keeps the domain", 0x4, none, "sched1.12.3", "sched1.example.com.12.3"},
      {"owner", 0x8, none, "erin", "erin"},
      {"state", 0x10, none, "C", "C"},
      {"held idle step", 0x10, [](Fixture& x) { x.step.state = VTQ_IDLE; x.step.flags = VTQ_USER_HOLD; },
       "H", "H"},
      {"queue date", 0x20, none, "03/01 09:05", "03/01/2024 09:05"},
      {"dispatch date", 0x40, none, "03/01 10:05", "03/01/2024 10:05"},
      {"no dispatch date", 0x40, [](Fixture& x) { x.step.dispatch_time = 0; }, "", ""},
      {"negative date", 0x40, [](Fixture& x) { x.step.dispatch_time = -5; }, "", ""},
      {"completion date of a completed step", 0x100, none, "03/01 11:05", "03/01/2024 11:05"},
      {"completion date of a rejected step", 0x100, [](Fixture& x) { x.step.state = VTQ_REJECTED; },
       "03/01 11:05", "03/01/2024 11:05"},
      {"completion date of a running step", 0x100, [](Fixture& x) { x.step.state = VTQ_RUNNING; }, "", ""},
      {"hold until", 0x200, [](Fixture& x) { x.step.hold_until = kQueued; }, "03/01 09:05",
       "03/01/2024 09:05"},
      {"completion code", 0x400, none, "7", "7"},
      {"completion code clipped", 0x400, [](Fixture& x) { x.step.completion_code = 1234; }, "999", "1234"},
      {"negative completion code", 0x400, [](Fixture& x) { x.step.completion_code = -9; }, "-1", "-9"},
      {"completion code of a rejected step", 0x400, [](Fixture& x) { x.step.state = VTQ_REJECTED; }, "", ""},
      {"completion code of a running step", 0x400,
       [](Fixture& x) { x.step.state = VTQ_RUNNING; x.step.completion_code = 1234; }, "", ""},
      {"priority", 0x800, [](Fixture& x) { x.step.user_priority = 5000; }, "999", "5000"},
      {"image size", 0x1000, none, "4096", "4096"},
      {"image size just below 10^11", 0x1000, [](Fixture& x) { x.step.image_size = 99999999999; },
       "99999999999", "99999999999"},
      {"image size just above 10^11", 0x1000, [](Fixture& x) { x.step.image_size = 100000000001; },
       "1.000e+11", "100000000001"},
      {"serial", 0x2000, none, "SER", "Serial"},
      {"MPICH parallel", 0x2000, [](Fixture& x) { x.step.job_type = 1; x.step.mpich = 1; }, "PAR",
       "MPICH Parallel"},
      {"parallel", 0x2000, [](Fixture& x) { x.step.job_type = 1; }, "PAR", "General Parallel"},
      {"PVM", 0x2000, [](Fixture& x) { x.step.job_type = 2; }, "PVM3", "PVM3"},
      {"Ketra type", 0x2000, [](Fixture& x) { x.step.job_type = 4; }, "", ""},
      {"machines", 0x4000, none, "1", "1"},
      {"no machines", 0x4000, [](Fixture& x) { x.step.machines.clear(); }, "0", "0"},
      {"windows", 0x8000, none, "0", "0"},
      {"class", 0x10000, none, "batch", "batch"},
      {"group", 0x20000, none, "dev", "dev"},
      {"unix group", 0x40000, none, "staff", "staff"},
      {"account", 0x80000, none, "acct9", "acct9"},
      {"running on: active", 0x100000, [](Fixture& x) { x.step.state = VTQ_RUNNING; }, "node1",
       "node1.example.com"},
      {"running on: idle", 0x100000, [](Fixture& x) { x.step.state = VTQ_IDLE; }, "(alloc)", "(alloc)"},
      {"running on: ended", 0x100000, none, "", ""},
      {"running on: nameless machine", 0x100000,
       [](Fixture& x) { x.step.state = VTQ_RUNNING; x.mach.name.clear(); }, "", ""},
      {"reservation", 0x200000, none, "sched1.example.com.4.r", "sched1.example.com.4.r"},
      {"scheduling cluster", 0x400000, none, "east", "east"},
      {"submitting cluster", 0x800000, none, "west", "west"},
      {"requested cluster", 0x1000000, none, "north", "north"},
      {"submitting user", 0x2000000, none, "erin@west", "erin@west"},
      {"sending cluster", 0x4000000, none, "south", "south"},
      {"not favored", 0x8000000, none, "No", "No"},
      {"favored", 0x8000000, [](Fixture& x) { x.step.flags = VTQ_FAVORED; }, "Yes", "Yes"},
      {"Ketra state of a step without a partition", 0x10000000, [](Fixture& x) { x.step.job_type = 4; },
       "", ""},
      {"Ketra size", static_cast<int>(0x80000000u), [](Fixture& x) { x.step.job_type = 4; }, "", ""},
      {"Ketra job state", 0x10000000, ketra, "RU", "RU"},
      {"Ketra job starting", 0x10000000,
       [](Fixture& x) { ketra(x); x.core.set_ktJobState(Step::KT_JOB_STARTING); }, "ST", "ST"},
      {"partition state", 0x20000000, ketra, "RE", "RE"},
      {"partition booting", 0x20000000,
       [](Fixture& x) { ketra(x); x.core.set_ktPartitionState(Step::KT_PARTITION_CONFIGURING); }, "CO", "CO"},
      {"partition state of a step without a partition", 0x20000000,
       [](Fixture& x) { ketra(x); x.core.set_ktPartitionId(""); }, "", ""},
      {"partition", 0x40000000, ketra, "VT26122900000001", "VT26122900000001"},
      {"partition size", static_cast<int>(0x80000000u), ketra, "1024", "1024"},
      {"partition size 0", static_cast<int>(0x80000000u), [](Fixture& x) { ketra(x); x.core.set_ktSize(0); },
       "", ""},
      {"a serial step shows no partition", 0x40000000, [](Fixture& x) { ketra(x); x.step.job_type = 0; }, "", ""},
      {"nor its states", 0x10000000, [](Fixture& x) { ketra(x); x.step.job_type = 0; }, "", ""},
      {"partition escaped", 0x40000000, [](Fixture& x) { ketra(x); x.core.set_ktPartitionId("VT\x1b[2J"); },
       "VT\\x1b[2J", "VT\\x1b[2J"},
      {"no category", 0x80, none, "", ""},
      {"job fields without a job record", 0x1, [](Fixture& x) { x.step.job_rec = nullptr; }, "", ""},
      {"control characters escaped", 0x1, [](Fixture& x) { x.job.job_name = "a\nb\x1b"; },
       "a\\nb\\x1b", "a\\nb\\x1b"},
  };
  // A new Fixture for each row keeps one row's change out of the next. Both forms can be read from
  // the same step, since GetFieldValue takes it as const.
  for (const Row& row : rows) {
    Fixture x;
    row.change(x);
    EXPECT_EQ(row.f, GetFieldValue(&x.step, row.bit, 0)) << row.what;
    EXPECT_EQ(row.r, GetFieldValue(&x.step, row.bit, 1)) << row.what;
  }
}

// vtq -f jn id st: the columns at their widths, one blank apart; a long job name is cut to
// its column without -W and widens it with -W for the rest of the cycle.
TEST_F(VtqFields, ColumnsOfTheFieldListing) {
  Fixture x;
  const int bits[] = {0x1, 0x4, 0x10};
  // Heading and underline work without a step. The columns start at widths 20, 24 and 2, so the
  // one-letter state is padded and a blank stands before the newline.
  EXPECT_EQ(printed([&] {
              Display_F_Format(VTQ_LIST_HEADING, nullptr, bits, 3);
              Display_F_Format(VTQ_LIST_UNDERLINE, nullptr, bits, 3);
              Display_F_Format(VTQ_LIST_ROW, &x.step, bits, 3);
            }),
            "Job Name             Step Id                  ST\n"
            "-------------------- ------------------------ --\n"
            "nightly              sched1.12.3              C \n");

  // 25 characters for a column of 20: without -W the last five, "name!", are lost.
  x.job.job_name = "twenty_five_letters_name!";
  EXPECT_EQ(printed([&] { Display_F_Format(VTQ_LIST_ROW, &x.step, bits, 3); }),
            "twenty_five_letters_ sched1.12.3              C \n");

  // -W: a measuring pass widens, the heading follows; the ST column keeps its width.
  W_option = 1;
  // Shows as CP, which fills the two places that C left padded.
  x.step.state = VTQ_COMPLETE_PENDING;
  EXPECT_EQ(printed([&] { Display_F_Format(VTQ_LIST_MEASURE, &x.step, bits, 3); }), "");
  // Entry 28 is the job name's column, taken from 20 to 25 by the measuring call above, before
  // anything is printed.
  EXPECT_EQ(25, dispRecs[28].width);
  // "Job Name" has only 8 letters, yet the heading leaves the column at 25: its resize does not
  // narrow what the measuring widened.
  EXPECT_EQ(printed([&] {
              Display_F_Format(VTQ_LIST_HEADING, nullptr, bits, 3);
              Display_F_Format(VTQ_LIST_ROW, &x.step, bits, 3);
            }),
            "Job Name                  Step Id                  ST\n"
            "twenty_five_letters_name! sched1.12.3              CP\n");
  // A shorter value does not narrow the column either: 5 letters are padded to 25.
  x.job.job_name = "short";
  EXPECT_EQ(printed([&] { Display_F_Format(VTQ_LIST_ROW, &x.step, bits, 3); }),
            "short                     sched1.12.3              CP\n");

  // Nothing for a row without a step.
  EXPECT_EQ(printed([&] { Display_F_Format(VTQ_LIST_ROW, nullptr, bits, 3); }), "");
}

// vtq -f KT PT BB BS: the Ketra columns at their widths (the partition cut to 16, the size
// padded to 6); -W widens the partition column to its value; -r the same values raw.
TEST_F(VtqFields, KetraColumns) {
  Fixture x;
  ketra(x);
  const int bits[] = {0x10000000, 0x20000000, 0x40000000, static_cast<int>(0x80000000u)};
  // The partition id has exactly 16 characters and fills its column; 1024 is padded to 6, and so
  // is the heading "Size".
  EXPECT_EQ(printed([&] {
              Display_F_Format(VTQ_LIST_HEADING, nullptr, bits, 4);
              Display_F_Format(VTQ_LIST_UNDERLINE, nullptr, bits, 4);
              Display_F_Format(VTQ_LIST_ROW, &x.step, bits, 4);
            }),
            "KT PT Partition        Size  \n"
            "-- -- ---------------- ------\n"
            "RU RE VT26122900000001 1024  \n");
  // Both values are now too long for their columns, with different results: the id of 18
  // characters is cut to 16, while the size of 7 digits is printed whole and runs past its 6
  // places.
  x.core.set_ktPartitionId("VT2612290000000123");
  x.core.set_ktSize(2048000);
  EXPECT_EQ(printed([&] { Display_F_Format(VTQ_LIST_ROW, &x.step, bits, 4); }),
            "RU RE VT26122900000001 2048000\n");
  // The raw line takes no widths, so the id that was cut above appears in full.
  EXPECT_EQ(printed([&] { Display_R_Format(&x.step, bits, 4); }), "RU!RE!VT2612290000000123!2048000\n");
  W_option = 1;
  // Of these four categories only the partition is in the mask that -W widens, so its column grows
  // from 16 to 18. No heading call is needed in between, since the row reads the same column.
  EXPECT_EQ(printed([&] { Display_F_Format(VTQ_LIST_MEASURE, &x.step, bits, 4); }), "");
  EXPECT_EQ(printed([&] { Display_F_Format(VTQ_LIST_ROW, &x.step, bits, 4); }),
            "RU RE VT2612290000000123 2048000\n");
  // A Ketra step that holds no partition yet: its columns are empty.
  x.core.resetKtData();
  // The step is still of type 4, but its core no longer has an id or a size: four empty fields
  // with three separators between them.
  EXPECT_EQ(printed([&] { Display_R_Format(&x.step, bits, 4); }), "!!!\n");
}

// vtq -r id jn: the whole host, its numbers, "!" between the fields and none after the
// last; an empty field keeps its place.
TEST_F(VtqFields, RawLines) {
  Fixture x;
  const int bits[] = {0x4, 0x1, 0x40, 0x400};
  // A zero date makes the third field empty, which shows as two separators side by side.
  x.step.dispatch_time = 0;
  // Above the 999 at which the aligned listing clips, so it proves that the raw form does not.
  x.step.completion_code = 1234;
  EXPECT_EQ(printed([&] { Display_R_Format(&x.step, bits, 4); }),
            "sched1.example.com.12.3!nightly!!1234\n");
  const int one[] = {0x1};
  // A single field gets no separator, and the null step adds not even an empty line.
  EXPECT_EQ(printed([&] {
              Display_R_Format(&x.step, one, 1);
              Display_R_Format(nullptr, one, 1);
            }),
            "nightly\n");
}

// vtq -p: the five headings at their widths, the rows of the nonempty history lines (an
// empty line skipped, fields past the fifth dropped, a long preemptor cut at 64, a short
// line padded), then one empty line.
TEST_F(VtqFields, PreemptionListing) {
  Fixture x;
  const std::string preemptor(70, 'p');
  // The records cover a full line, an empty one, one with a sixth field and one that stops after
  // two. The last has no newline, so the split at the end of the text is tested as well.
  x.step.preempt_history =
      "Pmpt#03/01 09:05#sched1.example.com.14.0#03/01 09:30#C\n"
      "\n"
      "Rsm#03/01 10:00#" + preemptor + "#03/01 10:40#R#extra\n"
      "Pmpt#03/01 11:00";
  const std::string blank64(64, ' ');
  // Mode 0x100 does not ask for Ketra steps alone, so this serial step gets its rows. The widths
  // are 5, 11, 64, 14 and 2. In the last row the 18 blanks after the preemptor are a separator, 14
  // places, another separator and 2 places.
  EXPECT_EQ(printed([&] {
              DisplayStepPmpt(VTQ_LIST_HEADING, nullptr, 0x100);
              DisplayStepPmpt(VTQ_LIST_UNDERLINE, nullptr, 0x100);
              DisplayStepPmpt(VTQ_LIST_ROW, &x.step, 0x100);
            }),
            "Event Time        Preemptor" + std::string(55, ' ') + " Preemptor End  ST\n" +
                "----- ----------- " + std::string(64, '-') + " -------------- --\n" +
                "Pmpt  03/01 09:05 sched1.example.com.14.0" + std::string(41, ' ') +
                " 03/01 09:30    C \n" +
                "Rsm   03/01 10:00 " + std::string(64, 'p') + " 03/01 10:40    R \n" +
                "Pmpt  03/01 11:00 " + blank64 + "                  \n" +
                "\n");

  // An empty history: the closing line alone; no job record, or -b and a step that is no
  // Ketra step: nothing.
  x.step.preempt_history.clear();
  EXPECT_EQ(printed([&] { DisplayStepPmpt(VTQ_LIST_ROW, &x.step, 0x100); }), "\n");
  x.step.preempt_history = "Pmpt#t#s#e#C";
  // The step is still serial, so mode 0x80 returns before the history is read and even the closing
  // empty line is left out.
  EXPECT_EQ(printed([&] { DisplayStepPmpt(VTQ_LIST_ROW, &x.step, 0x80); }), "");
  // The type is the only change, and the same history now prints its row and the closing line.
  x.step.job_type = 4;
  EXPECT_EQ(printed([&] { DisplayStepPmpt(VTQ_LIST_ROW, &x.step, 0x80); }),
            "Pmpt  t           s" + std::string(63, ' ') + " e              C \n\n");
  // Without a job record the step is passed over in mode 0x100 too, although its history is still
  // filled.
  x.step.job_rec = nullptr;
  EXPECT_EQ(printed([&] { DisplayStepPmpt(VTQ_LIST_ROW, &x.step, 0x100); }), "");
  EXPECT_EQ(printed([&] { DisplayStepPmpt(VTQ_LIST_ROW, nullptr, 0x100); }), "");
}

}  // namespace
