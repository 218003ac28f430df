/*
 * Tests the master's start-up checks, monitor directories, file records, port probes, schedd list,
 * daemon starts and raw configuration buffers. Much of it feeds tables of cases to static
 * functions of Master; the rest uses temporary directories, loopback sockets, a socket pair or a
 * shell script as the other side. Process-wide state matters here: the printer's capture and
 * VANTREL_CONFIG are put back at the end of their tests, while Thread::origin_thread is replaced
 * just inside the child processes of the death tests.
 */
#include "master/Master.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "config/ConfigBuffers.h"
#include "core/NetRecordStream.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "master/DaemonProcess.h"
#include "master/MasterCommands.h"
#include "model/Machine.h"
#include "sync/Thread.h"
#include "util/UiList.h"

namespace {

// Takes the entries by value because buildEnvironment is handed writable char pointers. They point
// into in and end with a null, like environ, and are valid until this function returns.
std::vector<std::string> env_of(std::vector<std::string> in, bool root) {
  std::vector<char*> e;
  for (std::string& s : in) e.push_back(s.data());
  e.push_back(nullptr);
  return Master::buildEnvironment(e.data(), root);
}

// Searching backwards from position 0 can match only at the start of an entry, so "PATH=" counts
// neither PATHX=1 nor a value that contains the text.
int count_prefix(const std::vector<std::string>& env, const std::string& p) {
  int n = 0;
  for (const std::string& e : env) n += e.rfind(p, 0) == 0;
  return n;
}

// A root master gets DefaultPath whatever it inherited; any other user keeps an inherited PATH and
// gets DefaultPath when there is none. PATHX=1 catches a comparison that leaves out the equals
// sign: it would be taken for a path, and the default would be missing.
TEST(MasterEnvironment, PathIsFixedForRootAndPathxIsNotPath) {
  struct {
    std::vector<std::string> in;
    bool root;
    std::string path;
  } cases[] = {
      {{"HOME=/h", "PATH=/home/u/bin:/bin"}, false, "PATH=/home/u/bin:/bin"},
      {{"HOME=/h", "PATH=/home/u/bin:/bin"}, true, Master::DefaultPath},
      {{"PATHX=1"}, false, Master::DefaultPath},
      {{"PATHX=1"}, true, Master::DefaultPath},
      {{}, false, Master::DefaultPath},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out = env_of(c.in, c.root);
    // The count is checked before the value: with two PATH entries it would depend on the reader
    // which one takes effect, and with none the loop below would check nothing.
    EXPECT_EQ(count_prefix(out, "PATH="), 1) << c.in.size() << " root " << c.root;
    for (const std::string& e : out) {
      if (e.rfind("PATH=", 0) == 0) {
        EXPECT_EQ(e, c.path);
      }
    }
    // Other entries stay as they are.
    for (const std::string& e : c.in) {
      if (e.rfind("PATH=", 0) != 0) {
        EXPECT_EQ(count_prefix(out, e), 1) << e;
      }
    }
  }
}

// The environment, the security mechanism and the job policies as the parameter read
// checks them: the lines logged in order, and whether the master stops.
TEST(MasterParams, EnvironmentSecurityAndPolicyChecks) {
  const std::string large_pages =
      "Vantrel daemons cannot be run with large pages enabled.\n You must disable large pages "
      "in your environment before starting Vantrel.  Vantrel has NOT been started.\n";
  const std::string malloc_set = "Vantrel daemons cannot be run with environment variable "
                                 "MALLOCTYPE set. Vantrel has NOT been started.\n";
  // MALLOCTYPE passes when empty or equal to VT_MALLOCTYPE; "buckets" against "bucket" shows that
  // a common prefix is not enough. LDR_CNTRL is compared whole and without regard to case, so
  // large_page_data=y@x passes while LARGE_PAGE_DATA=M is refused. When both are bad both are
  // reported, MALLOCTYPE first, and a version report skips the checks altogether.
  struct {
    const char* what;
    const char* malloctype;
    const char* vt_malloctype;
    const char* ldr_cntrl;
    bool version_option;
    bool refused;
    std::vector<std::string> lines;
  } env_cases[] = {
      {"nothing set", nullptr, nullptr, nullptr, false, false, {}},
      {"an empty MALLOCTYPE", "", nullptr, nullptr, false, false, {}},
      {"MALLOCTYPE as VT_MALLOCTYPE", "buckets", "buckets", nullptr, false, false, {}},
      {"MALLOCTYPE alone", "buckets", nullptr, nullptr, false, true,
       {"MALLOCTYPE = buckets\n", malloc_set}},
      {"MALLOCTYPE unlike VT_MALLOCTYPE", "buckets", "bucket", nullptr, false, true,
       {"MALLOCTYPE = buckets\n", malloc_set}},
      {"large pages y", nullptr, nullptr, "large_page_data=y", false, true,
       {"LDR_CNTRL = large_page_data=y\n", large_pages}},
      {"large pages M in upper case", nullptr, nullptr, "LARGE_PAGE_DATA=M", false, true,
       {"LDR_CNTRL = LARGE_PAGE_DATA=M\n", large_pages}},
      {"large pages n", nullptr, nullptr, "large_page_data=n", false, false, {}},
      {"large pages with more", nullptr, nullptr, "large_page_data=y@x", false, false, {}},
      {"both", "b", nullptr, "large_page_data=Y", false, true,
       {"MALLOCTYPE = b\n", malloc_set, "LDR_CNTRL = large_page_data=Y\n", large_pages}},
      {"a version report", "b", nullptr, "large_page_data=y", true, false, {}},
  };
  for (const auto& c : env_cases) {
    // Adds the case's name to failures, which would otherwise all point at the same lines of the
    // loop.
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    EXPECT_EQ(Master::environmentRefused(c.malloctype, c.vt_malloctype, c.ldr_cntrl,
                                         c.version_option, lines), c.refused);
    EXPECT_EQ(lines, c.lines);
  }

  // The mechanism is matched without regard to case but as a whole word: "dce" is refused and
  // reported as DCE, while DCEX passes. An empty mechanism passes too.
  struct {
    const char* mechanism;
    const char* refused_as;   // null: accepted
  } security_cases[] = {
      {"MUNGE", nullptr}, {"", nullptr}, {"DCE", "DCE"}, {"dce", "DCE"}, {"VORSA", "VORSA"},
      {"Vorsa", "VORSA"}, {"DCEX", nullptr},
  };
  for (const auto& c : security_cases) {
    SCOPED_TRACE(c.mechanism);
    std::vector<std::string> lines;
    EXPECT_EQ(Master::securityRefused(c.mechanism, "Vantrel_master", lines), c.refused_as != nullptr);
    if (!c.refused_as) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // An assertion that ends the test, because the lines below index both elements.
    ASSERT_EQ(lines.size(), 2u);
    // The message is checked in two pieces around the version, so the test does not depend on the
    // version number.
    EXPECT_EQ(lines[0].rfind("Vantrel_master: 2512-047 Version ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" of Vantrel for Linux does not support " + std::string(c.refused_as) +
                            " security.\n"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "Vantrel will be terminated.\n");
  }

  const std::string pad(8, ' ');
  // Each value has to be above 0: 1 passes for both, 0 and negative numbers draw a warning. An
  // unset limit is no error. With "-5" and -2 together, the three lines on the limit come before
  // the two on accounting.
  struct {
    const char* limit;   // null: unset
    int acct;
    std::vector<std::string> lines;
  } policy_cases[] = {
      {nullptr, 300, {}},
      {"1", 1, {}},
      {"0", 300,
       {"WARNING: Value specified for JOB_LIMIT_POLICY (0) is invalid\n",
        pad + " Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", pad + " will be used\n\n"}},
      {nullptr, 0,
       {"WARNING: Value specified for JOB_ACCT_Q_POLICY (0) is invalid\n",
        pad + " Default value (300) will be used\n\n"}},
      {"-5", -2,
       {"WARNING: Value specified for JOB_LIMIT_POLICY (-5) is invalid\n",
        pad + " Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", pad + " will be used\n\n",
        "WARNING: Value specified for JOB_ACCT_Q_POLICY (-2) is invalid\n",
        pad + " Default value (300) will be used\n\n"}},
  };
  for (const auto& c : policy_cases) {
    SCOPED_TRACE(c.limit ? c.limit : "unset");
    std::string limit = c.limit ? c.limit : "";
    std::vector<std::string> lines;
    // Unset is passed as a null pointer, which keeps it apart from a limit that is set to an empty
    // string.
    Master::policyWarnings(c.limit ? &limit : nullptr, c.acct, lines);
    EXPECT_EQ(lines, c.lines);
  }
}

// Which directories the file-system monitors watch, kind by kind, for each switch.
TEST(MasterFileSystems, EachKindIsMonitoredOnlyWhereItsSwitchIsOn) {
  using S = Master::FsSettings;
  // The base names a directory or file for each kind, so unless a case clears one, an empty string
  // in its expected list comes from a switch and not from a missing path.
  S base;
  base.log = "/l";
  base.savelogs = "/sl";
  base.spool = "/sp";
  base.execute = "/ex";
  base.history_file = "/h/history";
  base.reservation_history_file = "/rh/reservations";
  // Works on a copy of base, so a change made for one case does not reach the next.
  auto with = [&](auto change) {
    S s = base;
    change(s);
    return s;
  };
  // Separate bits of the accounting setting: ON | RES is 0x9 and selects both history files, while
  // RES alone selects the reservation history without the job history.
  const int32_t ON = 0x1, RES = 0x8;
  // The position in dirs tells the kind, so a kind that is not monitored leaves an empty string
  // instead of shortening the list. The two history kinds need a schedd as well as their
  // accounting bit: with ON | RES but no schedd both stay empty.
  struct {
    const char* what;
    S settings;
    std::vector<std::string> dirs;   // log, save logs, spool, execute, history, res. history
  } cases[] = {
      {"nothing on", base, {"/l", "", "", "", "", ""}},
      {"save logs on", with([](S& s) { s.savelogs_on = true; }), {"/l", "/sl", "", "", "", ""}},
      {"save logs on without a directory",
       with([](S& s) { s.savelogs_on = true; s.savelogs.clear(); }), {"/l", "", "", "", "", ""}},
      {"schedd here", with([](S& s) { s.schedd = true; }), {"/l", "", "/sp", "", "", ""}},
      {"startd here", with([](S& s) { s.startd = true; }), {"/l", "", "", "/ex", "", ""}},
      {"accounting without a schedd", with([&](S& s) { s.accounting = ON | RES; }),
       {"/l", "", "", "", "", ""}},
      {"schedd and accounting",
       with([&](S& s) { s.schedd = true; s.accounting = ON; }), {"/l", "", "/sp", "", "/h/", ""}},
      {"schedd and reservation accounting",
       with([&](S& s) { s.schedd = true; s.accounting = RES; }),
       {"/l", "", "/sp", "", "", "/rh/"}},
      {"a history file without a directory",
       with([&](S& s) {
         // Both accounting bits are on, so the results come from the names: "history" has no slash
         // and gives ".", the current directory, while an empty file name gives nothing to
         // monitor.
         s.schedd = true;
         s.accounting = ON | RES;
         s.history_file = "history";
         s.reservation_history_file = "";
       }),
       {"/l", "", "/sp", "", ".", ""}},
      {"everything",
       with([&](S& s) {
         s.savelogs_on = s.schedd = s.startd = true;
         s.accounting = ON | RES;
       }),
       {"/l", "/sl", "/sp", "/ex", "/h/", "/rh/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Master::fsMonitorDirectories(c.settings), c.dirs);
  }
  // The trailing slash is kept, so a file directly under the root gives "/" and not an empty
  // string, which stands for no directory.
  EXPECT_EQ(Master::directoryPart("/var/vt/history"), "/var/vt/");
  EXPECT_EQ(Master::directoryPart("/history"), "/");
  EXPECT_EQ(Master::directoryPart("spool/history"), "spool/");
  EXPECT_EQ(Master::directoryPart("history"), ".");
  EXPECT_EQ(Master::directoryPart(""), "");
}

// The save-logs switch sets the setting the next monitor set-up reads, and says so.
TEST(MasterFileSystems, TheSaveLogsSwitchSetsTheSetting) {
  vt_test::install_config("");
  Master m;
  std::vector<std::string> lines;
  // The capture holds a reference to lines, so it is taken off again before the vector goes out of
  // scope; a later message would otherwise write to a dead object.
  Printer::defPrinter()->set_capture([&lines](uint64_t, const char* l) { lines.push_back(l); });
  EXPECT_FALSE(m.savelogsEnabled());
  m.enableSavelogs(1);
  EXPECT_TRUE(m.savelogsEnabled());
  m.enableSavelogs(0);
  EXPECT_FALSE(m.savelogsEnabled());
  Printer::defPrinter()->set_capture(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"Request received to resume save logs\n",
                                             "Request received to disable save logs\n"}));
}

// vtrcRefusal returns null for a file that may run and a non-null pointer for a refusal. The files
// differ from good in one respect each: gw adds group write (0720), ow adds write for others
// (0702), link is a symbolic link to good itself, and sub is a directory. A refusal therefore
// points to that one property.
TEST(MasterVtrc, OnlyARegularFileOfTheUserWritableByNoOneElseRuns) {
  vt_test::TempDir dir;
  std::string good = dir.file("good"), gw = dir.file("gw"), ow = dir.file("ow"),
              link = dir.file("link"), sub = dir.file("sub");
  // Root checks the files of another account: a script never runs as root.
  uid_t me = geteuid() == 0 ? 65534 : geteuid();
  for (const std::string& f : {good, gw, ow}) {
    FILE* fp = fopen(f.c_str(), "w");
    ASSERT_TRUE(fp);
    fclose(fp);
    // The mode is set explicitly because the one fopen gives a new file depends on the umask.
    chmod(f.c_str(), 0700);
  }
  chmod(gw.c_str(), 0720);
  chmod(ow.c_str(), 0702);
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  if (geteuid() == 0) {
    // Has to come before the loop below, which hands good to the other account.
    EXPECT_NE(Master::vtrcRefusal(good, 0), nullptr);   // root's own, however kept
    // lchown changes the owner of the link itself; chown would follow it to good, and link would
    // stay root's and could be refused for its owner instead of for being a link.
    for (const std::string& f : {good, gw, ow, link, sub})
      ASSERT_EQ(lchown(f.c_str(), me, me), 0) << f;
  }
  EXPECT_EQ(Master::vtrcRefusal(good, me), nullptr);
  EXPECT_NE(Master::vtrcRefusal(good, me + 1), nullptr);   // another user's file
  EXPECT_NE(Master::vtrcRefusal(gw, me), nullptr);
  EXPECT_NE(Master::vtrcRefusal(ow, me), nullptr);
  EXPECT_NE(Master::vtrcRefusal(link, me), nullptr);
  EXPECT_NE(Master::vtrcRefusal(sub, me), nullptr);
  EXPECT_NE(Master::vtrcRefusal(dir.file("missing"), me), nullptr);
}

// The names in a directory, sorted.
std::vector<std::string> only_entries(const std::string& path) {
  std::vector<std::string> out;
  // A directory that cannot be opened gives an empty list, which a comparison with an expected
  // name then reports.
  if (DIR* d = opendir(path.c_str())) {
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order, so the names are sorted to make the result comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// The second name is shorter than the first on purpose: reading back exactly "cm2" shows that
// nothing of "cm1.example.com" remains behind it. The listing then shows that no helper file stays
// in the directory, and a directory that does not exist gives -1.
TEST(MasterCmRecord, WrittenWholeUnderItsNameWithoutATemporaryLeft) {
  vt_test::TempDir dir;
  ASSERT_EQ(Master::write_cm_rec(dir.path(), "cm1.example.com"), 0);
  ASSERT_EQ(Master::write_cm_rec(dir.path(), "cm2"), 0);
  FILE* f = fopen(dir.file("Vantrel_CM").c_str(), "r");
  ASSERT_TRUE(f);
  char buf[64] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), "cm2");
  EXPECT_EQ(only_entries(dir.path()), std::vector<std::string>{"Vantrel_CM"});
  EXPECT_EQ(Master::write_cm_rec(dir.file("missing"), "cm"), -1);
}

TEST(MasterCmRecord, MastersSharingTheDirectoryEachWriteItWhole) {
  // The masters of several machines on one host write it at once.
  vt_test::TempDir dir;
  // Counted atomically because three threads may fail at once; the main thread checks the sum
  // after the joins.
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (const char* name : {"cm-a", "cm-b", "cm-c"})
    writers.emplace_back([&, name] {
      // A hundred rounds in each of three threads make 300 writes, enough for the writers to
      // overlap many times.
      for (int i = 0; i < 100; ++i)
        if (Master::write_cm_rec(dir.path(), name) != 0) ++failed;
    });
  // The threads use dir and failed from this stack frame, so they must have ended before the
  // checks and before the frame goes.
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(only_entries(dir.path()), std::vector<std::string>{"Vantrel_CM"});
  std::ifstream in(dir.file("Vantrel_CM"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Which thread writes last is not fixed, so each of the names is accepted; a mixture, a
  // shortened name or an empty file is not.
  EXPECT_TRUE(text == "cm-a" || text == "cm-b" || text == "cm-c") << text;
}

// A socket of the type bound to a free port of the address (a stream socket listens); its
// port in port.
int bound_on(uint32_t address, int type, int& port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // The port stays 0, which makes bind choose a free one; getsockname then reads back which it
  // was. On success the caller owns the returned descriptor and has to close it, which is what
  // frees the port.
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, 4) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  port = ntohs(a.sin_port);
  return fd;
}

// True when the port of the type cannot be bound on the address by this process either:
// another program holds it there.
bool held_there(int port, int type, const char* address) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  int on = 1;
  // With SO_REUSEADDR, old connections in TIME_WAIT do not make the bind fail, while a listening
  // socket still does.
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Errors other than EADDRINUSE do not count as held. errno is read straight after bind, before
  // close can change it.
  bool held = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  if (fd >= 0) close(fd);
  return held;
}

// Stream and datagram sockets have separate port spaces, so the whole sequence runs once for each
// type.
TEST(MasterStartupPorts, APortIsInUseOnlyOnTheAddressesThatHoldIt) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int port = 0;
    int fd = -1;
    // A port that the tests' daemons of other machines do not hold on 127.0.0.2 just now.
    for (int attempt = 0; attempt < 20; ++attempt) {
      fd = bound_on(INADDR_LOOPBACK, type, port);
      ASSERT_GE(fd, 0);
      // Another try is made only when both probes agree that the port is taken on 127.0.0.2. If
      // portInUse alone says so, the loop ends and the expectation below fails, so a wrong answer
      // is not hidden by retrying.
      if (!Master::portInUse(port, type, "127.0.0.2") || !held_there(port, type, "127.0.0.2")) break;
      close(fd);
      fd = -1;
    }
    ASSERT_GE(fd, 0) << "no port free on 127.0.0.2";
    // Another machine of the host may use the port on its own address; any address
    // includes the one taken.
    EXPECT_TRUE(Master::portInUse(port, type, "127.0.0.1")) << type;
    EXPECT_FALSE(Master::portInUse(port, type, "127.0.0.2")) << type;
    EXPECT_TRUE(Master::portInUse(port, type, nullptr)) << type;
    EXPECT_TRUE(Master::portInUse(port, type, "")) << type;
    // Closing the socket gives up the port, so from here on the probe should find it free.
    close(fd);
    // Free again, unless another program took it meanwhile.
    EXPECT_TRUE(!Master::portInUse(port, type, "127.0.0.1") || held_there(port, type, "127.0.0.1")) << type;
    // A port held on every address is in use on each.
    fd = bound_on(INADDR_ANY, type, port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Master::portInUse(port, type, "127.0.0.2")) << type;
    close(fd);
  }
}

