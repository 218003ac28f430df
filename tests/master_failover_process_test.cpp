// Two masters on loopback, one the primary and one the alternate central manager: the
// alternate stays in stand-by while the primary's heartbeats arrive, takes the role over
// (starts its negotiator, names itself in Vantrel_CM) once they stop, and gives it back
// when the primary returns.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/support/PrivateMunged.h"
#include "tests/harness/StandInMaster.h"
#include "net/PeerCredential.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

struct Ports {
  int master, dgram, negotiator, collector;
};

// One simulated host: its own directories and configuration (the same cluster as the
// other host's apart from the directories), its master serving machine `name`.
class FailoverHost {
 public:
  explicit FailoverHost(std::string name) : name_(std::move(name)) {
    for (const char* sub : {"/log", "/spool", "/comm"}) mkdir((dir_.path() + sub).c_str(), 0700);
    write_file(dir_.file("mailer"),
               "#!/bin/sh\n{ echo \"=== mail to $*\"; cat; } >> \"" + mailbox() + "\"\n");
    chmod(dir_.file("mailer").c_str(), 0700);
  }
  ~FailoverHost() {
    if (child.running()) {
      child.signal(SIGTERM);
      if (!child.wait_exit(30s)) child.kill_now();
    }
  }

  void write_config(const Ports& primary, const Ports& alternate, int interval, int count,
                    const Ports* third = nullptr) {
    std::string d = dir_.path();
    auto machine = [](const char* n, const char* role, const char* addr, const Ports& p) {
      return std::string("machine ") + n + " {\n  central_manager = " + role +
             "\n  address = " + addr + "\n  schedd_runs_here = false\n"
             "  startd_runs_here = false\n  MASTER_STREAM_PORT = " + std::to_string(p.master) +
             "\n  MASTER_DGRAM_PORT = " + std::to_string(p.dgram) +
             "\n  NEGOTIATOR_STREAM_PORT = " + std::to_string(p.negotiator) +
             "\n  COLLECTOR_STREAM_PORT = " + std::to_string(p.collector) + "\n}\n";
    };
    std::string cfg;
    cfg += "LOG = " + d + "/log\nSPOOL = " + d + "/spool\nCOMM = " + d + "/comm\n";
    cfg += "MASTER = " + std::string(VT_MASTER_PATH) + "\n";
    cfg += "MASTER_LOG = " + master_log() + "\nMASTER_DEBUG = D_CONFIG\n";
    cfg += "NEGOTIATOR = " + std::string(VT_NEGOTIATOR_PATH) + "\n";
    cfg += "MAX_CM_CYCLE_DELAY = 60\n";
    cfg += "VANTREL_ADMIN = " + me() + "\n";
    cfg += "MUNGE_SOCKET = " + PrivateMunged::shared().socket() + "\n";
    cfg += "MAIL = " + dir_.file("mailer") + "\n";
    cfg += "MASTER_SHUTDOWN_WAIT = 20\n";
    cfg += "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = " + std::to_string(interval) + "\n";
    cfg += "CENTRAL_MANAGER_TIMEOUT = " + std::to_string(count) + "\n";
    cfg += machine("localhost", "true", "127.0.0.1", primary);
    cfg += machine("cmalt", "alt", "127.0.0.2", alternate);
    if (third) cfg += machine("cmalt2", "alt", "127.0.0.3", *third);
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"),
                           "VantrelUserid = " + me() + "\nVantrelConfig = Vantrel_config\n"));
  }

  bool start() {
    return child.start(VT_MASTER_PATH, {"-f"},
                       {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"), "VANTREL_MACHINE=" + name_},
                       dir_.file("master.out"));
  }
  bool serving() {
    return poll_until([&] {
      return !child.running() || count_in_file(master_log(), "Vantrel_master: started.") > 0;
    }) && child.running();
  }

  std::string master_log() const { return dir_.file("log/MasterLog"); }
  std::string negotiator_log() const { return dir_.file("log/NegotiatorLog"); }
  std::string cm_record() const { return read_file(dir_.file("log/Vantrel_CM")); }
  std::string mailbox() const { return dir_.file("mailbox"); }
  std::string diagnostics() {
    return "--- " + name_ + " master log ---\n" + read_file(master_log()) + "--- output ---\n" +
           read_file(dir_.file("master.out")) + "--- negotiator log ---\n" +
           read_file(negotiator_log());
  }

  std::string name_;
  TempDir dir_;
  Child child;
};

