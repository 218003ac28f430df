// vtmkres, vtchres, vtrmres and vtbind as programs: tables of command lines with the exit
// status and what the output holds, run against a stand-in schedd (vtmkres) or central
// manager (the others) on the local sockets of the test's configuration. The stand-in keeps
// the request it reads and answers as it is told.
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/VtStream.h"
#include "model/ReservationRequests.h"
#include "net/TransAction.h"
#include "tests/support/VtTestSupport.h"

namespace {

// One connection on a local stream socket: the request's code and record read, then the
// answer: one int (the central manager), or the result and id (the schedd).
class StandIn {
 public:
  StandIn(const std::string& path, bool schedd) : schedd_(schedd) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    ok = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
  }
  ~StandIn() {
    join();
    if (fd_ >= 0) close(fd_);
  }
  void serve(int answer, const std::string& id) {
    code = -1;
    record.reset();
    server_ = std::thread([this, answer, id] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) return;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      {
        VtStream s(c);
        s.decode();
        TransActionHeader h;
        Element* e = nullptr;
        if (s.skiprecord() && h.route(s) && Element::route_decode(s, e)) {
          code = h.code();
          record.reset(e);
          if (schedd_) {
            send_make_reservation_answer(s, answer, id);
          } else {
            s.encode();
            int a = answer;
            if (s.route(a)) s.endofrecord(1);
          }
        }
      }
      close(c);
    });
  }
  void join() {
    if (server_.joinable()) server_.join();
  }
  template <class T>
  T* got(int want) const {
    if (code != want || !record) return nullptr;
    return dynamic_cast<T*>(record.get());
  }

  bool ok = false;
  int code = -1;
  std::unique_ptr<Element, void (*)(Element*)> record{nullptr, [](Element* e) { Context::discard(e); }};

 private:
  bool schedd_;
  int fd_ = -1;
  std::thread server_;
};

struct Case {
  std::vector<std::string> args;
  int status;
  std::vector<std::string> holds;   // texts the output holds, in this order
  bool usage = false;               // and it ends with the short usage
};

std::string joined(const SimpleVector<string>& l) {
  std::string s;
  for (int i = 0; i < l.size(); ++i) s += (i ? " " : "") + std::string(l[i].c_str());
  return s;
}

class ReservationCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    for (const char* d : {"comm", "log", "spool"}) mkdir(dir_.file(d).c_str(), 0700);
    const std::string me = getpwuid(getuid())->pw_name;
    write(dir_.file("config"), "COMM = " + dir_.file("comm") + "\nLOG = " + dir_.file("log") + "\nSPOOL = " +
                                   dir_.file("spool") + "\nNEGOTIATOR_STREAM_PORT = 1\nCLUSTER_NAME = home\n" +
                                   "VANTREL_ADMIN = " + me + "\n" +
                                   "machine localhost {\n  address = 127.0.0.1\n  central_manager = true\n}\n");
    write(dir_.file("vt.cfg"), "VantrelConfig = " + dir_.file("config") + "\n");
    cm_ = std::make_unique<StandIn>(dir_.file("comm") + "/Vantrel_negotiator_stream", false);
    schedd_ = std::make_unique<StandIn>(dir_.file("comm") + "/Vantrel_schedd_stream", true);
    ASSERT_TRUE(cm_->ok && schedd_->ok);
  }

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

  int run(const std::string& command, const std::vector<std::string>& args, std::string& out) {
    const std::string path = std::string(VT_COMMANDS_DIR) + "/" + command;
    const std::string file = dir_.file("out");
    const std::string cfg = dir_.file("vt.cfg");
    pid_t pid = fork();
    if (pid == 0) {
      setenv("VANTREL_CONFIG", cfg.c_str(), 1);
      setenv("VANTREL_MACHINE", "localhost", 1);
      setenv("TZ", "UTC", 1);
      freopen("/dev/null", "r", stdin);
      freopen(file.c_str(), "w", stdout);
      dup2(fileno(stdout), 2);
      std::vector<std::string> words = args;
      words.insert(words.begin(), command);
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    out = slurp(file);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // Command lines refused before anything is sent.
  void refused(const std::string& command, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string label = command;
      for (const std::string& a : c.args) label += " " + a;
      std::string out;
      EXPECT_EQ(c.status, run(command, c.args, out)) << label << "\n" << out;
      size_t at = 0;
      for (const std::string& h : c.holds) {
        const size_t f = out.find(h, at);
        EXPECT_NE(std::string::npos, f) << label << ": no \"" << h << "\" in\n" << out;
        if (f != std::string::npos) at = f + h.size();
      }
      const size_t u = out.rfind("Usage: " + command);
      if (c.usage)
        EXPECT_TRUE(u != std::string::npos && out.find('\n', u) == out.size() - 1) << label << "\n" << out;
      else
        EXPECT_EQ(std::string::npos, u) << label << "\n" << out;
    }
    EXPECT_EQ(-1, cm_->code);
    EXPECT_EQ(-1, schedd_->code);
  }

  // Runs the command against the stand-in, which answers answer (and id).
  int sent(StandIn& to, const std::string& command, const std::vector<std::string>& args, int answer,
           std::string& out, const std::string& id = "") {
    to.serve(answer, id);
    const int st = run(command, args, out);
    to.join();
    return st;
  }

  vt_test::TempDir dir_{"vt_rescmds"};
  std::unique_ptr<StandIn> cm_, schedd_;
};

