// vtmodify and vtmovejob as programs: tables of command lines with the exit status and the
// output, run against a stand-in central manager on the local stream socket of the test's
// configuration. The stand-in keeps the request record it reads and answers as it is told:
// the one int, and after -1 the modify reply's code, identifier and message arrays.
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "model/CmdParms.h"
#include "net/TransAction.h"
#include "tests/support/VtTestSupport.h"

namespace {

// What the stand-in answers: the int, then (for -1 with codes) the three arrays.
struct Reply {
  int answer = 0;
  std::vector<int> codes;
  std::vector<std::string> idents;
  std::vector<std::string> messages;
};

// One connection on the central manager's local stream socket: the request's code and
// record read, the reply written.
class StandInCm {
 public:
  // Once listen has succeeded a command can connect even before serve accepts, as the connection
  // waits in the queue. A failure of any step leaves ok false, which SetUp checks.
  explicit StandInCm(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // bind fails on a path that already exists, so a leftover socket file is removed first.
    unlink(path.c_str());
    ok = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
  }
  ~StandInCm() {
    // The thread uses fd_, so it has to end before the descriptor is closed; destroying a thread
    // that is still joinable would also terminate the program.
    if (server_.joinable()) server_.join();
    if (fd_ >= 0) close(fd_);
  }
  // Serves the next connection on a thread (none within 60 seconds: nothing is served).
  void serve(const Reply& reply) {
    // Clears the previous request before the thread starts, so an old record cannot pass for the
    // new one. Pointers taken from record end here, and an earlier thread must have been joined,
    // since assigning over a joinable thread terminates the program.
    code = -1;
    record.reset();
    // The reply is captured by value because the thread may outlive the caller's object.
    server_ = std::thread([this, reply] {
      pollfd p{fd_, POLLIN, 0};
      // The time limit keeps join from hanging when the command never connects; code then stays -1
      // and record stays empty.
      if (poll(&p, 1, 60000) != 1) return;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      {
        // The inner block destroys the stream before its descriptor c is closed.
        VtStream s(c);
        s.decode();
        TransActionHeader h;
        Element* e = nullptr;
        // The record boundary, the header and the element are read in this order, and the first
        // failure stops the chain. Then nothing is stored or answered, and the connection is
        // simply closed.
        if (s.skiprecord() && h.route(s) && Element::route_decode(s, e)) {
          code = h.code();
          record.reset(e);
          write_reply(s, reply);
        }
      }
      close(c);
    });
  }
  // Must be called before code and record are read: the thread writes both without a lock, and the
  // join is what makes them visible to the test.
  void join() {
    if (server_.joinable()) server_.join();
  }

  bool ok = false;
  int code = -1;
  // Elements are given back through Context::discard rather than delete, so the pointer carries
  // its own deleter.
  std::unique_ptr<Element, void (*)(Element*)> record{nullptr, [](Element* e) { Context::discard(e); }};

 private:
  static void write_reply(VtStream& s, const Reply& r) {
    s.encode();
    int a = r.answer;
    // The int is a record of its own. The function stops here for each answer without arrays, such
    // as 0 or -2, and also for -1 without codes, which is how vtmovejob is answered.
    if (!s.route(a) || !s.endofrecord(1) || a != -1 || r.codes.empty()) return;
    SimpleVector<int> codes(0, 5);
    SimpleVector<string> idents(0, 5), messages(0, 5);
    for (int c : r.codes) codes.insert(c);
    for (const std::string& i : r.idents) idents.insert(string(i.c_str()));
    for (const std::string& m : r.messages) messages.insert(string(m.c_str()));
    ElementArray c(codes), i(idents), m(messages);
    // The arrays go out as codes, identifiers, messages, and share one record. An empty array is
    // still routed, so a reply with a code but no message keeps the same layout.
    if (s.route(static_cast<Element&>(c)) && s.route(static_cast<Element&>(i)) &&
        s.route(static_cast<Element&>(m)))
      s.endofrecord(1);
  }