// A heartbeat (68) that claims to come from the master of `machine`, with a valid
// credential naming it, sent from the loopback address `source`.
void forged_heartbeat(const std::string& machine, const char* source, int port) {
  std::string cred, err;
  if (PeerCredential::make(PrivateMunged::shared().socket(), machine, cred, err) != 0) return;
  std::string d = PeerCredential::openingRecord(cred);
  const uint32_t words[] = {htonl(0x8000000cu), htonl(68), htonl(212), htonl(0)};
  d.append(reinterpret_cast<const char*>(words), sizeof words);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0)
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (fd >= 0) close(fd);
}

Ports some_ports() { return {free_port(), free_port(), free_port(), free_port()}; }

TEST(MasterFailover, TheAlternateTakesOverWhenThePrimaryFallsSilentAndStepsBackOnItsReturn) {
  Ports p = some_ports(), a = some_ports();
  FailoverHost primary("localhost"), alternate("cmalt");
  // Heartbeats every second; a candidate silent for 4 seconds is given up.
  primary.write_config(p, a, 1, 6);
  alternate.write_config(p, a, 1, 6);
  ASSERT_TRUE(primary.start());
  ASSERT_TRUE(primary.serving()) << primary.diagnostics();
  ASSERT_TRUE(alternate.start());
  ASSERT_TRUE(alternate.serving()) << alternate.diagnostics();

  ASSERT_TRUE(poll_until([&] { return primary.cm_record() == "localhost"; }))
      << primary.diagnostics();
  // The heartbeats come by datagram, proven by their credential; for longer than the
  // timeout they keep the alternate in stand-by.
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(alternate.master_log(), "Received heartbeat from machine = localhost") >= 8;
  }, 30s)) << alternate.diagnostics();
  EXPECT_EQ(count_in_file(alternate.master_log(), "will become an active central manager"), 0)
      << alternate.diagnostics();
  EXPECT_EQ(count_in_file(alternate.negotiator_log(), "Vantrel_negotiator: started."), 0);

  // The primary host goes away: its negotiator with it.
  ASSERT_TRUE(primary.child.signal(SIGTERM));
  ASSERT_TRUE(primary.child.wait_exit(60s)) << primary.diagnostics();

  // Heartbeats in the primary's name from an address that is not the primary's are
  // dropped: they do not hold the alternate back.
  int forged = 0;
  ASSERT_TRUE(poll_until([&] {
    if (forged++ % 25 == 0) forged_heartbeat("localhost", "127.0.0.5", a.dgram);
    return alternate.cm_record() == "cmalt" &&
           count_in_file(alternate.negotiator_log(), "Vantrel_negotiator: started.") > 0;
  }, 60s)) << alternate.diagnostics();
  EXPECT_GT(count_in_file(alternate.master_log(),
                          "Alternate central manager cmalt will become an active central manager"),
            0);
  EXPECT_GT(count_in_file(alternate.master_log(),
                          "NOT receiving heartbeat from central manager localhost"), 0);
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(alternate.mailbox(), "Central manager recovery took place") == 1;
  })) << alternate.diagnostics();
  // The active host asks for the active schedds within seconds; no resource manager
  // exists to answer.
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(alternate.master_log(), "No resource manager is available; transaction "
                                                 "14 is not sent") >= 1;
  })) << alternate.diagnostics();
  EXPECT_GT(count_in_file(alternate.master_log(), "whose addresses do not include 127.0.0.5"), 0)
      << alternate.diagnostics();
  EXPECT_TRUE(alternate.child.running());

  // A reconfiguration gives the role back first; with the primary still silent the
  // alternate takes it over again a timeout later.
  const std::string back = "Alternate central manager cmalt will return to stand-by state";
  const std::string over = "Alternate central manager cmalt will become an active central manager";
  ASSERT_TRUE(alternate.child.signal(SIGHUP));
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(alternate.master_log(), back) == 1 &&
           count_in_file(alternate.master_log(), over) == 2 &&
           count_in_file(alternate.negotiator_log(), "Vantrel_negotiator: started.") == 2;
  }, 60s)) << alternate.diagnostics();
  EXPECT_TRUE(poll_until([&] { return alternate.cm_record() == "cmalt"; }))
      << alternate.diagnostics();

  // The primary comes back: its heartbeats make the alternate give the role back.
  ASSERT_TRUE(primary.start());
  ASSERT_TRUE(primary.serving()) << primary.diagnostics();
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(alternate.master_log(), back) == 2 &&
           alternate.cm_record() == "localhost" &&
           count_in_file(alternate.negotiator_log(), "Killed by SIGTERM") > 0;
  }, 60s)) << alternate.diagnostics();
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(primary.master_log(), "Received CM_retiring from machine = cmalt") > 0;
  })) << primary.diagnostics();
  EXPECT_TRUE(primary.child.running());
  EXPECT_TRUE(alternate.child.running());
}