const std::vector<std::string> kT = {"-t", "10:00", "-d", "60"};

std::vector<std::string> with_t(std::vector<std::string> args) {
  args.insert(args.begin(), kT.begin(), kT.end());
  return args;
}

TEST_F(ReservationCommands, VtmkresRefusedCommandLines) {
  const std::string k846 = "vtmkres: 2512-846 Either the start time was not specified";
  refused("vtmkres", {
      {{}, 1, {k846}, true},
      {{"-q"}, 1, {k846}, true},
      {kT, 1, {"vtmkres: 2512-875 The method for reserving nodes and the associated data must be specified "
               "using one of the following options: -j, -n, -h, -f, -c, -F.\n"}, true},
      {with_t({"-n", "2", "-n", "3"}), 1,
       {"vtmkres: 2512-039 The -n option is not compatible with any of the following options: -h, -j, -f -c, -F.\n"},
       true},
      {with_t({"-n", "2", "-h", "a", "b"}), 1,
       {"vtmkres: 2512-039 The -h option is not compatible with any of the following options: -n, -j, -f, -c, -F.\n"},
       true},
      {{"-t", "10:00", "-d", "0", "-n", "2"}, 1,
       {"vtmkres: 2512-847 Duration of at least 1 minutes must be specified.\n"}},
      {with_t({"-n", "0"}), 1, {"vtmkres: 2512-852 The minimum number of nodes that may be reserved is 1.\n"}},
      {{"-t", "10:00", "-d", "1h", "-n", "2"}, 1, {}, true},
      {with_t({"-n", "2", "-s", "maybe"}), 1, {}, true},
      {with_t({"-n", "2", "-m", "hard"}), 1, {"vtmkres: 2512-895 The binding method must be soft or firm.\n"}, true},
      {with_t({"-n", "2", "-e", "12/31", "08:00"}), 1,
       {"vtmkres: 2512-777 The expiration time cannot be set for a one-time reservation.\n"}, true},
      {with_t({"-n", "2", "-T", "x86"}), 1,
       {"vtmkres: 2512-416 The -T option must be specified with the -P option.\n"}, true},
      {with_t({"-P", "-j", "a.1.0"}), 1,
       {"vtmkres: 2512-038 The -P option and the -f or -j option are not compatible.\n"}, true},
      {{"-t", "0 8 * * 1-5", "-d", "60", "-n", "2", "-P"}, 1,
       {"vtmkres: 2512-038 The -P option and the recurring option are not compatible.\n"}, true},
      {{"-t", "12/24", "08:00", "x", "-d", "60", "-n", "2"}, 1, {k846}, true},
      {{"-t", "0", "8", "*", "*", "1-5", "-d", "60", "-n", "2"}, 1, {k846}, true},
      {{"-t", "0 8 * * 1-5 12/01/2030 08:30", "-d", "60", "-n", "2"}, 1,
       {"vtmkres: 2512-778 The start time specified for the first occurrence"}, true},
      {with_t({"-n", "2", "-D"}), 1, {}, true},
      {with_t({"-h"}), 1, {"vtmkres: 2512-250 No hostlist was specified."}, true},
      {with_t({"-U"}), 1, {"vtmkres: 2512-848 No userlist was specified. A userlist is required with the -U option.\n"},
       true},
  });
}

