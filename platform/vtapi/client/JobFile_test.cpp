/*
 * Runs job command file text through parse, prepare and buildJob and checks what comes out at each
 * stage. Where the job itself matters, most tests also encode the built Job into a VtStream and
 * decode it again, so the Step, Node and StepVars values compared are those a daemon would read.
 * Tests of bad input compare the message text, mostly in full, so a changed wording in the parser
 * or in prepare has to be changed here too. The JobFilePrepare fixture adds real files and a
 * SubmitSide, because prepare looks at the file system and the configuration, and it needs a parse
 * that gave 0 first. An error chain belongs to the caller, so its text is copied out before the
 * chain is deleted.
 */
#include "client/JobFile.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "log/VtError.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/VtResource.h"
#include "core/VtStream.h"

namespace {

// Joins the texts of the chain in chain order. A null chain gives "", so it can be streamed into
// an assertion or compared without a check first. It takes no ownership: the caller still deletes
// the chain.
std::string all_text(const VtError* e) {
  std::string t;
  for (; e; e = e->next()) t += e->text();
  return t;
}


// The job of a parsed file as vtsubmit sends it and a daemon reads it back; null when the
// record does not read back.
std::unique_ptr<Element> sent_and_read(JobFile& f) {
  // buildJob hands back a new Job to which no reference is taken, so the unique_ptr owns it and
  // deletes it on each return path.
  std::unique_ptr<Job> built(f.buildJob("alice"));
  VtStream out;
  // The order matters: the job is routed into the stream first, then endofrecord closes the
  // record, and only then is the buffer read below. The null test comes first because *built is
  // dereferenced right after it.
  if (!built || !out.route(*built) || !out.endofrecord(1)) return nullptr;
  // The input stream is set on the output's bytes. out is declared before in and so is destroyed
  // after it, which keeps the buffer alive while in is used.
  VtStream in(out.buffer().data(), out.buffer().size());
  // Starts null so that the delete on the failure path is harmless when skiprecord fails and the
  // decode never runs.
  Element* got = nullptr;
  // skiprecord has to come before the decode, to place the stream on the record that was written.
  // If either fails, whatever the decode left in got is deleted here, since no unique_ptr owns it
  // yet.
  if (!in.skiprecord() || !Element::route_decode(in, got)) {
    delete got;
    return nullptr;
  }
  return std::unique_ptr<Element>(got);
}

// Two steps follow one another so that three things show at once: each keyword reaches its field,
// the second step starts from the first one's keywords, and both survive the record. The directive
// "#@group" without blanks and the script line after the last queue are there on purpose: both
// must be accepted.
TEST(JobFile, SeveralStepsWithTheirKeywords) {
  const char* text =
      "#!/bin/sh\n"
      "# @ job_name = nightly\n"
      "# @ step_name = build\n"
      "# @ class = short\n"
      "#@group = dev\n"
      "# @ account_no = A-17\n"
      "# @ wall_clock_limit = 1:00:00,50:00\n"
      "# @ node = 2,4\n"
      "# @ tasks_per_node = 8\n"
      "# @ resources = ConsumableCpus(2) ConsumableMemory(512)\n"
      "# @ requirements = (Arch == \"x86_64\") && (Memory > 1024)\n"
      "# @ preferences = (Speed > 2)\n"
      "# @ startdate = 12/31/2030 23:59\n"
      "# @ input = /dev/null\n"
      "# @ output = out.$(jobid)\n"
      "# @ error = err.txt\n"
      "# @ environment = COPY_ALL; LANG=C; $HOME\n"
      "# @ executable = /bin/make\n"
      "# @ arguments = -j 8 all\n"
      "# @ queue\n"
      "# @ step_name = test\n"
      "# @ dependency = (build == 0)\n"
      "# @ job_type = parallel\n"
      "# @ total_tasks = 16\n"
      "# @ queue\n"
      "echo done\n";
  JobFile f;
  VtError* errors = nullptr;
  ASSERT_EQ(0, f.parse("job.cmd", text, errors)) << all_text(errors);
  ASSERT_EQ(nullptr, errors);
  ASSERT_EQ(2u, f.steps().size());
  EXPECT_EQ("nightly", f.jobName());
  const JobFileStep& a = f.steps()[0];
  EXPECT_EQ("build", a.step_name);
  EXPECT_EQ("short", a.job_class);
  EXPECT_EQ("dev", a.group);
  EXPECT_EQ("A-17", a.account);
  // 1:00:00 is 1 * 3600 seconds and 50:00 is 50 * 60 = 3000, so the soft limit lies below the hard
  // one as the parser demands.
  EXPECT_EQ(3600, a.wall_clock_hard);
  EXPECT_EQ(3000, a.wall_clock_soft);
  EXPECT_EQ(2, a.node_min);
  EXPECT_EQ(4, a.node_max);
  EXPECT_EQ(8, a.tasks_per_node);
  ASSERT_EQ(2u, a.resources.size());
  // Resources keep the order they are written in, so index 1 is the second one named.
  EXPECT_EQ("ConsumableMemory", a.resources[1].name);
  EXPECT_EQ(512, a.resources[1].count);
  // Only the sign is checked here; further down the routed value is compared with this one. The
  // end of 2030 is about 1.92 thousand million seconds after the epoch, which still fits an
  // int32_t (largest value 2147483647).
  EXPECT_GT(a.start_date, 0);
  EXPECT_EQ("/bin/make", a.executable);
  EXPECT_EQ("-j 8 all", a.arguments);
  // Lines count from 1 and include the "#!" line: the first queue directive is the 20th line of
  // the text.
  EXPECT_EQ(20, a.line);
  const JobFileStep& b = f.steps()[1];
  EXPECT_EQ("test", b.step_name);
  EXPECT_EQ("short", b.job_class);   // taken over from the step before
  EXPECT_EQ("(build == 0)", b.dependency);
  EXPECT_EQ(1, b.job_type);
  // The step before gave tasks_per_node = 8, yet total_tasks is accepted here: a value taken over
  // does not clash with one the step writes itself. Writing both for one step is a fault, as the
  // list of faults below shows.
  EXPECT_EQ(16, b.total_tasks);
  // The text is kept whole, with the directives and the shell lines after them, because a step
  // without an executable runs the job command file itself.
  EXPECT_EQ(text, f.text());

  // The job record carries every keyword: read it back from its routed form.
  std::unique_ptr<Element> owner = sent_and_read(f);
  // A dynamic_cast of a null pointer gives null, so the ASSERT below catches both a record that
  // did not read back and one that held something other than a Job.
  Job* job = dynamic_cast<Job*>(owner.get());
  ASSERT_NE(nullptr, job);
  EXPECT_STREQ("nightly", job->id().c_str());
  ASSERT_EQ(2, job->stepCount());
  EXPECT_STREQ("alice", job->owner().c_str());
  // The cursor holds the place in the step list between getFirstStep and getNextStep, so the same
  // variable must go to both.
  JobStepList::cursor_t cur = nullptr;
  Step* s = job->getFirstStep(cur);
  EXPECT_STREQ("build", s->id().c_str());
  EXPECT_STREQ("build", s->stepName().c_str());   // stays when the schedd numbers the step
  EXPECT_STREQ("", s->dependency().c_str());
  EXPECT_EQ(0, s->jobType());
  const StepVars& v = s->stepVars();
  EXPECT_STREQ("short", v.step_class().c_str());
  EXPECT_STREQ("dev", v.group().c_str());
  EXPECT_STREQ("A-17", v.account().c_str());
  EXPECT_EQ(3600, v.wallClockHard());
  EXPECT_EQ(3000, v.wallClockSoft());
  EXPECT_EQ(a.start_date, v.start_date());
  EXPECT_STREQ("/dev/null", v.input().c_str());
  EXPECT_STREQ("out.$(jobid)", v.output().c_str());
  EXPECT_STREQ("err.txt", v.error().c_str());
  // Without a prepare the environment travels as it was written. The expanded form, "NAME=value"
  // items joined by ";", comes only from JobFile::prepare.
  EXPECT_STREQ("COPY_ALL; LANG=C; $HOME", v.environment().c_str());
  EXPECT_STREQ("/bin/make", v.executable().c_str());
  EXPECT_STREQ("-j 8 all", v.arguments().c_str());
  // node = 2,4 makes one Node whose least and largest instance counts hold the range, not one Node
  // per machine. tasks_per_node becomes its initiator count, and a total of 0 means that
  // total_tasks was not given.
  ASSERT_EQ(1, s->nodeCount());
  ContextList<Node>::cursor_t nc = nullptr;
  Node* n = s->nodes().list().next(nc);
  EXPECT_EQ(2, n->minInstances());
  EXPECT_EQ(4, n->maxInstances());
  EXPECT_EQ(8, n->initiatorCount());
  EXPECT_EQ(0, n->totalTasks());
  EXPECT_STREQ("(Arch == \"x86_64\") && (Memory > 1024)", n->requirements().c_str());
  EXPECT_STREQ("(Speed > 2)", n->preferences().c_str());
  ASSERT_EQ(2, n->resourceReqCount());
  // Looked up by name, so this check does not depend on the order in which the node keeps its
  // resource requests.
  VtResource* mem = n->resourceReqs().find(string("ConsumableMemory"));
  ASSERT_NE(nullptr, mem);
  EXPECT_EQ(512u, mem->total());
  ASSERT_EQ(1, n->taskCount());
  ContextList<Task>::cursor_t tc = nullptr;
  // The node holds a single Task, and tasks_per_node is its number of instances: 8 tasks are one
  // Task object counted 8 times.
  EXPECT_EQ(8, n->tasks().list().next(tc)->instances());

  s = job->getNextStep(cur);
  EXPECT_STREQ("test", s->id().c_str());
  EXPECT_STREQ("test", s->stepName().c_str());
  // Step numbers count from 0, so the second step is 1.
  EXPECT_EQ(1, s->number());
  EXPECT_EQ(1, s->jobType());
  EXPECT_STREQ("(build == 0)", s->dependency().c_str());
  EXPECT_STREQ("short", s->stepVars().step_class().c_str());
  EXPECT_STREQ("err.txt", s->stepVars().error().c_str());   // taken over as well
  // Set back to null before the list of another step's nodes is walked: the cursor still points
  // into the first step's list.
  nc = nullptr;
  n = s->nodes().list().next(nc);
  EXPECT_EQ(16, n->totalTasks());
  EXPECT_EQ(2, n->resourceReqCount());
}

// The keywords a user sets for how a step runs, read into the step variables and routed.
TEST(JobFile, RunKeywordsAndLimitsTravelInTheStepVariables) {
  const char* text =
      "# @ comment = nightly build, do not cancel\n"
      "# @ shell = /bin/bash\n"
      "# @ initialdir = /scratch/build\n"
      "# @ notification = Error\n"
      "# @ notify_user = ops@example.org\n"
      "# @ hold = usersys\n"
      "# @ image_size = 2 mb\n"
      "# @ large_page = M\n"
      "# @ ckpt_time_limit = 10:00\n"
      "# @ core_limit = unlimited\n"
      "# @ cpu_limit = 1:00:00,30:00\n"
      "# @ data_limit = 1gb,512 MB\n"
      "# @ as_limit = 4096\n"
      "# @ nproc_limit = 200,100\n"
      "# @ memlock_limit = 64kb\n"
      "# @ locks_limit = 10\n"
      "# @ nofile_limit = 1024,256\n"
      "# @ file_limit = 1tb\n"
      "# @ rss_limit = 2gb\n"
      "# @ stack_limit = 8mb,unlimited\n"
      "# @ step_cpu_limit = 7200\n"
      "# @ queue\n";
  JobFile f;
  VtError* errors = nullptr;
  int rc = f.parse("/jobs/run.cmd", text, errors);
  // The text is copied out before the chain is deleted, as it is compared after that.
  std::string said = all_text(errors);
  delete errors;
  // An unlimited soft limit under a hard one is refused as for the wall clock.
  ASSERT_EQ(-1, rc);
  EXPECT_EQ("vtcmd: /jobs/run.cmd: line 20: keyword \"stack_limit\": the soft limit is above "
            "the hard limit.\n", said);
  std::string fixed = text;
  fixed.replace(fixed.find("8mb,unlimited"), 13, "8mb,1mb");
  // The first chain is already deleted, so the pointer is cleared before it is used again. The
  // same JobFile parses a second time, which shows that a failed parse does not spoil a later one.
  errors = nullptr;
  ASSERT_EQ(0, f.parse("/jobs/run.cmd", fixed, errors)) << all_text(errors);
  std::unique_ptr<Element> owner = sent_and_read(f);
  Job* job = dynamic_cast<Job*>(owner.get());
  ASSERT_NE(nullptr, job);
  JobStepList::cursor_t cur = nullptr;
  Step* s = job->getFirstStep(cur);
  const StepVars& v = s->stepVars();
  EXPECT_STREQ("nightly build, do not cancel", v.comment().c_str());
  EXPECT_STREQ("/bin/bash", v.shell().c_str());
  EXPECT_STREQ("/scratch/build", v.initial_dir().c_str());
  EXPECT_EQ(StepVars::NOTIFY_ERROR, v.notification());
  EXPECT_STREQ("ops@example.org", v.notify_user().c_str());
  EXPECT_EQ(StepVars::USERSYS_HOLD, v.hold());
  // image_size is held in KB: 2 mb is 2 * 1024 = 2048.
  EXPECT_EQ(2048, v.image_size());
  EXPECT_EQ(StepVars::LARGE_PAGE_M, v.large_page());
  // 64-bit on purpose: 1 tb is G * K, or 2 to the power 40, which a 32-bit product could not hold.
  const int64_t K = 1024, M = K * K, G = M * K;
  // The expected pairs, in seconds, bytes or counts depending on the limit. One value sets both
  // hard and soft (ckpt_time_limit = 10:00 gives 600 and 600), unlimited is -1, and a size without
  // a unit is in bytes (as_limit = 4096), unlike image_size, where a plain number means KB.
  const struct {
    StepVars::Limit limit;
    int64_t hard, soft;
  } limits[] = {
      {StepVars::CKPT_TIME_LIMIT, 600, 600}, {StepVars::CORE_LIMIT, -1, -1},
      {StepVars::CPU_LIMIT, 3600, 1800},     {StepVars::DATA_LIMIT, G, 512 * M},
      {StepVars::AS_LIMIT, 4096, 4096},      {StepVars::NPROC_LIMIT, 200, 100},
      {StepVars::MEMLOCK_LIMIT, 64 * K, 64 * K}, {StepVars::LOCKS_LIMIT, 10, 10},
      {StepVars::NOFILE_LIMIT, 1024, 256},   {StepVars::FILE_LIMIT, G * K, G * K},
      {StepVars::RSS_LIMIT, 2 * G, 2 * G},   {StepVars::STACK_LIMIT, 8 * M, M},
      {StepVars::STEP_CPU_LIMIT, 7200, 7200},
  };
  for (const auto& l : limits) {
    EXPECT_EQ(l.hard, v.limitHard(l.limit)) << l.limit;
    EXPECT_EQ(l.soft, v.limitSoft(l.limit)) << l.limit;
  }
  // Each keyword the daemons do not act on yet is named; the shell, the initial directory,
  // the process limits, the hold and the notification are acted on.
  std::vector<std::string> named;
  for (const std::string& n : f.notices()) {
    // The prefix searched for, the word keyword with a blank and an opening quote, is 9 characters
    // long, so b is the first character of the name, and the next quote found from b on ends it.
    size_t b = n.find("keyword \"") + 9;
    named.push_back(n.substr(b, n.find('"', b) - b));
  }
  // The whole list is compared, so a keyword the daemons begin to act on must be taken out here as
  // well as from the notices.
  EXPECT_EQ((std::vector<std::string>{"ckpt_time_limit", "step_cpu_limit"}), named);
  // Has to stop the test here: calling back() on an empty vector is undefined.
  ASSERT_FALSE(f.notices().empty());
  EXPECT_EQ("vtcmd: /jobs/run.cmd: line 21: keyword \"step_cpu_limit\": kept with the job, but "
            "not acted on yet.\n", f.notices().back());
  // Without executable the program is the job command file itself.
  EXPECT_EQ(static_cast<int64_t>(fixed.size()), s->execSize());
}

// The affinity keywords fill each step's resource-set request as it travels: a later step
// takes them over (the MCM options only under RSET_MCM_AFFINITY), a new
// mcm_affinity_options sets all three options again, and a step that asks for no affinity
// carries the request of none whatever its ConsumableCpus.
TEST(JobFile, AffinityKeywordsFillTheResourceSetRequest) {
  const char* text =
      "# @ job_type = parallel\n"
      "# @ quindle_job = Yes\n"
      "# @ resources = ConsumableCpus(4) ConsumableMemory(64)\n"
      "# @ queue\n"
      "# @ quindle_job = no\n"
      "# @ rset = rset_mcm_affinity\n"
      "# @ mcm_affinity_options = MCM_DISTRIBUTE  mcm_mem_pref mcm_adapter_req\n"
      "# @ queue\n"
      "# @ mcm_affinity_options = mcm_mem_req\n"
      "# @ task_affinity = Core( 2 )\n"
      "# @ cpus_per_core = 1\n"
      "# @ parallel_threads = 2\n"
      "# @ queue\n"
      "# @ rset = RSET_CONSUMABLE_CPUS\n"
      "# @ queue\n"
      "# @ rset = RSET_NONE\n"
      "# @ resources = ConsumableCpus(2)\n"
      "# @ task_affinity = cpu(3)\n"
      "# @ queue\n";
  // One row per step: the request type, the memory, adapter and placement options, then the core
  // request (kind, count, CPUs per core, threads), the CPUs per task and the quindle mark.
  struct Expected {
    int32_t type, mem, adapter, placement, kind, count, per_core, threads, cpus;
    bool quindle;
  };
  // The first and last rows both have type RSET_NONE, but the last step asks for task_affinity, so
  // its ConsumableCpus(2) travels as 2 CPUs per task, while the first step's ConsumableCpus(4)
  // stays at 1. The third row shows a new option list starting afresh: mcm_mem_req alone drops the
  // adapter and placement options of the step before. The last row keeps cpus_per_core 1 and
  // parallel_threads 2 from the third step.
  const Expected expected[] = {
      {RSET_NONE, McmReq::MEM_NONE, McmReq::ADP_NONE, 0, 0, 0, 0, 0, 1, true},
      {RSET_MCM_AFFINITY, McmReq::MEM_PREF, McmReq::ADP_REQ, McmReq::PLACE_CYCLE, 0, 0, 0, 0, 4, false},
      {RSET_MCM_AFFINITY, McmReq::MEM_REQ, McmReq::ADP_NONE, 0, PCoreReq::AFFINITY_CORE, 2, 1, 2, 4, false},
      {RSET_CONSUMABLE_CPUS, McmReq::MEM_NONE, McmReq::ADP_NONE, 0, PCoreReq::AFFINITY_CORE, 2, 1, 2, 4, false},
      {RSET_NONE, McmReq::MEM_NONE, McmReq::ADP_NONE, 0, PCoreReq::AFFINITY_CPU, 3, 1, 2, 2, false},
  };
  JobFile f;
  VtError* errors = nullptr;
  ASSERT_EQ(0, f.parse("/jobs/affinity.cmd", text, errors)) << all_text(errors);
  // As vtsubmit sends the job and a daemon reads it.
  std::unique_ptr<Element> owner = sent_and_read(f);
  Job* job = dynamic_cast<Job*>(owner.get());
  ASSERT_NE(nullptr, job);
  // An ASSERT because the loop below indexes expected by step: a sixth step would read past its
  // five rows.
  ASSERT_EQ(5, job->stepCount());
  JobStepList::cursor_t cur = nullptr;
  int i = 0;
  for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur), ++i) {
    const Expected& e = expected[i];
    const RSetReq& r = s->rsetReq();
    EXPECT_EQ(e.type, r.type()) << i;
    EXPECT_EQ(e.mem, r.mcmReq()._mem_option) << i;
    EXPECT_EQ(e.adapter, r.mcmReq()._adapter_option) << i;
    EXPECT_EQ(e.placement, r.mcmReq()._placement_option) << i;
    EXPECT_EQ(e.kind, r.pcoreReq()._affinity_kind) << i;
    EXPECT_EQ(e.count, r.pcoreReq()._count) << i;
    EXPECT_EQ(e.per_core, r.pcoreReq()._cpus_per_core) << i;
    // Stays 0 in each row, as none of the keywords used here sets it.
    EXPECT_EQ(0, r.pcoreReq()._non_core) << i;
    EXPECT_EQ(e.threads, r.pcoreReq()._parallel_threads) << i;
    EXPECT_EQ(e.cpus, r._cpus_per_task) << i;
    // quindle_job = no in the second step is taken over by the three after it, so only the first
    // step carries the bit.
    EXPECT_EQ(e.quindle, (s->stepVars().flags() & StepVars::QUINDLE_JOB) != 0) << i;
  }
}

