/*
 * Runs JobNewOutboundTransaction over a local socket pair against a fake central manager on a
 * second thread. sample_job builds a one-step job, and FakeCm::serve reads what the transaction
 * sends and answers as the case asks. The test then checks the transaction's state, what the peer
 * received and the log line. The two sides wait for each other's data, hence the thread.
 */
#include "peers/schedd/ScheddCommands.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/support/VtTestSupport.h"
#include "core/Context.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "model/Job.h"
#include "model/Step.h"
#include "net/TransAction.h"

namespace {

Job* sample_job() {
  Job* j = Job::allocate();
  j->set_id("host.4");
  j->set_owner("alice");
  j->set_scheddHost("host");
  Step* s = Step::allocate();
  s->set_id("host.4.0");
  j->addStep(s);
  return j;
}

// The central manager's side: reads the header and the jobs up to the end element, then
// answers with ack (none when ack is -1).
struct FakeCm {
  int code = 0;
  std::vector<std::string> jobs;
  bool ended = false;
  void serve(int fd, int ack) {
    VtStream s(fd, true);
    s.decode();
    TransActionHeader h;
    // A header that cannot be read leaves code at 0 and ended false, so the test's expectations
    // report it.
    if (!s.skiprecord() || !h.route(s)) return;
    code = h.code();
    for (;;) {
      Element* e = nullptr;
      if (!Element::route_decode(s, e) || !e) return;
      if (e->type() == VT_TYPE_END) {
        e->deallocate();
        ended = true;
        break;
      }
      if (Job* j = dynamic_cast<Job*>(e)) jobs.push_back(j->id().c_str());
      Context::discard(e);
    }
    if (ack == -1) return;
    s.encode();
    int32_t a = ack;
    s.route(a);
    s.endofrecord(1);
  }
};

class JobNewTest : public vt_test::PrinterCaptureTest {};

TEST_F(JobNewTest, TheCentralManagersAnswerDecides) {
  // A refusal is final while silence is not: ack 0 expects reInit(1) to give 0 and ack -1 expects
  // 1, although both end with status 0 and taken 0.
  const struct {
    int ack;
    int status, taken, retry;
    const char* logged;
  } cases[] = {
      {1, 1, 1, 1, "JobNew: job host.4 handed to the central manager."},
      {0, 0, 0, 0, "JobNew: the central manager answered 0 for job host.4: it did not take"},
      {-1, 0, 0, 1, "JobNew: the central manager gave no answer for job host.4"},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    FakeCm cm;
    std::thread peer([&] { cm.serve(sv[1], c.ack); });
    Job* job = sample_job();
    job->get_ref("test");
    auto* t = new JobNewOutboundTransaction(job);
    // Keeps the transaction alive past executeCommand, since taken() and reInit() are asked
    // afterwards.
    t->get_ref("test");
    {
      VtStream s(sv[0], true);
      EXPECT_EQ(c.status, t->executeCommand(&s)) << c.ack;
    }
    // The thread writes cm without a lock, so its fields may be read only after the join.
    peer.join();
    EXPECT_EQ(JobNewOutboundTransaction::JOB_NEW, cm.code);
    EXPECT_EQ(std::vector<std::string>{"host.4"}, cm.jobs);
    EXPECT_TRUE(cm.ended);
    EXPECT_EQ(c.taken, t->taken());
    EXPECT_EQ(c.retry, t->reInit(1)) << c.ack;
    EXPECT_EQ(1, count_containing(c.logged)) << c.ack;
    t->rel_ref("test");
    EXPECT_EQ(1, job->rel_ref("test") == 0 ? 1 : 0);   // the transaction let its reference go
  }
}

}   // namespace