TEST_F(ReservationCommands, VtmkresSendsTheRecordToTheSchedd) {
  std::string out;
  // A one-time reservation of two nodes: firm binding without -m.
  ASSERT_EQ(0, sent(*schedd_, "vtmkres", {"-t", "10:00", "-d", "60", "-n", "2"}, 0, out, "localhost.1.r")) << out;
  EXPECT_EQ("vtmkres: The reservation localhost.1.r has been successfully made.\n", out);
  auto* m = schedd_->got<VtMakeReservationParms>(VT_RESERVATION_MAKE);
  ASSERT_TRUE(m);
  EXPECT_EQ(RESERVATION_BY_NODE, m->data_type);
  EXPECT_EQ(2, m->number_of_nodes);
  EXPECT_EQ(3600, m->duration);
  EXPECT_EQ(4, m->mode);
  EXPECT_FALSE(m->recurring());
  EXPECT_EQ(0, m->start_time % 86400 - 10 * 3600);

  // A daily one on node2 with an expiration; -s YES and -m Soft in any case.
  ASSERT_EQ(0, sent(*schedd_, "vtmkres",
                    {"-t", "0 10 * * *", "-d", "60", "-h", "node2", "-e", "12/31/2030", "23:00", "-s", "YES", "-m",
                     "Soft", "-U", "alice", "bob", "-g", "staff"},
                    0, out, "localhost.2.r"))
      << out;
  m = schedd_->got<VtMakeReservationParms>(VT_RESERVATION_MAKE);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->recurring());
  EXPECT_STREQ("0 10 * * *", m->recurrence.c_str());
  EXPECT_EQ("node2", joined(m->node_list));
  EXPECT_EQ(1924988400, m->expiration);
  EXPECT_EQ(1 | 8, m->mode);
  EXPECT_EQ("alice bob", joined(m->user_list));
  EXPECT_STREQ("staff", m->vt_group.c_str());

  // -q: nothing on success.
  ASSERT_EQ(0, sent(*schedd_, "vtmkres", with_t({"-q", "-h", "free"}), 0, out, "localhost.3.r"));
  EXPECT_EQ("", out);
  m = schedd_->got<VtMakeReservationParms>(VT_RESERVATION_MAKE);
  ASSERT_TRUE(m);
  EXPECT_EQ("free", joined(m->node_list));

  // A refusal names the call and the result's text; -5 says how to check.
  EXPECT_EQ(1, sent(*schedd_, "vtmkres", with_t({"-q", "-n", "2"}), -13, out));
  EXPECT_EQ(0u, out.find("vtmkres: 2512-876 The reservation has not been created. vt_make_reservation() returns "))
      << out;
  EXPECT_EQ(1, sent(*schedd_, "vtmkres", with_t({"-n", "2"}), -5, out));
  EXPECT_NE(std::string::npos, out.find("Please use vtqres to check whether the request has been granted.\n")) << out;
  // A positive result is no success.
  EXPECT_EQ(1, sent(*schedd_, "vtmkres", with_t({"-n", "2"}), 3, out));
  EXPECT_NE(std::string::npos, out.find("2512-876")) << out;
}