// The name of an unnamed step is its position in the file, counted from 0.
TEST(JobFile, UnnamedStepsAreNumbered) {
  JobFile f;
  VtError* errors = nullptr;
  ASSERT_EQ(0, f.parse("j", "# @ queue\n# @ queue\n", errors));
  EXPECT_EQ("0", f.steps()[0].step_name);
  EXPECT_EQ("1", f.steps()[1].step_name);
}

// A step's name and dependency are its own: the next step takes neither over, and the
// built steps carry their names.
TEST(JobFile, NameAndDependencyBelongToOneStep) {
  JobFile f;
  VtError* errors = nullptr;
  // The third step is unnamed and must be called "2": the number is its place among all the steps,
  // not among the unnamed ones, so the two named steps before it count.
  ASSERT_EQ(0, f.parse("j",
                       "# @ step_name = a\n# @ queue\n# @ step_name = b\n# @ dependency = (a == 0)\n# @ queue\n"
                       "# @ queue\n",
                       errors));
  ASSERT_EQ(3u, f.steps().size());
  EXPECT_EQ("(a == 0)", f.steps()[1].dependency);
  EXPECT_EQ("", f.steps()[2].dependency);
  EXPECT_EQ("2", f.steps()[2].step_name);
  // Checked on the built Job itself, without the record, so a failure here points to parse or
  // buildJob and not to the encoding.
  std::unique_ptr<Job> job(f.buildJob("alice"));
  JobStepList::cursor_t cur = nullptr;
  std::vector<std::string> names, deps;
  // Collects the names and dependencies first and compares them as lists, so a missing step, an
  // extra one or a wrong order fails as well.
  for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) {
    names.push_back(s->stepName().c_str());
    deps.push_back(s->dependency().c_str());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "2"}));
  EXPECT_EQ(deps, (std::vector<std::string>{"", "(a == 0)", ""}));
}

