#include "peers/schedd/ScheddSpool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tests/support/VtTestSupport.h"
#include "core/VtStream.h"
#include "model/Job.h"
#include "model/RSetReqRoute.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtMachine.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

SpooledJob* sample(int32_t number) {
  SpooledJob* j = new SpooledJob();
  j->number = number;
  j->uid = static_cast<int32_t>(getuid());
  j->gid = static_cast<int32_t>(getgid());
  j->owner = "alice";
  j->job = Job::allocate();
  j->job->get_ref("SpooledJob");
  j->job->set_id(("host." + std::to_string(number)).c_str());
  j->job->set_owner("alice");
  Step* s = Step::allocate();
  s->set_id(("host." + std::to_string(number) + ".0").c_str());
  j->job->addStep(s);
  j->file_name = "job.cmd";
  j->file_text = "# @ queue\n";
  j->cluster_list = "c1 ";
  return j;
}

// A job of n steps, "host.<number>.0" ...
SpooledJob* sample_steps(int32_t number, int n) {
  SpooledJob* j = sample(number);
  for (int i = 1; i < n; ++i) {
    Step* s = Step::allocate();
    s->set_id(("host." + std::to_string(number) + "." + std::to_string(i)).c_str());
    j->job->addStep(s);
  }
  return j;
}

Step* step_of(SpooledJob& j, const std::string& id) {
  JobStepList::cursor_t c = nullptr;
  for (Step* s = j.job->getFirstStep(c); s; s = j.job->getNextStep(c))
    if (id == s->id().c_str()) return s;
  return nullptr;
}

// The one job of the spool in dir, read back after the journal's replay.
std::unique_ptr<SpooledJob> replayed(const std::string& dir, int32_t number) {
  ScheddSpool spool(dir);
  std::string error;
  EXPECT_EQ(0, spool.replayJournal(error)) << error;
  UiList<SpooledJob> got;
  spool.readAll(got);
  std::unique_ptr<SpooledJob> found;
  while (SpooledJob* j = got.delete_first()) {
    if (j->number == number) found.reset(j);
    else delete j;
  }
  return found;
}

class ScheddSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  vt_test::TempDir dir_{"vt_spool"};
  ScheddSpool spool_{dir_.path()};
};

