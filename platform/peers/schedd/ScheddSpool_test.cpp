#include "peers/schedd/ScheddSpool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "VtTestSupport.h"
#include "core/VtStream.h"
#include "model/Job.h"
#include "model/Step.h"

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

}   // namespace
