/*
 * Checks the job query at two depths. The first test calls the selection alone, with a table of
 * requests over two jobs built in memory, and compares the ids it picks with the expected ones.
 * The second runs the whole exchange over a socket pair: a client stream writes header and body,
 * the command driver serves them on the other end, and the client reads back elements up to the
 * ending integer. It does so twice on one connection, so the second request also shows that the
 * first left the stream at a record boundary.
 */
#include "peers/schedd/ScheddQuery.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "net/PeerIdentity.h"
#include "net/TransAction.h"
#include "peers/schedd/ScheddSpool.h"
#include "process/CommandDriver.h"

namespace {

using Picked = std::vector<std::pair<std::string, std::vector<std::string>>>;   // job: its steps

// A held job "<id>" of owner with one step per class, "<id>.<n>".
SpooledJob* held(const std::string& id, const char* owner, std::vector<const char*> classes) {
  // The caller owns the result; the selection test deletes its jobs after the last row.
  SpooledJob* sj = new SpooledJob();
  Job* j = Job::allocate();
  j->set_id(id.c_str());
  j->set_owner(owner);
  j->set_scheddHost("host");
  for (size_t n = 0; n < classes.size(); ++n) {
    Step* s = Step::allocate();
    // Step numbers count from 0: "host.1" with classes batch and short gets host.1.0 (batch) and
    // host.1.1 (short).
    s->set_id((id + "." + std::to_string(n)).c_str());
    s->stepVars().set_step_class(classes[n]);
    j->addStep(s);
  }
  j->get_ref("test");
  sj->job = j;
  return sj;
}

// Turns the selection into plain ids, so that a row compares by value and a wrong order of jobs or
// of steps fails it too.
Picked picked(const std::vector<ScheddQueryJobs::Selected>& sel) {
  Picked out;
  for (const auto& s : sel) {
    out.emplace_back(s.job->job->id().c_str(), std::vector<std::string>());
    for (Step* st : s.steps) out.back().second.push_back(st->id().c_str());
  }
  return out;
}

// The selections of the central manager that make sense for a schedd.
TEST(ScheddQuery, TheRequestSelectsTheHeldSteps) {
  // The owners differ and the class short occurs in both jobs: a user filter picks one whole job,
  // a class filter one step of each.
  std::vector<SpooledJob*> jobs = {held("host.1", "erin", {"batch", "short"}), held("host.2", "fred", {"short"})};
  using Q = QueryParms;
  // In the row with jobs and steps, host.2 comes first because job names are taken before step
  // names; host.2.0 appears once though both lists lead to it, and host.1 brings only its named
  // step. The user "nobody" would leave nothing if the filters counted there.
  const struct {
    const char* what;
    int32_t flags;
    std::vector<std::pair<Q::List, std::vector<const char*>>> lists;
    Picked expected;
  } rows[] = {
      {"all", Q::QUERY_ALL, {}, {{"host.1", {"host.1.0", "host.1.1"}}, {"host.2", {"host.2.0"}}}},
      {"all before the names", Q::QUERY_ALL, {{Q::JOBS, {"host.2"}}},
       {{"host.1", {"host.1.0", "host.1.1"}}, {"host.2", {"host.2.0"}}}},
      {"top dogs: none", Q::QUERY_TOP_DOG, {}, {}},
      {"jobs, then steps, the filters ignored", Q::QUERY_USER,
       {{Q::JOBS, {"host.2"}}, {Q::STEPS, {"host.1.1", "host.2.0"}}, {Q::USERS, {"nobody"}}},
       {{"host.2", {"host.2.0"}}, {"host.1", {"host.1.1"}}}},
      {"user", Q::QUERY_USER, {{Q::USERS, {"erin"}}}, {{"host.1", {"host.1.0", "host.1.1"}}}},
      {"user, empty list", Q::QUERY_USER, {}, {}},
      {"class", Q::QUERY_CLASS, {{Q::CLASSES, {"short"}}}, {{"host.1", {"host.1.1"}}, {"host.2", {"host.2.0"}}}},
      {"user and class", Q::QUERY_USER | Q::QUERY_CLASS, {{Q::USERS, {"erin"}}, {Q::CLASSES, {"short"}}},
       {{"host.1", {"host.1.1"}}}},
      {"host", Q::QUERY_HOST, {{Q::HOSTS, {"other"}}}, {}},
      {"reservation: no step is bound", Q::QUERY_RESERVATION, {{Q::RESERVATIONS, {"host.1.r"}}}, {}},
      {"names not held", 0, {{Q::JOBS, {"host.9"}}, {Q::STEPS, {"host.1.7"}}}, {}},
  };
  for (const auto& r : rows) {
    QueryParms q;
    q.flags = r.flags;
    for (const auto& l : r.lists)
      for (const char* n : l.second) q.list(l.first).insert(string(n));
    EXPECT_EQ(picked(ScheddQueryJobs::select(q, jobs)), r.expected) << r.what;
  }
  // The rows share these jobs, so they go only after the last comparison.
  for (SpooledJob* j : jobs) delete j;
}

// A request that does not decode gets the ending integer alone, logged once, and the
// connection's next request is served.
TEST(ScheddQuery, ARequestThatDoesNotDecodeGetsTheEndingIntegerAlone) {
  vt_test::PrinterCapture cap;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    // Both streams end with this block, before the descriptors are closed below.
    VtStream client(fds[1]), daemon(fds[0]);
    PeerIdentity peer;
    ASSERT_EQ(peer.setLocalPeer(fds[0]), 0);
    Machine* from = Machine::get_machine("client1");
    // Writes one whole record: header, body, end of record. A failed ASSERT in here leaves the
    // lambda, not the test.
    auto send = [&](const std::function<bool(VtStream&)>& body) {
      client.encode();
      TransActionHeader h;
      h.route_word = ScheddQueryJobs::QUERY_JOBS;
      h.version = VT_PROTOCOL_VERSION;
      ASSERT_TRUE(h.route(client) && body(client) && client.endofrecord(1));
    };
    // The steps ahead of a command: the header is read first, and its route word and version are
    // set on the stream before the driver decodes the body. The driver must return 1 even for the
    // unreadable request, since the second one uses the same connection.
    auto serve = [&] {
      daemon.decode();
      ASSERT_TRUE(daemon.skiprecord());
      TransActionHeader in;
      ASSERT_TRUE(in.route(daemon));
      daemon.set_route_flag(in.route_word);
      daemon.set_peer_version(in.version);
      EXPECT_EQ(CommandDriver<ScheddQueryJobs>::run(daemon, from, &peer), 1);
    };
    // Collects elements until the integer that ends an answer; without a record the list is empty.
    // The caller discards the elements.
    auto answer = [&] {
      client.decode();
      std::vector<Element*> got;
      if (!client.skiprecord()) return got;
      for (Element* e = nullptr; Element::route_decode(client, e) && e; e = nullptr) {
        got.push_back(e);
        if (e->type() == VT_TYPE_INT) break;
      }
      return got;
    };
    // A list of more names than a reader takes.
    send([](VtStream& s) {
      // Written as raw integers: the list's count is one over the limit and no name follows it.
      int32_t type = VT_TYPE_QUERY_PARMS, field = VT_QUERY_USERS, array = VT_TYPE_ARRAY, str = VT_TYPE_STRING,
              n = QueryParms::MAX_NAMES + 1;
      return xdr_int(s.xdr(), &type) && xdr_int(s.xdr(), &field) && xdr_int(s.xdr(), &array) &&
             xdr_int(s.xdr(), &str) && xdr_int(s.xdr(), &n);
    });
    serve();
    std::vector<Element*> got = answer();
    // A single element means that no job came before the integer.
    ASSERT_EQ(got.size(), 1u);
    int ending = -1;
    EXPECT_TRUE(got[0]->to_int(ending));
    EXPECT_EQ(ending, 0);
    for (Element* e : got) Context::discard(e);
    EXPECT_EQ(cap.count_containing("cannot be read; answered with the ending integer alone"), 1);
    // The next request on the connection: no schedd runs here, so no job, and the ending
    // integer.
    send([](VtStream& s) {
      QueryParms q;
      q.flags = QueryParms::QUERY_ALL;
      return s.route(q) != 0;
    });
    serve();
    got = answer();
    ASSERT_EQ(got.size(), 1u);
    // Just the type is compared: the value depends on whether the peer is an administrator.
    EXPECT_EQ(got[0]->type(), VT_TYPE_INT);
    for (Element* e : got) Context::discard(e);
    from->rel_ref();
  }
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