TEST_F(ScheddSpoolTest, AJobIsWrittenPrivatelyAndReadBack) {
  std::unique_ptr<SpooledJob> j(sample(3));
  std::string error;
  ASSERT_EQ(0, spool_.writeJob(*j, error)) << error;
  struct stat st;
  ASSERT_EQ(0, lstat(spool_.jobPath(3).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_NE(0, access((spool_.jobPath(3) + ".tmp").c_str(), F_OK));
  UiList<SpooledJob> got;
  EXPECT_EQ(3, spool_.readAll(got));
  ASSERT_EQ(1, got.count);
  SpooledJob* r = got.delete_first();
  EXPECT_EQ(3, r->number);
  EXPECT_EQ("alice", r->owner);
  EXPECT_EQ("host.3", std::string(r->job->id().c_str()));
  EXPECT_EQ(1, r->job->stepCount());
  EXPECT_EQ("# @ queue\n", r->file_text);
  EXPECT_EQ("c1 ", r->cluster_list);
  delete r;
}

// The runs of the steps travel with the job; a file written before runs were kept (form 1)
// reads back without any.
TEST_F(ScheddSpoolTest, StepRunsAreKeptWithTheJob) {
  std::unique_ptr<SpooledJob> j(sample(4));
  SpooledStep run;
  run.id = "host.4.0";
  run.state = SpooledStep::RUNNING;
  run.dispatch_time = 1700000000;
  run.machines = {{"node1", SpooledStep::ENDED, 3 << 8}, {"node2", SpooledStep::STARTED, 0}};
  run.terminate_mode = 2;
  run.report = SpooledStep::VACATED_REPORT;
  run.reason = "removed";
  run.suspended = 1;
  run.user_hold_total = 5;
  run.user_hold_start = 1700000001;
  run.system_hold_start = 1700000002;
  run.machines[0].rusage.user_usec = 2500000;
  run.machines[0].rusage.maxrss_kb = 1024;
  j->steps.push_back(run);
  std::string error;
  ASSERT_EQ(0, spool_.writeJob(*j, error)) << error;
  UiList<SpooledJob> got;
  spool_.readAll(got);
  ASSERT_EQ(1, got.count);
  std::unique_ptr<SpooledJob> r(got.delete_first());
  SpooledStep* back = r->step("host.4.0");
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(SpooledStep::RUNNING, back->state);
  EXPECT_EQ(1700000000, back->dispatch_time);
  ASSERT_EQ(2u, back->machines.size());
  EXPECT_EQ("node2", back->machines[1].name);
  EXPECT_EQ(SpooledStep::ENDED, back->machines[0].state);
  EXPECT_EQ(3 << 8, back->machines[0].wait_status);
  EXPECT_EQ(2, back->terminate_mode);
  EXPECT_EQ(SpooledStep::VACATED_REPORT, back->report);
  EXPECT_EQ("removed", back->reason);
  EXPECT_EQ(1, back->suspended);
  EXPECT_EQ(5, back->user_hold_total);
  EXPECT_EQ(1700000001, back->user_hold_start);
  EXPECT_EQ(1700000002, back->system_hold_start);
  EXPECT_EQ(run.machines[0].rusage, back->machines[0].rusage);
  EXPECT_EQ(StepRusage(), back->machines[1].rusage);
  EXPECT_EQ(nullptr, r->step("host.4.1"));

  VtStream s;
  s.encode();
  int32_t format = 1, number = 5, uid = 7, gid = 7;
  string owner("alice"), text("");
  bool ok = s.route(format) && s.route(number) && s.route(uid) && s.route(gid) &&
            s.route(owner) && s.route(*j->job);
  for (int i = 0; ok && i < 6; ++i) ok = s.route(text);
  ASSERT_TRUE(ok && s.endofrecord(1));
  SpooledJob old;
  ASSERT_TRUE(old.decode(s.buffer().data(), s.buffer().size(), error)) << error;
  EXPECT_EQ(5, old.number);
  EXPECT_TRUE(old.steps.empty());
}

TEST_F(ScheddSpoolTest, TheNextNumberSurvivesAndAnUnreadableOneIsAnError) {
  std::string error;
  EXPECT_EQ(1, spool_.readNextNumber(error));   // none yet
  // A record of the journal, in the file once the journal is replayed at the start.
  ASSERT_EQ(0, spool_.waitFor(spool_.queueNextNumber(42), error)) << error;
  ScheddSpool restarted(dir_.path());
  ASSERT_EQ(0, restarted.replayJournal(error)) << error;
  EXPECT_EQ(42, spool_.readNextNumber(error));
  for (const char* bad : {"", "x\n", "0\n", "-3\n", "12abc\n"}) {
    put(dir_.file(ScheddSpool::NEXT_NUMBER_FILE), bad);
    EXPECT_EQ(-1, spool_.readNextNumber(error)) << bad;
  }
}

// The drained mark outlives the spool object that wrote it, is gone after its removal, is
// no job to read back, and a directory that cannot be looked into makes the state unknown.
TEST_F(ScheddSpoolTest, TheDrainedMarkSurvivesARestartUntilRemoved) {
  std::string error;
  EXPECT_EQ(0, spool_.readDrained(error));
  std::unique_ptr<SpooledJob> j(sample(1));
  ASSERT_EQ(0, spool_.writeJob(*j, error)) << error;
  ASSERT_EQ(0, spool_.writeDrained(true, error)) << error;
  ASSERT_EQ(0, spool_.writeDrained(true, error)) << error;   // twice: one mark
  EXPECT_EQ(1, ScheddSpool(dir_.path()).readDrained(error)) << error;
  UiList<SpooledJob> got;
  EXPECT_EQ(1, ScheddSpool(dir_.path()).readAll(got));
  EXPECT_EQ(1, got.count);
  while (SpooledJob* r = got.delete_first()) delete r;
  EXPECT_NE(0, access(dir_.file(ScheddSpool::BAD_DIRECTORY).c_str(), F_OK));
  ASSERT_EQ(0, spool_.writeDrained(false, error)) << error;
  ASSERT_EQ(0, spool_.writeDrained(false, error)) << error;   // none to remove: no error
  EXPECT_EQ(0, ScheddSpool(dir_.path()).readDrained(error)) << error;
  EXPECT_EQ(0, ScheddSpool(dir_.path() + "/none").readDrained(error)) << error;
  if (geteuid() != 0) {
    vt_test::TempDir closed("vt_spool_closed");
    ASSERT_TRUE(closed.ok());
    ASSERT_EQ(0, chmod(closed.path().c_str(), 0));
    EXPECT_EQ(-1, ScheddSpool(closed.path()).readDrained(error));
    EXPECT_NE(std::string::npos, error.find("drained mark")) << error;
    chmod(closed.path().c_str(), 0700);
  }
}

// Every damaged form is moved into "bad", the good job stays, and the highest number found
// counts also the damaged ones.
TEST_F(ScheddSpoolTest, DamagedFilesAreMovedAside) {
  std::unique_ptr<SpooledJob> j(sample(1));
  std::string error;
  ASSERT_EQ(0, spool_.writeJob(*j, error)) << error;
  std::string good = slurp(spool_.jobPath(1));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"job.2", ""},
      {"job.3", "garbage"},
      {"job.4", good.substr(0, good.size() - 9)},
      {"job.5", good},   // holds job 1
      {"job.6", good.substr(0, 4) + std::string(good.size() - 4, '\xff')},
  };
  for (const auto& c : cases) put(dir_.file(c.name), c.bytes);
  put(dir_.file("job.9.tmp"), good);
  put(dir_.file("notes"), "left alone");
  UiList<SpooledJob> got;
  EXPECT_EQ(6, spool_.readAll(got));
  ASSERT_EQ(1, got.count);
  delete got.delete_first();
  for (const auto& c : cases) {
    EXPECT_EQ(0, access(dir_.file(std::string("bad/") + c.name).c_str(), F_OK)) << c.name;
    EXPECT_NE(0, access(dir_.file(c.name).c_str(), F_OK)) << c.name;
  }
  EXPECT_NE(0, access(dir_.file("job.9.tmp").c_str(), F_OK));
  EXPECT_EQ(0, access(dir_.file("notes").c_str(), F_OK));
  // A second damaged file of a name already in "bad" keeps the first.
  put(dir_.file("job.3"), "again");
  UiList<SpooledJob> again;
  spool_.readAll(again);
  while (SpooledJob* s = again.delete_first()) delete s;
  EXPECT_EQ("garbage", slurp(dir_.file("bad/job.3")));
  EXPECT_EQ("again", slurp(dir_.file("bad/job.3.1")));
}

