// The standard listing of a few jobs, whole, as vtq prints it for one answer.
#include "commands/Vtq_cmd_display.h"

#include <gtest/gtest.h>

#include "tests/support/ModelSupport.h"
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/VtQueryJobs.h"
#include "commands/Vtq_cmd_columns.h"
#include "commands/Vtq_cmd_status.h"
#include "core/VtStream.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/VtMachine.h"

namespace {

VtMachine* machine_named(const char* name) { return vt_test::vt_machine_named(name); }

struct StepSpec {
  int state;
  int sysprio;
  const char* cls;
  const char* machine;   // null: none
  int job_type = 0;
  int cpu_seconds = -1;  // -1: no rusage given
};

class VtqListing : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    saved_tz = tz ? tz : "";
    had_tz = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
    init_default_disp_recs();
    W_option = 0;
    first_trip = 1;
    free_query_status_lines();
  }
  void TearDown() override {
    for (Job* j : jobs) j->rel_ref("test");
    free_query_status_lines();
    W_option = 0;
    if (had_tz)
      setenv("TZ", saved_tz.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  Job* job(const char* id, const char* owner, int queue_date, const std::vector<StepSpec>& steps) {
    Job* j = new Job();
    j->get_ref("test");
    j->set_id(id);
    j->set_owner(owner);
    j->set_queueDate(queue_date);
    int n = 0;
    for (const StepSpec& spec : steps) {
      Step* s = new Step();
      s->set_id(j->id() + "." + string(n));
      s->set_number(n++);
      s->set_state(spec.state);
      s->set_jobType(spec.job_type);
      s->set_newSysprio(spec.sysprio);
      s->takeNewSysprio();
      s->stepVars().set_step_class(spec.cls);
      s->stepVars().set_user_priority(50);
      if (spec.machine) s->addMachine(machine_named(spec.machine), spec.state);
      if (spec.cpu_seconds >= 0) {
        VtRusage u;
        u.utime_sec = spec.cpu_seconds;
        s->set_rusage(VtRusage(), u);
      }
      j->addStep(s);
    }
    jobs.push_back(j);
    return j;
  }
  std::string listing(int mode, int query_all_jobs = 1) {
    testing::internal::CaptureStderr();
    DisplayJobInfo(jobs, VTQ_FORMAT_STANDARD, mode, query_all_jobs);
    return testing::internal::GetCapturedStderr();
  }
  std::vector<Job*> jobs;
  std::string saved_tz;
  bool had_tz = false;
};

// Rows sorted by state, then falling SYSPRIO, then rising queue date, whatever the
// answer's order; an idle step with machines shows "(alloc)", a completed one none; the
// summary counts the completed step not at all.
TEST_F(VtqListing, StandardListingSortedWithItsSummary) {
  job("nodeA.example.com.12", "alice", 1700000000,  // 11/14 22:13
      {{Step::IDLE, 5, "short", nullptr}, {Step::COMPLETED, 0, "short", nullptr},
       {Step::RUNNING, 1, "averyveryverylongclass", "lst-node1.example.com"}});
  job("nodeB.example.com.3", "bob", 1699990000,  // 11/14 19:26
      {{Step::IDLE, 5, "long", "lst-node2.example.com"}, {Step::IDLE, 9, "long", nullptr},
       {Step::HOLD, 0, "long", nullptr}});
  const int before = vtq_step_totals.total;
  EXPECT_EQ(
      "Id                       Owner      Submitted   ST PRI Class        Running On \n"
      "------------------------ ---------- ----------- -- --- ------------ -----------\n"
      "nodeA.12.2               alice      11/14 22:13 R  50  averyveryver lst-node1  \n"
      "nodeB.3.1                bob        11/14 19:26 I  50  long                    \n"
      "nodeB.3.0                bob        11/14 19:26 I  50  long         (alloc)    \n"
      "nodeA.12.0               alice      11/14 22:13 I  50  short                   \n"
      "nodeB.3.2                bob        11/14 19:26 H  50  long                    \n"
      "nodeA.12.1               alice      11/14 22:13 C  50  short                   \n"
      "\n"
      "5 job step(s) in queue, 3 waiting, 0 pending, 1 running, 1 held, 0 preempted\n",
      listing(1));
  EXPECT_EQ(vtq_step_totals.total, before + 5);   // the process-wide counts
}

// -W: the variable columns are as wide as their widest value, identifiers whole.
TEST_F(VtqListing, WideListingMeasuresEveryRowFirst) {
  job("nodeA.example.com.12", "alice", 1700000000, {{Step::IDLE, 0, "averyveryverylongclass", nullptr}});
  W_option = 1;
  const std::string out = listing(1, 0);
  EXPECT_NE(out.find("Class                  "), std::string::npos) << out;
  EXPECT_NE(out.find("averyveryverylongclass"), std::string::npos) << out;
  EXPECT_NE(out.find("1 job step(s) in query"), std::string::npos) << out;
}

// -x: rows in the answer's order, printed at once, with the job's CPU time; no summary.
TEST_F(VtqListing, ScheddFormKeepsAnswerOrderAndShowsCpu) {
  job("nodeA.example.com.12", "alice", 1700000000,
      {{Step::IDLE, 0, "verylongclass", nullptr},
       {Step::RUNNING, 0, "short", "lst-node3.example.com", 0, 3725}});
  EXPECT_EQ(
      "Id                Owner     Submitted   ST PRI Class    Running On Job CPU      \n"
      "----------------- --------- ----------- -- --- -------- ---------- -------------\n"
      "nodeA.12.0        alice     11/14 22:13 I  50  verylong            none recorded\n"
      "nodeA.12.1        alice     11/14 22:13 R  50  short    lst-node3  01:02:05     \n",
      listing(VTQ_MODE_SCHEDD));
}

// -b: only Ketra steps, their Ketra columns empty.
TEST_F(VtqListing, KetraFormListsKetraStepsOnly) {
  job("nodeA.example.com.12", "alice", 1700000000,
      {{Step::IDLE, 0, "short", nullptr, 0}, {Step::IDLE, 0, "short", nullptr, 4}});
  const std::string out = listing(VTQ_MODE_KETRA);
  EXPECT_EQ(
      "Id                       Owner      Submitted   VT KT PT Partition        Size  \n"
      "________________________ __________ ___________ __ __ __ ________________ ______\n"
      "nodeA.12.1               alice      11/14 22:13 I                               \n"
      "\n"
      "2 job step(s) in queue, 2 waiting, 0 pending, 0 running, 0 held, 0 preempted\n",
      out);
}

// -b: a Ketra step that is not idle and holds a partition shows the first two letters of
// its bridge job's and its partition's states, the partition and its size; an idle step
// that holds one, and a running one that holds none, show the four columns empty; a serial
// step shows no row. -W widens the partition column to the longest partition.
TEST_F(VtqListing, KetraFormShowsThePartitionsTheStepsHold) {
  job("nodeA.example.com.12", "alice", 1700000000,
      {{Step::RUNNING, 3, "short", nullptr, 4}, {Step::IDLE, 0, "short", nullptr, 4},
       {Step::STARTING, 2, "short", nullptr, 4}, {Step::RUNNING, 1, "short", nullptr, 4},
       {Step::RUNNING, 0, "short", "lst-node1.example.com", 0}});
  struct Held {
    const char* partition;
    int state, job_state, size;
  };
  const Held held[] = {{"VT26122900000001", Step::KT_PARTITION_READY, Step::KT_JOB_RUNNING, 1024},
                       {"VT26122900000002", Step::KT_PARTITION_FREE, Step::KT_JOB_IDLE, 512},
                       {"VT26122900000003", Step::KT_PARTITION_CONFIGURING, Step::KT_JOB_IDLE, 32},
                       {"", Step::KT_PARTITION_FREE, Step::KT_JOB_IDLE, 0},
                       {"VT26122900000005", Step::KT_PARTITION_READY, Step::KT_JOB_RUNNING, 64}};
  JobStepList::cursor_t cur = nullptr;
  int i = 0;
  for (Step* s = jobs[0]->getFirstStep(cur); s; s = jobs[0]->getNextStep(cur), ++i) {
    s->set_ktPartitionId(held[i].partition);
    s->set_ktPartitionState(held[i].state);
    s->set_ktJobState(held[i].job_state);
    s->set_ktSize(held[i].size);
  }
  EXPECT_EQ(
      "Id                       Owner      Submitted   VT KT PT Partition        Size  \n"
      "________________________ __________ ___________ __ __ __ ________________ ______\n"
      "nodeA.12.0               alice      11/14 22:13 R  RU RE VT26122900000001 1024  \n"
      "nodeA.12.3               alice      11/14 22:13 R                               \n"
      "nodeA.12.2               alice      11/14 22:13 ST ID CO VT26122900000003 32    \n"
      "nodeA.12.1               alice      11/14 22:13 I                               \n"
      "\n"
      "5 job step(s) in queue, 1 waiting, 1 pending, 3 running, 0 held, 0 preempted\n",
      listing(VTQ_MODE_KETRA));

  free_query_status_lines();
  first_trip = 1;
  cur = nullptr;
  jobs[0]->getFirstStep(cur)->set_ktPartitionId("VT2612290000000123");
  W_option = 1;
  const std::string wide = listing(VTQ_MODE_KETRA);
  EXPECT_NE(wide.find("VT KT PT Partition          Size  \n"), std::string::npos) << wide;
  EXPECT_NE(wide.find(" R  RU RE VT2612290000000123 1024  \n"), std::string::npos) << wide;
}

// -b asks the central manager for the partition fields besides the standard ones; the
// other forms leave them out.
TEST(VtqFieldList, KetraFormAsksForThePartition) {
  const std::vector<int32_t> kt = {VT_STEP_KT_PARTITION_ID, VT_STEP_KT_PARTITION_STATE, VT_STEP_KT_JOB_STATE,
                                   VT_STEP_KT_SIZE};
  for (int mode : {VTQ_MODE_DEFAULT, VTQ_MODE_SCHEDD, VTQ_MODE_KETRA}) {
    const std::vector<int32_t> codes = vtq_standard_fields(mode);
    for (int32_t code : kt)
      EXPECT_EQ(std::count(codes.begin(), codes.end(), code), mode == VTQ_MODE_KETRA ? 1 : 0)
          << mode << " " << code;
  }
}

// Control characters in other users' texts print escaped: a row stays one line.
TEST_F(VtqListing, OtherUsersTextsPrintEscaped) {
  job("nodeA.example.com.12", "eve\x1b[2J", 1700000000, {{Step::IDLE, 0, "a\nb", nullptr}});
  W_option = 1;
  const std::string out = listing(1);
  EXPECT_NE(out.find("eve\\x1b[2J"), std::string::npos) << out;
  EXPECT_NE(out.find("a\\nb"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);   // heading, underline, row, blank, summary
}

// A job query's field list as the central manager applies it: a field travels when the
// list names it (or is empty).
class FieldList : public RouteSelection {
 public:
  explicit FieldList(std::vector<int32_t> codes) : _codes(std::move(codes)) {}
  int enableRoute(Element*) override { return 1; }
  int enableField(int id) override {
    return _codes.empty() || std::find(_codes.begin(), _codes.end(), id) != _codes.end();
  }

 private:
  std::vector<int32_t> _codes;
};

// The jobs as a job query's answer carries them under the field list, read back as vtq
// reads an answer (each read job held with one reference); *bytes the answer's size.
std::vector<Job*> answered(const std::vector<Job*>& jobs, const std::vector<int32_t>& fields, size_t* bytes) {
  FieldList selection(fields);
  VtStream out;
  out.set_route_flag(VT_ROUTE_QUERY_ANSWER);
  out.set_selection(&selection);
  for (Job* j : jobs) EXPECT_TRUE(out.route(*j));
  Element* ending = Element::allocate_int(0);
  EXPECT_TRUE(out.route(*ending));
  ending->deallocate();
  EXPECT_TRUE(out.endofrecord(1));
  *bytes = out.buffer().size();
  VtStream in(out.buffer().data(), out.buffer().size());
  in.set_route_flag(VT_ROUTE_QUERY_ANSWER);
  std::vector<Job*> read;
  int end = -1;
  std::string why;
  EXPECT_TRUE(in.skiprecord());
  EXPECT_EQ(VtQueryJobs::readAnswer(in, read, end, why), 0) << why;
  EXPECT_EQ(end, 0);
  return read;
}

// The standard listing of an answer under vtq's standard field list is the listing of the
// whole answer, and the answer is much smaller: the step variables carry only what the
// listing reads, the nodes stay home, and the records made of such steps are empty there.
TEST_F(VtqListing, StandardFieldListGivesTheWholeAnswersListing) {
  job("nodeA.example.com.12", "alice", 1700000000,
      {{Step::IDLE, 5, "short", nullptr}, {Step::COMPLETED, 0, "short", nullptr},
       {Step::RUNNING, 1, "batch", "lst-node1.example.com"}, {Step::RUNNING, 2, "wide", "lst-node2.example.com"}});
  job("nodeB.example.com.3", "bob", 1699990000,
      {{Step::IDLE, 5, "long", "lst-node2.example.com"}, {Step::IDLE, 9, "long", nullptr},
       {Step::IDLE, 7, "long", nullptr}, {Step::IDLE, 3, "long", nullptr}, {Step::HOLD, 0, "long", nullptr},
       {Step::NOT_QUEUED, 0, "long", nullptr, 4}});
  int n = 0;
  for (Job* j : jobs) {
    JobStepList::cursor_t cur = nullptr;
    for (Step* s = j->getFirstStep(cur); s; s = j->getNextStep(cur), ++n) {
      StepVars& v = s->stepVars();
      v.set_user_priority(10 * n + 1);
      v.set_account("acct");
      v.set_environment("PATH=/usr/bin;HOME=/home/alice");
      v.set_initial_dir("/home/alice/run");
      Node* node = new Node();
      node->set_instances(1, 1);
      node->set_requirements(string("(Arch == \"x86_64\")"));
      s->addNode(node);
    }
  }
  Step* wide = nullptr;
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = jobs[0]->getFirstStep(cur); s; s = jobs[0]->getNextStep(cur)) wide = s;
  wide->stepVars().set_cluster_option(string("scale_across"));
  JobStepList::cursor_t bc = nullptr;
  Step* b0 = jobs[1]->getFirstStep(bc);
  b0->set_holdType(Step::HOLD_SYSTEM);                       // I, held: S
  jobs[1]->getNextStep(bc)->set_holdType(Step::HOLD_USER);   // H
  jobs[1]->getNextStep(bc)->set_holdType(Step::HOLD_USER | Step::HOLD_SYSTEM);   // HS

  size_t whole_bytes = 0, standard_bytes = 0;
  std::vector<Job*> given = jobs;
  std::vector<Job*> whole = answered(given, {}, &whole_bytes);
  std::vector<Job*> limited = answered(given, vtq_standard_fields(), &standard_bytes);
  ASSERT_EQ(whole.size(), 2u);
  ASSERT_EQ(limited.size(), 2u);
  jobs = whole;
  const std::string expected = listing(1);
  free_query_status_lines();
  first_trip = 1;
  jobs = limited;
  EXPECT_EQ(listing(1), expected);
  EXPECT_NE(expected.find("H "), std::string::npos) << expected;
  EXPECT_NE(expected.find("HS "), std::string::npos) << expected;
  EXPECT_NE(expected.find("scale_across"), std::string::npos) << expected;
  EXPECT_NE(expected.find("lst-node1"), std::string::npos) << expected;
  EXPECT_LT(standard_bytes * 2, whole_bytes);

  jobs = given;   // the fixture releases these
  for (Job* j : whole) j->rel_ref("VtQueryJobs");
  for (Job* j : limited) j->rel_ref("VtQueryJobs");

  // What the list leaves out is absent, and the records of such steps are empty there
  // (fresh answers: releasing a listing's records releases the steps they held).
  limited = answered(given, vtq_standard_fields(), &standard_bytes);
  whole = answered(given, {}, &whole_bytes);
  ASSERT_EQ(limited.size(), 2u);
  ASSERT_EQ(whole.size(), 2u);
  VTQ_JOB* rec = Create_VTQ_JOB(limited[0]);
  ASSERT_TRUE(rec && !rec->steps.empty() && rec->steps[0]);
  EXPECT_EQ(rec->steps[0]->step->nodes().count(), 0);
  EXPECT_TRUE(rec->steps[0]->nodes.empty());
  EXPECT_EQ(rec->steps[0]->env, "");
  EXPECT_EQ(rec->steps[0]->iwd, "");
  EXPECT_EQ(rec->steps[0]->account, "");
  EXPECT_EQ(rec->steps[0]->class_name, "short");
  EXPECT_EQ(rec->steps[0]->user_priority, 1);
  Free_VTQ_JOB(rec);
  delete rec;
  VTQ_JOB* full = Create_VTQ_JOB(whole[0]);
  ASSERT_TRUE(full && full->steps[0]);
  EXPECT_EQ(full->steps[0]->nodes.size(), 1u);
  EXPECT_EQ(full->steps[0]->env, "PATH=/usr/bin HOME=/home/alice");
  Free_VTQ_JOB(full);
  delete full;
  for (Job* j : whole) j->rel_ref("VtQueryJobs");
  for (Job* j : limited) j->rel_ref("VtQueryJobs");
}

TEST(VtqCpuTime, Format) {
  EXPECT_EQ(format_cpu_time(0), "00:00:00");
  EXPECT_EQ(format_cpu_time(3725.9), "01:02:05");
  EXPECT_EQ(format_cpu_time(90061), "1+01:01:01");
}

}  // namespace
