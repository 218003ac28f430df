// Every daemon's process frame as a process (the central manager here): the master of its
// own machine dumps its logging buffer (170), turns its log off and on (111), switches its
// save logs (112) and resets a machine's protocol version (36); a rotated log goes into the
// save-logs directory, and a directory it cannot write is reported to the master once (121).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "net/PeerCredential.h"
#include "tests/harness/Harness.h"
#include "tests/harness/StandInMaster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

constexpr int PROTOCOL_RESET = 36, ENABLE_LOGS = 111, ENABLE_SAVELOGS = 112,
              DISABLE_SAVELOG = 121, DUMP_LOGS = 170;

// A central manager on localhost (127.0.0.1) with a second machine, node2, on 127.0.0.2;
// its master is a stand-in.
class FrameCluster {
 public:
  FrameCluster() {
    PrivateMunged& munged = PrivateMunged::shared();
    EXPECT_TRUE(munged.running()) << munged.why();
    PeerCredential::configure(munged.socket(), "localhost");
    ok_ = munged.running() && master.start();
    std::string d = dir_.path();
    mkdir((d + "/log").c_str(), 0700);
    mkdir((d + "/spool").c_str(), 0700);
    mkdir((d + "/comm").c_str(), 0700);
  }
  ~FrameCluster() {
    if (child.running()) {
      child.signal(SIGTERM);
      if (!child.wait_exit(20s)) child.kill_now();
    }
  }

  bool start(const std::string& extra) {
    if (!ok_) return false;
    std::string d = dir_.path();
    stream_port = free_port();
    std::string cfg;
    cfg += "NEGOTIATOR_STREAM_PORT = " + std::to_string(stream_port) + "\n";
    cfg += "COLLECTOR_STREAM_PORT = " + std::to_string(free_port()) + "\n";
    cfg += "MASTER_STREAM_PORT = " + std::to_string(master.port()) + "\n";
    cfg += "MAX_CM_CYCLE_DELAY = 60\n";
    cfg += "LOG = " + d + "/log\nSPOOL = " + d + "/spool\nCOMM = " + d + "/comm\n";
    cfg += "NEGOTIATOR_DEBUG = D_CONFIG\n";
    cfg += "MUNGE_SOCKET = " + PrivateMunged::shared().socket() + "\n";
    cfg += "machine localhost {\n  central_manager = true\n  address = 127.0.0.1\n"
           "  schedd_runs_here = false\n}\n"
           "machine node2 {\n  address = 127.0.0.2\n}\n";
    cfg += extra;
    if (!write_file(dir_.file("Vantrel_config"), cfg) ||
        !write_file(dir_.file("Vantrel.cfg"),
                    "VantrelUserid = " + me() + "\nVantrelConfig = Vantrel_config\n"))
      return false;
    if (!child.start(VT_NEGOTIATOR_PATH, {}, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")},
                     dir_.file("negotiator.out")))
      return false;
    return poll_until([&] {
             if (!child.running()) return true;
             int fd = connect_loopback(stream_port);
             if (fd >= 0) close(fd);
             return fd >= 0 && count_in_file(log_path(), "Vantrel_negotiator: started.") +
                                       count_in_file(log_path() + ".old",
                                                     "Vantrel_negotiator: started.") >
                                   0;
           }) &&
           child.running();
  }

