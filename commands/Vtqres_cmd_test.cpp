// vtqres as a program: command lines refused before anything is sent, and queries answered
// by a stand-in central manager on a TCP port of the test's configuration (the request it
// read is kept; it answers a count, then that many reservation records).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/VtStream.h"
#include "model/QueryParms.h"
#include "model/Reservation.h"
#include "net/PeerCredential.h"
#include "net/TransAction.h"
#include "tests/support/PrivateMunged.h"
#include "tests/support/VtTestSupport.h"

namespace {

// Drives the built vtqres binary in a child process and compares its exit status and its combined
// output with exact text. The fixture binds a loopback listener, writes a configuration that names
// the listener's port, and starts the child with that configuration in its environment. For a
// query, a test calls serve() first, then run(), then join(); only after join() may the recorded
// code, flags and names be read, since a thread writes them without a lock. Refused command lines
// run with no serving thread. The value here is the start time given to the reservations of the
// answers.
constexpr long kTen = 1906538400L;   // 2030-06-01 10:00 UTC

// Listens from construction on, so a child that connects before the serving thread reaches
// accept() waits in the backlog instead of being turned away. One object answers several queries
// in turn, one connection for each serve().
class StandInCm {
 public:
  StandInCm() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address was zeroed, so bind() asks for port 0 and the system picks a free one;
    // getsockname() then reads back the number that the configuration must carry.
    ok = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0 &&
         getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port = ntohs(a.sin_port);
  }
  ~StandInCm() {
    // The thread uses fd_, so it must have ended before the descriptor is closed. A std::thread
    // destroyed while still joinable would also terminate the test program.
    join();
    if (fd_ >= 0) close(fd_);
  }
  // Serves one connection: count, then the reservations (hang_up: no answer at all).
  void serve(int count, std::vector<Reservation*> answer, bool hang_up = false) {
    // The record is reset before the thread starts, so that -1 afterwards means no request was
    // decoded, not that an older one is still there.
    code = -1;
    flags = -1;
    names.clear();
    // Assigning to a joinable std::thread terminates the process, so the previous serve() must
    // have been joined. The vector is copied but the reservations are not: they have to live until
    // join(), which holds because made_ is released in TearDown().
    server_ = std::thread([this, count, answer, hang_up] {
      pollfd p{fd_, POLLIN, 0};
      // If the program never connects, the thread gives up after 60 seconds, and join() can block
      // that long before the expectations fail.
      if (poll(&p, 1, 60000) != 1) return;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The credential comes ahead of the request and may arrive in pieces. The reader is called
      // again after a poll for as long as it answers MORE, on a descriptor that must not block.
      fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
      PeerCredential::Reader reader;
      PeerCredential::Reader::Result r = PeerCredential::Reader::MORE;
      while (r == PeerCredential::Reader::MORE) {
        pollfd q{c, POLLIN, 0};
        // The 10 seconds are counted afresh for each piece. On a timeout r stays MORE, so the
        // request is not read and the connection is closed unanswered.
        if (poll(&q, 1, 10000) != 1) break;
        r = reader.readFrom(c);
      }
      // Back to blocking mode before the stream is built, since the stream code below has no poll
      // loop to wait for the rest of a request.
      fcntl(c, F_SETFL, fcntl(c, F_GETFL) & ~O_NONBLOCK);
      if (r == PeerCredential::Reader::DONE) {
        VtStream s(c);
        s.decode();
        TransActionHeader h;
        QueryParms q(0);
        Element* e = &q;
        // The decode order is the order on the wire: record start, header, then the query.
        // route_decode() is given a pointer that already refers to q, and the flags and lists are
        // read from q afterwards.
        if (s.skiprecord() && h.route(s) && Element::route_decode(s, e)) {
          code = h.code();
          flags = q.flags;
          for (int i = 0; i < QueryParms::LIST_COUNT; ++i)
            for (int j = 0; j < q.list(static_cast<QueryParms::List>(i)).size(); ++j)
              names.push_back(std::to_string(i) + ":" + q.list(static_cast<QueryParms::List>(i))[j].c_str());
          // The request is recorded before the hang-up, so a test can still look at what was sent
          // when no answer follows.
          if (hang_up) {
            close(c);
            return;
          }
          s.encode();
          int n = count;
          // The count travels in a record of its own. A count of 0 or more is followed by a second
          // record with the reservations, empty for 0; a negative count such as -14 is the whole
          // answer.
          if (s.route(n) && s.endofrecord(1) && n >= 0) {
            for (Reservation* res : answer) s.route(*res);
            s.endofrecord(1);
          }
        }
      }
      close(c);
    });
  }
  // Waits for the thread to end, which also makes its writes to code, flags and names visible to
  // the caller. It does nothing when no thread was started or it was joined before.
  void join() {
    if (server_.joinable()) server_.join();
  }