TEST_F(ReservationCommands, VtmkresWithoutSchedd) {
  schedd_.reset();
  unlink(dir_.file("comm/Vantrel_schedd_stream").c_str());
  std::string out;
  EXPECT_EQ(1, run("vtmkres", with_t({"-n", "2"}), out));
  EXPECT_NE(std::string::npos, out.find("cannot be reached")) << out;
  EXPECT_NE(std::string::npos, out.find("vtmkres: 2512-876")) << out;
}

TEST_F(ReservationCommands, VtchresRefusedCommandLines) {
  refused("vtchres", {
      {{}, 1, {"vtchres: 2512-869 2512-869 Reservation ID is required.\n"}, true},
      {{"-d", "30"}, 1, {"vtchres: 2512-869"}, true},
      {{"-R", "localhost.1.r"}, 1, {}, true},
      {{"-d", "30", "40", "-R", "r1"}, 1, {}, true},
      {{"-d", "abc", "-R", "r1"}, 1, {}, true},
      {{"-U", "+", "-R", "r1"}, 1,
       {"vtchres: 2512-263 Encountered one or more errors while processing the list of user names.\n"}},
      {{"-t", "12/24", "08:00", "x", "-R", "r1"}, 1, {"vtchres: 2512-846"}, true},
      {{"-i", "-R", "r1"}, 1, {}, true},
      {{"-m", "hard", "-R", "r1"}, 1, {"vtchres: 2512-895 The binding method must be soft or firm..\n"}, true},
      {{"-o", "-e", "12/31", "08:00", "-R", "r1"}, 1, {"vtchres: 2512-868 Incompatible options specified.\n"}},
      {{"-n", "2", "-c", "4", "-R", "r1"}, 1,
       {"vtchres: 2512-039 The -c option is not compatible with any of the following options: -n, -h, -j, -f, -F.\n"},
       true},
      {{"-s", "yes", "plain", "-R", "r1"}, 1, {}, true},
  });
}