// How a step's tasks are laid out travels in its nodes and step variables, as a daemon reads
// the job back: blocking places total_tasks through one node (a factor of 1 is unlimited),
// a task geometry makes a node of each group, a host list a node of each machine; the
// sharing, the coschedule mark and the data-staging marks go with the step.
TEST(JobFile, TheLayoutOfTheTasksTravelsInTheNodes) {
  // What one Node must hold: its least and largest instances, the tasks on each machine, and its
  // position in the host list, which is -1 when the step names no machines.
  struct NodeWant {
    int min, max, per_machine, hostlist_index;
  };
  // The last three fields have defaults, so a row names them only when its keywords set them. In
  // the third blocking row, 10 tasks with a factor of 4 stay one node of 10 instances with 1 task
  // each: the factor only travels with the step, and nothing is split into blocks here. With node
  // = 2 and three machines in host_list, only the first two are kept.
  struct Case {
    const char* text;
    int blocking;
    std::vector<NodeWant> nodes;
    std::string geometry;
    std::vector<std::string> hosts;
    int sharing = 0;
    unsigned flags = 0;
    int dstg_node = 0;
  } cases[] = {
      {"# @ total_tasks = 6\n# @ blocking = unlimited\n", 1, {{6, 6, 1, -1}}, "", {}},
      {"# @ total_tasks = 6\n# @ blocking = 1\n", 1, {{6, 6, 1, -1}}, "", {}},
      {"# @ total_tasks = 10\n# @ blocking = 4\n", 4, {{10, 10, 1, -1}}, "", {}},
      {"# @ task_geometry = {(0,3) (1) (4,2)}\n", 0, {{1, 1, 2, -1}, {1, 1, 1, -1}, {1, 1, 2, -1}},
       "{(0,3) (1) (4,2)}", {}},
      {"# @ tasks_per_node = 2\n# @ host_list = n1 n2,n3\n", 0,
       {{1, 1, 2, 0}, {1, 1, 2, 1}, {1, 1, 2, 2}}, "", {"n1", "n2", "n3"}},
      {"# @ node = 2\n# @ host_list = n1 n2 n3\n", 0, {{1, 1, 1, 0}, {1, 1, 1, 1}}, "", {"n1", "n2"}},
      {"# @ node = 2\n# @ node_usage = not_shared\n# @ coschedule = yes\n", 0, {{2, 2, 1, -1}}, "", {},
       Step::NOT_SHARED, StepVars::COSCHEDULE},
      {"# @ node_usage = slice_not_shared\n# @ data_staging = outbound\n# @ dstg_node = all\n", 0,
       {{1, 1, 1, -1}}, "", {}, Step::SLICE_NOT_SHARED, StepVars::DSTG_OUT, Task::DSTG_NODE_ALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JobFile f;
    VtError* errors = nullptr;
    // The queue directive is added here, so a row holds only the keywords it is about.
    ASSERT_EQ(0, f.parse("j", std::string(c.text) + "# @ queue\n", errors)) << all_text(errors);
    std::unique_ptr<Element> got = sent_and_read(f);
    Job* job = dynamic_cast<Job*>(got.get());
    ASSERT_TRUE(job);
    JobStepList::cursor_t cur = nullptr;
    Step* s = job->getFirstStep(cur);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stepVars().blocking(), c.blocking);
    EXPECT_EQ(std::string(s->taskGeometry().c_str()), c.geometry);
    // The geometry counts its groups, one per node: {(0,3) (1) (4,2)} gives 3 groups and nodes of
    // 2, 1 and 2 tasks. It is 0 when none was written.
    EXPECT_EQ(s->taskGeometryCount(), c.geometry.empty() ? 0 : static_cast<int>(c.nodes.size()));
    std::vector<std::string> hosts;
    for (int i = 0; i < s->hostListCount(); ++i) hosts.push_back(s->hostList()[i].c_str());
    EXPECT_EQ(hosts, c.hosts);
    EXPECT_EQ(s->_sharing, c.sharing);
    // Compares the whole flag word, so an unexpected mark fails too. JobFileStep::kt_rotate is
    // true by default, yet these steps, which are not Ketra steps, must not carry the rotate mark.
    EXPECT_EQ(s->stepVars().flags(), c.flags);
    // Must hold before the next line, which dereferences the master task.
    ASSERT_TRUE(s->masterTask());
    EXPECT_EQ(s->masterTask()->dstgNode(), c.dstg_node);
    ASSERT_EQ(s->nodeCount(), static_cast<int>(c.nodes.size()));
    ContextList<Node>::cursor_t nc = nullptr;
    // The nodes are taken in list order, so they must come in the order of the geometry groups or
    // of the host list. The count was asserted just before, and each node is checked for null as
    // well.
    for (const NodeWant& w : c.nodes) {
      Node* n = s->nodes().list().next(nc);
      ASSERT_TRUE(n);
      EXPECT_EQ(n->minInstances(), w.min);
      EXPECT_EQ(n->maxInstances(), w.max);
      EXPECT_EQ(n->initiatorCount(), w.per_machine);
      EXPECT_EQ(n->hostListIndex(), w.hostlist_index);
    }
  }
}

