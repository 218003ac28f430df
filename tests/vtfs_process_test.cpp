// vtfs as a program against a stand-in central manager on 127.0.0.1: every connection opens
// with a credential of the test's own munged, which the stand-in checks; it keeps the
// request it reads (the query's flags and lists, the order's record) and answers as it is
// told. Tables of command lines with the request seen, the whole output and the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "model/QueryParms.h"
#include "model/VtFairShareParms.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "tests/harness/Harness.h"
#include "tests/support/PeerSupport.h"
#include "util/Vector.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// One entry of a query's answer.
struct Entry {
  std::string name;
  // Type 0 is listed as "user" and other values as "group": the tables give ops type 7 and expect
  // "group". used_kt goes out in every listing answer, but vtfs shows it only with the Ketra
  // configuration.
  int type, allocated, used, used_kt;
};

// How the stand-in answers.
struct Script {
  // While this is 0, the count sent is the size of entries, so an empty Script is a valid listing
  // with no rows.
  int refusal = 0;                // a negative number_of_entries: the refusal form
  // 1800000000 seconds is Friday 15 January 2027, 08:00:00 UTC. These three values are spelled out
  // in kHeading, so changing a default here means changing that text too.
  int now = 1800000000, total = 100, interval = 168;
  std::vector<Entry> entries;
  bool short_kt_list = false;     // the Ketra list one entry short: an answer that does not read
  bool close_unanswered = false;  // the connection closed without an answer
  int order_answer = 0;           // the one int of 155
};

// What the stand-in read.
struct Seen {
  // The defaults are values that the tables never expect, so a request that could not be read
  // fails the comparison instead of passing as 0.
  int code = -1;
  uid_t uid = static_cast<uid_t>(-1);
  int flags = -1;
  std::vector<std::string> users, groups;
  int operation = -1;
  std::string savedir, savefile;
};

// Copies the names into standard strings, which gtest can compare and print and which outlive the
// request element they came from.
std::vector<std::string> names_of(const SimpleVector<string>& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].c_str());
  return out;
}

