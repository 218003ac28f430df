/*
 * Runs the control orders in memory and then tries the saving of rotated logs on temporary
 * directories. For an order, one VtStream writes the record, a second reads its bytes, and the
 * transaction acts for a hand-made peer; the tests then compare status, state and log lines. The
 * machine name, the printer and the SaveLogs settings are shared by the whole process, so the
 * tests set what they need first and put back or clear what they changed. Several tables of cases
 * build on the state left by the row before, which makes their order matter.
 */
#include "process/ProcessCommands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/VtStream.h"
#include "model/Machine.h"
#include "model/VtMachine.h"
#include "net/PeerCredential.h"
#include "net/PeerIdentity.h"
#include "process/CommandTable.h"
#include "process/SaveLogs.h"
#include "tests/support/VtTestSupport.h"

namespace {

const char* const OWN = "own.example";

// A TCP peer whose credential speaks for machine in the given roles.
struct Sender {
  // The roles are assigned directly, so no configuration and no PeerCheck::classify() is involved;
  // only the check inside the transaction is tried.
  Sender(const char* machine, uint32_t roles) {
    PeerCredential::Identity who;
    who.uid = 0;
    who.gid = 0;
    who.machine = machine;
    peer.setCredential(who);
    peer.roles = roles;
  }
  // run() passes the address of this member to the transaction, so a Sender must outlive the call.
  PeerIdentity peer;
};

// Holds one reference to each of two machines: the one whose version the orders change, and the
// one the transactions are constructed with.
class ProcessCommandsTest : public vt_test::PrinterCaptureTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    PeerCredential::configure("", OWN);
    // This makes the record that the resets must find; the handler itself uses find_machine(),
    // which makes none.
    known = Machine::get_machine("known.example");
    ASSERT_NE(known, nullptr);
    // The orders under test carry other versions, so an unwanted change shows up.
    known->setLastKnownVersion(VT_PROTOCOL_VERSION);
    peer_machine = new VtMachine();
    peer_machine->get_ref("test");
  }
  void TearDown() override {
    known->rel_ref("test");
    peer_machine->rel_ref("test");
    // The name is process-wide and would otherwise stay set for the tests that follow.
    PeerCredential::configure("", "");
  }

  // Runs transaction T on a record of code that write fills, sent by from: its status.
  template <class T>
  int run(int code, const std::function<void(VtStream&)>& write, Sender& from) {
    VtStream out;
    write(out);
    EXPECT_TRUE(out.endofrecord(1));
    VtStream in(out.buffer().data(), out.buffer().size());
    // Moves to the start of the record; nothing can be read from the stream before this.
    EXPECT_TRUE(in.skiprecord());
    // The record made here holds only the body, without a header, so the code is set by hand.
    // InBinaryControlCommand::code() takes it from this flag.
    in.set_route_flag(code);
    T t(in, peer_machine);
    // This is the peer the transaction sees as its sender.
    t.set_listener_arg(&from.peer);
    t.do_command();
    return t.status();
  }
  static std::function<void(VtStream&)> reset_record(std::string name, int version) {
    // Captured by value, since the function runs after reset_record() has returned. The local
    // copies are needed because route() serves reading as well as writing and wants variables it
    // can change.
    return [name, version](VtStream& s) {
      string n(name.c_str());
      int v = version;
      s.route(n);
      s.route(v);
    };
  }
  static std::function<void(VtStream&)> int_record(int value) {
    return [value](VtStream& s) {
      int v = value;
      s.route(v);
    };
  }

  Machine* known = nullptr;
  VtMachine* peer_machine = nullptr;
};