  int fd_ = -1;
  std::thread server_;
};

// A row that leaves out prefix has its whole output compared, so an unexpected extra line fails
// it.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;        // the whole output, or (prefix) its start
  bool prefix = false;
};

class JobChange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    for (const char* d : {"comm", "log", "spool"}) mkdir(dir_.file(d).c_str(), 0700);
    // The user running the tests is made the administrator, so the configuration names an account
    // that exists on the host.
    const std::string me = getpwuid(getuid())->pw_name;
    const std::string common = "COMM = " + dir_.file("comm") + "\nLOG = " + dir_.file("log") + "\nSPOOL = " +
                               dir_.file("spool") + "\nNEGOTIATOR_STREAM_PORT = 1\nCLUSTER_NAME = home\n" +
                               "VANTREL_ADMIN = " + me + "\n" +
                               "machine localhost {\n  address = 127.0.0.1\n  central_manager = true\n}\n";
    write(dir_.file("plain_config"), common);
    write(dir_.file("multi_config"), common + "multicluster home {\n}\nmulticluster c2 {\n}\n");
    write(dir_.file("plain.cfg"), "VantrelConfig = " + dir_.file("plain_config") + "\n");
    write(dir_.file("multi.cfg"), "VantrelConfig = " + dir_.file("multi_config") + "\n");
    cm_ = std::make_unique<StandInCm>(dir_.file("comm") + "/Vantrel_negotiator_stream");
    ASSERT_TRUE(cm_->ok);
  }

  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this function, and
  // SetUp itself carries on.
  static void write(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(text.c_str(), f);
    fclose(f);
  }
  static std::string slurp(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      fclose(f);
    }
    return text;
  }

  // Runs the command (no shell), standard output and error into one file.
  int run(const std::string& command, const std::vector<std::string>& args, const std::string& config,
          std::string& out) {
    const std::string path = std::string(VT_COMMANDS_DIR) + "/" + command;
    const std::string file = dir_.file("out");
    const std::string cfg = dir_.file(config);
    pid_t pid = fork();
    // The environment is changed in the child only, so one run cannot influence the next.
    // VT_CLUSTER_LIST is removed so that a value from the host cannot reach the command, and TZ is
    // fixed so that a start date converts to the same number everywhere.
    if (pid == 0) {
      setenv("VANTREL_CONFIG", cfg.c_str(), 1);
      setenv("VANTREL_MACHINE", "localhost", 1);
      setenv("TZ", "UTC", 1);
      unsetenv("VT_CLUSTER_LIST");
      freopen("/dev/null", "r", stdin);
      freopen(file.c_str(), "w", stdout);
      // Both descriptors then share one open file and one write position, so neither stream
      // overwrites the other's text.
      dup2(fileno(stdout), 2);
      std::vector<std::string> words = args;
      // The program is started by its full path but gets the bare name as argv[0], matching the
      // "vtmodify: " that the expected messages begin with.
      words.insert(words.begin(), command);
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      // A command that could not be started shows up as status 127, which no table expects.
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    out = slurp(file);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // Runs each row as a fresh process and goes on after a mismatch; the label repeats the command
  // line so that a failure can be traced to its row.
  void check(const std::string& command, const std::string& config, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string label = command;
      for (const std::string& a : c.args) label += " " + a;
      std::string out;
      EXPECT_EQ(c.status, run(command, c.args, config, out)) << label << "\n" << out;
      if (c.prefix)
        EXPECT_EQ(0u, out.find(c.out)) << label << "\n" << out;
      else
        EXPECT_EQ(c.out, out) << label;
    }
  }

  // The modify record the stand-in read for args, answered with reply; the output and status.
  VtModifyParms* modify(const std::vector<std::string>& args, const Reply& reply, std::string& out, int& status,
                        const std::string& config = "plain.cfg") {
    // serve has to come before run: run blocks until the command ends, and the command may be
    // waiting for its reply. If the command sends nothing, join lasts until the poll limit of 60
    // seconds.
    cm_->serve(reply);
    status = run("vtmodify", args, config, out);
    cm_->join();
    // The code and the subtype are checked before the cast. The result is null for any other
    // request, and otherwise still belongs to cm_, valid until the next serve.
    if (cm_->code != 35 || !cm_->record || cm_->record->sub_type() != VT_TYPE_MODIFY_PARMS) return nullptr;
    return static_cast<VtModifyParms*>(cm_->record.get());
  }

  vt_test::TempDir dir_{"vt_jobchange"};
  std::unique_ptr<StandInCm> cm_;
};