  bool ok = false;
  int port = 0;
  int code = -1;
  int flags = -1;
  std::vector<std::string> names;   // "<list index>:<name>"

 private:
  int fd_ = -1;
  std::thread server_;
};

// Each test gets its own directory, listener and configuration, and the private munge daemon is
// shared. The reservations a test makes are kept in made_ so that they outlive the serving thread.
class VtqresProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(cm_.ok);
    ASSERT_TRUE(vt_test::PrivateMunged::shared().running()) << vt_test::PrivateMunged::shared().why();
    // The configuration below names log and spool as the program's directories, so they are made
    // before it runs.
    for (const char* d : {"comm", "log", "spool"}) mkdir(dir_.file(d).c_str(), 0700);
    write(dir_.file("config"), "LOG = " + dir_.file("log") + "\nSPOOL = " + dir_.file("spool") +
                                   "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cm_.port) +
                                   "\nMUNGE_SOCKET = " + vt_test::PrivateMunged::shared().socket() +
                                   "\nCLUSTER_NAME = home\nSCHEDULER_TYPE = BACKFILL\n" +
                                   "machine localhost {\n  address = 127.0.0.1\n  central_manager = true\n}\n");
    // The program is pointed at this small file, and it in turn names the real configuration.
    write(dir_.file("v.cfg"), "VantrelConfig = " + dir_.file("config") + "\n");
    // Set before the fork, so the child inherits it: times typed as 10:00 and times printed in the
    // table are then the same on a machine in another zone.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // Gives back the reference taken in reservation(), under the same label.
    for (Reservation* r : made_) r->rel_ref("test");
  }

  // Returns void because ASSERT_TRUE needs that. A failed open ends just this function, so SetUp()
  // would carry on after it with the failure recorded.
  static void write(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(text.c_str(), f);
    fclose(f);
  }

  // Runs vtqres once with these arguments and returns its exit status, -1 if a signal ended it, or
  // 127 if it could not be started. The output replaces what out held.
  int run(const std::vector<std::string>& args, std::string& out) {
    const std::string path = std::string(VT_COMMANDS_DIR) + "/vtqres";
    const std::string file = dir_.file("out");
    const std::string cfg = dir_.file("v.cfg");
    pid_t pid = fork();
    if (pid == 0) {
      setenv("VANTREL_CONFIG", cfg.c_str(), 1);
      setenv("VANTREL_MACHINE", "localhost", 1);
      freopen("/dev/null", "r", stdin);
      freopen(file.c_str(), "w", stdout);
      // Standard error joins standard output on one descriptor, so messages and listings land in
      // one file in the order they were written.
      dup2(fileno(stdout), 2);
      // execv() wants writable, null-terminated argument pointers, so the words are copied and
      // must not be resized once their data() pointers are collected.
      std::vector<std::string> words = args;
      words.insert(words.begin(), "vtqres");
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      // Reached only when execv() fails. _exit() skips the exit handlers and the buffered output
      // copied from the test process.
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    out.clear();
    if (FILE* f = fopen(file.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      fclose(f);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // Builds a one-hour reservation on one node. The 3600 seconds appear as 60 in the Duration
  // column, and the single entry of reserved_nodes as 1 under #Nodes.
  Reservation* reservation(const std::string& id, const std::string& owner) {
    Reservation* r = new Reservation();
    r->get_ref("test");
    made_.push_back(r);
    r->id = id.c_str();
    r->owner = owner.c_str();
    r->group = "staff";
    r->start_time = kTen;
    r->duration = 3600;
    r->reserved_nodes.insert("node2");
    return r;
  }

  vt_test::TempDir dir_{"vt_vtqres"};
  StandInCm cm_;
  std::vector<Reservation*> made_;
};

const std::string kUsage =
    "Usage: vtqres { -? | -H | -v | -W | [ -l | -r ] [ -s ] [ [ -u userlist ] [ -g grouplist ] [ -h all | -h "
    "hostlist ] [ -B all | -B base_partition_list ] [ -b begin_time ] [ -e end_time ] | -R reservationlist ] }\n";
const std::string kNone = "vtqres: There is currently no reservation status to report.\n";

TEST_F(VtqresProgram, RefusedCommandLines) {
  const std::string k891 = "vtqres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n";
  const std::string k252 = "vtqres: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n";
  // Most refusals end with the usage text, and the expected output is compared whole, so a message
  // and its usage must come in this order. Three words after -b give the usage alone, while no
  // word or an impossible time such as 25:99 gives the format message first. An identifier with an
  // occurrence number together with times gives the identifier message without usage.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-?"}, 0, kUsage},
      {{"-l", "-r"}, 1, "vtqres: 2512-038 The -r option and the -l option are not compatible.\n" + kUsage},
      {{"-r", "-l"}, 1, "vtqres: 2512-038 The -l option and the -r option are not compatible.\n" + kUsage},
      {{"-h", "node1", "-B", "all"}, 1,
       "vtqres: 2512-039 The -B option is not compatible with any of the following options: -h.\n" + kUsage},
      {{"-B", "all", "-h", "node1"}, 1,
       "vtqres: 2512-039 The -B option is not compatible with any of the following options: -h.\n" + kUsage},
      {{"-b", "06/01/2030", "10:00", "x"}, 1, kUsage},
      {{"-b"}, 1, k891 + kUsage},
      {{"-b", "25:99"}, 1, k891 + kUsage},
      {{"-u", "-l"}, 1, "vtqres: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" + kUsage},
      {{"-g"}, 1, "vtqres: 2512-848 No grouplist was specified. grouplist is required with the -g option.\n" + kUsage},
      {{"-R"}, 1,
       "vtqres: 2512-848 No reservationlist was specified. reservationlist is required with the -R option.\n" + kUsage},
      {{"-R", "localhost.1.r", "-b", "10:00"}, 1, k891 + kUsage},
      {{"-R", "localhost.1.r", "-b", "06/01/2030 11:00", "-e", "06/01/2030 10:00"}, 1, k891 + kUsage},
      {{"-R", "localhost.1.r.3", "-b", "06/01/2030 10:00", "-e", "06/01/2030 11:00"}, 1, k252},
      {{"-R", "localhost.1.r", "-u", "alice"}, 1,
       "vtqres: 2512-039 The -R option is not compatible with any of the following options: -u, -g, -h, -B, -b, -e.\n" +
           kUsage},
      {{"-x"}, 1, kUsage},
      {{"word"}, 1, kUsage},
  };
  for (const auto& c : cases) {
    std::string label, out;
    // The label carries the command line into a failure report, since the cases share the two
    // expectations below.
    for (const std::string& a : c.args) label += " " + a;
    EXPECT_EQ(c.status, run(c.args, out)) << label << "\n" << out;
    EXPECT_EQ(c.out, out) << label;
  }
}

TEST_F(VtqresProgram, QueriesAndTheirAnswers) {
  std::string out;
  // No arguments: every reservation, the standard table.
  cm_.serve(1, {reservation("localhost.1.r", "alice")});
  EXPECT_EQ(0, run({}, out)) << out;
  cm_.join();
  EXPECT_EQ(127, cm_.code);
  EXPECT_EQ(QueryParms::QUERY_ALL, cm_.flags);
  EXPECT_EQ("ID                       Owner      ST Start Time  Duration #Nodes\n"
            "------------------------ ---------- -- ----------- -------- ------\n"
            "localhost.1.r            alice      W   6/1  10:00       60      1\n",
            out);

  // The users and hosts together; -B alone sends only the base partitions.
  cm_.serve(0, {});
  EXPECT_EQ(0, run({"-u", "alice", "bob", "-h", "node2"}, out));
  cm_.join();
  // Both selections are set in one request. In names the prefix is the list index, so users appear
  // under 0 and hosts under 1.
  EXPECT_EQ(QueryParms::QUERY_USER | QueryParms::QUERY_HOST, cm_.flags);
  EXPECT_EQ((std::vector<std::string>{"0:alice", "0:bob", "1:node2"}), cm_.names);
  EXPECT_EQ(kNone, out);
  cm_.serve(0, {});
  EXPECT_EQ(0, run({"-u", "alice", "-B", "all"}, out));
  cm_.join();
  // The user given beside -B is neither flagged nor sent: the request has the one base partition
  // flag and the single name in list 8.
  EXPECT_EQ(0x4000, cm_.flags);
  EXPECT_EQ((std::vector<std::string>{"8:all"}), cm_.names);

  // -R: the identifiers without occurrence id travel; -R with -e gives the long listing.
  cm_.serve(1, {reservation("localhost.1.r", "alice")});
  EXPECT_EQ(0, run({"-R", "localhost.1", "-e", "06/01/2030 12:00", "-r"}, out));
  cm_.join();
  EXPECT_EQ(QueryParms::QUERY_RESERVATION, cm_.flags);
  // The identifier was typed as localhost.1 and is sent completed as localhost.1.r.
  EXPECT_EQ((std::vector<std::string>{"7:localhost.1.r"}), cm_.names);
  // Position 0 requires the output to begin with the heading of the long listing, although -r was
  // given; the rest of the listing is not compared.
  EXPECT_EQ(0u, out.find("=============== Reservation localhost.1.r ===============\n")) << out;

  // A central manager under another scheduler refuses; one that hangs up, or answers a
  // negative count that is no refusal, is a receive error naming the daemon and its host.
  cm_.serve(-14, {});
  EXPECT_EQ(1, run({}, out));
  cm_.join();
  EXPECT_EQ("vtqres: Reservations are supported only with the BACKFILL scheduler.\n", out);
  // Shared by the two cases below, which must look the same to the user: a connection closed
  // without an answer, and the count -6.
  const std::string k301 =
      "vtqres: 2512-301 An error occurred while receiving data from the Vantrel_negotiator daemon on host "
      "localhost.\n";
  cm_.serve(0, {}, true);
  EXPECT_EQ(1, run({"-l"}, out));
  cm_.join();
  EXPECT_EQ(k301, out);
  cm_.serve(-6, {});
  EXPECT_EQ(1, run({}, out));
  cm_.join();
  EXPECT_EQ(k301, out);
}

// A list longer than a query carries is refused as that option's list, before anything is sent.
TEST_F(VtqresProgram, ListsLongerThanAQueryCarries) {
  const struct {
    const char* option;
    std::string message;
  } cases[] = {
      {"-u", "vtqres: 2512-263 Encountered one or more errors while processing the list of user names.\n"},
      {"-h", "vtqres: 2512-262 Encountered one or more errors while processing the list of host names.\n"},
      {"-R", "vtqres: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {c.option};
    // The loop includes MAX_NAMES itself, so it makes MAX_NAMES + 1 names, the shortest list that
    // is too long. The same words serve as user names, host names and reservation identifiers.
    for (int i = 0; i <= QueryParms::MAX_NAMES; ++i) args.push_back("localhost." + std::to_string(i + 1) + ".r");
    std::string out;
    EXPECT_EQ(1, run(args, out)) << c.option;
    // No serving thread is running, so the list message must come from the program's own check of
    // the length.
    EXPECT_EQ(c.message, out) << c.option;
  }
}

}  // namespace