// One thread serves the connections one after another. mu_ guards script_ and seen_, the only
// state shared with the test's thread; a test sets a script, runs the command and then reads what
// was seen.
class StandInCentralManager {
 public:
  StandInCentralManager() {
    string err;
    // Port 0 lets the system pick a free port, which localPort() then reads back. If listening
    // fails, port_ stays -1 and no thread starts, and the check in SetUp stops the test.
    listener_.reset(Socket::listenInet(0, err, "127.0.0.1"));
    if (!listener_) return;
    port_ = listener_->localPort();
    // Started last, in the constructor's body, when all members exist, since serve() uses the
    // mutex and the vectors declared after the thread.
    server_ = std::thread([this] { serve(); });
  }
  ~StandInCentralManager() {
    // Closing comes before the join because serve() leaves its loop only when accept_peer gives
    // -1. The join in turn must end before the members that the thread uses are destroyed.
    if (listener_) listener_->close();
    if (server_.joinable()) server_.join();
  }
  int port() const { return port_; }
  void script(const Script& s) {
    std::lock_guard<std::mutex> l(mu_);
    script_ = s;
    // Clearing in the same locked step as the new script makes each table case count only its own
    // connections.
    seen_.clear();
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  void serve() {
    for (;;) {
      PeerCredential::Identity who;
      const int fd = accept_peer(*listener_, who);
      // -1 must be tested before the general negative check: it ends the thread, while another
      // negative value drops just that connection and leaves no Seen for it.
      if (fd == -1) return;
      if (fd < 0) continue;
      Script sc;
      {
        std::lock_guard<std::mutex> l(mu_);
        // A copy is taken so that the lock is not held during the network exchange, and so that
        // one connection is answered from one script throughout.
        sc = script_;
      }
      Seen seen;
      seen.uid = who.uid;
      {
        VtStream s(fd, true);
        s.decode();
        TransActionHeader h;
        Element* e = nullptr;
        // The order is that of the wire: record, header, then the element. If a step fails, the
        // later ones are skipped, code stays at its default and no answer is written, yet the
        // connection is still counted in seen_.
        if (s.skiprecord() && h.route(s) && Element::route_decode(s, e) && e) {
          seen.code = h.code();
          // The element's own type decides which fields are filled; the others keep their
          // defaults. The code from the header plays no part here, it only picks the form of the
          // answer.
          if (QueryParms* q = dynamic_cast<QueryParms*>(e)) {
            seen.flags = q->flags;
            seen.users = names_of(q->list(QueryParms::USERS));
            seen.groups = names_of(q->list(QueryParms::GROUPS));
          } else if (VtFairShareParms* p = dynamic_cast<VtFairShareParms*>(e)) {
            seen.operation = p->operation;
            seen.savedir = p->savedir.c_str();
            seen.savefile = p->savefile.c_str();
          }
          // The element can go now, as everything kept from it was copied into standard strings
          // and ints.
          Context::discard(e);
          if (!sc.close_unanswered) answer(s, seen.code, sc);
        }
      }
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(seen);
    }
  }

  static void answer(VtStream& s, int code, const Script& sc) {
    s.encode();
    // An order is answered by a single int and the end of the record, with none of the listing's
    // fields and no closing element.
    if (code == 155) {
      int a = sc.order_answer;
      s.route(a) && s.endofrecord(1);
      return;
    }
    // With refusal -41 the count sent is -41; with refusal 0 and three entries it is 3. A negative
    // count is followed by neither heading values nor lists, while a count of 0 still sends them,
    // the lists being empty.
    int n = sc.refusal < 0 ? sc.refusal : static_cast<int>(sc.entries.size());
    if (!s.route(n)) return;
    if (n >= 0) {
      int now = sc.now, total = sc.total, interval = sc.interval;
      Vector<string> names(0, 5);
      // Parallel lists in the order type, allocated, used, used_kt: position i in each belongs to
      // position i in names. They are routed in this order after the names, so swapping two would
      // mix up the columns.
      Vector<int> lists[4] = {{0, 5}, {0, 5}, {0, 5}, {0, 5}};
      for (const Entry& e : sc.entries) {
        names.insert(string(e.name.c_str()));
        lists[0].insert(e.type);
        lists[1].insert(e.allocated);
        lists[2].insert(e.used);
        lists[3].insert(e.used_kt);
      }
      // With three entries the count and the other lists still say 3, but the Ketra list has 2.
      // The size check keeps an empty list from being resized to -1.
      if (sc.short_kt_list && lists[3].size() > 0) lists[3].resize(lists[3].size() - 1);
      if (!s.route(now) || !s.route(total) || !s.route(interval) || !names.route(s)) return;
      for (Vector<int>& list : lists)
        if (!list.route(s)) return;
    }
    // The closing element is 1 after a listing and 0 after a refusal. It is allocated after the
    // early returns above, so the single deallocate below is enough.
    Element* ending = Element::allocate_int(n >= 0 ? 1 : 0);
    s.route(*ending) && s.endofrecord(1);
    ending->deallocate();
  }

  std::unique_ptr<Socket> listener_;
  int port_ = -1;
  std::thread server_;
  std::mutex mu_;
  Script script_;
  std::vector<Seen> seen_;
};

struct Said {
  // Stays -1 when the command did not start, did not end within the time allowed or was ended by a
  // signal. No table expects -1, so each of these fails the case.
  int status = -1;
  std::string out;
};

class VtfsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(PrivateMunged::shared().start()) << PrivateMunged::shared().why();
    PeerCredential::configure(PrivateMunged::shared().socket(), "");
    ASSERT_GT(cm_.port(), 0);
    // The command runs as the jobs' owner (nobody under root): the directory is passable.
    chmod(dir_.path().c_str(), 0755);
    mkdir(dir_.file("log").c_str(), 0755);
    // The central manager is another machine than the command's: the order and the query
    // both go over TCP with the credential.
    const std::string common = "CLUSTER_NAME = home\nLOG = " + dir_.file("log") +
                               "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cm_.port()) +
                               "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
                               "\nVANTREL_ADMIN = " + me() +
                               "\nmachine cmhost {\n  address = 127.0.0.1\n  central_manager = true\n}\n";
    ASSERT_TRUE(write_file(dir_.file("plain_config"), common));
    // Differs from the plain configuration by one line, so a difference in the listing's columns
    // comes from that setting alone.
    ASSERT_TRUE(write_file(dir_.file("ketra_config"), common + "KETRA_ENABLED = true\n"));
    // There are two levels: VANTREL_CONFIG names this small file, which in turn names the
    // configuration proper.
    ASSERT_TRUE(write_file(dir_.file("plain.cfg"), "VantrelConfig = " + dir_.file("plain_config") + "\n"));
    ASSERT_TRUE(write_file(dir_.file("ketra.cfg"), "VantrelConfig = " + dir_.file("ketra_config") + "\n"));
  }

  Said vtfs(const std::vector<std::string>& args, const std::string& config = "plain.cfg") {
    std::vector<std::string> argv = {VT_VTFS_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // A number for each run keeps the output of an earlier run from being read as that of a later
    // one.
    const std::string out = dir_.file("vtfs." + std::to_string(++runs_) + ".out");
    // TZ=UTC fixes the time in the heading whatever the zone of the test machine, and
    // VANTREL_MACHINE=localhost keeps the command from taking itself for cmhost.
    pid_t pid = start_as_owner(argv,
                               {"VANTREL_CONFIG=" + dir_.file(config), "VANTREL_MACHINE=localhost", "TZ=UTC",
                                "PATH=/usr/bin:/bin"},
                               out);
    Said s;
    int status = 0;
    // WNOHANG lets the wait be polled with a limit instead of blocking the test on a command that
    // hangs. The exit status is read only after a normal exit, since it has no meaning otherwise.
    if (pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s) && WIFEXITED(status))
      s.status = WEXITSTATUS(status);
    s.out = read_file(out);
    return s;
  }

  static std::string label(const std::vector<std::string>& args) {
    std::string l = "vtfs";
    for (const std::string& a : args) l += " " + a;
    return l;
  }

  TempDir dir_{"vt_vtfs"};
  StandInCentralManager cm_;
  int runs_ = 0;
};