// A spool whose files' writer is killed (SIGKILL) at one stage of its second batch. The
// first batch waits until the stores of the second are all queued, so that they form one
// batch.
class KilledSpool : public ScheddSpool {
 public:
  KilledSpool(const std::string& dir, BatchStage at) : ScheddSpool(dir), _at(at) {}
  ~KilledSpool() override { stopWriter(); }
  // Until the first batch is under way.
  void waitForFirst() {
    std::unique_lock<std::mutex> g(_m);
    _cv.wait(g, [this] { return _first; });
  }
  void release(Ticket last) {
    std::lock_guard<std::mutex> g(_m);
    _armed = last;
    _cv.notify_all();
  }

 protected:
  void onBatch(BatchStage stage) override {
    if (++_calls <= 3) {
      if (stage != TEMPORARIES_WRITTEN) return;
      std::unique_lock<std::mutex> g(_m);
      _first = true;
      _cv.notify_all();
      _cv.wait(g, [this] { return _armed != 0; });
      return;
    }
    if (stage != _at) return;
    // Its batch has not ended: no waiter may have been told its store is on disk.
    if (durable(_armed)) _exit(3);
    raise(SIGKILL);
  }

 private:
  BatchStage _at;
  std::atomic<int> _calls{0};
  std::mutex _m;
  std::condition_variable _cv;
  bool _first = false;
  Ticket _armed = 0;
};

