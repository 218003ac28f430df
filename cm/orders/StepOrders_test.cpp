// The orders about one step on a connected stream: each order's record as its peer reads
// it, field by field, and what its answer (1, 0, none) makes of its status.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "net/TransAction.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/orders/JobFlagsCommand.h"
#include "cm/orders/JobNotRunCommand.h"
#include "cm/orders/JobPrioCommand.h"
#include "cm/orders/JobStartCommand.h"
#include "cm/orders/OutboundStepTransAction.h"
#include "model/VtMCluster.h"
#include "cm/orders/RefetchJobsOutboundTx.h"
#include "cm/orders/RemoveDuplicateRemoteJobOutboundTransaction.h"
#include "cm/orders/ResumeJobOutboundTransaction.h"
#include "cm/orders/SendJobMapOutboundTransaction.h"
#include "cm/orders/SendAllJobsCommand.h"
#include "cm/orders/ModifyJobOutboundTransaction.h"
#include "model/Status.h"
#include "model/Job.h"
#include "model/Node.h"
#include "cm/orders/StepLimitOutboundTransaction.h"
#include "cm/orders/VerifyJobsOutboundTransaction.h"
#include "sync/SemaphoreConfig.h"

namespace {

using vt_test::install_config;

// Reads an order's fields after the header and describes them ("a|b|c"); false when a
// field cannot be read.
using Reader = std::function<bool(VtStream&, std::string&)>;

// The separator is written only when out already holds text, so an empty first field leaves out
// empty and the field after it gets no bar. An empty later field stays visible: "sched1.4.0", ""
// and 1700000500 become "sched1.4.0||1700000500".
bool read_string(VtStream& in, std::string& out) {
  string s;
  if (!in.route(s)) return false;
  out += std::string(out.empty() ? "" : "|") + s.c_str();
  return true;
}
bool read_int(VtStream& in, std::string& out) {
  int32_t v = 0;
  if (!in.route(v)) return false;
  out += (out.empty() ? "" : "|") + std::to_string(v);
  return true;
}
// A string-array element, as "[a,b]".
bool read_array(VtStream& in, std::string& out) {
  ElementArray a;
  if (!in.route(a)) return false;
  std::string list;
  // Commas go by index, not by the text so far, so empty elements still count: two empty strings
  // print as "[,]", and an array without elements as "[]".
  for (int i = 0; i < a.count(); ++i) list += std::string(i ? "," : "") + a.strings()[i].c_str();
  out += std::string(out.empty() ? "" : "|") + "[" + list + "]";
  return true;
}
// A string element.
bool read_element_string(VtStream& in, std::string& out) {
  ElementString e;
  if (!in.route(e)) return false;
  out += std::string(out.empty() ? "" : "|") + e.value().c_str();
  return true;
}
// A counted vector of strings, as "{a,b}".
bool read_vector(VtStream& in, std::string& out) {
  // The vector reads its own count through its route(), so a flag sent ahead of it, as in the
  // refetch order, is a separate 'i' field.
  Vector<string> v(0, 5);
  if (!v.route(in)) return false;
  std::string list;
  for (int i = 0; i < v.size(); ++i) list += std::string(i ? "," : "") + v[i].c_str();
  out += std::string(out.empty() ? "" : "|") + "{" + list + "}";
  return true;
}
// An opaque buffer, as its bytes.
bool read_datum(VtStream& in, std::string& out) {
  datum d;
  if (!in.route(d)) return false;
  // The bytes are copied by length because the buffer has no terminator (map() below allocates
  // none), and they must be copied before datum_free() gives them back.
  out += std::string(out.empty() ? "" : "|") + std::string(d.dptr ? d.dptr : "", d.dsize);
  datum_free(d);
  return true;
}
// Fields by kind: 's' string, 'i' int, 'a' string-array element, 'e' string element,
// 'v' counted vector of strings, 'd' opaque buffer.
Reader fields(std::vector<char> kinds) {
  // The kinds are captured by value because the Reader outlives this call. An empty list reads
  // nothing and succeeds, which is what an order without fields needs; a letter not named below is
  // read as an int.
  return [kinds](VtStream& in, std::string& out) {
    for (char k : kinds) {
      bool ok = k == 's'   ? read_string(in, out)
                : k == 'a' ? read_array(in, out)
                : k == 'e' ? read_element_string(in, out)
                : k == 'v' ? read_vector(in, out)
                : k == 'd' ? read_datum(in, out)
                           : read_int(in, out);
      // Reading stops at the first failure but keeps the text gathered so far, so a failed
      // comparison shows how far the record could be read.
      if (!ok) return false;
    }
    return true;
  };
}

// Filled by the peer's thread and looked at after that thread is joined, so it needs no lock. A
// route_word still 0 means that no header was read.
struct Seen {
  uint32_t route_word = 0;
  std::string fields;
};

// Runs the order against a stand-in peer that reads its record and answers ack (none
// when ack is -1); the order's status.
int exchange(OutboundTransAction& tx, const Reader& read, int ack, Seen& seen) {
  // The order runs on the calling thread over one end of a socket pair while the peer thread
  // serves the other end. Both must run at once, since an order that waits for its answer would
  // otherwise block for good.
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread peer([&] {
    VtStream in(fds[1], true);
    in.decode();
    TransActionHeader h;
    if (!in.skiprecord() || !h.route(in)) return;
    seen.route_word = static_cast<uint32_t>(h.route_word);
    // A record that ends early is marked rather than dropped: a failed second field gives
    // "sched1.4.0|<short>", which no expected text matches.
    if (!read(in, seen.fields)) seen.fields += "|<short>";
    if (ack == -1) return;   // the stream closes without an answer
    in.encode();
    int32_t a = ack;
    in.route(a);
    in.endofrecord(1);
  });
  {
    // The order's stream lives in its own block so that it is gone before the join; a peer still
    // waiting for more input then sees the end of the stream and can return.
    VtStream out(fds[0], true);
    tx.executeCommand(&out);
  }
  peer.join();
  return tx.status();
}

// Gives each test a fresh model with sched1 up and one step, sched1.4.0, that belongs to it. The
// step is not part of a job; the tests hand it straight to the orders and watch the log through
// cap.
class StepOrdersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_config("");
    c = std::make_unique<cmModel>();
    // The model is configured under the configuration lock, and sched1 can be looked up only after
    // that, as it comes from the configuration.
    configuration_lock().p();
    vt_test::configure_model(c.get());
    configuration_lock().v();
    schedd = static_cast<cmMachine*>(Machine::get_machine("sched1"));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    step = new cmStep();
    step->get_ref("test");
    step->set_id("sched1.4.0");
    step->_schedd_machine = schedd;
    schedd->get_ref("test");
    // Every flag bit is set, so the JobFlags cases show which bits an order lets through. The
    // three hold values that follow differ from each other, so swapped fields would show up in the
    // compared text.
    step->set_flag_word(0xFFFFFFFF);
    step->_user_hold_accumulated = 30;
    step->_user_hold_time = 1700000010;
    step->_system_hold_time = 1700000020;
    step->stepVars().set_user_priority(42);
    step->setMessages(string("not enough machines\n"));
  }
  // The step is released while the model still exists, and the records are kept before the model
  // is destroyed. The global pointer is cleared afterwards because it would otherwise still point
  // at the destroyed model.
  void TearDown() override {
    step->rel_ref("test");
    vt_test::keep_records(c.get());
    c.reset();
    cmModel::themodel = nullptr;
    cap.stop();
  }
  // A map buffer as the job model makes one (allocated as a read allocates it).
  static datum* map(const char* text) {
    datum* d = new datum;
    // The size leaves out the terminator, so "JOBMAP" is a buffer of 6 bytes and whoever reads it
    // must go by dsize.
    d->dsize = static_cast<int>(strlen(text));
    d->dptr = static_cast<char*>(malloc(d->dsize));
    memcpy(d->dptr, text, d->dsize);
    return d;
  }
  vt_test::PrinterCapture cap;
  std::unique_ptr<cmModel> c;
  cmMachine* schedd = nullptr;
  cmStep* step = nullptr;
};