const char* const kUsage =
    "Usage: vtfs [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist ] ]\n";
const char* const kHeading =
    "Current Time: Fri 15 Jan 2027 08:00:00 AM UTC\n"
    "FAIR_SHARE_TOTAL_SHARES = 100\n"
    "FAIR_SHARE_INTERVAL = 168 hours\n";
// The order is deliberate data for the table check: a listing sorted by name would put ops before
// staff and fail.
const std::vector<Entry> kEntries = {
    {"alice", 0, 40, 12, 3}, {"staff", 1, 60, 55, 0}, {"ops", 7, 0, 0, 9}};

// The listing: the request's flags and lists, then the heading, the table in the answer's
// order ("user" only for type 0) and the Ketra column only on a Ketra cluster.
TEST_F(VtfsProgram, ListingsShowTheAnswerForTheNamesAsked) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::vector<Entry> entries;
    int flags;
    std::vector<std::string> users, groups;
    std::string out;
  };
  // Numbers end under the last dash of their column. For alice, 40 ends at character 20 + 1 + 5 +
  // 1 + 16 = 43 and 12 at 43 + 1 + 11 = 55; the Ketra column then ends at 55 + 1 + 14 = 70.
  const std::string plain_header =
      "\nName                 Type  Allocated Shares Used Shares\n"
      "-------------------- ----- ---------------- -----------\n";
  const std::string kt_header =
      "\nName                 Type  Allocated Shares Used Shares KT Used Shares\n"
      "-------------------- ----- ---------------- ----------- --------------\n";
  const std::vector<Case> cases = {
      {{}, "plain.cfg", kEntries, QueryParms::QUERY_ALL, {}, {},
       std::string(kHeading) + plain_header +
           "alice                user                40          12\n"
           "staff                group               60          55\n"
           "ops                  group                0           0\n"},
      {{"-u", "alice", "bob", "-g", "staff"}, "plain.cfg", {}, QueryParms::QUERY_USER | QueryParms::QUERY_GROUP,
       {"alice", "bob"}, {"staff"}, std::string(kHeading) + plain_header},
      {{"-g", "staff"}, "ketra.cfg", kEntries, QueryParms::QUERY_GROUP, {}, {"staff"},
       std::string(kHeading) + kt_header +
           "alice                user                40          12              3\n"
           "staff                group               60          55              0\n"
           "ops                  group                0           0              9\n"},
  };
  for (const Case& c : cases) {
    Script sc;
    sc.entries = c.entries;
    cm_.script(sc);
    Said s = vtfs(c.args, c.config);
    EXPECT_EQ(s.status, 0) << label(c.args) << "\n" << s.out;
    EXPECT_EQ(s.out, c.out) << label(c.args);
    std::vector<Seen> seen = cm_.seen();
    // An ASSERT, because the lines below index seen[0], which does not exist if nothing arrived.
    ASSERT_EQ(seen.size(), 1u) << label(c.args);
    EXPECT_EQ(seen[0].code, 154);
    EXPECT_EQ(seen[0].uid, owner_uid());   // the requester the credential proves
    EXPECT_EQ(seen[0].flags, c.flags) << label(c.args);
    EXPECT_EQ(seen[0].users, c.users) << label(c.args);
    EXPECT_EQ(seen[0].groups, c.groups) << label(c.args);
  }
}