// Successive requests start the list with successive public schedds; without one the
// answer is empty and the next search starts at the first.
TEST(MasterScheddList, PublicScheddsRotate) {
  const std::vector<std::string> abc = {"A", "B", "C"};
  // With B not public, the first answer starts at A and leaves B out: A, C. The next search passes
  // over B and starts at C, then wraps round to A: C, A. The third starts at A again.
  struct {
    const char* what;
    std::vector<bool> is_public;
    std::vector<std::vector<std::string>> answers;
  } cases[] = {
      {"all public", {true, true, true},
       {{"A", "B", "C"}, {"B", "C", "A"}, {"C", "A", "B"}, {"A", "B", "C"}}},
      {"B is not public", {true, false, true}, {{"A", "C"}, {"C", "A"}, {"A", "C"}, {"C", "A"}}},
      {"none is public", {false, false, false}, {{}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Carried from call to call within a case, so the answers have to be asked for in this order.
    // Starting at -1 makes the first search begin with A.
    int index = -1;
    for (const auto& want : c.answers) {
      EXPECT_EQ(Master::rotatePublicSchedds(abc, c.is_public, index), want);
      if (want.empty()) {
        EXPECT_EQ(index, -1);
      }
    }
  }
  // An index left over from an earlier, longer list goes back to -1 when the list is empty, so it
  // cannot point past the end.
  int index = 1;
  EXPECT_TRUE(Master::rotatePublicSchedds({}, {}, index).empty());
  EXPECT_EQ(index, -1);
}

// Runs 14 against an answer of the given names (null: an element no reader knows), ended
// by the end element when `ended`.
void ask_active_schedds(const std::vector<const char*>& names, bool ended) {
  // One thread plays both sides: the whole answer is written first and waits in the socket's
  // buffer until executeCommand reads it. That works because the answers are short; one larger
  // than the buffer would block the writes.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  {
    // The inner block ends the streams before the descriptors under them are closed.
    VtStream peer(sv[0], true), mine(sv[1], true);
    peer.encode();
    for (const char* n : names) {
      if (n) {
        ElementString e(n);
        ASSERT_TRUE(peer.route(static_cast<Element&>(e)));
      } else {
        int bogus = 9999;
        ASSERT_TRUE(peer.route(bogus));
      }
    }
    if (ended) {
      ElementEnd end;
      ASSERT_TRUE(peer.route(static_cast<Element&>(end)));
    }
    // The record is finished even without the end element, so the reader meets a complete record
    // that lacks its end instead of waiting for more bytes.
    ASSERT_TRUE(peer.endofrecord(1));
    GetActiveScheddsOutboundTransaction* tx = new GetActiveScheddsOutboundTransaction();
    // The test holds its own reference while the command runs; tx must not be used after it is
    // given back.
    tx->get_ref("test");
    tx->executeCommand(&mine);
    tx->rel_ref("test");
  }
  close(sv[0]);
  close(sv[1]);
}

// An answer to 14 replaces the list with the known machines it names; an empty answer or
// one that cannot be read keeps the list.
TEST(MasterScheddList, AnAnswerWithNamesReplacesTheList) {
  Master master;
  // Looks up three machine names and gives each reference back. no_such_machine is not among them,
  // which is why the first answer below yields two names out of three.
  for (const char* n : {"schedA", "schedB", "schedC"})
    if (Machine* m = Machine::get_machine(n)) m->rel_ref("test");
  EXPECT_TRUE(master.getActiveSchedds().empty());
  ask_active_schedds({"schedA", "no_such_machine", "schedB"}, true);
  EXPECT_EQ(master.getActiveSchedds(), (std::vector<std::string>{"schedA", "schedB"}));
  ask_active_schedds({}, true);
  EXPECT_EQ(master.getActiveSchedds(), (std::vector<std::string>{"schedA", "schedB"}));
  // schedC is a known machine and comes before the unreadable element. The list still holds A and
  // B afterwards, so names have to be gathered apart and stored once the whole answer has been
  // read.
  ask_active_schedds({"schedC", nullptr}, true);
  EXPECT_EQ(master.getActiveSchedds(), (std::vector<std::string>{"schedA", "schedB"}));
  // The same name without the end element: an answer that merely stops is not taken as complete.
  // The last call sends it with the end, and then it replaces the list.
  ask_active_schedds({"schedC"}, false);
  EXPECT_EQ(master.getActiveSchedds(), (std::vector<std::string>{"schedA", "schedB"}));
  ask_active_schedds({"schedC"}, true);
  EXPECT_EQ(master.getActiveSchedds(), (std::vector<std::string>{"schedC"}));
}

// No thread named after a daemon can be started; the master's own threads can.
class NoWatcherThreads : public Thread {
 public:
  using Thread::create;
  // Compares the 8 characters of "Vantrel_" and reports failure with a negative result, without
  // starting anything. Threads with another name, or with none, go on to the real create.
  int create(ThreadAttrs& attrs, Entry1 entry, void* arg, int flag, const char* name) override {
    if (name && strncmp(name, "Vantrel_", 8) == 0) return -11;
    return Thread::create(attrs, entry, arg, flag, name);
  }
};

// A daemon whose watcher cannot start leaves its slot empty and fails the set, so that the
// caller stops the host once it holds no lock; nothing is started, nothing hangs.
TEST(MasterDaemonSet, AWatcherThatCannotStartFailsTheSetAndLeavesTheSlotEmpty) {
  // In this style the death test's child starts the test program anew and runs this test from the
  // top, instead of continuing from a fork of a process that may have threads. The directory and
  // the configuration are therefore set up in the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vt_test::TempDir dir;
  vt_test::install_config("SCHEDD = /bin/sleep\nSCHEDD_LOG = " + dir.file("ScheddLog") + "\n");
  // Just the schedd is wanted, and its watcher is refused. Exit code 7 needs all three results: a
  // negative return, an empty slot and a host that is not shutting down; anything else gives 8. A
  // hang is ended by the alarm after 15 seconds, which counts as death by a signal and fails the
  // expectation. _exit leaves without running destructors.
  EXPECT_EXIT(
      {
        alarm(15);
        Master master;
        NoWatcherThreads failing;
        Thread::origin_thread = &failing;
        SimpleVector<int> wanted(0, 5);
        for (int i = 0; i < Master::NUM_DAEMONS; ++i) wanted[i] = i == Master::SCHEDD;
        UiList<DaemonProcess> removed;
        int r = master.startStopReconfig(wanted, removed);
        DaemonProcess* d = master.daemonAt(Master::SCHEDD);
        _exit(r < 0 && !d && !master.shuttingDown() ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
}

// The central manager started by a take-over without a watcher: the host shuts down with a
// failure instead of hanging on its own locks.
TEST(MasterDaemonSet, ACentralManagerWithoutAWatcherStopsTheHostWithAFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vt_test::TempDir dir;
  vt_test::install_config("NEGOTIATOR = /bin/sleep\nNEGOTIATOR_LOG = " +
                          dir.file("NegotiatorLog") + "\n");
  // The statement never returns by itself: after startCentralManager it sleeps in pause() until
  // the shutdown ends the process with status 1. If the shutdown hung, the alarm would kill the
  // child by a signal, which does not match an exit code of 1.
  EXPECT_EXIT(
      {
        alarm(15);
        Master master;
        NoWatcherThreads failing;
        Thread::origin_thread = &failing;
        master.startCentralManager();
        for (;;) pause();
      },
      ::testing::ExitedWithCode(1), "");
}


bool put_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << text;
  // Flushing before the stream is tested brings a failed write to light here; left to the
  // destructor it would go unnoticed.
  return static_cast<bool>(out.flush());
}

std::string get_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The -r channel of n buffers tagged tag: the count record, then the buffers' record.
std::string raw_channel(int n, const std::string& tag) {
  NetRecordStream s;
  s.encode();
  std::vector<std::string> text;
  for (int i = 0; i < n; ++i) text.push_back(tag + std::to_string(i));
  // ConfigBuffers::writeChannel makes the channel when the count is the expected one. For other
  // counts the same two records are put together by hand, so that the reader meets a well-formed
  // channel whose only oddity is its count.
  if (n == static_cast<int>(ConfigBuffers::RAW_COUNT)) {
    // The entries point into the strings, so text has to be complete before this; a later
    // push_back could move them.
    std::vector<datum> d(text.size());
    for (size_t i = 0; i < text.size(); ++i) d[i] = {text[i].data(), static_cast<int>(text[i].size())};
    std::string why;
    EXPECT_TRUE(ConfigBuffers::writeChannel(s, d, why)) << why;
  } else {
    s.route(n);
    s.endofrecord(1);
    for (std::string& t : text) {
      datum d{t.data(), static_cast<int>(t.size())};
      s.route(d);
    }
    s.endofrecord(1);
  }
  return std::string(s.buffer().begin(), s.buffer().end());
}

// The master file's configurator runs with -r -s and no shell between; the eight buffers it
// sends are kept, and a run that fails, sends another count or garbage keeps the ones held.
TEST(MasterRawBuffers, TheConfiguratorsEightBuffersAreKeptAndAFailedRunKeepsThem) {
  vt_test::TempDir dir;
  std::string script = dir.file("configurator");
  // The script adds its arguments to one file, sends the bytes of another and exits with the
  // status in a third. A case can thus change what the configurator does by rewriting two files,
  // and the arguments of all runs add up for the check at the end.
  ASSERT_TRUE(put_file(script, "#!/bin/sh\necho \"$*\" >> " + dir.file("args") +
                                              "\ncat " + dir.file("channel") + "\nexit $(cat " +
                                              dir.file("status") + ")\n"));
  ASSERT_EQ(0, chmod(script.c_str(), 0700));
  ASSERT_TRUE(put_file(dir.file("Vantrel.cfg"), "VantrelUserid = nobody\nVantrelDB = vtdb\n"
                                                          "VantrelConfigurator = " + script + "\n"));
  setenv("VANTREL_CONFIG", dir.file("Vantrel.cfg").c_str(), 1);
  Master master;
  std::vector<std::string> first;
  for (int i = 0; i < 8; ++i) first.push_back("first" + std::to_string(i));
  // The one good run comes first, and what it delivers must outlast the five failures after it.
  // Those send "second", so a buffer wrongly taken over would show. In the second case the channel
  // is in order and the exit status alone makes it fail; the last one keeps just the first 40
  // bytes.
  struct {
    std::string channel;
    const char* status;
    int rc;
    const char* what;
  } cases[] = {
      {raw_channel(8, "first"), "0", 0, "eight buffers"},
      {raw_channel(8, "second"), "1", -1, "a run that ends with 1"},
      {raw_channel(7, "second"), "0", -1, "seven buffers"},
      {raw_channel(9, "second"), "0", -1, "nine buffers"},
      {"garbage", "0", -1, "no channel"},
      {raw_channel(8, "second").substr(0, 40), "0", -1, "a channel cut short"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(put_file(dir.file("channel"), c.channel));
    ASSERT_TRUE(put_file(dir.file("status"), c.status));
    EXPECT_EQ(c.rc, master.refreshRawBuffers()) << c.what;
    EXPECT_EQ(first, master.rawBuffers()) << c.what;
  }
  std::string args = get_file(dir.file("args"));
  // Six cases give six lines: each refresh ran the script once, with exactly these two arguments.
  EXPECT_EQ("-r -s\n-r -s\n-r -s\n-r -s\n-r -s\n-r -s\n", args);
  // A configurator that cannot run: refused before anything is started.
  ASSERT_EQ(0, chmod(script.c_str(), 0600));
  EXPECT_EQ(-1, master.refreshRawBuffers());
  // The buffers of the first case are still held after this refusal too.
  EXPECT_EQ(first, master.rawBuffers());
  // The variable belongs to the whole process, and the file it names goes away with the temporary
  // directory.
  unsetenv("VANTREL_CONFIG");
}

}  // namespace