  // One order's record: code, then its text (when with_text) and its words.
  static std::string record(int code, const std::vector<int32_t>& words,
                            const std::string& text = "", bool with_text = false) {
    std::string body;
    auto put = [&](int32_t w) {
      uint32_t n = htonl(static_cast<uint32_t>(w));
      body.append(reinterpret_cast<const char*>(&n), 4);
    };
    put(code);
    put(212);
    put(9);
    if (with_text) {
      put(static_cast<int32_t>(text.size()));
      std::string padded = text;
      padded.resize((text.size() + 3) / 4 * 4, '\0');
      body += padded;
    }
    for (int32_t w : words) put(w);
    uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(body.size()));
    return std::string(reinterpret_cast<const char*>(&mark), 4) + body;
  }
  // Records on one connection from the master of machine (connecting from its address):
  // the daemon serves them in order.
  bool send(const std::string& machine, const std::string& from, const std::string& records) {
    std::string cred, err;
    if (PeerCredential::make(PeerCredential::socketPath(), machine, cred, err) != 0) return false;
    std::string bytes = PeerCredential::openingRecord(cred) + records;
    int fd = connect_loopback_from(from, stream_port);
    if (fd < 0) return false;
    bool ok = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
  }
  bool order(const std::string& machine, const std::string& from, int code,
             const std::vector<int32_t>& words, const std::string& text = "",
             bool with_text = false) {
    return send(machine, from, record(code, words, text, with_text));
  }
  bool own(int code, const std::vector<int32_t>& words) {
    return order("localhost", "127.0.0.1", code, words);
  }

  std::string log_path() const { return dir_.file("log/NegotiatorLog"); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // Lines of the current log and the one before it.
  int logged(const std::string& text) {
    return count_in_file(log_path(), text) + count_in_file(log_path() + ".old", text);
  }
  std::string diagnostics() {
    return "--- log ---\n" + read_file(log_path()) + "--- output ---\n" +
           read_file(dir_.file("negotiator.out"));
  }
  bool stops_cleanly() {
    child.signal(SIGTERM);
    return child.wait_exit(20s) && WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0;
  }

  StandInMaster master;
  Child child;
  int stream_port = -1;

 private:
  TempDir dir_{"vt_frame"};
  bool ok_ = false;
};

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

}  // namespace

// The own master's orders are acted on; another machine's master and malformed records
// change nothing, and the daemon goes on.
TEST(FrameProcess, TheOwnMastersOrdersAreActedOn) {
  FrameCluster c;
  ASSERT_TRUE(c.start("NEGOTIATOR_LOG_BUFFER_SIZE = 65536\n")) << c.diagnostics();
  const std::string dump = "======== The logging buffer: ";

  ASSERT_TRUE(c.own(DUMP_LOGS, {}));
  ASSERT_TRUE(poll_until([&] { return c.logged(dump) == 1; })) << c.diagnostics();
  ASSERT_TRUE(c.order("node2", "127.0.0.2", DUMP_LOGS, {}));
  ASSERT_TRUE(poll_until([&] {
    return c.logged("Dumplogs from") == 1 &&
           c.logged("refused: only the master of machine localhost gives it") == 1;
  })) << c.diagnostics();
  EXPECT_EQ(c.logged(dump), 1);

  // While the log is off the lines go into the buffer only; a dump brings them back.
  ASSERT_TRUE(c.send("localhost", "127.0.0.1",
                     FrameCluster::record(ENABLE_LOGS, {0}) +
                         FrameCluster::record(PROTOCOL_RESET, {150}, "node2", true) +
                         FrameCluster::record(ENABLE_LOGS, {1})));
  ASSERT_TRUE(poll_until([&] { return c.logged("Logs being turned off") == 1; }));
  ASSERT_TRUE(poll_until([&] { return c.logged("Resuming logs") == 1; })) << c.diagnostics();
  const std::string reset = "ProtocolReset: machine node2 speaks protocol version 150.";
  EXPECT_EQ(c.logged(reset), 0);
  ASSERT_TRUE(c.own(DUMP_LOGS, {}));
  ASSERT_TRUE(poll_until([&] { return c.logged(dump) == 2; })) << c.diagnostics();
  EXPECT_GE(c.logged(reset), 1) << c.diagnostics();

  // Bad input: logged, nothing changed, the daemon goes on (the dump wrote the line that
  // turned the log off a second time).
  const int turned_off = c.logged("Logs being turned off");
  ASSERT_TRUE(c.own(ENABLE_LOGS, {}));
  ASSERT_TRUE(c.own(ENABLE_LOGS, {5}));
  ASSERT_TRUE(c.order("localhost", "127.0.0.1", PROTOCOL_RESET, {999}, "node2", true));
  ASSERT_TRUE(c.order("localhost", "127.0.0.1", PROTOCOL_RESET, {150}, "nowhere", true));
  ASSERT_TRUE(poll_until([&] {
    return c.logged("Logs: cannot receive the on/off value") == 1 &&
           c.logged("value 5 is neither 1 (on) nor 0 (off)") == 1 &&
           c.logged("version 999 of machine node2 is outside") == 1 &&
           c.logged("machine nowhere is not known here") == 1;
  })) << c.diagnostics();
  EXPECT_EQ(c.logged("Logs being turned off"), turned_off);

  ASSERT_TRUE(c.own(ENABLE_SAVELOGS, {1}));
  ASSERT_TRUE(poll_until([&] { return c.logged("Request received to resume save logs") == 1; }));
  EXPECT_TRUE(c.stops_cleanly()) << c.diagnostics();
}