// The central manager's refusals print their messages; an answer that does not read, or
// none, is a failure to connect. Each exits 1 and prints nothing else.
TEST_F(VtfsProgram, RefusedOrBrokenAnswersExitOne) {
  struct Case {
    Script script;
    std::string out;
  };
  Script not_admin, off, scheduler, other, broken, closed;
  not_admin.refusal = -41;
  off.refusal = -40;
  scheduler.refusal = -39;
  // A refusal number without a message of its own, which must fall back to the failure to connect.
  other.refusal = -17;
  broken.entries = kEntries;
  // These runs use the plain configuration, which has no Ketra column, so the short list must be
  // noticed while reading the answer and not while printing it.
  broken.short_kt_list = true;
  closed.close_unanswered = true;
  const std::string no_connection = "vtfs: 2512-041 Failed to connect to Vantrel.\n";
  const std::vector<Case> cases = {
      {not_admin, "vtfs: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n"},
      {off, "vtfs: 2512-710 Support for fair share scheduling is not enabled.\n"},
      {scheduler,
       "vtfs: The scheduler in use does not support this function. This function is only available under the "
       "\"BACKFILL\" scheduler.\n"},
      {other, no_connection},
      {broken, no_connection},
      {closed, no_connection},
  };
  for (const Case& c : cases) {
    cm_.script(c.script);
    Said s = vtfs({});
    EXPECT_EQ(s.status, 1) << c.out << s.out;
    EXPECT_EQ(s.out, c.out);
    // Exactly one connection also shows that the command does not try again after a refusal or a
    // broken answer.
    EXPECT_EQ(cm_.seen().size(), 1u) << c.out;
  }
}

// The orders: the record sent (a save's file formed in its directory), what a success prints,
// and each refusal's lines with exit 1.
TEST_F(VtfsProgram, OrdersSendTheirRecordAndReportTheAnswer) {
  struct Case {
    std::vector<std::string> args;
    int answer;
    // 1 for a save and 0 for a restore.
    int operation;
    std::string savedir, savefile;   // savefile "SAVE": the formed name in savedir
    int status;
    std::string out;                 // "SAVE" in it stands for the formed name
  };
  const std::string sent = "vtfs: request has been sent to Vantrel.\n";
  const std::string check_log = "vtfs: Check the central manager log for more information.\n";
  // The directory is sent as typed, with or without its last slash, but the formed file name must
  // have one slash either way. An answer without its own message, such as 7, is printed as a
  // number.
  const std::vector<Case> cases = {
      {{"-s", "/var/fs"}, 0, 1, "/var/fs", "SAVE", 0, "vtfs: The fair share data has been saved in SAVE.\n"},
      {{"-s", "/var/fs/"}, 0, 1, "/var/fs/", "SAVE", 0, "vtfs: The fair share data has been saved in SAVE.\n"},
      {{"-r"}, 0, 0, "", "", 0, sent},
      {{"-r", "/var/fs/saved"}, 0, 0, "", "/var/fs/saved", 0, sent},
      {{"-r/var/fs/saved"}, 0, 0, "", "/var/fs/saved", 0, sent},
      {{"-r", "-r", "/var/fs/saved"}, 0, 0, "", "/var/fs/saved", 0, sent},   // the later value replaces
      {{"-r"}, -41, 0, "", "", 1,
       "vtfs: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n"},
      {{"-r"}, -40, 0, "", "", 1, "vtfs: 2512-710 Support for fair share scheduling is not enabled.\n"},
      {{"-r"}, -39, 0, "", "", 1,
       "vtfs: The scheduler in use does not support this function. This function is only available under the "
       "\"BACKFILL\" scheduler.\n"},
      {{"-r"}, -38, 0, "", "", 1,
       "vtfs: A schedd that has sent fair share data is down; the request was not carried out.\n" + check_log},
      {{"-r", "/var/fs/saved"}, -42, 0, "", "/var/fs/saved", 1,
       "vtfs: The central manager cannot read fair share data from /var/fs/saved.\n" + check_log},
      {{"-s", "/var/fs"}, -43, 1, "/var/fs", "SAVE", 1,
       "vtfs: The central manager could not save the fair share data to SAVE.\n" + check_log},
      {{"-r"}, 7, 0, "", "", 1,
       "vtfs: The central manager answered 7 to the fair share request; it was not carried out.\n"},
  };
  // /var/fs/fair_share_data.20270115T080000Z matches. regex_match needs the whole string to fit,
  // so a doubled slash or trailing text fails.
  const std::regex formed("/var/fs/fair_share_data\\.20[0-9]{6}T[0-9]{6}Z");
  for (const Case& c : cases) {
    Script sc;
    sc.order_answer = c.answer;
    cm_.script(sc);
    Said s = vtfs(c.args);
    std::vector<Seen> seen = cm_.seen();
    ASSERT_EQ(seen.size(), 1u) << label(c.args) << "\n" << s.out;
    EXPECT_EQ(seen[0].code, 155);
    EXPECT_EQ(seen[0].uid, owner_uid());
    EXPECT_EQ(seen[0].operation, c.operation) << label(c.args);
    EXPECT_EQ(seen[0].savedir, c.savedir) << label(c.args);
    std::string out = c.out;
    if (c.savefile == "SAVE") {
      EXPECT_TRUE(std::regex_match(seen[0].savefile, formed)) << seen[0].savefile;
      // The name holds the time of the run and cannot be written in the table. Taking it from the
      // request checks that the message names the very file that was sent.
      out = std::regex_replace(out, std::regex("SAVE"), seen[0].savefile);
    } else {
      EXPECT_EQ(seen[0].savefile, c.savefile) << label(c.args);
    }
    EXPECT_EQ(s.status, c.status) << label(c.args) << "\n" << s.out;
    EXPECT_EQ(s.out, out) << label(c.args);
  }
}