// One record with an empty body on a TCP connection from 127.0.0.1 that opens with a
// credential for `machine`: the descriptor (the caller closes it), -1 on failure.
int send_empty(int port, const std::string& machine, int code) {
  int fd = connect_loopback_from("127.0.0.1", port);
  std::string cred, err;
  if (fd < 0 || PeerCredential::make(PrivateMunged::shared().socket(), machine, cred, err) != 0)
    return -1;
  std::string d = PeerCredential::openingRecord(cred);
  const uint32_t words[] = {htonl(0x8000000cu), htonl(static_cast<uint32_t>(code)), htonl(212),
                            htonl(0)};
  d.append(reinterpret_cast<const char*>(words), sizeof words);
  if (write(fd, d.data(), d.size()) != static_cast<ssize_t>(d.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// A request (69) from another candidate's master is answered by the active master with a
// notify (67) naming itself, sent to the requester's master; a timeout report (66) is
// taken only from this host's own daemons.
TEST(MasterFailover, TheActiveMasterAnswersARequestAndTakesTimeoutsOnlyFromItsHost) {
  StandInMaster other;   // the master of the requesting candidate
  ASSERT_TRUE(other.start());
  Ports p = some_ports();
  Ports a{other.port(), free_port(), free_port(), free_port()};
  FailoverHost primary("localhost");
  primary.write_config(p, a, 300, 6);
  // The requester lives on 127.0.0.1, where the stand-in listens.
  std::string cfg = read_file(primary.dir_.file("Vantrel_config"));
  cfg.replace(cfg.find("address = 127.0.0.2"), 19, "address = 127.0.0.1");
  ASSERT_TRUE(write_file(primary.dir_.file("Vantrel_config"), cfg));
  ASSERT_TRUE(primary.start());
  ASSERT_TRUE(primary.serving()) << primary.diagnostics();
  ASSERT_TRUE(poll_until([&] { return primary.cm_record() == "localhost"; }))
      << primary.diagnostics();
  // The notice to the candidates behind the primary once its negotiator has started.
  ASSERT_TRUE(poll_until([&] { return other.count_records_starting_with(67) == 1; }))
      << primary.diagnostics();
  int before = 1;

  int fd = send_empty(p.master, "cmalt", 69);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(poll_until([&] { return other.count_records_starting_with(67) > before; }))
      << primary.diagnostics();
  close(fd);
  bool named = false;
  for (const auto& c : other.snapshot())
    for (const auto& r : c.records)
      if (StandInMaster::word(r, 0) == 67 &&
          std::string(r.begin(), r.end()).find("localhost") != std::string::npos)
        named = true;
  EXPECT_TRUE(named);

  fd = send_empty(p.master, "cmalt", 66);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(primary.master_log(), "CM_TIMEOUT from") > 0 &&
           count_in_file(primary.master_log(), "refused: it does not come from this host") > 0;
  })) << primary.diagnostics();
  close(fd);
  EXPECT_TRUE(primary.child.running());
}