// Each row is run three times, with the answers 1, 0 and none, and each run compares the status,
// the route word and the field text. A new order is made for each run, so no status carries over
// from the run before.
TEST_F(StepOrdersTest, EachOrderWritesItsFieldsInOrderAndCountsItsAnswer) {
  struct Case {
    const char* name;
    int version;   // the schedd's protocol version
    // A factory rather than a ready order: it is called in the loop after the row's protocol
    // version has been set on the schedd, which the JobFlags rows depend on.
    std::function<OutboundTransAction*(cmStep*)> make;
    Reader read;
    uint32_t route_word;
    std::string fields;
    // Three patterns occur. 1, 0, 0 means that the schedd's answer decides; 1, 1, 0 means that any
    // answer counts as delivered; 1, 1, 1 means that the status does not depend on an answer.
    int status_ack1, status_ack0, status_none;
  };
  // What is left of 0xFFFFFFFF when the flags are sent, as the decimal text read_int() makes of
  // it: 33542175.
  const std::string flags = std::to_string(static_cast<int32_t>(0x1FFD01F));
  // The JobFlags rows pin the record's growth by version: id and flags at 159, two hold values
  // more at 160, a third at 161. An older schedd must not be sent the longer record. Some route
  // words are the bare code, others carry 0x32000000 as well: Resume is 96, or 0x60, with those
  // bits added.
  Case cases[] = {
      {"JobFlags v159", 159, [](cmStep* s) { return new JobFlagsCommand(s); }, fields({'s', 'i'}), 4,
       "sched1.4.0|" + flags, 1, 0, 0},
      {"JobFlags v160", 160, [](cmStep* s) { return new JobFlagsCommand(s); }, fields({'s', 'i', 'i', 'i'}), 4,
       "sched1.4.0|" + flags + "|30|1700000010", 1, 0, 0},
      {"JobFlags v161", 161, [](cmStep* s) { return new JobFlagsCommand(s); }, fields({'s', 'i', 'i', 'i', 'i'}), 4,
       "sched1.4.0|" + flags + "|30|1700000010|1700000020", 1, 0, 0},
      {"JobPrio", 161, [](cmStep* s) { return new JobPrioCommand(s); }, fields({'s', 'i'}), 5, "sched1.4.0|42", 1, 0,
       0},
      {"JobNotRun", 161, [](cmStep* s) { return new JobNotRunCommand(s); }, fields({'s', 's'}), 65,
       "sched1.4.0|not enough machines\n", 1, 0, 0},
      {"Resume", 161, [](cmStep*) { return new ResumeJobOutboundTransaction(string("sched1.4.0"), string("sched1")); },
       fields({'s'}), 0x32000060, "sched1.4.0", 1, 0, 0},
      {"JobTerminate vacate", 161, [](cmStep* s) { return new JobTerminateCommand(s, 2, string("ivy")); },
       fields({'s', 's', 'i'}), 133, "sched1.4.0|ivy|2", 1, 0, 0},
      {"StepLimit", 161,
       [](cmStep*) { return new StepLimitOutboundTransaction(string("sched1.4.0"), 2, string("node1")); },
       fields({'s', 'i'}), 90, "sched1.4.0|2", 1, 1, 0},
      {"JobEligible", 161, [](cmStep* s) { s->_eligible_time = 1700000300; return new JobEligibleCommand(s); },
       fields({'s', 'i'}), 235, "sched1.4.0|1700000300", 1, 1, 1},
      {"MachineDown", 161,
       [](cmStep* s) {
         // This list ends with the lambda, while the order is written later in exchange(), so the
         // order has to hold its own copy of the names.
         SimpleVector<string> down(0, 5);
         down.insert(string("node1"));
         down.insert(string("node2"));
         return new MachineDownCommand(s, down);
       },
       fields({'e', 'a'}), 2, "sched1.4.0|[node1,node2]", 1, 1, 0},
      {"VerifyJobs", 161, [](cmStep*) { return new VerifyJobsOutboundTransaction(); }, fields({}), 50, "", 1, 1, 1},
      {"RefetchJobs", 161,
       [this](cmStep*) {
         // Names are added after construction. With names the record is a 1 and the vector;
         // without, as in the next row, it is a 0 and no vector follows.
         auto* tx = new RefetchJobsOutboundTx(schedd);
         tx->addCluster(string("east"));
         tx->addCluster(string("west"));
         return tx;
       },
       fields({'i', 'v'}), 116, "1|{east,west}", 1, 1, 0},
      {"RefetchJobs without names", 161, [this](cmStep*) { return new RefetchJobsOutboundTx(schedd); },
       fields({'i'}), 116, "0", 1, 1, 0},
      {"RemoveDuplicateRemoteJob", 161,
       [this](cmStep*) { return new RemoveDuplicateRemoteJobOutboundTransaction(schedd, string("sched1.4")); },
       fields({'s'}), 148, "sched1.4", 1, 0, 0},
      {"SendJobMap", 161,
       [this](cmStep*) { return new SendJobMapOutboundTransaction(schedd, map("JOBMAP"), map("CREDMAP"),
                                                                  string("east"), string("sched1.4")); },
       fields({'s', 's', 'i', 'd', 'i', 'd'}), 108, "east|sched1.4|1|JOBMAP|1|CREDMAP", 1, 1, 0},
      {"SendJobMap without credential map", 161,
       [this](cmStep*) { return new SendJobMapOutboundTransaction(schedd, map("JOBMAP"), nullptr, string("east"),
                                                                  string("sched1.4")); },
       fields({'s', 's', 'i', 'd', 'i'}), 108, "east|sched1.4|1|JOBMAP|0", 1, 1, 0},
  };
  for (const Case& k : cases) {
    // Set before the order is made. The version stays on the shared schedd until the next row
    // replaces it, which is why each row states its own.
    schedd->setLastKnownVersion(k.version);
    int want[3] = {k.status_ack1, k.status_ack0, k.status_none};
    int acks[3] = {1, 0, -1};
    for (int i = 0; i < 3; ++i) {
      OutboundTransAction* tx = k.make(step);
      // Orders are reference counted. The test's own reference keeps this one alive until
      // exchange() has read its status, and rel_ref() below lets it go.
      tx->get_ref("test");
      Seen seen;
      EXPECT_EQ(exchange(*tx, k.read, acks[i], seen), want[i]) << k.name << " ack " << acks[i];
      EXPECT_EQ(seen.route_word, k.route_word) << k.name;
      EXPECT_EQ(seen.fields, k.fields) << k.name;
      tx->rel_ref("test");
    }
  }
}