// A job that stages its data: the inbound step first, the application step whose dependency
// names a staging step marked dependent on it, the outbound step; the marks are each step's
// own, its master task carries where it runs, and a staging step runs in the class data_stage.
TEST(JobFile, DataStagingMarksBelongToOneStep) {
  JobFile f;
  VtError* errors = nullptr;
  // The dependency of out names app, which is no staging step, so out carries only its own mark.
  // The last step also depends on app alone and must end with no flag at all.
  ASSERT_EQ(0, f.parse("j",
                       "# @ step_name = in\n# @ data_staging = inbound\n# @ dstg_node = master\n"
                       "# @ queue\n# @ class = short\n# @ step_name = app\n# @ dependency = (in == 0)\n# @ queue\n"
                       "# @ step_name = out\n# @ dependency = (app >= 0)\n# @ data_staging = outbound\n"
                       "# @ queue\n# @ step_name = after\n# @ dependency = (app == 0)\n# @ queue\n",
                       errors))
      << all_text(errors);
  std::unique_ptr<Element> got = sent_and_read(f);
  Job* job = dynamic_cast<Job*>(got.get());
  ASSERT_TRUE(job);
  std::vector<unsigned> flags;
  std::vector<int> where;
  // The class data_stage must not find its way into the keywords that the next step takes over:
  // after follows a staging step, yet it gets "short", which app had set.
  std::vector<std::string> classes;
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) {
    flags.push_back(s->stepVars().flags());
    classes.push_back(s->stepVars().step_class().c_str());
    where.push_back(s->masterTask() ? s->masterTask()->dstgNode() : -1);
  }
  EXPECT_EQ(flags, (std::vector<unsigned>{StepVars::DSTG_IN, StepVars::DSTG_DEPENDENT, StepVars::DSTG_OUT, 0}));
  // dstg_node is dropped along with data_staging: only the first step gave it, and the later ones
  // go back to 0.
  EXPECT_EQ(where, (std::vector<int>{Task::DSTG_NODE_MASTER, 0, 0, 0}));
  // The staging steps run in the data-staging class; the others keep the class they take over.
  EXPECT_EQ(classes, (std::vector<std::string>{"data_stage", "short", "data_stage", "short"}));
}