// Killed before, between and after the syncs of a batch, the spool reads back every file
// either as it was or as the batch made it, with nothing half written left or moved aside.
// The journal's records, written meanwhile, are there.
TEST_F(ScheddSpoolTest, AKilledBatchLeavesEachFileOldOrNew) {
  const struct {
    ScheddSpool::BatchStage at;
    bool renamed;
  } cases[] = {
      {ScheddSpool::TEMPORARIES_WRITTEN, false},
      {ScheddSpool::TEMPORARIES_SYNCED, false},
      {ScheddSpool::RENAMED, true},
  };
  for (const auto& c : cases) {
    vt_test::TempDir dir("vt_spool_kill");
    ASSERT_TRUE(dir.ok());
    std::string error;
    {
      ScheddSpool before(dir.path());
      std::unique_ptr<SpooledJob> one(sample(1)), two(sample(2));
      one->cluster_list = "old";
      ASSERT_EQ(0, before.writeJob(*one, error)) << error;
      ASSERT_EQ(0, before.writeJob(*two, error)) << error;
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KilledSpool spool(dir.path(), c.at);
      std::unique_ptr<SpooledJob> one(sample(1)), three(sample(3)), five(sample(5));
      spool.queueJob(*five, error);   // the first batch
      spool.waitForFirst();
      one->cluster_list = "new";
      ScheddSpool::Ticket record = spool.queueUpdate(*one, error);
      ScheddSpool::Ticket file = spool.queueJob(*three, error);
      spool.queueRemoval(2);
      ScheddSpool::Ticket number = spool.queueNextNumber(9);
      // The records wait for no file.
      if (spool.waitFor(record, error) != 0 || spool.waitFor(number, error) != 0) _exit(5);
      spool.release(number);
      spool.waitFor(file, error);
      _exit(4);   // never killed
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "stage " << c.at << ": the child ended with status " << status;

    ScheddSpool after(dir.path());
    ASSERT_EQ(0, after.replayJournal(error)) << error;
    struct stat st;
    ASSERT_EQ(0, lstat(dir.file(ScheddSpool::JOURNAL_FILE).c_str(), &st));
    EXPECT_EQ(0, st.st_size);
    UiList<SpooledJob> got;
    after.readAll(got);
    std::map<int32_t, std::string> held;
    while (SpooledJob* j = got.delete_first()) {
      held[j->number] = j->cluster_list;
      delete j;
    }
    std::map<int32_t, std::string> want =
        c.renamed ? std::map<int32_t, std::string>{{1, "new"}, {3, "c1 "}, {5, "c1 "}}
                  : std::map<int32_t, std::string>{{1, "new"}, {2, "c1 "}, {5, "c1 "}};
    EXPECT_EQ(want, held) << "stage " << c.at;
    EXPECT_EQ(9, after.readNextNumber(error)) << "stage " << c.at;
    EXPECT_NE(0, access(dir.file(ScheddSpool::BAD_DIRECTORY).c_str(), F_OK)) << "stage " << c.at;
    DIR* d = opendir(dir.path().c_str());
    ASSERT_NE(nullptr, d);
    while (struct dirent* e = readdir(d))
      EXPECT_EQ(nullptr, strstr(e->d_name, ".tmp")) << "stage " << c.at << ": " << e->d_name;
    closedir(d);
  }
}

// A torn or damaged last journal record is dropped and the records before it are replayed;
// a record of a job that left the spool brings it not back.
TEST_F(ScheddSpoolTest, ATornJournalRecordIsDroppedAndTheRestReplayed) {
  const struct {
    const char* what;
    int cut;         // bytes cut off the journal's end
    int flip;        // the byte this far from the end changed (0 none)
    const char* tail;   // bytes appended
    const char* want;
  } cases[] = {
      {"cut", 10, 0, "", "mid"},
      {"changed", 0, 5, "", "mid"},
      {"appended", 0, 0, "xyz", "new"},
      {"whole", 0, 0, "", "new"},
  };
  for (const auto& c : cases) {
    vt_test::TempDir dir("vt_spool_journal");
    ASSERT_TRUE(dir.ok());
    std::string error, journal = dir.file(ScheddSpool::JOURNAL_FILE);
    {
      ScheddSpool spool(dir.path());
      std::unique_ptr<SpooledJob> j(sample(1));
      j->cluster_list = "old";
      ASSERT_EQ(0, spool.writeJob(*j, error)) << error;
      j->cluster_list = "mid";
      ASSERT_EQ(0, spool.updateJob(*j, error)) << error;
      j->cluster_list = "new";
      ASSERT_EQ(0, spool.updateJob(*j, error)) << error;
    }
    std::string bytes = slurp(journal);
    ASSERT_GT(bytes.size(), 20u);
    bytes.resize(bytes.size() - c.cut);
    if (c.flip) bytes[bytes.size() - c.flip] ^= 0x20;
    put(journal, bytes + c.tail);
    ScheddSpool after(dir.path());
    ASSERT_EQ(0, after.replayJournal(error)) << error;
    EXPECT_EQ("", slurp(journal)) << c.what;
    UiList<SpooledJob> got;
    after.readAll(got);
    ASSERT_EQ(1, got.count) << c.what;
    std::unique_ptr<SpooledJob> r(got.delete_first());
    EXPECT_EQ(c.want, r->cluster_list) << c.what;
  }

  ScheddSpool spool(dir_.path());
  std::unique_ptr<SpooledJob> j(sample(2));
  std::string error;
  ASSERT_EQ(0, spool.writeJob(*j, error)) << error;
  ASSERT_EQ(0, spool.updateJob(*j, error)) << error;
  ASSERT_EQ(0, spool.removeJob(2));
  ScheddSpool after(dir_.path());
  ASSERT_EQ(0, after.replayJournal(error)) << error;
  EXPECT_NE(0, access(spool.jobPath(2).c_str(), F_OK));
}

// A journal past its limit is folded into the files it changed and emptied; a job that left
// the spool meanwhile is not written back.
TEST_F(ScheddSpoolTest, AFullJournalIsFoldedIntoTheFiles) {
  std::unique_ptr<SpooledJob> big(sample(1)), gone(sample(2));
  big->file_text = std::string(1u << 20, 'x');
  std::string error;
  ASSERT_EQ(0, spool_.writeJob(*big, error)) << error;
  ASSERT_EQ(0, spool_.writeJob(*gone, error)) << error;
  ASSERT_EQ(0, spool_.updateJob(*gone, error)) << error;
  ASSERT_EQ(0, spool_.removeJob(2));
  for (size_t written = 0, n = 0; written <= ScheddSpool::JOURNAL_LIMIT; written += big->file_text.size()) {
    big->cluster_list = "v" + std::to_string(++n);
    ASSERT_EQ(0, spool_.updateJob(*big, error)) << error;
  }
  spool_.stopWriter();   // after the fold
  // Folded after the eighth record; the ninth is in the journal alone.
  struct stat st;
  ASSERT_EQ(0, lstat(dir_.file(ScheddSpool::JOURNAL_FILE).c_str(), &st));
  EXPECT_LT(static_cast<size_t>(st.st_size), 2 * big->file_text.size());
  auto read_back = [&](const char* what) {
    UiList<SpooledJob> got;
    spool_.readAll(got);
    ASSERT_EQ(1, got.count) << what;
    std::unique_ptr<SpooledJob> r(got.delete_first());
    EXPECT_EQ(1, r->number) << what;
    EXPECT_EQ(what, r->cluster_list);
  };
  read_back("v8");
  ScheddSpool after(dir_.path());
  ASSERT_EQ(0, after.replayJournal(error)) << error;
  read_back("v9");
}

// A spool whose files' writer waits in its first batch until released.
class HeldSpool : public ScheddSpool {
 public:
  explicit HeldSpool(const std::string& dir) : ScheddSpool(dir) {}
  ~HeldSpool() override {
    release();
    stopWriter();
  }
  void waitForFirst() {
    std::unique_lock<std::mutex> g(_m);
    _cv.wait(g, [this] { return _first; });
  }
  void release() {
    std::lock_guard<std::mutex> g(_m);
    _released = true;
    _cv.notify_all();
  }

 protected:
  void onBatch(BatchStage stage) override {
    if (stage != TEMPORARIES_WRITTEN) return;
    std::unique_lock<std::mutex> g(_m);
    _first = true;
    _cv.notify_all();
    _cv.wait(g, [this] { return _released; });
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  bool _first = false, _released = false;
};

// A change of one step is a record of that step alone, whatever the job's size: later
// records of a step stand for earlier ones, a whole record between them keeps its place,
// and a run the file lacks is added.
TEST_F(ScheddSpoolTest, AStepChangeIsARecordOfTheStepAlone) {
  std::string error, journal = dir_.file(ScheddSpool::JOURNAL_FILE);
  std::unique_ptr<SpooledJob> big(sample_steps(1, 2000));
  ASSERT_EQ(0, spool_.writeJob(*big, error)) << error;
  std::string file = slurp(spool_.jobPath(1));
  size_t sizes[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    SpooledStep& run = big->steps.emplace_back();
    run.id = "host.1." + std::to_string(1998 + i);
    run.state = SpooledStep::RUNNING;
    run.dispatch_time = 1700000000 + i;
    run.machines = {{"node" + std::to_string(i), SpooledStep::STARTED, 0}};
    Step* step = step_of(*big, run.id);
    step->set_state(Step::RUNNING);
    ASSERT_EQ(0, spool_.updateStep(*big, *step, &run, error)) << error;
    sizes[i] = slurp(journal).size();
  }
  EXPECT_GT(file.size(), 100 * sizes[0]) << "the job's file is " << file.size() << " bytes";
  EXPECT_EQ(2 * sizes[0], sizes[1]);
  EXPECT_EQ(file, slurp(spool_.jobPath(1)));   // the file waits for the fold

  // The second run ends; a whole record (another cluster list) between its changes.
  SpooledStep* second = big->step("host.1.1999");
  ASSERT_NE(nullptr, second);
  second->machines[0].state = SpooledStep::ENDED;
  second->machines[0].wait_status = 3 << 8;
  second->machines[0].rusage.system_usec = 750000;
  ASSERT_EQ(0, spool_.updateStep(*big, *step_of(*big, "host.1.1999"), second, error)) << error;
  big->cluster_list = "whole";
  ASSERT_EQ(0, spool_.updateJob(*big, error)) << error;
  big->step("host.1.1999")->state = SpooledStep::COMPLETED;
  big->step("host.1.1999")->report = SpooledStep::COMPLETED_REPORT;
  big->step("host.1.1999")->completion_code = 3 << 8;
  Step* done = step_of(*big, "host.1.1999");
  done->set_state(Step::COMPLETED);
  done->set_exitCode(3 << 8);
  done->set_flag_word(0x40);
  done->stepVars().set_user_priority(7);
  // A step without a run changes its priority alone.
  step_of(*big, "host.1.5")->stepVars().set_user_priority(9);
  ASSERT_EQ(0, spool_.updateStep(*big, *step_of(*big, "host.1.5"), nullptr, error)) << error;
  ASSERT_EQ(0, spool_.updateStep(*big, *done, big->step("host.1.1999"), error)) << error;
  spool_.stopWriter();

  std::unique_ptr<SpooledJob> r = replayed(dir_.path(), 1);
  ASSERT_TRUE(r);
  EXPECT_EQ("", slurp(journal));
  EXPECT_EQ("whole", r->cluster_list);
  EXPECT_EQ(2000, r->job->stepCount());
  ASSERT_EQ(2u, r->steps.size());
  EXPECT_EQ("host.1.1998", r->steps[0].id);
  EXPECT_EQ(SpooledStep::RUNNING, r->steps[0].state);
  EXPECT_EQ("node0", r->steps[0].machines.at(0).name);
  SpooledStep* back = r->step("host.1.1999");
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(SpooledStep::COMPLETED, back->state);
  EXPECT_EQ(SpooledStep::COMPLETED_REPORT, back->report);
  EXPECT_EQ(3 << 8, back->completion_code);
  EXPECT_EQ(SpooledStep::ENDED, back->machines.at(0).state);
  EXPECT_EQ(750000, back->machines.at(0).rusage.system_usec);
  Step* s = step_of(*r, "host.1.1999");
  EXPECT_EQ(Step::COMPLETED, s->state());
  EXPECT_EQ(3 << 8, s->exitCode());
  EXPECT_EQ(0x40u, s->flag_word());
  EXPECT_EQ(7, s->stepVars().user_priority());
  EXPECT_EQ(1700000001, back->dispatch_time);
  EXPECT_EQ(Step::RUNNING, step_of(*r, "host.1.1998")->state());
  EXPECT_EQ(9, step_of(*r, "host.1.5")->stepVars().user_priority());
  EXPECT_EQ(nullptr, r->step("host.1.5"));
}

// A step record torn at the journal's end is dropped with what follows; one of a job that
// has left the spool brings nothing back; a step change of a job whose file is still
// queued goes with the file.
TEST_F(ScheddSpoolTest, StepRecordsAreReplayedUpToATornOne) {
  std::string error, journal = dir_.file(ScheddSpool::JOURNAL_FILE);
  {
    std::unique_ptr<SpooledJob> j(sample_steps(1, 3)), gone(sample(2));
    ASSERT_EQ(0, spool_.writeJob(*j, error)) << error;
    ASSERT_EQ(0, spool_.writeJob(*gone, error)) << error;
    SpooledStep& other = gone->steps.emplace_back();
    other.id = "host.2.0";
    ASSERT_EQ(0, spool_.updateStep(*gone, *step_of(*gone, "host.2.0"), &other, error)) << error;
    ASSERT_EQ(0, spool_.removeJob(2));
    for (const char* id : {"host.1.0", "host.1.2"}) {
      SpooledStep& run = j->steps.emplace_back();
      run.id = id;
      run.state = SpooledStep::STARTING;
      ASSERT_EQ(0, spool_.updateStep(*j, *step_of(*j, id), &run, error)) << error;
    }
    spool_.stopWriter();
  }
  std::string bytes = slurp(journal);
  put(journal, bytes.substr(0, bytes.size() - 3));
  std::unique_ptr<SpooledJob> r = replayed(dir_.path(), 1);
  ASSERT_TRUE(r);
  ASSERT_EQ(1u, r->steps.size());
  EXPECT_EQ("host.1.0", r->steps[0].id);
  EXPECT_EQ(SpooledStep::STARTING, r->steps[0].state);
  EXPECT_NE(0, access(spool_.jobPath(2).c_str(), F_OK));

  // Queued behind a file its writer has not taken yet: the file holds the change.
  HeldSpool held(dir_.path());
  std::unique_ptr<SpooledJob> first(sample(5)), fresh(sample(6));
  held.queueJob(*first, error);
  held.waitForFirst();
  ScheddSpool::Ticket file = held.queueJob(*fresh, error);
  SpooledStep& run = fresh->steps.emplace_back();
  run.id = "host.6.0";
  run.state = SpooledStep::STARTING;
  ScheddSpool::Ticket change = held.queueStep(*fresh, *step_of(*fresh, "host.6.0"), &run, error);
  held.release();
  ASSERT_EQ(0, held.waitFor(change, error)) << error;
  ASSERT_EQ(0, held.waitFor(file, error)) << error;
  std::unique_ptr<SpooledJob> six(new SpooledJob());
  std::string six_bytes = slurp(held.jobPath(6));
  ASSERT_TRUE(six->decode(six_bytes.data(), six_bytes.size(), error)) << error;
  ASSERT_NE(nullptr, six->step("host.6.0"));
  EXPECT_EQ(SpooledStep::STARTING, six->step("host.6.0")->state);
}

// A spool and journal written in the whole-record form (testdata/old_spool, made by the
// schedd before step records) read back whole, and step records go on from there.
TEST_F(ScheddSpoolTest, AnOldSpoolAndJournalAreReadBack) {
  namespace fs = std::filesystem;
  for (const char* name : {"job.1", "job.2", "journal"})
    fs::copy_file(fs::path(VT_SCHEDD_TESTDATA) / "old_spool" / name, dir_.file(name));
  std::unique_ptr<SpooledJob> one = replayed(dir_.path(), 1);
  std::string error;
  EXPECT_EQ(4, spool_.readNextNumber(error)) << error;
  ASSERT_TRUE(one);
  EXPECT_EQ("alice", one->owner);
  EXPECT_EQ(3, one->job->stepCount());
  ASSERT_EQ(2u, one->steps.size());
  SpooledStep* ended = one->step("host.1.0");
  ASSERT_NE(nullptr, ended);
  EXPECT_EQ(SpooledStep::COMPLETED, ended->state);
  EXPECT_EQ(SpooledStep::COMPLETED_REPORT, ended->report);
  EXPECT_EQ(3 << 8, ended->completion_code);
  EXPECT_EQ(Step::COMPLETED, step_of(*one, "host.1.0")->state());
  ASSERT_NE(nullptr, one->step("host.1.1"));
  EXPECT_EQ(SpooledStep::STARTING, one->step("host.1.1")->state);
  EXPECT_EQ("node3", one->step("host.1.1")->machines.at(0).name);
  EXPECT_EQ(1700000005, step_of(*one, "host.1.1")->dispatchTime());
  std::unique_ptr<SpooledJob> two = replayed(dir_.path(), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(42, step_of(*two, "host.2.0")->stepVars().user_priority());

  // The second step runs, as a step record on the old file.
  SpooledStep* starting = one->step("host.1.1");
  starting->state = SpooledStep::RUNNING;
  starting->machines[0].state = SpooledStep::STARTED;
  step_of(*one, "host.1.1")->set_state(Step::RUNNING);
  ASSERT_EQ(0, spool_.updateStep(*one, *step_of(*one, "host.1.1"), starting, error)) << error;
  spool_.stopWriter();
  std::unique_ptr<SpooledJob> again = replayed(dir_.path(), 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(SpooledStep::RUNNING, again->step("host.1.1")->state);
  EXPECT_EQ(Step::RUNNING, step_of(*again, "host.1.1")->state());
  EXPECT_EQ(SpooledStep::COMPLETED, again->step("host.1.0")->state);
}

// A step's resource-set request is kept with its job; the jobs of a spool written before
// the request travelled (testdata/old_spool) read back asking for none.
TEST_F(ScheddSpoolTest, TheResourceSetRequestIsKeptAndAnOldJobAsksForNone) {
  namespace fs = std::filesystem;
  std::unique_ptr<SpooledJob> j(sample(7));
  RSetReq& sent = step_of(*j, "host.7.0")->rsetReq();
  sent._type = RSET_MCM_AFFINITY;
  sent.mcmReq()._mem_option = McmReq::MEM_PREF;
  sent.mcmReq()._placement_option = McmReq::PLACE_CYCLE;
  sent.pcoreReq()._affinity_kind = PCoreReq::AFFINITY_CPU;
  sent.pcoreReq()._count = 2;
  sent._cpus_per_task = 2;
  std::string error;
  ASSERT_EQ(0, spool_.writeJob(*j, error)) << error;
  for (const char* name : {"job.1", "job.2", "journal"})
    fs::copy_file(fs::path(VT_SCHEDD_TESTDATA) / "old_spool" / name, dir_.file(name));
  std::unique_ptr<SpooledJob> kept = replayed(dir_.path(), 7);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(same_rset_req(sent, step_of(*kept, "host.7.0")->rsetReq()));
  const RSetReq none;
  for (int32_t number : {1, 2}) {
    std::unique_ptr<SpooledJob> old = replayed(dir_.path(), number);
    ASSERT_TRUE(old) << number;
    ASSERT_GT(old->job->stepCount(), 0) << number;
    JobStepList::cursor_t c = nullptr;
    for (Step* s = old->job->getFirstStep(c); s; s = old->job->getNextStep(c))
      EXPECT_TRUE(same_rset_req(none, s->rsetReq())) << s->id().c_str();
  }
}

// A spool whose syncs fail where the test says.
class FailingSyncSpool : public ScheddSpool {
 public:
  FailingSyncSpool(const std::string& dir, SyncTarget target) : ScheddSpool(dir), _target(target) {}
  ~FailingSyncSpool() override { stopWriter(); }
  std::atomic<int> failures{0};   // syncs of the target still to fail

 protected:
  int syncData(int fd, SyncTarget target) override {
    if (target == _target && failures > 0) {
      --failures;
      errno = EIO;
      return -1;
    }
    return ScheddSpool::syncData(fd, target);
  }

 private:
  SyncTarget _target;
};

// A batch whose sync fails is not acknowledged: its waiters hear of the failure, and what
// it wrote is not read back (a journal record is cut off again, a new job's file goes),
// while the next batch is written as before.
TEST_F(ScheddSpoolTest, ABatchWhoseSyncFailsIsNotAcknowledged) {
  const struct {
    ScheddSpool::SyncTarget target;
    const char* what;
  } cases[] = {
      {ScheddSpool::SYNC_JOURNAL, "journal"},
      {ScheddSpool::SYNC_FILE, "temporary"},
      {ScheddSpool::SYNC_DIRECTORY, "directory"},
  };
  for (const auto& c : cases) {
    vt_test::TempDir dir("vt_spool_sync");
    ASSERT_TRUE(dir.ok());
    std::string error;
    {
      FailingSyncSpool spool(dir.path(), c.target);
      std::unique_ptr<SpooledJob> one(sample(1)), two(sample(2));
      ASSERT_EQ(0, spool.writeJob(*one, error)) << c.what << ": " << error;
      spool.failures = 1;
      if (c.target == ScheddSpool::SYNC_JOURNAL) {
        SpooledStep& run = one->steps.emplace_back();
        run.id = "host.1.0";
        run.state = SpooledStep::STARTING;
        EXPECT_EQ(-1, spool.updateStep(*one, *step_of(*one, "host.1.0"), &run, error)) << c.what;
        EXPECT_NE(std::string::npos, error.find("cannot sync")) << error;
        ScheddSpool::Ticket number = spool.queueNextNumber(7);
        EXPECT_EQ(0, spool.waitFor(number, error)) << c.what << ": " << error;
      } else {
        EXPECT_EQ(-1, spool.writeJob(*two, error)) << c.what;
        EXPECT_NE(std::string::npos, error.find("cannot sync")) << error;
        EXPECT_NE(0, access(spool.jobPath(2).c_str(), F_OK)) << c.what;
        std::unique_ptr<SpooledJob> three(sample(3));
        EXPECT_EQ(0, spool.writeJob(*three, error)) << c.what << ": " << error;
      }
    }
    std::unique_ptr<SpooledJob> one = replayed(dir.path(), 1);
    ASSERT_TRUE(one) << c.what;
    EXPECT_TRUE(one->steps.empty()) << c.what;
    if (c.target == ScheddSpool::SYNC_JOURNAL) {
      EXPECT_EQ(7, ScheddSpool(dir.path()).readNextNumber(error)) << error;
    } else {
      EXPECT_FALSE(replayed(dir.path(), 2)) << c.what;
      EXPECT_TRUE(replayed(dir.path(), 3)) << c.what;
    }
  }
}

}   // namespace

// The tasks of a placed step, machine by machine: each node's tasks per machine times its
// instances there, summed over the nodes; one task on a machine no node places; none for a
// machine a placement gives no instance, or more than the bound, refuses the placement.
TEST(TaskMachines, EachMachineRunsItsNodesTasks) {
  if (!Machine::_allocFcn) Machine::_allocFcn = [] { return static_cast<Machine*>(new VtMachine()); };
  struct Case {
    const char* what;
    StepPlacement placement;
    size_t bound;
    bool ok;
    std::vector<std::string> tasks;
  } cases[] = {
      {"no placement: one a machine", {}, 4096, true, {"ta", "tb", "tc"}},
      {"two nodes on one machine", {{{"ta", 1}, {"tb", 1}}, {{"tb", 1}}}, 4096, true,
       {"ta", "ta", "tb", "tb", "tb", "tb", "tb", "tc"}},
      {"two instances of a node", {{{"ta", 2}}, {}}, 4096, true, {"ta", "ta", "ta", "ta", "tb", "tc"}},
      {"more than the bound", {{{"ta", 1}, {"tb", 1}}, {{"tb", 1}}}, 7, false, {}},
      {"a machine of no instance", {{{"ta", 0}}, {}}, 4096, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Step step;
    step.set_id("host.9.0");
    for (int per_machine : {2, 3}) {
      Node* n = new Node();
      n->set_initiatorCount(per_machine);
      step.addNode(n);
    }
    const std::vector<std::string> machines = {"ta", "tb", "tc"};
    place_step(step, machines, c.placement);
    std::vector<std::string> out = {"left over"};
    EXPECT_EQ(task_machines(step, machines, c.bound, out), c.ok);
    EXPECT_EQ(out, c.tasks);
  }
}
