// The framework's process main in a real daemon process: the toy daemon is started as a
// child and driven over its ports and with signals.
#include "process/NetProcess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/PrivateMunged.h"
#include "tests/support/VtTestSupport.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "core/VtStream.h"
#include "process/testd/ToyTransactions.h"

// POSIX leaves the declaration of environ to the program; spawn reads it to hand the daemon the
// test's own environment.
extern char** environ;

namespace {

using vt_test::eventually;

// A daemon process starts and stops slower than threads do.
constexpr int kBoundMs = 20000;

// Reads the whole file anew on each call. A file that cannot be opened gives an empty string, so a
// poll on a log that does not exist yet just misses and tries again.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Holds at most one running daemon at a time, in pid. A test that starts several in a loop reaps
// each with wait_exit and then resets pid and reaped before the next spawn.
class ToyDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    vt_test::PrivateMunged& munged = vt_test::PrivateMunged::shared();
    ASSERT_TRUE(munged.running()) << munged.why();
    munge_socket = munged.socket();
    // This process makes its credentials through the same munged that spawn names to the daemon in
    // VT_TOYD_MUNGE; with two different ones the daemon could not accept what connect_tcp sends.
    PeerCredential::configure(munge_socket, "localhost");
    dir = tmp.path();
    ASSERT_EQ(mkdir((dir + "/log").c_str(), 0755), 0);
    log = dir + "/log/ToyLog";
    portfile = dir + "/port";
  }
  void TearDown() override {
    // Reached with a live child only when a test ended early. A reaped pid must not be signalled,
    // since the system may have given the number to another process.
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Starts the daemon with args after the program name and stores its process id in pid. The
  // ASSERT here ends only this function, not the calling test.
  void spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> all_env = env;
    all_env.push_back("VT_TOYD_MUNGE=" + munge_socket);
    // The inherited variables come last: getenv takes the first match, so a value given by the
    // test wins over one of the same name in the environment.
    for (char** e = environ; *e; ++e) all_env.push_back(*e);
    std::vector<char*> argv{const_cast<char*>(VT_TOY_DAEMON)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // envp points into the strings of all_env, so nothing may be added to all_env from here until
    // posix_spawn has returned.
    for (std::string& e : all_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = dir + "/stderr";
    // Standard output goes to the file and descriptor 2 is then made a copy of it, so both streams
    // share one file offset. O_TRUNC drops the output of the previous daemon.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(posix_spawn(&pid, VT_TOY_DAEMON, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Waits for the exit; true with its wait status in status.
  bool wait_exit(int& status) {
    bool done = eventually(
        [&] {
          // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended.
          // That successful call also reaps the child, so status is meaningful only when wait_exit
          // returns true.
          pid_t r = waitpid(pid, &status, WNOHANG);
          return r == pid;
        },
        kBoundMs);
    if (done) reaped = true;
    return done;
  }

  // Waits until the daemon has written its port file and returns the number in it, or -1 when the
  // file does not appear in time. A test that spawns repeatedly must unlink the old file first, or
  // it would read the port of the previous daemon.
  int port() {
    int p = 0;
    if (!eventually([&] { return access(portfile.c_str(), F_OK) == 0; }, kBoundMs)) return -1;
    std::istringstream(read_file(portfile)) >> p;
    return p;
  }

  vt_test::TempDir tmp{"vt_toyd"};
  std::string dir, log, portfile, munge_socket;
  pid_t pid = -1;
  bool reaped = false;
};

// A TCP connection that opens with the test's credential for machine localhost.
int connect_tcp(int port) {
  // A refused connection is returned as a negative descriptor without failing the test, because
  // one caller expects it after the daemon has stopped. Only a credential that cannot be sent is
  // reported as a failure here.
  string err;
  int fd = Socket::connectInet("127.0.0.1", port, 5000, err);
  if (fd >= 0) Socket::setTimeout(fd, 10);
  std::string cerr;
  if (fd >= 0 && PeerCredential::sendOpening(fd, cerr) < 0) ADD_FAILURE() << cerr;
  return fd;
}

// One request on a connection of its own. The toy daemon answers an echo with the value plus one,
// so 1 gives 2; -1 means that sending or receiving failed.
int echo_once(int port, int v) {
  VtStream s(connect_tcp(port), true);
  int r = -1;
  if (!toy::send(s, toy::ECHO_CODE, v) || !toy::receive(s, r)) return -1;
  return r;
}

// One daemon goes through good records, an unknown code, a throwing handler, junk bytes, the local
// socket, SIGHUP and finally a stop. The sequence runs twice because each stop signal uses up one
// daemon.
TEST_F(ToyDaemonTest, ServesSurvivesBadRecordsAndStopsInOrder) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    unlink(portfile.c_str());
    spawn({"-f", "-c", dir}, {"VT_TOYD_PORTFILE=" + portfile, "VT_TOYD_LOG=" + log});
    int p = port();
    ASSERT_GT(p, 0);

    {
      VtStream s(connect_tcp(p), true);
      int r = 0;
      ASSERT_TRUE(toy::send(s, toy::ECHO_CODE, 9));
      ASSERT_TRUE(toy::receive(s, r));
      EXPECT_EQ(r, 10);
      ASSERT_TRUE(toy::send(s, 177, 0));   // no handler: skipped
      // The answer 21 shows that the unknown record was skipped whole: had part of it been left in
      // the stream, this request would not have been read as a record.
      ASSERT_TRUE(toy::send(s, toy::ECHO_CODE, 20));
      ASSERT_TRUE(toy::receive(s, r));
      EXPECT_EQ(r, 21);
      ASSERT_TRUE(toy::send(s, toy::THROW_CODE, 0));   // fails: this connection ends
      EXPECT_FALSE(toy::receive(s, r));
    }
    {
      // The connection opens with a good credential, so the junk is met where a record is expected
      // and not in the opening.
      int fd = connect_tcp(p);
      const char junk[] = "\x7f\xff\xff\xff not a record";
      ASSERT_EQ(write(fd, junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
      ::shutdown(fd, SHUT_WR);
      char b;
      // No byte may come back: read returns 0 at end of file, or -1 when the connection was reset.
      EXPECT_LE(read(fd, &b, 1), 0);
      close(fd);
    }
    EXPECT_EQ(echo_once(p, 1), 2);   // the daemon goes on

    // The local socket in the communication directory knows who is calling.
    {
      string err;
      std::string path = dir + "/toyd.sock";
      VtStream s(Socket::connectUnix(path.c_str(), err), true);
      int uid = -2;
      ASSERT_TRUE(toy::send(s, toy::WHO_CODE, 0));
      ASSERT_TRUE(toy::receive(s, uid));
      EXPECT_EQ(uid, static_cast<int>(getuid()));
    }

    ASSERT_EQ(kill(pid, SIGHUP), 0);
    EXPECT_TRUE(eventually(
        [&] { return read_file(log).find("SIGHUP received") != std::string::npos; }, kBoundMs));
    EXPECT_EQ(echo_once(p, 3), 4);   // a hook that returns keeps the daemon running

    ASSERT_EQ(kill(pid, sig), 0);
    int status = 0;
    ASSERT_TRUE(wait_exit(status));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text = read_file(log);
    EXPECT_NE(text.find(sig == SIGTERM ? "Killed by SIGTERM" : "Killed by SIGINT"),
              std::string::npos)
        << text;
    // An orderly stop also removes the local socket and the lock file from the directory; after
    // that nothing accepts on the old port.
    EXPECT_NE(access((dir + "/toyd.sock").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "/toyd.lock").c_str(), F_OK), 0);
    EXPECT_LT(connect_tcp(p), 0);
    // Without this reset, reaped would stay true and TearDown would leave the next daemon running
    // if its round failed.
    pid = -1;
    reaped = false;
  }
}

// A stop signal ends the daemon while its other threads still run: nothing of the process
// is torn down under them, so the end is clean whatever they were doing.
TEST_F(ToyDaemonTest, AStopSignalEndsCleanlyUnderThreadsStillRunning) {
  // Several rounds, since where the other threads stand when the signal arrives differs from run
  // to run.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    unlink(portfile.c_str());
    spawn({"-f", "-c", dir}, {"VT_TOYD_PORTFILE=" + portfile, "VT_TOYD_LOG=" + log, "VT_TOYD_BUSY=1"});
    ASSERT_GT(port(), 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_exit(status));
    std::string err = read_file(dir + "/stderr");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
    // A report written to the error output fails the round even when the exit status is 0.
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    EXPECT_NE(read_file(log).find("Killed by SIGTERM"), std::string::npos) << read_file(log);
    pid = -1;
    reaped = false;
  }
}