// Sends the start order in its four forms for the same step, then once more without an answer. The
// rows share the step, so the state it reaches in the first row is still there for the later ones.
TEST_F(StepOrdersTest, JobStartSendsTheStepAndItsForms) {
  step->set_state(Step::PENDING);
  step->set_jobKey(17);
  step->set_dispatchTime(1700000500);
  struct Case {
    int code;
    Reader read;
    std::string fields;
  };
  // Decodes the step into a new cmStep and prints its id, which shows that the record after the
  // order's own fields is a whole step. The reference taken here is what frees the object again.
  Reader step_record = [](VtStream& in, std::string& out) {
    cmStep* got = new cmStep();
    got->get_ref("test");
    bool ok = in.route(*got) != 0;
    out += std::string(out.empty() ? "" : "|") + "step " + got->id().c_str();
    got->rel_ref("test");
    return ok;
  };
  // The second reader runs only if the first succeeded. Both are captured by value because the
  // joined reader is used after this call has returned.
  auto then = [](Reader a, Reader b) {
    return Reader([a, b](VtStream& in, std::string& out) { return a(in, out) && b(in, out); });
  };
  // A negative code marks the row that gets run clusters; the loop makes it positive before use.
  // In the 109 row the empty text between the bars is an empty string field, and 1700000500 is the
  // dispatch time set above.
  Case cases[] = {
      {3, then(fields({'s'}), step_record), "sched1.4.0|step sched1.4.0"},
      {109, then(fields({'s', 's', 'i'}), step_record), "sched1.4.0||1700000500|step sched1.4.0"},
      {110, then(fields({'s', 'a'}), step_record), "sched1.4.0|[]|step sched1.4.0"},
      {-110, then(fields({'s', 'a'}), step_record), "sched1.4.0|[east,west]|step sched1.4.0"},
  };
  for (Case k : cases) {
    bool with_clusters = k.code < 0;
    if (with_clusters) k.code = -k.code;
    JobStartCommand* tx = new JobStartCommand(k.code, step);
    if (with_clusters) {
      // The list is handed over by pointer and not freed here, so it must come from the heap and
      // outlive this block.
      SimpleVector<string>* run = new SimpleVector<string>(0, 5);
      run->insert(string("east"));
      run->insert(string("west"));
      tx->setRunClusters(run);
    }
    tx->get_ref("test");
    Seen seen;
    EXPECT_EQ(exchange(*tx, k.read, 1, seen), 1) << k.code;
    // The code is combined with the 0x32000000 bits, so 109 is expected as 0x3200006D.
    EXPECT_EQ(seen.route_word, 0x32000000u | k.code);
    EXPECT_EQ(seen.fields, k.fields) << k.code;
    EXPECT_EQ(step->_job_key_text, string("17"));
    tx->rel_ref("test");
  }
  // Only the plain start moves the step on, and only from Pending.
  EXPECT_EQ(step->state(), Step::STARTING);
  EXPECT_EQ(step->reportedState(), Step::STARTING);
  // Four orders were answered with 1, yet this line is expected once.
  EXPECT_EQ(cap.count_containing("Received ack=1 from JobStart for sched1.4.0"), 1);
  // A dispatch time of 0 is logged as UNKNOWN. The peer below reads the id, leaves the step record
  // unread and closes.
  step->set_dispatchTime(0);
  JobStartCommand* tx = new JobStartCommand(3, step);
  tx->get_ref("test");
  Seen seen;
  EXPECT_EQ(exchange(*tx, fields({'s'}), -1, seen), 0);   // no answer: a failed attempt
  EXPECT_EQ(cap.count_containing("for step sched1.4.0, dispatched at UNKNOWN."), 1);
  EXPECT_EQ(cap.count_containing("Error receiving JobStart ack from sched1"), 1);
  tx->rel_ref("test");
}