// A Ketra step's partition request travels in its step variables; the next step takes it
// over, one way of asking replacing the other.
TEST(JobFile, KetraKeywordsTravelInTheStepVariables) {
  JobFile f;
  VtError* errors = nullptr;
  // Each of the three steps asks for its partition in another way (shape, size, name). The rest is
  // written once, in the first step, apart from the connection, which the second step changes.
  ASSERT_EQ(0, f.parse("j",
                       "# @ job_type = ketra\n# @ kt_shape = 2x1x1\n# @ kt_connection = TORUS\n"
                       "# @ kt_rotate = false\n# @ kt_requirements = (Memory >= 512)\n"
                       "# @ kt_partition_type = HTC_VN\n# @ kt_user_list = alice  bob\n# @ queue\n"
                       "# @ kt_size = 1024\n# @ kt_connection = PREFER_TORUS\n# @ queue\n"
                       "# @ kt_partition = VTNAMED\n# @ queue\n",
                       errors))
      << all_text(errors);
  std::unique_ptr<Element> got = sent_and_read(f);
  Job* job = dynamic_cast<Job*>(got.get());
  ASSERT_TRUE(job);
  struct Want {
    int size, x, y, z;
    const char* partition;
    int connection;
  };
  // A new way of asking clears the old one: in the second row the shape is back to zeros, in the
  // third the size is back to 0. The connection does not belong to that choice, so PREFER_TORUS
  // from the second step is still there in the third.
  const Want want[] = {{0, 2, 1, 1, "", StepVars::KT_TORUS},
                       {1024, 0, 0, 0, "", StepVars::KT_PREFER_TORUS},
                       {0, 0, 0, 0, "VTNAMED", StepVars::KT_PREFER_TORUS}};
  JobStepList::cursor_t cur = nullptr;
  int i = 0;
  for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur), ++i) {
    // Stops before want is read past its three rows, should the job hold more steps than that.
    ASSERT_LT(i, 3);
    const StepVars& v = s->stepVars();
    EXPECT_EQ(s->jobType(), 4);
    EXPECT_EQ(v.kt_size(), want[i].size) << i;
    // kt_shape() gives a pointer to three numbers. Copying them into a vector compares the values
    // and prints all three when they differ.
    EXPECT_EQ(std::vector<int>(v.kt_shape(), v.kt_shape() + 3), (std::vector<int>{want[i].x, want[i].y, want[i].z}))
        << i;
    EXPECT_STREQ(v.kt_partition().c_str(), want[i].partition) << i;
    EXPECT_EQ(v.kt_connection(), want[i].connection) << i;
    // kt_rotate = false shows as a missing bit, and the later steps take that over.
    EXPECT_EQ(v.flags() & StepVars::KT_ROTATE, 0u) << i;
    EXPECT_STREQ(v.kt_requirements().c_str(), "(Memory >= 512)") << i;
    EXPECT_EQ(v.kt_partition_type(), StepVars::KT_HTC_VN) << i;
    // Two blanks between the names in the file must not make an empty user, so the size is exactly
    // 2. The ASSERT also guards the index 1 used below.
    ASSERT_EQ(v.kt_user_list().size(), 2) << i;
    EXPECT_STREQ(v.kt_user_list()[1].c_str(), "bob") << i;
  }
  // Without this, a job with fewer steps would pass, since the loop checks only the steps it
  // meets.
  EXPECT_EQ(i, 3);
}

