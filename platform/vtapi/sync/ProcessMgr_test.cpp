#include "sync/ProcessMgr.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "sync/Process.h"

namespace {

// A child whose work after fork is its own: it exits with code.
class ExitingChild : public Process {
 public:
  explicit ExitingChild(int code) : Process("exiting child", {}), _code(code) {}
  int child_main() override { return _code; }

 private:
  int _code;
};

// Counts the callbacks and notes the status they see.
class CountedChild : public Process {
 public:
  using Process::Process;
  void callback() override {
    ++callbacks;
    status_at_callback = status();
  }
  std::atomic<int> callbacks{0};
  std::atomic<int> status_at_callback{0};
};

TEST(ProcessMgr, DefaultHooks) {
  ProcessMgr mgr;
  EXPECT_EQ(mgr.initial_code(), 0);
  EXPECT_EQ(mgr.initialised(), 0);
  mgr.ready();
  mgr.unlock();
  EXPECT_EQ(mgr.initialised(), 0);
  mgr.lock();   // runs init
  EXPECT_EQ(mgr.initialised(), 1);
  mgr.init();
  EXPECT_EQ(mgr.initialised(), 1);
}

// Children started each way end with the status they exit with, reaped by the SIGCHLD
// handler: their waiters get the wait status.
TEST(ProcessMgr, ChildrenAreReapedWithTheirStatus) {
  struct Case {
    const char* what;
    std::function<Process*()> make;
    bool forked;
    std::function<void(pid_t)> then;
    std::function<bool(int)> check;
  };
  auto no_action = [](pid_t) {};
  std::vector<Case> cases = {
      {"spawn true", [] { return new Process("/bin/true", {"true"}); }, false, no_action,
       [](int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 0; }},
      {"spawn exit 3", [] { return new Process("/bin/sh", {"sh", "-c", "exit 3"}); }, false,
       no_action, [](int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 3; }},
      {"spawn killed", [] { return new Process("/bin/sleep", {"sleep", "30"}); }, false,
       [](pid_t pid) { kill(pid, SIGKILL); },
       [](int st) { return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL; }},
      {"fork exit 7", [] { return new ExitingChild(7); }, true, no_action,
       [](int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 7; }},
      {"fork exec", [] { return new Process("/bin/sh", {"sh", "-c", "exit 4"}); }, true,
       no_action, [](int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 4; }},
  };
  ProcessMgr& mgr = ProcessMgr::instance();
  for (Case& c : cases) {
    Process* p = c.make();
    int pid = c.forked ? mgr.fork(p) : mgr.spawn(p);
    ASSERT_GT(pid, 0) << c.what;
    EXPECT_EQ(p->pid(), pid);
    c.then(pid);
    int st = -1;
    ASSERT_EQ(p->timed_wait(10000, st), 1) << c.what;
    EXPECT_TRUE(c.check(st)) << c.what << " status " << st;
    EXPECT_EQ(p->running(), 0);
    EXPECT_EQ(p->wait(), st);
    delete p;
  }
}

// A daemon ends with exit() while its children may still end: the reaping that their
// SIGCHLD runs meanwhile finds the list of children intact.
TEST(ProcessMgrDeathTest, ReapingDuringTheExitOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ProcessMgr& mgr = ProcessMgr::instance();
        for (int i = 0; i < 2; ++i)
          if (mgr.spawn(new Process("/bin/sleep", {"sleep", "1"})) <= 0) _exit(3);
        std::atomic<bool> reaping{false};
        std::thread([&reaping] {
          for (;;) {
            Process::handle(SIGCHLD);
            reaping.store(true);
          }
        }).detach();
        while (!reaping.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A child starts with no signal blocked, whatever its starter blocks.
TEST(ProcessMgr, ChildrenStartWithNothingBlocked) {
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &saved);
  // grep reads its own mask from the SigBlk line.
  std::vector<std::string> args = {"grep", "-q", "^SigBlk:[[:space:]]*0*$", "/proc/self/status"};
  Process spawned("/bin/grep", args);
  Process forked("/bin/grep", args);
  int a = ProcessMgr::instance().spawn(&spawned);
  int b = ProcessMgr::instance().fork(&forked);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(WEXITSTATUS(spawned.wait()), 0);
  EXPECT_EQ(WEXITSTATUS(forked.wait()), 0);
}

TEST(ProcessMgr, ChildCanLeadAProcessGroupOfItsOwn) {
  for (bool forked : {false, true}) {
    Process p("/bin/sleep", {"sleep", "30"});
    p.set_new_process_group(true);
    int pid = forked ? ProcessMgr::instance().fork(&p) : ProcessMgr::instance().spawn(&p);
    ASSERT_GT(pid, 0);
    // The group may be set a moment after fork returns; the child sets it first thing.
    EXPECT_TRUE(vt_test::eventually([&] { return getpgid(pid) == pid; })) << "forked " << forked;
    EXPECT_NE(getpgid(0), pid);
    // The whole group can be signalled.
    EXPECT_EQ(kill(-pid, SIGKILL), 0);
    EXPECT_TRUE(WIFSIGNALED(p.wait()));
  }
}

TEST(ProcessMgr, ProgramThatCannotRunIsNotStarted) {
  Process p("/nonexistent/program", {"program"});
  EXPECT_LT(ProcessMgr::instance().spawn(&p), 0);
  EXPECT_EQ(p.running(), 0);
  EXPECT_EQ(p.wait(), -1);
  // A forked child whose exec fails exits with 127.
  EXPECT_GT(ProcessMgr::instance().fork(&p), 0);
  EXPECT_EQ(WEXITSTATUS(p.wait()), 127);
}

TEST(ProcessMgr, CallbackRunsOnceBeforeTheWaitersWake) {
  CountedChild p("/bin/sh", {"sh", "-c", "exit 2"});
  ASSERT_GT(ProcessMgr::instance().spawn(&p), 0);
  int st = p.wait();
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_EQ(p.callbacks.load(), 1);
  EXPECT_EQ(p.status_at_callback.load(), st);
}

// A child the process started by other means is not reaped by the handler.
TEST(ProcessMgr, ForeignChildrenAreLeftToTheirStarter) {
  ProcessMgr::instance().lock();
  pid_t foreign = ::fork();
  if (foreign == 0) _exit(5);
  ASSERT_GT(foreign, 0);
  Process managed("/bin/true", {"true"});
  ASSERT_GT(ProcessMgr::instance().spawn(&managed), 0);
  managed.wait();
  int st = 0;
  ASSERT_EQ(waitpid(foreign, &st, 0), foreign);
  EXPECT_EQ(WEXITSTATUS(st), 5);
}

}  // namespace