// Calls reInit() directly with the number of the failed attempt, so the retry rules are checked
// without a connection or any waiting.
TEST_F(StepOrdersTest, JobStartRetriesAreBoundedWithBackOff) {
  step->set_state(Step::IDLE);   // nothing to return when given up
  for (bool copy : {false, true}) {
    JobStartCommand* tx = new JobStartCommand(copy ? 109 : 3, step, copy);
    tx->get_ref("test");
    // Attempts 1 to RETRY_LIMIT are granted and the next is refused. The log counts after the loop
    // are 2 because the plain start and the copy each go through it once.
    for (int n = 1; n <= JobStartCommand::RETRY_LIMIT; ++n) EXPECT_EQ(tx->reInit(n), 1) << copy << n;
    EXPECT_EQ(tx->reInit(JobStartCommand::RETRY_LIMIT + 1), 0) << copy;
    EXPECT_EQ(tx->retryCount(), JobStartCommand::RETRY_LIMIT + 1);
    tx->rel_ref("test");
  }
  EXPECT_EQ(cap.count_containing("Retry count = 5."), 2);
  EXPECT_EQ(cap.count_containing(", 6 times, Giving up."), 2);
  // A schedd marked down ends a plain start at its next failure; a copy goes on.
  schedd->clear_flag(cmMachine::SCHEDD_UP);
  // These two are only asked about retries and never queued or executed, so they can live on the
  // stack.
  JobStartCommand plain(3, step), copy(109, step, true);
  EXPECT_EQ(plain.reInit(1), 0);
  EXPECT_EQ(cap.count_containing("because schedd is down.  Job Start will not be retried."), 1);
  EXPECT_EQ(copy.reInit(1), 1);
  // The pause doubles from the queue's pause up to its bound.
  EXPECT_EQ(plain.retryDelayMs(1, 1000), 1000);
  // The pause is the queue's pause times 2 to the power n - 1: 2000 for the second attempt, 8000
  // for the fourth. At n = 30 that would be 1000 * 2^29, far beyond 32 bits, so the bound has to
  // hold for large n too.
  EXPECT_EQ(plain.retryDelayMs(2, 1000), 2000);
  EXPECT_EQ(plain.retryDelayMs(4, 1000), 8000);
  EXPECT_EQ(plain.retryDelayMs(30, 1000), JobStartCommand::MAX_RETRY_DELAY_MS);
}