// Each bad file gives exactly its error, and no step.
TEST(JobFile, FaultsNameTheFileTheLineAndTheKeyword) {
  // One bad file and the complete text of its only message, which is always given for the name
  // "bad.cmd".
  struct Case {
    const char* text;
    const char* error;
  };
  // A fault in one value names that keyword's line. A fault between keywords names the line of one
  // of them (blocking with node) or of the queue directive (tasks_per_node with total_tasks,
  // kt_size with kt_shape), so the expected line has to be worked out case by case. A number too
  // large for its field gives the same message as a malformed one: 99999999999999999 tb is far
  // above what 64 bits hold.
  const std::vector<Case> cases = {
      {"# @ clas = a\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"clas\": not a job command file keyword.\n"},
      {"# @ class\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"class\": \"=\" and a value are missing.\n"},
      {"# @ class =\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"class\": the value is empty.\n"},
      {"# @ class = a b\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"class\": \"a b\" is not a single name.\n"},
      {"# @ class = a\n# @ class = b\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"class\": given twice for one step (first on line "
       "1).\n"},
      {"# @ wall_clock_limit = 10,20\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"wall_clock_limit\": the soft limit is above the hard "
       "limit.\n"},
      {"# @ wall_clock_limit = 1:99\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"wall_clock_limit\": \"1:99\" is not hard[,soft] "
       "with each unlimited, seconds or [[hh:]mm:]ss.\n"},
      {"# @ node = 4,2\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"node\": the least node count is above the "
       "largest.\n"},
      {"# @ node = 0\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"node\": \"0\" is not min[,max] with numbers from 1 "
       "to 1048576.\n"},
      {"# @ tasks_per_node = 2\n# @ total_tasks = 4\n# @ queue\n",
       "vtcmd: bad.cmd: line 3: keyword \"total_tasks\": tasks_per_node and total_tasks "
       "cannot both be given for one step.\n"},
      {"# @ resources = Cpus(2) Cpus(3)\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"resources\": the resource \"Cpus\" is named "
       "twice.\n"},
      {"# @ resources = Cpus(x)\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"resources\": \"Cpus(x)\" is not name(count).\n"},
      {"# @ requirements = (Arch == \"x\"\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"requirements\": a \"(\" is not closed.\n"},
      {"# @ dependency = (later == 0)\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"dependency\": \"later\" is not the name of an "
       "earlier step.\n"},
      {"# @ step_name = a\n# @ queue\n# @ dependency = a\n# @ queue\n",
       "vtcmd: bad.cmd: line 3: keyword \"dependency\": a comparison is expected after "
       "\"a\".\n"},
      {"# @ startdate = 13/01/2030\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"startdate\": \"13/01/2030\" is not a date "
       "MM/DD/YYYY [HH:MM[:SS]].\n"},
      {"# @ environment = 1A=b\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"environment\": \"1A\" is not a variable name.\n"},
      {"# @ job_type = vector\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"job_type\": \"vector\" is not serial, parallel or ketra.\n"},
      {"# @ step_name = a\n# @ queue\n# @ step_name = a\n# @ queue\n",
       "vtcmd: bad.cmd: line 3: keyword \"step_name\": the step name \"a\" is used by an "
       "earlier step.\n"},
      {"# @ queue\n# @ job_name = late\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"job_name\": the job name is given before the first "
       "queue directive only.\n"},
      {"# @ queue\n# @ class = a\n",
       "vtcmd: bad.cmd: line 2: keywords after the last queue directive belong to no step.\n"},
      {"#!/bin/sh\necho hello\n",
       "vtcmd: bad.cmd: the job command file has no queue directive, so it holds no "
       "step.\n"},
      {"# @\n# @ queue\n", "vtcmd: bad.cmd: line 1: the directive names no keyword.\n"},
      {"# @ shell = bash\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"shell\": \"bash\" is not an absolute path without "
       "blanks.\n"},
      {"# @ notification = sometimes\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"notification\": \"sometimes\" is not always, error, "
       "start, never or complete.\n"},
      {"# @ notify_user = a b\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"notify_user\": \"a b\" holds a blank.\n"},
      // A recipient is a user name or an address: nothing a mailer takes as an option, a
      // program or another recipient.
      {"# @ notify_user = -oQ/tmp\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"notify_user\": \"-oQ/tmp\" is refused: it is no user "
       "name or mail address (letters, digits, \".\", \"_\", \"+\" and \"-\", not beginning with "
       "\"-\" or \".\", then an optional @ and a domain).\n"},
      {"# @ notify_user = |/bin/sh\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"notify_user\": \"|/bin/sh\" is refused: it is no user "
       "name or mail address (letters, digits, \".\", \"_\", \"+\" and \"-\", not beginning with "
       "\"-\" or \".\", then an optional @ and a domain).\n"},
      {"# @ hold = forever\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"hold\": \"forever\" is not user, system or "
       "usersys.\n"},
      {"# @ image_size = 0\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"image_size\": \"0\" is not a size above 0 (a number "
       "of KB, or a number then b, kb, mb, gb or tb).\n"},
      {"# @ image_size = 12 pb\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"image_size\": \"12 pb\" is not a size above 0 (a "
       "number of KB, or a number then b, kb, mb, gb or tb).\n"},
      {"# @ large_page = yes\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"large_page\": \"yes\" is not Y, N or M.\n"},
      {"# @ cpu_limit = 1:99\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"cpu_limit\": \"1:99\" is not hard[,soft] with each "
       "unlimited, seconds or [[hh:]mm:]ss.\n"},
      {"# @ data_limit = 2mb,3mb\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"data_limit\": the soft limit is above the hard "
       "limit.\n"},
      {"# @ stack_limit = 8 parsecs\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"stack_limit\": \"8 parsecs\" is not hard[,soft] with "
       "each unlimited or a size (a number, then b, kb, mb, gb or tb).\n"},
      {"# @ nofile_limit = 1kb\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"nofile_limit\": \"1kb\" is not hard[,soft] with each "
       "unlimited or a number.\n"},
      {"# @ core_limit = 99999999999999999 tb\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"core_limit\": \"99999999999999999 tb\" is not "
       "hard[,soft] with each unlimited or a size (a number, then b, kb, mb, gb or tb).\n"},
      {"# @ rset = RSET_MINE\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"rset\": \"RSET_MINE\" is not RSET_MCM_AFFINITY, "
       "RSET_CONSUMABLE_CPUS or RSET_NONE (resource sets of the user's own are not "
       "supported).\n"},
      {"# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req mcm_mem_pref\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"mcm_affinity_options\": \"mcm_mem_req\" and "
       "\"mcm_mem_pref\" are both memory options.\n"},
      {"# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_fast\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"mcm_affinity_options\": \"mcm_fast\" is not an MCM "
       "affinity option (mcm_mem_req, mcm_mem_pref, mcm_mem_none, mcm_adapter_req, "
       "mcm_adapter_pref, mcm_adapter_none, mcm_distribute or mcm_accumulate).\n"},
      // Options that only go together: named once, also for the later steps taking them over.
      {"# @ mcm_affinity_options = mcm_distribute\n# @ queue\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"mcm_affinity_options\": MCM affinity options need "
       "rset = RSET_MCM_AFFINITY.\n"},
      {"# @ rset = RSET_MCM_AFFINITY\n# @ queue\n# @ rset = RSET_NONE\n"
       "# @ mcm_affinity_options = mcm_distribute\n# @ queue\n",
       "vtcmd: bad.cmd: line 4: keyword \"mcm_affinity_options\": MCM affinity options need "
       "rset = RSET_MCM_AFFINITY.\n"},
      {"# @ parallel_threads = 4\n# @ queue\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"parallel_threads\": parallel_threads needs "
       "task_affinity.\n"},
      {"# @ cpus_per_core = 2\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"cpus_per_core\": cpus_per_core needs "
       "task_affinity.\n"},
      {"# @ task_affinity = core(2)\n# @ cpus_per_core = 0\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"cpus_per_core\": \"0\" is not a number from 1 to "
       "65536.\n"},
      {"# @ task_affinity = socket(2)\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"task_affinity\": \"socket(2)\" is not core(n) or "
       "cpu(n) with n from 1 to 65536.\n"},
      {"# @ task_affinity = cpu(0)\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"task_affinity\": \"cpu(0)\" is not core(n) or "
       "cpu(n) with n from 1 to 65536.\n"},
      {"# @ task_affinity = core(2\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"task_affinity\": \"core(2\" is not core(n) or "
       "cpu(n) with n from 1 to 65536.\n"},
      {"# @ rset = RSET_CONSUMABLE_CPUS\n# @ resources = ConsumableMemory(64)\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"rset\": RSET_CONSUMABLE_CPUS needs ConsumableCpus(n), "
       "n at least 1, in resources.\n"},
      {"# @ rset = RSET_MCM_AFFINITY\n# @ resources = ConsumableCpus(65537)\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"resources\": a step asking for CPU affinity needs "
       "from 1 to 65536 ConsumableCpus per task, not 65537.\n"},
      {"# @ quindle_job = maybe\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"quindle_job\": \"maybe\" is not yes or no.\n"},
      // How the tasks are laid out.
      {"# @ total_tasks = 4\n# @ blocking = 0\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"blocking\": the blocking factor 0 is below 1.\n"},
      {"# @ total_tasks = 4\n# @ blocking = -3\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"blocking\": the blocking factor -3 is below 1.\n"},
      {"# @ total_tasks = 4\n# @ blocking = some\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"blocking\": \"some\" is not unlimited or a number from 1 to "
       "1048576.\n"},
      {"# @ blocking = 2\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"blocking\": blocking needs total_tasks.\n"},
      {"# @ node = 2\n# @ total_tasks = 4\n# @ blocking = 2\n# @ queue\n",
       "vtcmd: bad.cmd: line 3: keyword \"blocking\": blocking and node cannot both be given for one "
       "step.\n"},
      {"# @ task_geometry = {(0,1) (1,2)}\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"task_geometry\": task 1 is in the task geometry twice.\n"},
      {"# @ task_geometry = {(0,3) (2)}\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"task_geometry\": task 1 is missing from the task geometry "
       "(its 3 tasks are numbered 0 to 2).\n"},
      {"# @ task_geometry = {(0,1) (2}\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"task_geometry\": \"{(0,1) (2}\" is not a task geometry "
       "{(t,t,...) (t,...) ...}.\n"},
      {"# @ tasks_per_node = 2\n# @ task_geometry = {(0) (1)}\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"task_geometry\": task_geometry and tasks_per_node cannot both "
       "be given for one step.\n"},
      {"# @ node = 3\n# @ host_list = n1 n2\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"host_list\": the host list names 2 machines, the step needs "
       "3.\n"},
      {"# @ host_list = n1 n/2\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"host_list\": \"n/2\" is not a machine name.\n"},
      {"# @ node_usage = sometimes\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"node_usage\": \"sometimes\" is not shared, not_shared or "
       "slice_not_shared.\n"},
      {"# @ coschedule = maybe\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"coschedule\": \"maybe\" is not yes or no.\n"},
      {"# @ queue\n# @ data_staging = inbound\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"data_staging\": the inbound data-staging step must be the "
       "first step of its job.\n"},
      {"# @ dstg_node = all\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"dstg_node\": dstg_node needs data_staging.\n"},
      {"# @ data_staging = outbound\n# @ class = short\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"class\": a data-staging step runs in the class data_stage.\n"},
      {"# @ job_type = ketra\n# @ kt_size = 0\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"kt_size\": \"0\" is not a number of c-nodes above 0.\n"},
      {"# @ job_type = ketra\n# @ kt_shape = 2x0x2\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"kt_shape\": \"2x0x2\" is not a shape XxYxZ of numbers above 0.\n"},
      {"# @ job_type = ketra\n# @ kt_shape = 2x2\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"kt_shape\": \"2x2\" is not a shape XxYxZ of numbers above 0.\n"},
      {"# @ job_type = ketra\n# @ kt_size = 512\n# @ kt_connection = RING\n# @ queue\n",
       "vtcmd: bad.cmd: line 3: keyword \"kt_connection\": \"RING\" is not MESH, TORUS or PREFER_TORUS.\n"},
      {"# @ job_type = ketra\n# @ kt_size = 512\n# @ kt_partition_type = HTC\n# @ queue\n",
       "vtcmd: bad.cmd: line 3: keyword \"kt_partition_type\": \"HTC\" is not HPC, HTC_SMP, HTC_DUAL, HTC_VN or "
       "HTC_LINUX_SMP.\n"},
      {"# @ job_type = ketra\n# @ kt_size = 512\n# @ kt_shape = 1x1x2\n# @ queue\n",
       "vtcmd: bad.cmd: line 4: keyword \"kt_size\": kt_size, kt_shape and kt_partition cannot be given together "
       "for one step.\n"},
      {"# @ job_type = ketra\n# @ queue\n",
       "vtcmd: bad.cmd: line 2: keyword \"job_type\": a Ketra step needs kt_size, kt_shape or kt_partition.\n"},
      {"# @ kt_size = 512\n# @ queue\n",
       "vtcmd: bad.cmd: line 1: keyword \"kt_size\": kt_size needs job_type = ketra.\n"},
  };
  for (const Case& c : cases) {
    // A new object for each case, so that the check for no steps cannot be affected by an earlier
    // one.
    JobFile f;
    VtError* errors = nullptr;
    EXPECT_EQ(-1, f.parse("bad.cmd", c.text, errors)) << c.text;
    // Exact equality rather than a search: a second message, for instance the same fault named
    // again for a later step that takes the keyword over, fails the case.
    EXPECT_EQ(c.error, all_text(errors)) << c.text;
    // After a fault the steps are empty even where an earlier queue directive had already ended a
    // good step, as in the case of a step name used twice.
    EXPECT_TRUE(f.steps().empty());
    delete errors;
  }
}