// With save logs on, each rotated log is saved under the daemon's log name, its machine and
// the time.
TEST(FrameProcess, RotatedLogsGoIntoTheSaveLogsDirectory) {
  FrameCluster c;
  const std::string saves = c.file("saved");
  ASSERT_EQ(mkdir(saves.c_str(), 0700), 0);
  ASSERT_TRUE(c.start("MAX_NEGOTIATOR_LOG = 3000\nSAVELOGS = " + saves +
                      "\nSAVELOGS_ENABLED = true\n"))
      << c.diagnostics();
  // Each refused order writes a line: enough of them rotate the log more than once.
  ASSERT_TRUE(poll_until([&] {
    c.order("node2", "127.0.0.2", DUMP_LOGS, {});
    return entries(saves).size() >= 2;
  })) << c.diagnostics();
  for (const std::string& e : entries(saves))
    EXPECT_EQ(e.rfind("NegotiatorLog.localhost.", 0), 0u) << e;
  EXPECT_EQ(c.master.count_records_starting_with(DISABLE_SAVELOG), 0);
  EXPECT_TRUE(c.stops_cleanly()) << c.diagnostics();
}

// The save-logs switch turned on by a reconfiguration: rotated logs are kept from then on.
TEST(FrameProcess, AReconfigurationTurnsLogSavingOn) {
  FrameCluster c;
  const std::string saves = c.file("saved");
  ASSERT_EQ(mkdir(saves.c_str(), 0700), 0);
  ASSERT_TRUE(c.start("MAX_NEGOTIATOR_LOG = 3000\nSAVELOGS = " + saves + "\n")) << c.diagnostics();
  // Rotated while the switch is off: nothing saved.
  ASSERT_TRUE(poll_until([&] {
    c.order("node2", "127.0.0.2", DUMP_LOGS, {});
    return access(c.file("log/NegotiatorLog.old").c_str(), F_OK) == 0;
  })) << c.diagnostics();
  EXPECT_TRUE(entries(saves).empty());
  std::string cfg = read_file(c.file("Vantrel_config"));
  ASSERT_TRUE(write_file(c.file("Vantrel_config"), cfg + "SAVELOGS_ENABLED = true\n"));
  ASSERT_TRUE(c.child.signal(SIGHUP));
  ASSERT_TRUE(poll_until([&] {
    c.order("node2", "127.0.0.2", DUMP_LOGS, {});
    return !entries(saves).empty();
  })) << c.diagnostics();
  EXPECT_TRUE(c.stops_cleanly()) << c.diagnostics();
}

// A save-logs directory that cannot be written: the log stays "<log>.old" and the master
// hears of it once.
TEST(FrameProcess, AnUnwritableSaveLogsDirectoryIsReportedOnce) {
  FrameCluster c;
  const std::string missing = c.file("no-such-dir");
  ASSERT_TRUE(c.start("MAX_NEGOTIATOR_LOG = 3000\nSAVELOGS = " + missing +
                      "\nSAVELOGS_ENABLED = true\n"))
      << c.diagnostics();
  const std::string cannot = "Cannot save the previous log ";
  ASSERT_TRUE(poll_until([&] {
    c.order("node2", "127.0.0.2", DUMP_LOGS, {});
    return c.master.count_records_starting_with(DISABLE_SAVELOG) == 1;
  })) << c.diagnostics();
  // Two more rotations (each gives "<log>.old" a new file): their failures are logged,
  // never reported again.
  auto old_inode = [&] {
    struct stat st;
    return stat((c.log_path() + ".old").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ino_t seen = old_inode();
  int rotations = 0;
  ASSERT_TRUE(poll_until([&] {
    c.order("node2", "127.0.0.2", DUMP_LOGS, {});
    ino_t now = old_inode();
    if (now != seen) {
      seen = now;
      ++rotations;
    }
    return rotations >= 2 && count_in_file(c.log_path(), cannot) >= 1;
  })) << c.diagnostics();
  EXPECT_EQ(c.master.count_records_starting_with(DISABLE_SAVELOG), 1);
  struct stat st;
  EXPECT_EQ(stat((c.log_path() + ".old").c_str(), &st), 0);
  EXPECT_NE(stat(missing.c_str(), &st), 0);
  EXPECT_TRUE(c.stops_cleanly()) << c.diagnostics();
}