// These texts are compared byte for byte, including the newline, and the tables join them in the
// order in which the command prints them.
const std::string kSent = "vtmodify: request has been sent to Vantrel.\n";
const std::string kNotSent = "vtmodify: request has not been sent to Vantrel.\n";
const std::string kModifyUsage =
    "Usage: vtmodify { -? | -H | -v | [ -q ] [ -X cluster_name ] { -c consumable_cpus | -m consumable_real_memory | "
    "-W wclimit_add_min | -C job_class | -a account_no | -s q_sysprio | -p {preempt|nopreempt} | -k keyword=value } "
    "jobstep }\n";

// The quoted name depends on the form used: "-c 4x" is reported for "ConsumableCpus", while a -k
// assignment is reported under the keyword as it was typed, such as "consumableMemory" for
// "consumableMemory=12x".
std::string invalid(const std::string& value, const std::string& name) {
  return "vtmodify: 2512-040 Invalid input specified: \"" + value + "\" is not valid for \"" + name + "\".\n" +
         kNotSent;
}

// Command lines the command refuses before anything is sent.
TEST_F(JobChange, VtmodifyRefusedCommandLines) {
  const std::string k039 =
      "vtmodify: 2512-039 The -m option is not compatible with any of the following options: "
      "-x, -c, -m, -W, -C, -a, -s, -p.\n";
  // Some refusals end with the usage and others with the not-sent message: "class" without an
  // equals sign gets the usage, whereas the assignment "Resources=cpus(1)" gets the not-sent
  // message. 99999999999 has only digits but does not fit in 32 bits. In "1:00,2:00" the hard
  // limit comes first, so 60 seconds stand against a soft limit of 120.
  check("vtmodify", "plain.cfg", {
      {{"-?"}, 0, kModifyUsage},
      {{"-H"}, 0, kModifyUsage + "\nOptions:", true},
      {{"-v"}, 0, "vtmodify         ", true},
      {{"-c", "4", "-m", "100", "a.1.0"}, 1, k039 + kModifyUsage},
      {{"-c", "4x", "a.1.0"}, 1, invalid("4x", "ConsumableCpus")},
      {{"-c", "99999999999", "a.1.0"}, 1, invalid("99999999999", "ConsumableCpus")},
      {{"-m", "1e6", "a.1.0"}, 1, invalid("1e6", "ConsumableMemory")},
      {{"-W", "10m", "a.1.0"}, 1, invalid("10m", "wclimit_add_min")},
      {{"-W", "-5", "a.1.0"}, 1, invalid("-5", "wclimit_add_min")},
      {{"-s", "+5", "a.1.0"}, 1, invalid("+5", "q_sysprio")},
      {{"-p", "sometimes", "a.1.0"}, 1, invalid("sometimes", "Preemptable")},
      {{"-k", "consumableMemory=12x", "a.1.0"}, 1, invalid("12x", "consumableMemory")},
      {{"-k", "wclimit_add=-3", "a.1.0"}, 1, invalid("-3", "wclimit_add")},
      {{"-k", "preemptable=maybe", "a.1.0"}, 1, invalid("maybe", "preemptable")},
      {{"-k", "kt_shape=1x2", "a.1.0"}, 1, invalid("1x2", "kt_shape")},
      {{"-k", "kt_shape=1x2x2x2", "a.1.0"}, 1, invalid("1x2x2x2", "kt_shape")},
      {{"-k", "kt_requirements=(Disk >= 1024)", "a.1.0"}, 1, invalid("(Disk >= 1024)", "kt_requirements")},
      {{"-k", "kt_requirements=(Memory >=", "a.1.0"}, 1, invalid("(Memory >=", "kt_requirements")},
      {{"-k", "kt_connection=ring", "a.1.0"}, 1, invalid("ring", "kt_connection")},
      {{"-k", "Resources=cpus(1)", "a.1.0"}, 1,
       "vtmodify: Resources=cpus(1) is not a valid keyword assignment.\n" + kNotSent},
      {{"-k", "class", "a.1.0"}, 1, "vtmodify: class is not a valid keyword assignment.\n" + kModifyUsage},
      // No modification, no step, two steps: usage errors.
      {{"a.1.0"}, 1, kModifyUsage},
      {{"-q", "a.1.0"}, 1, kModifyUsage},
      {{"-c", "4"}, 1, kModifyUsage},
      {{"-c", "4", "a.1.0", "b.1.0"}, 1, kModifyUsage},
      {{"-x", "a.1.0"}, 1, kModifyUsage},
      {{"-X", "any", "-c", "4", "a.1.0"}, 1,
       "vtmodify: The reserved word \"any\" is not a valid value for -X for this command.\n" + kModifyUsage},
      {{"-X", "c2", "-c", "4", "a.1.0"}, 1, "vtmodify: No multicluster environment found.\n"},
      // The job command file's forms, converted before anything is sent.
      {{"-k", "startdate=13/40/2030", "a.1.0"}, 1,
       "vtmodify: \"13/40/2030\" is not a date MM/DD/YYYY [HH:MM[:SS]]; nothing was sent.\n" + kNotSent},
      {{"-k", "wall_clock_limit=1:00,2:00", "a.1.0"}, 1,
       "vtmodify: the soft limit is above the hard limit; nothing was sent.\n" + kNotSent},
      {{"-c", "4", "\xe9"}, 1, "vtmodify: 2512-297 The arguments", true},
  });
  EXPECT_EQ(-1, cm_->code);
}