// The orders of a schedd reset against a stand-in schedd that answers as Vantrel_schedd
// does: 131 with its (empty or odd) reservation list, then it reads the central manager's;
// 25 with its jobs; 118 with an int.
TEST_F(StepOrdersTest, ScheddResetOrdersExchangeTheirRecords) {
  // Like exchange(), but the conversation after the header is left to the given function, because
  // these orders read lists or jobs instead of a single int. route_word is written by the peer's
  // thread and may be read once the call has returned.
  auto peer_of = [](std::function<void(VtStream&)> answer) {
    return [answer](OutboundTransAction& tx, uint32_t& route_word) {
      int fds[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      std::thread peer([&] {
        VtStream in(fds[1], true);
        in.decode();
        TransActionHeader h;
        if (!in.skiprecord() || !h.route(in)) return;
        route_word = static_cast<uint32_t>(h.route_word);
        answer(in);
      });
      {
        VtStream out(fds[0], true);
        tx.executeCommand(&out);
      }
      peer.join();
      return tx.status();
    };
  };
  // The schedd's list: an end marker alone, or a record the central manager cannot keep.
  auto reservations = [](bool odd, std::string* answer) {
    // The text goes out through a pointer because the lambda is copied into the peer and outlives
    // this call; the string it points to must live until the exchange is over.
    return [odd, answer](VtStream& in) {
      in.encode();
      Element* e = odd ? Element::allocate_string("not a reservation") : Element::allocate_int(0);
      // Despite its name, route_decode() follows the stream's direction: after encode() it writes
      // the element, and after decode() below it reads one and allocates it.
      Element::route_decode(in, e);
      e->deallocate();
      in.endofrecord(1);
      in.decode();
      Element* got = nullptr;
      // When the central manager sends no list back, no record arrives here and the answer stays
      // empty; the odd case relies on this.
      if (in.skiprecord() && Element::route_decode(in, got) && got) {
        int v = 0;
        got->to_int(v);
        *answer = std::to_string(got->type()) + ":" + std::to_string(v);
        got->deallocate();
      }
    };
  };
  std::string answer;
  uint32_t route = 0;
  SendAllReservationsOutboundTransaction* res = new SendAllReservationsOutboundTransaction(schedd);
  res->get_ref("test");
  schedd->setLastKnownVersion(VT_PROTOCOL_VERSION);
  EXPECT_EQ(peer_of(reservations(false, &answer))(*res, route), 1);
  EXPECT_EQ(route, 131u);
  EXPECT_EQ(answer, "37:-1");   // the central manager's list: the end marker alone
  res->rel_ref("test");
  // Cleared so that the text of the first exchange cannot pass for an answer in the second.
  answer.clear();
  res = new SendAllReservationsOutboundTransaction(schedd);
  res->get_ref("test");
  EXPECT_EQ(peer_of(reservations(true, &answer))(*res, route), 0);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(res->reInit(1), 0);   // not tried again
  res->rel_ref("test");

  auto ack = [](int v) {
    return [v](VtStream& in) {
      in.encode();
      // Routing needs a variable it may write to, and the captured v is const inside the lambda,
      // hence the copy.
      int a = v;
      in.route(a);
      in.endofrecord(1);
    };
  };
  auto* enable = new EnableNegotiatorQueueOutboundTransaction(schedd);
  enable->get_ref("test");
  EXPECT_EQ(peer_of(ack(7))(*enable, route), 1);   // any value: delivered
  EXPECT_EQ(route, 118u);
  enable->rel_ref("test");
  enable = new EnableNegotiatorQueueOutboundTransaction(schedd);
  enable->get_ref("test");
  EXPECT_EQ(peer_of([](VtStream&) {})(*enable, route), 0);   // no answer
  enable->rel_ref("test");

  // 25: the jobs of the reply are taken in while the schedd is up, dropped when it went down.
  auto jobs = [](const char* id) {
    return [id](VtStream& in) {
      Job* j = new Job();
      j->set_id(id);
      j->set_owner("erin");
      j->set_queueDate(1700000000);
      j->set_scheddHost("sched1");
      Step* st = new Step();
      st->set_id((std::string(id) + ".0").c_str());
      st->stepVars().set_group("staff");
      st->stepVars().set_step_class("batch");
      st->addNode(new Node());
      j->addStep(st);
      in.encode();
      // The end element closes the list of jobs. Sent without a job before it, it is an empty
      // list, as the remote reset test does.
      ElementEnd end;
      in.route(*j);
      in.route(end);
      in.endofrecord(1);
      delete j;
    };
  };
  // The down case comes first on purpose: the last row leaves SCHEDD_UP set, and the retries
  // checked after the loop are granted only while it is.
  struct Case {
    const char* job;
    bool up;
    bool known_after;
  } cases[] = {{"sched1.61", false, false}, {"sched1.60", true, true}};
  for (const Case& k : cases) {
    if (k.up) schedd->set_flag(cmMachine::SCHEDD_UP);
    else schedd->clear_flag(cmMachine::SCHEDD_UP);
    // Set by hand so that the check at the end of the loop can see the order clear it, also when
    // the job was dropped.
    schedd->set_flag(cmMachine::SCHEDD_VERIFY_ACTIVE);
    auto* all = new SendAllJobsCommand(schedd);
    all->get_ref("test");
    EXPECT_EQ(peer_of(jobs(k.job))(*all, route), 1) << k.job;
    EXPECT_EQ(route, 0x32000019u);
    all->rel_ref("test");
    string key((std::string(k.job) + ".0").c_str());
    // The job was sent without its step being known before, so finding the step under
    // "sched1.60.0" proves that it was taken in. A found step comes with a reference, which is
    // released below.
    cmStep* s = c->global_steppath.find_r(&key);
    EXPECT_EQ(s != nullptr, k.known_after) << k.job;
    if (s) s->rel_ref("test");
    // The verification ended either way.
    EXPECT_FALSE(schedd->flag_is_set(cmMachine::SCHEDD_VERIFY_ACTIVE)) << k.job;
  }
  EXPECT_EQ(cap.count_containing("SendAllJobsCommand:Deleting cm job sched1.61 because schedd is down"), 1);
  EXPECT_EQ(cap.count_containing("Not continuing SendAllJobs because schedd on sched1 went down."), 1);

  // Retries: while the schedd is up and at most 5 times, each pause doubled.
  auto* retried = new SendAllJobsCommand(schedd);
  retried->get_ref("test");
  for (int n = 1; n <= ScheddResetOrder::RETRY_LIMIT; ++n) EXPECT_EQ(retried->reInit(n), 1) << n;
  EXPECT_EQ(retried->reInit(ScheddResetOrder::RETRY_LIMIT + 1), 0);
  // The third attempt waits 1000 * 2 * 2 = 4000, and the thirtieth is held at the bound.
  EXPECT_EQ(retried->retryDelayMs(3, 1000), 4000);
  EXPECT_EQ(retried->retryDelayMs(30, 1000), ScheddResetOrder::MAX_RETRY_DELAY_MS);
  retried->rel_ref("test");
  schedd->clear_flag(cmMachine::SCHEDD_UP);
  SendAllJobsCommand down(schedd);
  EXPECT_EQ(down.reInit(1), 0);
  EXPECT_EQ(cap.count_containing("Canceling SendAllJobs because schedd on sched1 is down"), 1);
  schedd->set_flag(cmMachine::SCHEDD_UP);
}


// After a remote reset the send-all (181) names this cluster first (empty: no multi-cluster
// record) and the enable order goes as 182.
TEST_F(StepOrdersTest, RemoteResetOrdersCarryTheirCodes) {
  // The same command class serves both resets; the code passed here selects 181, seen on the wire
  // as 0x320000B5.
  auto* all = new SendAllJobsCommand(schedd, SendAllJobsCommand::REMOTE_CODE);
  all->get_ref("test");
  Seen seen;
  int fds[2];
  // Checked with ASSERT before the thread starts: a return after that point would destroy a thread
  // that was never joined and end the program.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread peer([&] {
    VtStream in(fds[1], true);
    in.decode();
    TransActionHeader h;
    if (!in.skiprecord() || !h.route(in)) return;
    seen.route_word = static_cast<uint32_t>(h.route_word);
    // The name has to be read before the stream is turned round to answer; without it the peer
    // leaves and sends no end marker.
    if (!read_string(in, seen.fields)) return;
    in.encode();
    ElementEnd end;   // no jobs
    in.route(end);
    in.endofrecord(1);
  });
  {
    VtStream out(fds[0], true);
    all->executeCommand(&out);
  }
  peer.join();
  EXPECT_EQ(seen.route_word, 0x320000B5u);
  EXPECT_EQ(seen.fields, "");
  EXPECT_EQ(all->status(), 1);
  all->rel_ref("test");
  EXPECT_EQ(cap.count_containing("Unable to find local cluster information to send with transaction SendAllJobs"), 1);

  auto* enable = new EnableNegotiatorQueueOutboundTransaction(schedd, EnableNegotiatorQueueOutboundTransaction::REMOTE_CODE);
  enable->get_ref("test");
  Seen e;
  EXPECT_EQ(exchange(*enable, fields({}), 1, e), 1);
  EXPECT_EQ(e.route_word, 182u);
  enable->rel_ref("test");
}