// 36 sets the named machine's version only from the own master, only within the known
// range, and never makes a record for a machine it does not know.
TEST_F(ProcessCommandsTest, ProtocolResetFromTheOwnMasterWithinTheRangeOnly) {
  struct Case {
    const char* what;
    const char* sender;
    uint32_t roles;
    const char* machine;
    int version;
    int expect;        // the known machine's version afterwards
    const char* line;  // a line the log must hold
  } cases[] = {
      {"own master", OWN, ROLE_MASTER, "known.example", 150, 150, "speaks protocol version 150"},
      {"oldest", OWN, ROLE_MASTER, "known.example", InProtocolResetCommand::OLDEST_VERSION,
       InProtocolResetCommand::OLDEST_VERSION, "speaks protocol version"},
      {"another machine's master", "other.example", ROLE_MASTER, "known.example", 150,
       VT_PROTOCOL_VERSION, "refused: only the master of machine own.example"},
      {"own machine's startd", OWN, ROLE_STARTD, "known.example", 150, VT_PROTOCOL_VERSION,
       "refused"},
      {"below the range", OWN, ROLE_MASTER, "known.example", 0, VT_PROTOCOL_VERSION,
       "outside"},
      {"above the range", OWN, ROLE_MASTER, "known.example", VT_PROTOCOL_VERSION + 1,
       VT_PROTOCOL_VERSION, "outside"},
      {"negative", OWN, ROLE_MASTER, "known.example", -5, VT_PROTOCOL_VERSION, "outside"},
      {"no host name", OWN, ROLE_MASTER, "bad name\nforged line", 150, VT_PROTOCOL_VERSION,
       "is no host name"},
      {"unknown machine", OWN, ROLE_MASTER, "unknown.example", 150, VT_PROTOCOL_VERSION,
       "is not known here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The accepted rows leave 150 or 1 behind, so each row starts again from the newest version.
    known->setLastKnownVersion(VT_PROTOCOL_VERSION);
    // Drops the lines of the earlier rows; the count of exactly one below depends on it.
    clear();
    Sender from(c.sender, c.roles);
    // Status 1 is expected of the refused and ignored orders too: only an unreadable record fails
    // the transaction.
    EXPECT_EQ(run<InProtocolResetCommand>(PROTOCOL_RESET, reset_record(c.machine, c.version),
                                          from),
              1);
    // For the row "unknown machine" this shows that the version did not land on another machine's
    // record.
    EXPECT_EQ(known->getLastKnownVersion(), c.expect);
    EXPECT_EQ(count_containing(c.line), 1);
    // A sender's text never starts a line of its own.
    for (const std::string& l : snapshot()) EXPECT_EQ(l.find("\nforged line"), std::string::npos);
  }
  // Looks the name up without making a record, so the check cannot create what it is looking for.
  // If one is found, its reference is still given back.
  Machine* made = Machine::find_machine("unknown.example");
  EXPECT_EQ(made, nullptr);
  if (made) made->rel_ref(__PRETTY_FUNCTION__);
}

TEST_F(ProcessCommandsTest, ATruncatedProtocolResetFailsAndChangesNothing) {
  Sender master(OWN, ROLE_MASTER);
  // The name can be read but the record ends before the version, so the second route() of the
  // handler fails.
  auto name_only = [](VtStream& s) {
    string n("known.example");
    s.route(n);
  };
  EXPECT_EQ(run<InProtocolResetCommand>(PROTOCOL_RESET, name_only, master), 0);
  EXPECT_EQ(known->getLastKnownVersion(), VT_PROTOCOL_VERSION);
  EXPECT_EQ(count_containing("cannot receive the machine and its version"), 1);
}

// What the sender writes is what the receiver reads.
TEST_F(ProcessCommandsTest, TheSentProtocolResetIsReadBack) {
  OutProtocolResetCommand* out = new OutProtocolResetCommand(string("known.example"), 133);
  // The test's own reference keeps the object until executeCommand() has returned; rel_ref() then
  // gives it up.
  out->get_ref(nullptr);
  VtStream s;
  ASSERT_EQ(out->executeCommand(&s), 1);
  out->rel_ref(nullptr);
  VtStream in(s.buffer().data(), s.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  // executeCommand() puts three integers ahead of the body. They must be read off in this order,
  // or the transaction would take them for the machine name. This version belongs to the header
  // and is not the 133 being announced.
  int route = 0, version = 0, origin = 0;
  ASSERT_TRUE(in.route(route) && in.route(version) && in.route(origin));
  // The code sits in the low 24 bits; the flag is passed on whole, and the mask is the one code()
  // uses.
  EXPECT_EQ(route & 0xFFFFFF, PROTOCOL_RESET);
  in.set_route_flag(route);
  Sender master(OWN, ROLE_MASTER);
  InProtocolResetCommand t(in, peer_machine);
  t.set_listener_arg(&master.peer);
  t.do_command();
  EXPECT_EQ(t.status(), 1);
  EXPECT_EQ(known->getLastKnownVersion(), 133);
  EXPECT_TRUE(t.machineKnown());
}

// 111 and 112 switch the log and the save logs from the own master; another value or
// sender changes nothing.
TEST_F(ProcessCommandsTest, TheSwitchesActOnlyOnTheOwnMastersOneOrZero) {
  Sender master(OWN, ROLE_MASTER), stranger("other.example", ROLE_MASTER);
  // Save logs start switched off, so that the first row has something to turn on.
  SaveLogs::configure("", false, OWN);
  // Rows run in order on shared state: logs_on and save_on are what must hold after the row, given
  // the rows before it. The refused 0 in the second row, for instance, must leave save logs on
  // from the first.
  struct Case {
    int code;
    Sender* from;
    int value;
    bool logs_on;
    bool save_on;
  } cases[] = {
      {ENABLE_SAVELOGS, &master, 1, true, true},
      {ENABLE_SAVELOGS, &stranger, 0, true, true},
      {ENABLE_SAVELOGS, &master, 7, true, true},
      {ENABLE_SAVELOGS, &master, 0, true, false},
      {ENABLE_LOGS, &stranger, 0, true, false},
      {ENABLE_LOGS, &master, -1, true, false},
      {ENABLE_LOGS, &master, 0, false, false},
      {ENABLE_LOGS, &master, 0, false, false},
      {ENABLE_LOGS, &master, 1, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n++);
    int rc = c.code == ENABLE_LOGS
                 ? run<LogsSwitchCommand>(c.code, int_record(c.value), *c.from)
                 : run<SaveLogsSwitchCommand>(c.code, int_record(c.value), *c.from);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(p->printEnabled(), c.logs_on);
    EXPECT_EQ(SaveLogs::enabled(), c.save_on);
  }
  p->enablePrint();
  // One refusal for each switch, from the two rows sent by the stranger.
  EXPECT_EQ(count_containing("refused: only the master of machine own.example"), 2);
  // The values 7 and -1.
  EXPECT_EQ(count_containing("is neither 1 (on) nor 0 (off)"), 2);
  // Two rows turn the log off, but the second finds it off already and prints nothing. The line is
  // captured at all only because it is written before printing stops.
  EXPECT_EQ(count_containing("Logs being turned off"), 1);
  EXPECT_EQ(count_containing("Resuming logs"), 1);
  EXPECT_EQ(count_containing("Request received to resume save logs"), 1);
  EXPECT_EQ(count_containing("Request received to disable save logs"), 1);
  // An empty record fails.
  EXPECT_EQ(run<LogsSwitchCommand>(ENABLE_LOGS, [](VtStream&) {}, master), 0);
  // The failed read must not reach apply(), so the log is still on.
  EXPECT_TRUE(p->printEnabled());
}

// 170 says why nothing was dumped; only the own master asks.
TEST_F(ProcessCommandsTest, DumplogsTellsWhyTheBufferWasNotWritten) {
  Sender master(OWN, ROLE_MASTER), startd(OWN, ROLE_STARTD);
  auto empty = [](VtStream&) {};
  // The printer is shared, so its buffer size is put back at the end.
  const int64_t saved = p->buffer_size();
  // Size 0 means no buffer, a different answer from a buffer with nothing in it.
  p->set_buffer_size(0);
  run<DumplogsCommandIn>(DUMP_LOGS, empty, master);
  EXPECT_EQ(count_containing("The logging buffer is disabled."), 1);
  p->set_buffer_size(4096);
  run<DumplogsCommandIn>(DUMP_LOGS, empty, master);
  EXPECT_EQ(count_containing("The logging buffer is empty."), 1);
  dprintfx(D_ALWAYS, "a buffered line\n");
  // The printer of the tests has no log file to write into.
  run<DumplogsCommandIn>(DUMP_LOGS, empty, master);
  EXPECT_EQ(count_containing("Failed to dump logs in buffer to file."), 1);
  // The right machine but the wrong role. The buffer is not dumped, so the count of failed dumps
  // stays at 1.
  run<DumplogsCommandIn>(DUMP_LOGS, empty, startd);
  EXPECT_EQ(count_containing("Dumplogs from"), 1);
  EXPECT_EQ(count_containing("Failed to dump logs in buffer to file."), 1);
  p->set_buffer_size(saved);
}

// The table and the two lookups must agree on handler and name for each code, and a code outside
// the frame must have no handler.
TEST(ProcessCommandsTable, EveryFrameCodeComesFromTheMasterRole) {
  CommandTable t;
  ProcessCommands::fill(t);
  for (int code : {PROTOCOL_RESET, ENABLE_LOGS, ENABLE_SAVELOGS, DUMP_LOGS}) {
    EXPECT_NE(t.handler(code), nullptr) << code;
    EXPECT_EQ(t.handler(code), ProcessCommands::commandHandler(code)) << code;
    EXPECT_EQ(t.roles(code), static_cast<uint32_t>(ROLE_MASTER)) << code;
    EXPECT_STREQ(t.name(code), ProcessCommands::commandName(code)) << code;
  }
  // Accounting switches are the schedd's own.
  for (int code : {ENABLE_ACCOUNTING, ENABLE_RESERVATION_ACCOUNTING, DISABLE_SAVELOG})
    EXPECT_EQ(t.handler(code), nullptr) << code;
}

// ---- saved logs ----

std::string read_file(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  // Replaces earlier contents; the stream closes on return, so the text is in the file before the
  // next step.
  std::ofstream f(path);
  f << text;
}

TEST(SaveLogsName, DaemonMachineAndTime) {
  // struct tm counts years from 1900 and months from 0, so 126, 11 and 27 mean 27 December 2026,
  // written as 20261227 in the expected names.
  struct tm tmv = {};
  tmv.tm_year = 126;
  tmv.tm_mon = 11;
  tmv.tm_mday = 27;
  tmv.tm_hour = 8;
  tmv.tm_min = 5;
  tmv.tm_sec = 9;
  // Lets mktime() work out daylight saving. The time is built as local time, so the expected
  // 080509 holds in any zone if savedName() formats local time too.
  tmv.tm_isdst = -1;
  time_t when = mktime(&tmv);
  // The directory and a trailing ".old" are dropped, a name without ".old" is kept whole, and the
  // dots of the machine name stay.
  struct {
    const char* old_path;
    const char* machine;
    const char* expect;
  } cases[] = {
      {"/var/log/StartLog.old", "node1.example", "StartLog.node1.example.20261227.080509"},
      {"ScheddLog.old", "n2", "ScheddLog.n2.20261227.080509"},
      {"/l/NegotiatorLog", "n3", "NegotiatorLog.n3.20261227.080509"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SaveLogs::savedName(c.old_path, c.machine, when), c.expect) << c.old_path;
}

TEST(SaveLogsSave, MovesThePreviousLogOrKeepsIt) {
  vt_test::TempDir dir("vtsavelogs");
  ASSERT_TRUE(dir.ok());
  const std::string saves = dir.file("saved");
  ASSERT_EQ(mkdir(saves.c_str(), 0755), 0);
  const std::string old = dir.file("StartLog.old");
  std::string saved, why;

  write_file(old, "first\n");
  SaveLogs::configure(saves, false, "m1");
  // 0 means that there was nothing to do: the log was not moved and no error occurred. The next
  // call expects the same, and the file must still be there after both.
  EXPECT_EQ(SaveLogs::save(old, saved, why), 0);
  SaveLogs::configure("", true, "m1");
  EXPECT_EQ(SaveLogs::save(old, saved, why), 0);
  EXPECT_EQ(read_file(old), "first\n");

  SaveLogs::configure(saves, true, "m1");
  ASSERT_EQ(SaveLogs::save(old, saved, why), 1) << why;
  // rfind() from position 0 tests for a prefix; the rest of the name is the time of saving, which
  // the test cannot know.
  EXPECT_EQ(saved.rfind(saves + "/StartLog.m1.", 0), 0u) << saved;
  EXPECT_EQ(read_file(saved), "first\n");
  // The log was moved, not copied.
  EXPECT_NE(access(old.c_str(), F_OK), 0);
  // A second log saved within the same second never replaces the first.
  write_file(old, "second\n");
  std::string again;
  ASSERT_EQ(SaveLogs::save(old, again, why), 1) << why;
  // Both saves can fall within one second and so ask for the same name; the second must get
  // another one.
  EXPECT_NE(again, saved);
  EXPECT_EQ(read_file(saved), "first\n");
  EXPECT_EQ(read_file(again), "second\n");

  // A directory that is not there, or a file in its place: the log stays where it was.
  for (const std::string& bad : {dir.file("missing"), old + ".file"}) {
    write_file(old, "kept\n");
    // In the second round this plain file is itself the configured directory. The first round
    // names a path that does not exist.
    write_file(old + ".file", "x");
    SaveLogs::configure(bad, true, "m1");
    EXPECT_EQ(SaveLogs::save(old, saved, why), -1) << bad;
    // The reason must name the directory that could not be used.
    EXPECT_NE(why.find(bad), std::string::npos) << why;
    EXPECT_EQ(read_file(old), "kept\n");
  }
  SaveLogs::configure("", false, "");
}

// A log that cannot be saved is reported once per configuration, and again after the
// switch is turned on anew.
TEST(SaveLogsReport, OnceUntilTheSwitchOrTheConfigurationComesAgain) {
  vt_test::TempDir dir("vtsavelogs");
  ASSERT_TRUE(dir.ok());
  const std::string old = dir.file("ScheddLog.old");
  std::atomic<int> reports{0};
  SaveLogs::setReporter([&] {
    ++reports;
    return true;
  });
  // The directory does not exist, so each attempt to save fails and would be worth a report.
  SaveLogs::configure(dir.file("missing"), true, "m1");
  for (int i = 0; i < 3; ++i) {
    write_file(old, "log\n");
    SaveLogs::rotated(old);
  }
  SaveLogs::drain();
  // Three failures, one report. The count is compared only after drain().
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(read_file(old), "log\n");
  // While the switch is off a rotation reports nothing; turning it on again allows one more
  // report, so the two rotations that follow raise the count from 1 to 2.
  SaveLogs::setEnabled(false);
  SaveLogs::rotated(old);
  SaveLogs::drain();
  EXPECT_EQ(reports.load(), 1);
  SaveLogs::setEnabled(true);
  SaveLogs::rotated(old);
  SaveLogs::rotated(old);
  SaveLogs::drain();
  EXPECT_EQ(reports.load(), 2);
  // The same settings again still count as a new configuration and allow a third report.
  SaveLogs::configure(dir.file("missing"), true, "m1");
  SaveLogs::rotated(old);
  SaveLogs::drain();
  EXPECT_EQ(reports.load(), 3);
  // The reporter refers to the local counter, so it must be removed before the test returns.
  SaveLogs::setReporter(nullptr);
  SaveLogs::configure("", false, "");
}

}  // namespace