TEST_F(JobChange, VtmodifyWithoutConfiguration) {
  std::string out;
  // The configuration's own account comes first.
  const std::string k023 = "vtmodify: 2512-023 Could not obtain configuration data.\n";
  // Even -v ends with 1 here, so the banner depends on a readable configuration, while -? below is
  // answered without one.
  EXPECT_EQ(1, run("vtmodify", {"-v"}, "missing.cfg", out));
  // Compares the end of the output only, since the text before it comes from reading the
  // configuration.
  EXPECT_EQ(out.size() - k023.size(), out.rfind(k023)) << out;
  EXPECT_EQ(0, run("vtmodify", {"-?"}, "missing.cfg", out));
  EXPECT_EQ(kModifyUsage, out);
}

// What each option sends: the type, and the value in the kind the central manager reads.
TEST_F(JobChange, VtmodifySendsOneModification) {
  // Years count from 1900 and months from 0, so this is 2 January 2030, 10:00 UTC, or 1893578400.
  // It matches the startdate row only because run sets TZ to UTC, and it still fits the 32-bit int
  // expected there.
  struct tm t {};
  t.tm_year = 2030 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 10;
  const int64_t startdate = timegm(&t);
  // Either ints or text holds the expected value, as value_type tells; ints stays empty for a
  // string.
  struct Row {
    std::vector<std::string> args;
    int type;
    std::vector<int64_t> ints;   // the values when they are numbers
    int value_type;              // VT_TYPE_INT, VT_TYPE_INT64, VT_TYPE_STRING
    std::string text;
  };
  // 8589934592 is 2 to the power 33, whose low 32 bits are all 0, so a value cut to 32 bits would
  // arrive as 0 and fail. "1:00:00,50:00" becomes 3600 and 3000 seconds, hard limit first, and a
  // single 7200 is sent for both limits. "sysprio= +5" is taken as 5, although -s refuses "+5".
  const Row rows[] = {
      {{"-c", "4", "h.1.0"}, 1, {4}, VT_TYPE_INT, ""},
      {{"-m", "8589934592", "h.1.0"}, 2, {8589934592LL}, VT_TYPE_INT64, ""},
      {{"-k", "consumableMemory=8589934592", "h.1.0"}, 2, {8589934592LL}, VT_TYPE_INT64, ""},
      {{"-W", "10", "h.1.0"}, 3, {10}, VT_TYPE_INT, ""},
      {{"-C", "short", "h.1.0"}, 4, {}, VT_TYPE_STRING, "short"},
      {{"-k", "Class=short", "h.1.0"}, 4, {}, VT_TYPE_STRING, "short"},
      {{"-p", "NoPreempt", "h.1.0"}, 6, {0}, VT_TYPE_INT, ""},
      {{"-s", "-5", "h.1.0"}, 7, {-5}, VT_TYPE_INT, ""},
      {{"-k", "sysprio= +5", "h.1.0"}, 7, {5}, VT_TYPE_INT, ""},
      {{"-k", "kt_shape=1x2x2", "h.1.0"}, 9, {}, VT_TYPE_STRING, "1x2x2"},
      {{"-k", "kt_connection=PREFER_TORUS", "h.1.0"}, 10, {3}, VT_TYPE_INT, ""},
      {{"-k", "kt_requirements=(Memory >= 1024)", "h.1.0"}, 13, {}, VT_TYPE_STRING, "(Memory >= 1024)"},
      {{"-k", "resources=ConsumableCpus(2)", "h.1.0"}, 14, {}, VT_TYPE_STRING, "ConsumableCpus(2)"},
      {{"-k", "kt_partition_type=htc_vn", "h.1.0"}, 18, {3}, VT_TYPE_INT, ""},
      {{"-k", "startdate=01/02/2030 10:00", "h.1.0"}, 20, {startdate}, VT_TYPE_INT, ""},
      {{"-k", "wall_clock_limit=1:00:00,50:00", "h.1.0"}, 21, {3600, 3000}, VT_TYPE_INT64, ""},
      {{"-k", "wall_clock_limit=7200", "h.1.0"}, 21, {7200, 7200}, VT_TYPE_INT64, ""},
  };
  for (const Row& r : rows) {
    std::string label;
    for (const std::string& a : r.args) label += " " + a;
    std::string out;
    int status = -1;
    VtModifyParms* p = modify(r.args, Reply{}, out, status);
    EXPECT_EQ(0, status) << label << "\n" << out;
    EXPECT_EQ(kSent, out) << label;
    // A fatal check, because p is dereferenced below; the size checks that follow are fatal too,
    // since each guards an index.
    ASSERT_TRUE(p) << label;
    ASSERT_EQ(1, p->types.size()) << label;
    EXPECT_EQ(r.type, p->types[0]) << label;
    ASSERT_EQ(1, p->steps.size()) << label;
    EXPECT_STREQ("h.1.0", p->steps[0].c_str()) << label;
    // A string is one value, while numbers count as listed: two for wall_clock_limit and one for
    // the other numeric rows.
    const size_t n = r.value_type == VT_TYPE_STRING ? 1 : r.ints.size();
    ASSERT_EQ(static_cast<int>(n), p->values.size()) << label;
    for (size_t i = 0; i < n; ++i) {
      Element* v = p->values[static_cast<int>(i)];
      // The kind must be settled before the static_casts below, which do not check it themselves.
      ASSERT_EQ(r.value_type, v->type()) << label;
      if (r.value_type == VT_TYPE_STRING) {
        string s;
        EXPECT_STREQ(r.text.c_str(), v->to_string(s).c_str()) << label;
      } else if (r.value_type == VT_TYPE_INT64) {
        EXPECT_EQ(r.ints[i], static_cast<ElementInt64*>(v)->value()) << label;
      } else {
        EXPECT_EQ(r.ints[i], static_cast<ElementInt*>(v)->value()) << label;
      }
    }
  }
}