TEST(JobFile, EveryFaultIsNamed) {
  JobFile f;
  VtError* errors = nullptr;
  EXPECT_EQ(-1, f.parse("bad.cmd", "# @ node = x\n# @ class = a b\n# @ queue\n", errors));
  ASSERT_TRUE(errors);
  EXPECT_EQ(2, errors->count());
  delete errors;
}

// A failure to open the file gives the system's reason after the path. The texts below are read
// without trouble, but each is wrong as a whole, so its message has neither a line nor a keyword.
TEST(JobFile, AFileThatCannotBeReadIsNamed) {
  JobFile f;
  VtError* errors = nullptr;
  EXPECT_EQ(-1, f.read("/nonexistent/job.cmd", errors));
  EXPECT_EQ("vtcmd: /nonexistent/job.cmd: the job command file cannot be opened: No "
            "such file or directory.\n", all_text(errors));
  delete errors;
  // Faults of the whole file name no line.
  for (const char* text : {"", "echo no directive\n", "# @ queue\n\0\n"}) {
    // strlen stops at the embedded NUL. Only the third text begins with "#", and for it the length
    // is 10 + 2 = 12, which takes in the NUL and the newline after it. Without the 2 extra bytes
    // it would be a valid file of one step.
    std::string t(text, strlen(text) + (text[0] == '#' ? 2 : 0));
    EXPECT_EQ(-1, f.parse("whole.cmd", t, errors));
    // Searches for the bare word, so neither the message nor the file name used here may contain
    // "line".
    EXPECT_EQ(std::string::npos, all_text(errors).find("line")) << all_text(errors);
    // A position of 0 means that the text begins with this prefix; the rest differs from fault to
    // fault.
    EXPECT_EQ(0u, all_text(errors).find("vtcmd: whole.cmd: the job command file ")) << all_text(errors);
    delete errors;
  }
}

// The environment keyword applied to the submitting environment: left to right, later
// items win, !NAME removes, COPY_ALL takes every variable whose value the item form carries.
TEST(JobFile, TheEnvironmentIsExpandedFromTheSubmittingOne) {
  // Chosen for values the item form cannot carry: L and the shell function hold a ";", and P
  // begins with a blank. L also holds a second "=", so its name ends at the first one. E is set
  // but empty, and it travels as "E=".
  const std::vector<std::string> env = {"A=1", "B=two words", "L=di=01;34", "P= padded",
                                        "BASH_FUNC_f%%=() { :; }", "E="};
  // Both results come out sorted by name, not in the order of env or of the items: LANG=C; $B
  // gives B first. COPY_ALL brings back a variable removed before it and overwrites an earlier
  // A=9, while a later L=fixed takes L off the left-out list. A named variable that is not set is
  // skipped without a fault.
  struct Case {
    const char* items;
    const char* sent;
    std::vector<std::string> left_out;
  } cases[] = {
      {"", "", {}},
      {"COPY_ALL", "A=1;B=two words;E=", {"BASH_FUNC_f%%", "L", "P"}},
      {"COPY_ALL; !B; !L; !P; !BASH_FUNC_f%%", "A=1;E=", {}},
      {"!B; COPY_ALL; !L; !P", "A=1;B=two words;E=", {"BASH_FUNC_f%%"}},
      {"COPY_ALL; A=9; L=fixed; !P", "A=9;B=two words;E=;L=fixed", {"BASH_FUNC_f%%"}},
      {"A=9; COPY_ALL; !L; !P; !BASH_FUNC_f%%", "A=1;B=two words;E=", {}},
      {"$A; B=x; E", "A=1;B=x;E=", {}},
      {"A; $UNSET; UNSET2", "A=1", {}},
      {"$A; !A", "", {}},
      {"LANG=C; $B", "B=two words;LANG=C", {}},
  };
  for (const Case& c : cases) {
    // Starts with a value that no row expects, so the rows whose result is empty also show that
    // the output was written.
    std::string sent = "unset", why;
    std::vector<std::string> left_out;
    EXPECT_TRUE(JobFile::expandEnvironment(c.items, env, sent, left_out, why)) << c.items << why;
    EXPECT_EQ(c.sent, sent) << c.items;
    EXPECT_EQ(c.left_out, left_out) << c.items;
  }
  // A variable named on its own whose value cannot travel is a fault, not a silent loss.
  for (const char* items : {"$L", "P", "COPY_ALL; $P"}) {
    // The same start value serves the other way round here: a failed call must leave the output as
    // it was.
    std::string sent = "unset", why;
    std::vector<std::string> left_out;
    EXPECT_FALSE(JobFile::expandEnvironment(items, env, sent, left_out, why)) << items;
    EXPECT_NE(std::string::npos, why.find("cannot travel")) << why;
    EXPECT_EQ("unset", sent);
  }
  // An item beyond what the startd takes is a fault too.
  std::string sent, why;
  std::vector<std::string> left_out;
  // The name and the "=" count towards the limit: the value alone is exactly 65536 bytes, the
  // whole item 65538.
  EXPECT_FALSE(JobFile::expandEnvironment("X=" + std::string(JobFile::MAX_ENV_ITEM, 'a'), env,
                                          sent, left_out, why));
  EXPECT_EQ("the item of X is longer than 65536 bytes", why);
}

}  // namespace

namespace {

// Gives each test a directory with real files and a host with two classes and two machines. A test
// changes side_ where it needs to and then calls faults, or parses and prepares by itself.
class JobFilePrepare : public ::testing::Test {
 protected:
  // googletest runs it before each test on a new fixture object, so a change that one test makes
  // to side_ does not reach the next.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(0, mkdir(dir_.file("sub").c_str(), 0700));
    // The text is 10 bytes long, and a test below expects exactly this as the program size.
    put("sub/prog", "#!/bin/sh\n", 0700);
    put("sub/data", "x\n", 0600);
    // Can be read but not executed, for the fault of an executable without the execute permission.
    put("sub/plain", "x\n", 0600);
    // No permissions at all, for an input that exists but cannot be read.
    put("sub/secret", "x\n", 0000);
    // Relative names in a job file are looked up from here, and messages give the resulting
    // absolute path.
    side_.directory = dir_.path();
    side_.environment = {"HOME=/home/u", "LANG=C"};
    side_.configured = true;
    side_.classes = {"short", "long"};
    side_.machines = 2;
  }
  // An ASSERT that fails in here ends only this helper, not SetUp; the test is still marked as
  // failed.
  void put(const std::string& name, const std::string& text, mode_t mode) {
    FILE* f = fopen(dir_.file(name).c_str(), "w");
    ASSERT_TRUE(f);
    fputs(text.c_str(), f);
    fclose(f);
    // Sets the mode after the text is written: fopen creates the file with a mode cut by the
    // umask, and a file of mode 0 could not be opened for writing afterwards by an ordinary user.
    ASSERT_EQ(0, chmod(dir_.file(name).c_str(), mode));
  }
  // The faults of prepare for a job file, "" when it passes.
  std::string faults(const std::string& text) {
    JobFile f;
    VtError* errors = nullptr;
    // The text must parse without fault, so that whatever is returned comes from prepare. It is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(0, f.parse("job.cmd", text, errors)) << all_text(errors);
    delete errors;
    // Cleared after the delete, so prepare starts with no chain.
    errors = nullptr;
    int rc = f.prepare(side_, errors);
    std::string t = all_text(errors);
    delete errors;
    // The return code and the messages must agree: 0 exactly when there is no text. A prepare that
    // fails without saying why is caught here.
    EXPECT_EQ(rc == 0, t.empty()) << t;
    return t;
  }
  vt_test::TempDir dir_;
  // Read by prepare at the time of the call, so changes to it apply to the next call of faults.
  SubmitSide side_;
};