// Refusals before anything is sent: the usage conflicts (acted on as they are read), the
// list messages, a path the central manager would refuse; and -?, -H, -v.
TEST_F(VtfsProgram, UsageAndBadInputSendNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    // When true, out is only the beginning of the expected output, for the version line and the
    // long help.
    bool prefix = false;
  };
  const std::string usage = kUsage;
  const std::vector<Case> cases = {
      {{"-s"}, 1, usage},
      {{"-s", ""}, 1, usage},
      {{"-s", "/d", "-r"}, 1, usage},
      {{"-s", "-r"}, 1, usage},   // -s takes no option as its directory
      {{"-r", "-s", "/d"}, 1, usage},
      {{"-r", "-u", "a"}, 1, usage},
      {{"-u", "a", "-s", "/d"}, 1, usage},
      {{"-g", "a", "-r"}, 1, usage},
      {{"-s", "/d", "-r", "-v"}, 1, usage},   // the conflict is read before -v
      {{"-x"}, 1, usage},
      {{"alice"}, 1, usage},
      {{"-u"}, 1, "vtfs: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" + usage},
      {{"-u", "-g", "staff"}, 1,
       "vtfs: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" + usage},
      {{"-g"}, 1, "vtfs: 2512-848 No grouplist was specified. grouplist is required with the -g option.\n" + usage},
      {{"-s", "var/fs"}, 1,
       "vtfs: The save directory \"var/fs\" is not an absolute path; the request was not sent.\n"},
      {{"-r", "/var/../etc/passwd"}, 1,
       "vtfs: The saved file \"/var/../etc/passwd\" has a \"..\" component; the request was not sent.\n"},
      {{"-s", "/" + std::string(4090, 'd')}, 1,
       "vtfs: The save directory \"/" + std::string(4090, 'd') +
           "\" is longer than the central manager takes; the request was not sent.\n"},
      {{"-?"}, 0, usage},
      {{"-u", "a", "-?"}, 0, usage},
      {{"-r", "-v"}, 0, "vtfs ", true},   // -r takes no option as its file
      {{"-H"}, 0, usage + "\nOptions:\n\n -?  Provides a short usage message.\n\n", true},
  };
  // Set once for the table, so seen_ gathers over all its runs. A request sent by mistake would
  // get a normal answer and be recorded.
  cm_.script(Script());
  for (const Case& c : cases) {
    Said s = vtfs(c.args);
    EXPECT_EQ(s.status, c.status) << label(c.args) << "\n" << s.out;
    if (c.prefix)
      EXPECT_EQ(s.out.find(c.out), 0u) << label(c.args) << "\n" << s.out;
    else
      EXPECT_EQ(s.out, c.out) << label(c.args);
  }
  // One check after the loop covers every case; if it fails, it does not tell which command line
  // sent something.
  EXPECT_TRUE(cm_.seen().empty());
  // The extended usage ends with the -g text.
  Said h = vtfs({"-H"});
  const std::string tail = " -g grouplist\n\n     Is a blank-delimited list of Vantrel groups. Fair share allocation\n"
                           "     and utilization information for these groups will be displayed.\n\n";
  // The sizes are unsigned, so with a shorter output the subtraction below would wrap to a huge
  // offset and substr would throw.
  ASSERT_GE(h.out.size(), tail.size());
  EXPECT_EQ(h.out.substr(h.out.size() - tail.size()), tail);
}

}  // namespace