// The retiring notice (70) recycles the active central manager only when an alternate of
// the central manager list sends it; the master of another configured machine is refused.
TEST(MasterFailover, OnlyAnAlternateThatStepsBackRecyclesTheCentralManager) {
  Ports p = some_ports(), a = some_ports();
  FailoverHost primary("localhost");
  primary.write_config(p, a, 1, 6);
  // The alternate and a machine that is no candidate both speak from 127.0.0.1.
  std::string cfg = read_file(primary.dir_.file("Vantrel_config"));
  cfg.replace(cfg.find("address = 127.0.0.2"), 19, "address = 127.0.0.1");
  cfg += "machine node9 {\n  address = 127.0.0.1\n  schedd_runs_here = false\n"
         "  startd_runs_here = false\n}\n";
  ASSERT_TRUE(write_file(primary.dir_.file("Vantrel_config"), cfg));
  ASSERT_TRUE(primary.start());
  ASSERT_TRUE(primary.serving()) << primary.diagnostics();
  ASSERT_TRUE(poll_until([&] {
    return primary.cm_record() == "localhost" &&
           count_in_file(primary.negotiator_log(), "Vantrel_negotiator: started.") == 1;
  })) << primary.diagnostics();
  // Active for longer than one heartbeat interval: a few heartbeats have gone out.
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(primary.master_log(), "Sending heartbeat to cmalt.") >= 3;
  })) << primary.diagnostics();

  int fd = send_empty(p.master, "node9", 70);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(primary.master_log(),
                         "CM_RETIRING from node9 refused: it is no alternate central manager.") == 1;
  })) << primary.diagnostics();
  close(fd);
  EXPECT_EQ(count_in_file(primary.master_log(), "Recycling"), 0) << primary.diagnostics();

  fd = send_empty(p.master, "cmalt", 70);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(primary.master_log(), "due to retiring alternate central manager cmalt") == 1 &&
           count_in_file(primary.negotiator_log(), "Vantrel_negotiator: started.") == 2;
  }, 60s)) << primary.diagnostics();
  close(fd);
  EXPECT_EQ(count_in_file(primary.master_log(), "refused: it is no alternate"), 1);
  EXPECT_TRUE(primary.child.running());
}

// The second alternate counts the candidates ahead of it out one per check: the silent
// first alternate does not matter while the primary speaks; once the primary is gone too,
// one check moves on to the first alternate and the next takes the role over.
TEST(MasterFailover, TheSecondAlternateWaitsOneCheckPerSilentCandidateAhead) {
  Ports p = some_ports(), a = some_ports(), b = some_ports();
  FailoverHost primary("localhost"), second("cmalt2");
  primary.write_config(p, a, 1, 6, &b);
  second.write_config(p, a, 1, 6, &b);
  ASSERT_TRUE(primary.start());
  ASSERT_TRUE(primary.serving()) << primary.diagnostics();
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.serving()) << second.diagnostics();
  const std::string checking = "Checking for heartbeat.";
  ASSERT_TRUE(poll_until([&] { return count_in_file(second.master_log(), checking) >= 3; }, 30s))
      << second.diagnostics();
  EXPECT_EQ(count_in_file(second.master_log(), "NOT receiving heartbeat"), 0)
      << second.diagnostics();

  ASSERT_TRUE(primary.child.signal(SIGTERM));
  ASSERT_TRUE(primary.child.wait_exit(60s)) << primary.diagnostics();
  ASSERT_TRUE(poll_until([&] { return second.cm_record() == "cmalt2"; }, 60s))
      << second.diagnostics();
  std::string log = read_file(second.master_log());
  size_t first = log.find("NOT receiving heartbeat from central manager localhost");
  size_t next = log.find("NOT receiving heartbeat from central manager cmalt\n");
  size_t over = log.find("Alternate central manager cmalt2 will become an active central manager");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(next, std::string::npos) << log;
  ASSERT_NE(over, std::string::npos) << log;
  EXPECT_LT(first, next);
  EXPECT_LT(next, over);
  // Between the two, one more check.
  EXPECT_NE(log.substr(first, next - first).find(checking), std::string::npos) << log;
}

}  // namespace