// The central manager's refusal: one line per code naming the cause, its messages, then
// the not-sent message (exit 1); a step changed and held (-29) counts as sent (exit 0).
TEST_F(JobChange, VtmodifyPrintsTheRefusal) {
  struct Row {
    std::vector<std::string> args;
    Reply reply;
    int status;
    std::string out;
  };
  // The identifier is what the message names: a step for most codes, but the user alice for -17.
  // -99 stands for a code without a text of its own, printed as a number. Messages from the
  // central manager follow unchanged, so the leading newline in the -29 row gives the blank line.
  // With -q a plain 0 prints nothing, yet the -29 row still expects both the sent line and the
  // hold notice.
  const Row rows[] = {
      {{"-W", "10", "h.1.0"}, {-1, {-13}, {"h.1.0"}, {}}, 1,
       "vtmodify: Not changed: Only a Vantrel administrator may change wclimit_add.\n" + kNotSent},
      {{"-C", "short", "h.1.0"}, {-1, {-17}, {"alice"}, {}}, 1,
       "vtmodify: Not changed: Class \"short\" does not admit user alice.\n" + kNotSent},
      {{"-c", "4", "h.1.0"}, {-1, {-15}, {"h.1.0"}, {}}, 1, "vtmodify: Not changed: Step h.1.0 does not exist.\n" + kNotSent},
      {{"-k", "node_resources=lic(1)", "h.1.0"},
       {-1, {-28}, {"h.1.0"}, {"Vantrel_negotiator: 2512-589 Syntax error: The floating resource \"lic\" cannot be "
                               "specified using the \"node_resources\" keyword.\n"}},
       1,
       "vtmodify: Not changed: The new node_resources value is not valid for step h.1.0.\n"
       "Vantrel_negotiator: 2512-589 Syntax error: The floating resource \"lic\" cannot be specified using the "
       "\"node_resources\" keyword.\n" +
           kNotSent},
      {{"-k", "wall_clock_limit=10", "h.1.0"}, {-1, {-35}, {"h.1.0"}, {}}, 1,
       "vtmodify: Not changed: The new wall clock limit of step h.1.0 is not above the current one.\n" + kNotSent},
      {{"-k", "kt_user_list=,", "h.1.0"}, {-1, {-36}, {"h.1.0"}, {}}, 1,
       "vtmodify: Not changed: The new kt_user_list value is empty.\n" + kNotSent},
      {{"-c", "4", "h.1.0"}, {-1, {-99}, {"h.1.0"}, {}}, 1,
       "vtmodify: Not changed: The central manager refused the change of step h.1.0 (code -99).\n" + kNotSent},
      {{"-q", "-k", "resources=ConsumableCpus(1)", "h.1.0"}, {-1, {-29}, {"h.1.0"}, {"\nThe job step has been placed in system hold.\n"}}, 0,
       kSent + "vtmodify: Step h.1.0 was changed and placed in system hold.\n\nThe job step has been placed in system hold.\n"},
      {{"-q", "-c", "4", "h.1.0"}, {0, {}, {}, {}}, 0, ""},
  };
  for (const Row& r : rows) {
    std::string label;
    for (const std::string& a : r.args) label += " " + a;
    std::string out;
    int status = -1;
    // A pointer that is not null shows that the request arrived and was a modify record; a refused
    // change must have been sent as well.
    EXPECT_TRUE(modify(r.args, r.reply, out, status)) << label;
    EXPECT_EQ(r.status, status) << label << "\n" << out;
    EXPECT_EQ(r.out, out) << label;
  }
}