TEST_F(ReservationCommands, VtchresSendsOneRequest) {
  struct Row {
    std::vector<std::string> args;
    void (*check)(const VtChangeReservationParms&);
  };
  const Row rows[] = {
      {{"-d", "+", "30"}, [](const VtChangeReservationParms& c) {
         EXPECT_EQ(3, c.duration_kind);
         EXPECT_EQ(1800, c.duration);
       }},
      {{"-d", "-", "30", "-n", "5"}, [](const VtChangeReservationParms& c) {
         EXPECT_EQ(-1800, c.duration);
         EXPECT_EQ(RESERVATION_BY_NODE, c.node_kind);
         EXPECT_EQ(5, c.number_of_nodes);
       }},
      {{"-d", "-30"}, [](const VtChangeReservationParms& c) { EXPECT_EQ(-1800, c.duration); }},
      {{"-d", "90"}, [](const VtChangeReservationParms& c) {
         EXPECT_EQ(2, c.duration_kind);
         EXPECT_EQ(5400, c.duration);
       }},
      {{"-h", "+", "a", "b"}, [](const VtChangeReservationParms& c) {
         EXPECT_EQ(RESERVATION_ADD_HOSTS, c.node_kind);
         EXPECT_EQ("a b", joined(c.node_list_input));
       }},
      {{"-h", "-a"}, [](const VtChangeReservationParms& c) {
         EXPECT_EQ(RESERVATION_DEL_HOSTS, c.node_kind);
         EXPECT_EQ("a", joined(c.node_list_input));
       }},
      {{"-t", "-", "15"}, [](const VtChangeReservationParms& c) {
         EXPECT_EQ(1, c.start_time_kind);
         EXPECT_EQ(-900, c.start_time);
       }},
      {{"-t", "0 8 * * 1-5", "-o", "-s", "Yes"}, [](const VtChangeReservationParms& c) {
         EXPECT_STREQ("0 8 * * 1-5", c.recurrence.c_str());
         EXPECT_EQ(1, c.single_occurrence);
         EXPECT_EQ(1, c.shared);
       }},
      {{"-c", "0", "-m", "Soft", "-u", "bob"}, [](const VtChangeReservationParms& c) {
         EXPECT_EQ(RESERVATION_BY_KT_CNODE, c.node_kind);
         EXPECT_EQ(0, c.number_of_kt_cnodes);
         EXPECT_EQ(8, c.binding_method);
         EXPECT_STREQ("bob", c.new_owner.c_str());
       }},
  };
  for (const Row& r : rows) {
    std::vector<std::string> args = r.args;
    args.push_back("-R");
    args.push_back("localhost.1.r");
    std::string out;
    ASSERT_EQ(0, sent(*cm_, "vtchres", args, 0, out)) << out;
    EXPECT_EQ("vtchres: The request to change reservation localhost.1.r has been sent to Vantrel.\n", out);
    auto* c = cm_->got<VtChangeReservationParms>(VT_RESERVATION_CHANGE);
    ASSERT_TRUE(c) << args[0];
    EXPECT_STREQ("localhost.1.r", c->reservation_id.c_str());
    r.check(*c);
  }
  // More than 255 changes: every one is sent, the last among them.
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.insert(many.end(), {"-s", "yes"});
  many.insert(many.end(), {"-i", "yes", "-R", "localhost.1.r"});
  std::string out;
  ASSERT_EQ(0, sent(*cm_, "vtchres", many, 0, out)) << out;
  auto* c = cm_->got<VtChangeReservationParms>(VT_RESERVATION_CHANGE);
  ASSERT_TRUE(c);
  EXPECT_EQ(1, c->remove_on_idle);
  // -18: the usage, then 2512-867.
  EXPECT_EQ(1, sent(*cm_, "vtchres", {"-d", "30", "-R", "localhost.1.r"}, -18, out));
  const size_t u = out.find("Usage: vtchres");
  EXPECT_NE(std::string::npos, u) << out;
  EXPECT_NE(std::string::npos, out.find("vtchres: 2512-867 Unable to complete the request. vt_change_reservation() "
                                        "returns ", u))
      << out;
}

TEST_F(ReservationCommands, VtrmresCommandLines) {
  refused("vtrmres", {
      {{}, 1, {}, true},
      {{"-q"}, 1, {}, true},
      {{"-R", "all", "x"}, 1, {}, true},
      {{"-R", "localhost.1.r", "-R", "localhost.2.r"}, 1, {}, true},
      {{"-b", "06/01/2030", "11:00", "-e", "06/01/2030", "10:00", "-u", "a"}, 1,
       {"vtrmres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n"}, true},
      {{"-b", "10:00", "-u", "a"}, 1, {"vtrmres: 2512-891"}, true},
      {{"-h", "all", "-B", "all"}, 1,
       {"vtrmres: 2512-039 The -B option is not compatible with any of the following options: -h.\n"}, true},
      {{"-B", "all", "-h", "all"}, 1, {"vtrmres: 2512-039 The -B option"}, true},
      {{"-e", "10:00", "-R", "localhost.1.r.2"}, 1, {"vtrmres: 2512-885"}, true},
      {{"stray", "-u", "a"}, 1, {}, true},
      {{"-u"}, 1, {"vtrmres: 2512-848 No userlist was specified. userlist is required with the -u option.\n"}, true},
  });
  std::string out;
  ASSERT_EQ(0, sent(*cm_, "vtrmres", {"-R", "all"}, 0, out)) << out;
  EXPECT_EQ("vtrmres: The request to remove reservations has been sent to the central manager.\n", out);
  auto* r = cm_->got<VtRemoveReservationParms>(VT_RESERVATION_REMOVE);
  ASSERT_TRUE(r);
  EXPECT_EQ("all", joined(r->reservation_ids));
  // An occurrence after the times is passed; the times and lists travel together.
  ASSERT_EQ(0, sent(*cm_, "vtrmres", {"-q", "-R", "localhost.1.r.2", "-b", "06/01/2030", "10:00", "-e",
                                      "06/01/2030", "11:00", "-u", "alice"},
                    0, out))
      << out;
  EXPECT_EQ("", out);
  r = cm_->got<VtRemoveReservationParms>(VT_RESERVATION_REMOVE);
  ASSERT_TRUE(r);
  EXPECT_EQ("localhost.1.r.2", joined(r->reservation_ids));
  EXPECT_EQ(1906538400, r->begin_time);
  EXPECT_EQ(1906538400 + 3600, r->end_time);
  EXPECT_EQ("alice", joined(r->users));
  EXPECT_EQ(1, sent(*cm_, "vtrmres", {"-u", "alice"}, -5, out));
  EXPECT_NE(std::string::npos, out.find("vtrmres: 2512-874 vt_remove_reservation() returns ")) << out;
}