// A stop or reread signal that arrives before set_sigs waits for its handler instead of
// killing the daemon.
TEST_F(ToyDaemonTest, SignalsBeforeSetSigsWaitForTheirHandlers) {
  // stops tells whether the signal ends the daemon (SIGTERM, SIGINT) or leaves it serving
  // (SIGHUP); line is the log text that proves the handler ran.
  struct Case {
    int sig;
    const char* line;
    bool stops;
  } cases[] = {{SIGHUP, "SIGHUP received", false}, {SIGTERM, "Killed by SIGTERM", true},
               {SIGINT, "Killed by SIGINT", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    std::string hold = dir + "/hold";
    // Both files must be gone before the spawn: a leftover .in file would let the signal go out
    // too early, and a leftover hold file would not hold the daemon at all.
    unlink(hold.c_str());
    unlink((hold + ".in").c_str());
    unlink(portfile.c_str());
    spawn({"-f", "-c", dir},
          {"VT_TOYD_PORTFILE=" + portfile, "VT_TOYD_LOG=" + log, "VT_TOYD_HOLD=" + hold});
    ASSERT_TRUE(eventually([&] { return access((hold + ".in").c_str(), F_OK) == 0; }, kBoundMs));
    ASSERT_EQ(kill(pid, c.sig), 0);
    // Creating the hold file lets the start go on. It must follow the kill, so that the signal is
    // already pending when set_sigs runs.
    std::ofstream(hold).put('\n');
    int p = port();
    if (c.stops) {
      int status = 0;
      ASSERT_TRUE(wait_exit(status));
      // A signal taking its default effect would end the process by that signal, and WIFEXITED
      // would be false; the handled one ends in a normal exit with 0.
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
      ASSERT_GT(p, 0);
      EXPECT_TRUE(eventually(
          [&] { return read_file(log).find(c.line) != std::string::npos; }, kBoundMs));
      EXPECT_EQ(echo_once(p, 1), 2);
      ASSERT_EQ(kill(pid, SIGTERM), 0);
      int status = 0;
      ASSERT_TRUE(wait_exit(status));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_NE(read_file(log).find(c.line), std::string::npos) << read_file(log);
    pid = -1;
    reaped = false;
  }
}

// A child forked by a daemon starts with nothing blocked and the framework's dispositions
// back at their defaults: a program it runs can be stopped with SIGTERM.
TEST(NetProcessSignals, ForkedChildrenDoNotInheritTheBlockedSignals) {
  // The mask and the SIGPIPE disposition belong to the test process, which later tests share, so
  // both are saved here and put back below.
  sigset_t saved;
  pthread_sigmask(SIG_SETMASK, nullptr, &saved);
  struct sigaction saved_pipe {};
  sigaction(SIGPIPE, nullptr, &saved_pipe);
  NetProcess::blockStartSignals();
  signal(SIGPIPE, SIG_IGN);
  NetProcess::noteSignalChanged(SIGPIPE);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status: 1 for a signal still blocked, 2 for SIGPIPE not at
  // its default, 3 for both. It leaves with _exit so that it neither returns into the test runner
  // nor flushes buffers copied from the parent.
  if (child == 0) {
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    struct sigaction pipe_now {};
    sigaction(SIGPIPE, nullptr, &pipe_now);
    int bad = 0;
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) bad |= sigismember(&now, sig);
    if (pipe_now.sa_handler != SIG_DFL) bad |= 2;
    _exit(bad);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  sigset_t parent;
  pthread_sigmask(SIG_SETMASK, nullptr, &parent);
  EXPECT_TRUE(sigismember(&parent, SIGTERM));   // the daemon itself keeps them blocked
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  sigaction(SIGPIPE, &saved_pipe, nullptr);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(ToyDaemonTest, APortInUseIsAFailedStart) {
  string err;
  // Port 0 takes any free port, and held keeps it occupied until the daemon has given up, so the
  // bind must collide.
  Socket* held = Socket::listenInet(0, err);
  ASSERT_NE(held, nullptr);
  spawn({"-f", "-c", dir},
        {"VT_TOYD_PORT=" + std::to_string(held->localPort()), "VT_TOYD_LOG=" + log});
  int status = 0;
  ASSERT_TRUE(wait_exit(status));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(read_file(log).find("Address already in use"), std::string::npos);
  delete held;
}

// Each case must fail with its own message in the error output. The file named in the last case
// exists because spawn creates it for that same daemon.
TEST_F(ToyDaemonTest, OtherFailedStartsExitNonZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* message;
  } cases[] = {
      {{"-f", "-x"}, {}, "unknown argument -x"},
      {{"-c"}, {}, "needs a directory"},
      {{"-f", "-c", dir}, {"VT_TOYD_LOG=" + dir + "/no/such/dir/ToyLog"},
       "cannot open the log file"},
      {{"-f"}, {}, "no communication directory is set"},
      {{"-f", "-c", dir + "/nosuch"}, {}, "cannot be used: No such file or directory"},
      {{"-f", "-c", dir + "/stderr"}, {}, "is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    spawn(c.args, c.env);
    int status = 0;
    ASSERT_TRUE(wait_exit(status));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(read_file(dir + "/stderr").find(c.message), std::string::npos);
    pid = -1;
    reaped = false;
  }
}

}  // namespace