// -X: one request per cluster in turn; another cluster is asked through this host's schedd
// (none runs here), and its failure ends the command before the next.
TEST_F(JobChange, VtmodifyPerCluster) {
  std::string out;
  int status = -1;
  VtModifyParms* p = modify({"-X", "home", "-X", "c2", "-X", "home", "-c", "4", "h.1.0"}, Reply{}, out, status,
                            "multi.cfg");
  ASSERT_TRUE(p);
  EXPECT_EQ(1, status);
  // After one sent message the very next line is already an error from the command, so no second
  // request was reported as sent.
  EXPECT_EQ(0u, out.find(kSent + "vtmodify: ")) << out;
  EXPECT_NE(std::string::npos, out.find("cluster c2")) << out;
  EXPECT_EQ(out.size() - kNotSent.size(), out.rfind(kNotSent)) << out;
}

const std::string kMoveUsage = "Usage: vtmovejob { -? | -H | -v | -C cluster_name -j job_id }\n";

TEST_F(JobChange, VtmovejobCommandLines) {
  // -C and -j are both required, so either one alone gives the usage, and -q is not an option of
  // this command.
  check("vtmovejob", "plain.cfg", {
      {{"-?"}, 0, kMoveUsage},
      {{"-H"}, 0, kMoveUsage + "\nOptions:", true},
      {{"-v"}, 0, "vtmovejob        ", true},
      {{"-j", "a.1"}, 1, kMoveUsage},
      {{"-C", "c2"}, 1, kMoveUsage},
      {{"-q", "-C", "c2", "-j", "a.1"}, 1, kMoveUsage},
      {{"-C", "c2", "-j", "a.1", "\xe9"}, 1, "vtmovejob: 2512-297 The arguments", true},
  });
  EXPECT_EQ(-1, cm_->code);
  std::string out;
  const std::string k023 = "vtmovejob: 2512-023 Could not obtain configuration data.\n";
  // The command line is complete here, so the exit status of 1 comes from the missing
  // configuration and not from a usage error.
  EXPECT_EQ(1, run("vtmovejob", {"-C", "c2", "-j", "a.1"}, "missing.cfg", out));
  EXPECT_EQ(out.size() - k023.size(), out.rfind(k023)) << out;
}