TEST_F(ReservationCommands, VtbindCommandLines) {
  refused("vtbind", {
      {{"localhost.5"}, 1, {}, true},
      {{"-r", "-R", "localhost.12.r", "localhost.5"}, 1, {}, true},
      {{"-R", "localhost.12.r"}, 1, {"vtbind: 2512-880 A list of job steps must be specified"}, true},
      {{"-m", "hard", "-R", "localhost.12.r", "localhost.5"}, 1,
       {"vtbind: 2512-895 The binding method must be soft or firm.\n"}, true},
      {{"-R"}, 1, {"vtbind: 2512-881"}, true},
      {{"-R", "a.b.c.d.e.f", "localhost.5"}, 1, {"vtbind: 2512-885"}, true},
  });
  std::string out;
  ASSERT_EQ(0, sent(*cm_, "vtbind", {"-m", "FIRM", "localhost.1.0", "-R", "localhost.12.r", "localhost.5.0",
                                     "localhost.6"},
                    0, out))
      << out;
  EXPECT_EQ("vtbind: Request to bind job steps to reservation localhost.12.r has been sent to Vantrel.\n", out);
  auto* b = cm_->got<VtBindParms>(VT_RESERVATION_BIND);
  ASSERT_TRUE(b);
  EXPECT_EQ("localhost.5.0", joined(b->steps));   // the later run of words replaces the first
  EXPECT_EQ("localhost.6", joined(b->jobs));
  EXPECT_STREQ("localhost.12.r", b->reservation_id.c_str());
  EXPECT_EQ(4, b->binding_method);
  EXPECT_EQ(0, b->unbind);
  ASSERT_EQ(0, sent(*cm_, "vtbind", {"-r", "localhost.3.0"}, 0, out)) << out;
  EXPECT_EQ("vtbind: Request to unbind job steps from their respective reservations has been sent to Vantrel.\n", out);
  b = cm_->got<VtBindParms>(VT_RESERVATION_BIND);
  ASSERT_TRUE(b);
  EXPECT_EQ(1, b->unbind);
  EXPECT_STREQ("", b->reservation_id.c_str());
  EXPECT_EQ(1, sent(*cm_, "vtbind", {"-R", "localhost.12.r", "localhost.3.0"}, -17, out));
  const size_t f = out.find("vtbind: 2512-867 Unable to complete the request. vt_bind() returns ");
  EXPECT_NE(std::string::npos, f) << out;
  EXPECT_NE(std::string::npos,
            out.find("vtbind: 2512-882 Bind request failed. The job steps are not bound to reservation localhost.12.r.\n", f))
      << out;
  EXPECT_EQ(1, sent(*cm_, "vtbind", {"-q", "-R", "localhost.12.r", "localhost.3.0"}, 2, out));
  EXPECT_NE(std::string::npos, out.find("2512-882")) << out;
}

}  // namespace