// What the configuration and this host show can never run is refused, each fault naming
// the file, the line and the keyword, once even when later steps take the keyword over.
TEST_F(JobFilePrepare, JobsThatCanNeverRunAreRefused) {
  const bool root = geteuid() == 0;   // root reads a file of mode 0
  // The expected texts are std::string because they hold paths below the fixture's directory. For
  // node = 3,4 the least count, 3, is what is held against the 2 machines. In the first row both
  // the executable and the input are found through initialdir.
  struct Case {
    std::string text;
    std::string fault;   // "" passes
  } cases[] = {
      {"# @ class = short\n# @ node = 2\n# @ initialdir = sub\n# @ executable = prog\n"
       "# @ input = data\n# @ requirements = (Arch == \"x86_64\") && (Feature == \"gpu\")\n"
       "# @ queue\n", ""},
      {"# @ requirements = (Machine != \"a\") || MachineRealMemory > 2 || OpSys == \"L\" || "
       "LoadAvg < 1.0 || Disk > 0 || KeyboardIdle > 0 || CustomMetric > 0 || MachineCpus > 1\n"
       "# @ queue\n", ""},
      {"# @ class = nightly\n# @ queue\n# @ queue\n",
       "vtcmd: job.cmd: line 1: keyword \"class\": \"nightly\" is not a class of the "
       "configuration.\n"},
      {"# @ class = default\n# @ queue\n",
       "vtcmd: job.cmd: line 1: keyword \"class\": \"default\" is not a class of the "
       "configuration.\n"},
      {"\n# @ node = 3,4\n# @ queue\n",
       "vtcmd: job.cmd: line 2: keyword \"node\": the step needs 3 machines, the configuration "
       "has 2 that run a startd.\n"},
      {"# @ requirements = (Memory >= 1024) && (Arch == \"x86_64\")\n# @ queue\n",
       "vtcmd: job.cmd: line 1: keyword \"requirements\": \"Memory\" is not a variable a "
       "machine reports.\n"},
      {"# @ requirements = (Arch == )\n# @ queue\n",
       "vtcmd: job.cmd: line 1: keyword \"requirements\": \"(Arch == )\" is not an expression: "},
      {"# @ executable = nothere\n# @ queue\n",
       "vtcmd: job.cmd: line 1: keyword \"executable\": \"" + dir_.file("nothere") +
       "\" cannot be found: No such file or directory.\n"},
      {"# @ initialdir = sub\n# @ executable = plain\n# @ queue\n",
       "vtcmd: job.cmd: line 2: keyword \"executable\": \"" + dir_.file("sub/plain") +
       "\" is not executable.\n"},
      {"# @ executable = sub\n# @ queue\n",
       "vtcmd: job.cmd: line 1: keyword \"executable\": \"" + dir_.file("sub") +
       "\" is not a file.\n"},
      {"# @ input = sub/missing\n# @ queue\n",
       "vtcmd: job.cmd: line 1: keyword \"input\": \"" + dir_.file("sub/missing") +
       "\" cannot be found: No such file or directory.\n"},
      {"# @ input = sub/secret\n# @ queue\n",
       root ? "" : "vtcmd: job.cmd: line 1: keyword \"input\": \"" + dir_.file("sub/secret") +
                   "\" cannot be read.\n"},
      {"# @ initialdir = gone\n# @ queue\n",
       "vtcmd: job.cmd: line 1: keyword \"initialdir\": the directory \"" + dir_.file("gone") +
       "\" cannot be found: No such file or directory.\n"},
      {"# @ initialdir = sub/data\n# @ queue\n",
       "vtcmd: job.cmd: line 1: keyword \"initialdir\": \"" + dir_.file("sub/data") +
       "\" is not a directory.\n"},
  };
  for (const Case& c : cases) {
    std::string got = faults(c.text);
    // An expected text without a newline at its end is only the beginning of the message. The
    // empty test has to come first, since back() on an empty string is undefined.
    if (!c.fault.empty() && c.fault.back() != '\n')
      EXPECT_EQ(0u, got.find(c.fault)) << c.text << "\n" << got;   // then the parser's reason
    else
      EXPECT_EQ(c.fault, got) << c.text;
  }
  // Without a configuration only what the host shows is checked.
  side_.configured = false;
  // Neither the class nor 9 nodes would pass with the fixture's configuration, so this shows that
  // both checks are off.
  EXPECT_EQ("", faults("# @ class = nightly\n# @ node = 9\n# @ queue\n"));
  // Machines none of which runs a startd take no step; a configuration naming no machine
  // shows nothing of them.
  side_.configured = true;
  // 0 and -1 differ: with 0 even a step that asks for no node count is refused, because its count
  // is 1 by default. The fault then names the line of the queue directive, as the file has no node
  // line.
  side_.machines = 0;
  EXPECT_EQ("vtcmd: job.cmd: line 1: keyword \"node\": the step needs 1 machine, the "
            "configuration has none that run a startd.\n", faults("# @ queue\n"));
  side_.machines = -1;
  EXPECT_EQ("", faults("# @ node = 5\n# @ queue\n"));
}

// The step's directory is where vtsubmit runs, a relative initialdir taken from there; the
// environment travels expanded. Both land in the step variables.
TEST_F(JobFilePrepare, TheDirectoryAndTheEnvironmentTravel) {
  // The order of calls is fixed: parse fills the steps, prepare sets iwd and environment_sent in
  // them, and buildJob must come after both to carry those values.
  JobFile f;
  VtError* errors = nullptr;
  // The directory in the job file's own path does not exist and must play no part: the first step
  // still runs in side_.directory.
  ASSERT_EQ(0, f.parse("elsewhere/job.cmd",
                       "# @ environment = $HOME; X=1\n# @ executable = sub/prog\n# @ queue\n"
                       "# @ initialdir = sub\n# @ executable = prog\n# @ queue\n"
                       "# @ initialdir = /\n# @ executable = /bin/sh\n# @ queue\n",
                       errors));
  ASSERT_EQ(0, f.prepare(side_, errors)) << all_text(errors);
  Job* j = f.buildJob("me");
  std::vector<std::string> dirs, envs;
  std::vector<int64_t> sizes;
  JobStepList::cursor_t cur = nullptr;
  // The values are copied out of the steps, so the job can be deleted before they are compared.
  for (Step* s = j->getFirstStep(cur); s; s = j->getNextStep(cur)) {
    dirs.push_back(s->stepVars().initial_dir().c_str());
    envs.push_back(s->stepVars().environment().c_str());
    sizes.push_back(s->execSize());
  }
  delete j;
  // In step order: no initialdir gives the submitting directory, a relative one is joined to it,
  // and an absolute one stays as it is.
  EXPECT_EQ((std::vector<std::string>{dir_.path(), dir_.file("sub"), "/"}), dirs);
  // The second and third steps take the environment over from the first. LANG is set in the
  // submitting environment but not asked for, so it must not appear.
  EXPECT_EQ((std::vector<std::string>(3, "HOME=/home/u;X=1")), envs);
  EXPECT_EQ(10, sizes[0]);   // "#!/bin/sh\n", relative to the step's directory
  // prog in the directory sub is the same file as sub/prog in the first step. The size of /bin/sh
  // is not compared, as it differs from host to host.
  EXPECT_EQ(10, sizes[1]);
}

}  // namespace