// The answers of 143 as the command prints them; a trailing word is not read.
TEST_F(JobChange, VtmovejobAnswers) {
  struct Row {
    int answer;
    int status;
    std::string out;
  };
  // 0 prints nothing at all. The text for -2 names the job, and the one for -3 names both the job
  // and the target cluster.
  const Row rows[] = {
      {0, 0, ""},
      {-1, 1, "vtmovejob: The central manager refused the request: only a Vantrel administrator may move a job.\n"},
      {-2, 1, "vtmovejob: Job h.1 does not exist.\n"},
      {-3, 1,
       "vtmovejob: Job h.1 was not moved to cluster c2: no cluster of a multicluster installation takes jobs from "
       "this cluster.\n"},
  };
  for (const Row& r : rows) {
    Reply reply;
    reply.answer = r.answer;
    // The reply has no codes, so even the answer -1 goes out as the bare int, without the arrays
    // of a modify reply.
    cm_->serve(reply);
    std::string out;
    // With -C given twice the last one counts, so c2 is expected in the record and in the message
    // for -3, and x appears nowhere.
    EXPECT_EQ(r.status, run("vtmovejob", {"-C", "x", "-C", "c2", "-j", "h.1", "extra"}, "plain.cfg", out)) << out;
    cm_->join();
    EXPECT_EQ(r.out, out) << r.answer;
    // Fatal, because record is empty when no request was read and the lines below dereference it.
    ASSERT_EQ(143, cm_->code);
    auto* p = static_cast<VtMoveJobParms*>(cm_->record.get());
    // The subtype is confirmed before job and cluster are read through the cast pointer.
    ASSERT_EQ(VT_TYPE_MOVEJOB_PARMS, p->sub_type());
    EXPECT_STREQ("h.1", p->job.c_str());
    EXPECT_STREQ("c2", p->cluster.c_str());
  }
}

}  // namespace