// The modify order carries its request record alone and reads no answer.
TEST_F(StepOrdersTest, ModifyOrderSendsItsRequestRecord) {
  Status* request = new Status(7);   // stands in for the modify command's request record
  auto* tx = new ModifyJobOutboundTransaction(request);
  tx->get_ref("test");
  // The element type is not known until it is decoded, so the cast tells a Status from anything
  // else. The decoded element belongs to this reader, which discards it.
  Reader record = [](VtStream& in, std::string& out) {
    Element* e = nullptr;
    if (!Element::route_decode(in, e) || !e) return false;
    Status* got = dynamic_cast<Status*>(e);
    out = got ? "status " + std::to_string(got->_value) : "other";
    Context::discard(e);
    return true;
  };
  Seen seen;
  // The peer closes without answering and the status is still 1, so sending the record is enough
  // for this order to count as done.
  EXPECT_EQ(exchange(*tx, record, -1, seen), 1);
  EXPECT_EQ(seen.route_word, 0x32000023u);
  EXPECT_EQ(seen.fields, "status 7");
  tx->rel_ref("test");
}

// The orders of the multi-cluster exchange retry as far as their bounds allow; the job-map
// order never shows its buffers in a message.
TEST_F(StepOrdersTest, MultiClusterOrdersRetryWithinTheirBounds) {
  // Retries depend on the schedd's up flag at the time of the call: the same order is granted
  // attempt 1 and refused attempt 2 after the flag is cleared.
  RefetchJobsOutboundTx refetch(schedd);
  EXPECT_EQ(refetch.reInit(1), 1);   // the schedd is up
  schedd->clear_flag(cmMachine::SCHEDD_UP);
  EXPECT_EQ(refetch.reInit(2), 0);
  schedd->set_flag(cmMachine::SCHEDD_UP);
  EXPECT_EQ(cap.count_containing("Schedd on sched1 is down. transaction will not be retried."), 1);

  RemoveDuplicateRemoteJobOutboundTransaction remove(schedd, string("sched1.4"));
  for (int n = 1; n <= RemoveDuplicateRemoteJobOutboundTransaction::ATTEMPT_LIMIT; ++n)
    EXPECT_EQ(remove.reInit(n), 1) << n;
  // The literal 6 ties the check to a limit of 5: raising ATTEMPT_LIMIT makes this line fail. The
  // 4 used for the job maps below does the same for a limit of 3.
  EXPECT_EQ(remove.reInit(6), 0);
  EXPECT_EQ(cap.count_containing("Could not send cancel order for job sched1.4 to schedd on sched1."), 1);

  auto* maps = new SendJobMapOutboundTransaction(schedd, map("JOBMAP"), map("SECRET-CREDENTIAL"), string("east"),
                                                 string("sched1.4"));
  maps->get_ref("test");
  Seen seen;
  // Two of the six fields are read before the peer closes, so the order fails after its buffers
  // were set up. The attempts and the giving up that follow then produce the messages searched for
  // buffer contents below.
  EXPECT_EQ(exchange(*maps, fields({'s', 's'}), -1, seen), 0);   // the peer reads part and closes
  for (int n = 1; n <= SendJobMapOutboundTransaction::ATTEMPT_LIMIT; ++n) EXPECT_EQ(maps->reInit(n), 1) << n;
  EXPECT_EQ(maps->reInit(4), 0);
  maps->rel_ref("test");
  EXPECT_EQ(cap.count_containing("will retry. Retry count = 3."), 1);
  EXPECT_EQ(cap.count_containing("for job sched1.4, 4 times, Giving up."), 1);
  EXPECT_EQ(cap.count_containing("SECRET-CREDENTIAL"), 0);
  EXPECT_EQ(cap.count_containing("JOBMAP"), 0);
}

// A cluster that came up is named in a refetch order to a schedd, unless the schedd's state
// holds refetch orders back (the schedd has no port here: the order is dropped as queued).
TEST_F(StepOrdersTest, ARefetchOrderIsQueuedUnlessTheScheddStateHoldsItBack) {
  // sendRefetchTx() answers 1 in both states, so the log is what tells them apart. State 1 comes
  // first because the count adds up: it must still be 0 there and reach 1 once state 0 lets the
  // order through.
  VtMCluster* east = new VtMCluster(string("east"));
  east->get_ref("test");
  schedd->set_schedd_state(1);
  EXPECT_EQ(cmModel::sendRefetchTx(schedd, east), 1);
  EXPECT_EQ(cap.count_containing("transaction 116 dropped"), 0);
  schedd->set_schedd_state(0);
  EXPECT_EQ(cmModel::sendRefetchTx(schedd, east), 1);
  EXPECT_EQ(cap.count_containing("transaction 116 dropped"), 1);
  east->rel_ref("test");
}

}  // namespace
