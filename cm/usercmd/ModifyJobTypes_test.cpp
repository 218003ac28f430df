// The modify types that change a step's resources, its Ketra attributes and its cluster
// option, each request sent to the command table's handler of 35 as the listener serves it
// (the step's owner on a socket pair), the answer and the acknowledgement vector read back,
// the step looked at afterwards.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/orders/JobFlagsCommand.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/ModifyJobInboundTransaction.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "model/AdapterReq.h"
#include "model/CmdParms.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "sync/SemaphoreConfig.h"

namespace {

using T = VtModifyParms;
// Differs from both real answers, 0 and -1, so a request that got no answer at all fails either
// expectation.
constexpr int NO_ANSWER = -100;

// Login name of the user running the tests, empty if the system has no entry for the uid. Jobs are
// owned by this name and requests are sent under it, so that the two match whoever runs the tests.
std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

// The answer of one request: 0, or -1 with the acknowledgement vector's three arrays.
struct Reply {
  int answer = NO_ANSWER;
  // The three arrays run in parallel, one entry for each refused step; they stay empty when the
  // answer is 0.
  std::vector<int> codes;
  std::vector<std::string> ids;
  std::vector<std::string> messages;
  // Only the first message, which is enough because each request here names a single step.
  std::string message() const { return messages.empty() ? std::string() : messages[0]; }
};

// The step's requirements as "name(amount)" items, task level or node level, of node i.
std::string reqs_of(VtResourceList& list) {
  std::string out;
  VtResourceList::cursor_t cur = nullptr;
  // Items come out in list order, so comparisons also show whether an entry was changed in place
  // or added at the end.
  while (VtResource* r = list.list().next(cur))
    out += (out.empty() ? "" : " ") + std::string(r->name().c_str()) + "(" + std::to_string(r->total()) + ")";
  return out;
}

// Runs a central manager inside the test process. take_in() feeds it jobs through the intake,
// modify() sends it a request over a socket pair, and step() and node() look at the outcome. Each
// test gets a new manager from SetUp, and finish() must take it down completely, because the
// status pointer and the machines are reached through globals.
class ModifyTypesTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    finish();
    cap.stop();
  }
  // The configuration has to be installed before the status object is made, and the dispatch set
  // up before a machine reports in.
  void start() {
    // The limits here decide the resource tests: at most 4 ConsumableCpus and 10 Scratch per task
    // and 100 Disk per node in class short, with Lic as the one floating resource.
    vt_test::install_config(
        "MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nVANTREL_ADMIN = daemon\n"
        "FLOATING_RESOURCES = Lic(8)\n"
        "class short {\n  max_resources = ConsumableCpus(4) Scratch(10)\n  max_node_resources = Disk(100)\n}\n");
    c = std::make_unique<cmStatus>();
    // configure_dispatch() runs with the configuration lock held, and the lock is given back
    // before anything else is done.
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    // Static, so that it goes on counting across tests and restarts. Each start gets its own
    // schedd name, such as mt1 and then mt2, and job ids built on it never repeat although the
    // jobs counter begins again with each test.
    static int starts = 0;
    schedd_name = "mt" + std::to_string(++starts);
    schedd = static_cast<cmMachine*>(Machine::get_machine(schedd_name.c_str()));
    // The schedd counts as up and connected although nothing listens for it; orders sent to it are
    // dropped and logged.
    schedd->set_flag(cmMachine::SCHEDD_UP);
    schedd->set_connected(1);
    from = static_cast<cmMachine*>(Machine::get_machine("client1"));
  }
  // Ends the jobs in three passes: collect and reference them, terminate their steps, drop the
  // references. Only then does the status object go away.
  void finish() {
    std::vector<cmJob*> jobs;
    {
      // The walk finishes and its path is gone before any job is terminated, so termination never
      // changes the index under it.
      BTreeManager<cmJob, string>::path_t path(0, 5);
      auto& index = c->jobpath.bt_path();
      for (void* o = index.locate_first(path); o; o = index.locate_next(path)) {
        // Keeps the job object alive through termination, even if the index gives up its own hold
        // on it; the matching rel_ref follows after the lock is released.
        static_cast<cmJob*>(o)->get_ref("test");
        jobs.push_back(static_cast<cmJob*>(o));
      }
    }
    {
      // Terminating steps changes the queues, so the update lock is held over the whole loop and
      // released by the end of this block.
      SemaphoreGuard q = c->lockUpdateQueues("test");
      for (cmJob* j : jobs) c->terminate_job_steps(j, "test");
    }
    for (cmJob* j : jobs) j->rel_ref("test");
    // Has to come before the reset, while the status object still exists.
    vt_test::keep_records(c.get());
    c.reset();
    // The global pointer would otherwise still refer to the destroyed object.
    cmStatus::thestatus = nullptr;
  }
  // Gives a test with several configurations a manager that holds no jobs from the row before.
  void restart() {
    finish();
    start();
  }

  // One job of the test's user with `steps` steps of one node each, set up by fill.
  std::string take_in(const std::function<void(cmStep*)>& fill, int steps = 1) {
    // For example, the first job of the first start is mt1.1 and its steps are mt1.1.0, mt1.1.1
    // and so on.
    const std::string id = schedd_name + "." + std::to_string(++jobs);
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner(me().c_str());
    j->set_queueDate(1700000000);
    j->set_scheddHost(schedd_name.c_str());
    for (int n = 0; n < steps; ++n) {
      cmStep* s = new cmStep();
      s->set_id((id + "." + std::to_string(n)).c_str());
      s->set_number(n);
      s->set_state(Step::IDLE);
      // Defaults come first and fill runs after them, so fill may override any of them, as the
      // scale-across rows do with the class. It also finds the node already there.
      s->stepVars().set_group("cmdgroup");
      s->stepVars().set_step_class("short");
      s->addNode(new Node());
      if (fill) fill(s);
      j->addStep(s);
    }
    // Everything must be set on the job by now: from here the manager owns the handling of it, and
    // its limits, holds and queues are worked out from what the steps contain.
    vt_test::intake_job(schedd, j);
    c->processPendingWork();
    // Always the first step, also for a job with several.
    return id + ".0";
  }
  // Looks the step up afresh each time. The reference that the lookup takes is returned at once,
  // so the pointer is good only while the manager keeps the step; null means it is no longer
  // known.
  cmStep* step(const std::string& id) {
    string key(id.c_str());
    cmStep* s = c->global_steppath.find_r(&key);
    if (s) s->rel_ref();
    return s;
  }
  // Counts from 0 and gives null past the last node. The step must exist, since the result of
  // step() is used unchecked.
  Node* node(const std::string& id, int i) {
    ContextList<Node>::cursor_t cur = nullptr;
    Node* n = step(id)->nodes().list().next(cur);
    for (int k = 0; k < i && n; ++k) n = step(id)->nodes().list().next(cur);
    return n;
  }

  // Sends one modify request of the type with the value (the record takes it) for the
  // step, as the step's owner.
  Reply modify(int32_t type, Element* value, const std::string& id) {
    // Plays both ends in one thread: the client writes the whole request, the manager serves it,
    // and the client then reads the answer. This works because neither message is large enough to
    // fill the socket's buffer.
    VtModifyParms p;
    p.user_name = me().c_str();
    p.types.insert(type);
    // A null value sends a request with its type and step but no value, which is one of the cases
    // to be refused.
    if (value) p.values.insert(value);
    p.steps.insert(string(id.c_str()));
    Reply r;
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Limits the wait on the client's end, so a missing answer fails the test instead of hanging
    // it.
    Socket::setTimeout(fds[1], 30);
    {
      // The streams live in this block so that they are gone before the descriptors under them are
      // closed.
      VtStream client(fds[1]), daemon(fds[0]);
      PeerIdentity peer;
      EXPECT_EQ(peer.setLocalPeer(fds[0]), 0);
      vt_test::write_user_command(client, 35, [&](VtStream& s) { ASSERT_TRUE(s.route(p)); }, true);
      vt_test::serve_user_command(daemon, &peer, from);
      ::shutdown(fds[0], SHUT_WR);
      // The daemon's writing side has been shut by now, so a read past the end of the answer meets
      // the end of the stream rather than waiting for more.
      client.decode();
      int v = 0;
      if (client.skiprecord() && client.route(v)) r.answer = v;
      // The acknowledgement vector follows only a -1; after a 0 there is nothing more to read.
      if (r.answer == -1 && client.skiprecord()) {
        // The position tells the arrays apart: first the integer codes, then the step ids, then
        // the messages. Decoding stops at the first element that cannot be read, leaving the later
        // arrays empty.
        for (int i = 0; i < 3; ++i) {
          Element* e = nullptr;
          if (!Element::route_decode(client, e) || !e) break;
          if (auto* a = dynamic_cast<ElementArray*>(e)) {
            if (i == 0)
              for (int k = 0; k < a->ints().size(); ++k) r.codes.push_back(a->ints()[k]);
            for (int k = 0; k < a->strings().size(); ++k)
              (i == 1 ? r.ids : r.messages).push_back(a->strings()[k].c_str());
          }
          // Each decoded element is the reader's to dispose of, whether or not it was an array.
          Context::discard(e);
        }
      }
    }
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  // Makes a new element on each call, because the request record takes over the one it is given.
  static Element* text(const char* t) { return Element::allocate_string(string(t)); }

  // Its count runs over everything logged since the test began, so tests either compare a count
  // before and after or ask for at least one.
  vt_test::PrinterCapture cap;
  std::unique_ptr<cmStatus> c;
  std::string schedd_name;
  cmMachine* schedd = nullptr;
  cmMachine* from = nullptr;
  int jobs = 0;
};

// The node's task requirement "Scratch(2)" and its node requirement "Disk(20)".
void resources(cmStep* s) {
  // Touches the first node only, which is the whole step here, since take_in() gives each step a
  // single node.
  ContextList<Node>::cursor_t cur = nullptr;
  Node* n = s->nodes().list().next(cur);
  n->resourceReqs().add(new VtResource(string("Scratch"), 2));
  n->nodeResourceReqs().add(new VtResource(string("Disk"), 20));
}

// Resource statements -> answer, code and message; what the node then asks for (per task
// and per node). A refusal leaves the step unchanged.
TEST_F(ModifyTypesTest, ResourceStatementsGiveTheirCodeAndText) {
  // The rows sit on the edges of the limits: Scratch(10) equals the class maximum and passes,
  // Scratch(11) exceeds it. An empty statement is valid and removes all requirements of its own
  // level, leaving the other level alone.
  const struct Row {
    int32_t type;
    const char* statement;
    int code;               // 0 accepted
    const char* text;       // in the reply's message (refusals)
    const char* tasks;      // the node's task requirements afterwards
    const char* node_reqs;  // the node's own requirements afterwards
  } rows[] = {
      {T::RESOURCES, "ConsumableCpus(2) Lic(1)", 0, "", "ConsumableCpus(2) Lic(1)", "Disk(20)"},
      {T::RESOURCES, "", 0, "", "", "Disk(20)"},
      {T::RESOURCES, "Lic(1) Lic(3)", 0, "", "Lic(1)", "Disk(20)"},
      {T::RESOURCES, "Scratch(10)", 0, "", "Scratch(10)", "Disk(20)"},
      {T::RESOURCES, "Scratch(11)", -28, "2512-596 The amount of the \"Scratch\" resource requested exceeds the "
                                         "maximum allowed for the \"short\" class.", "Scratch(2)", "Disk(20)"},
      {T::RESOURCES, "Cpus(x)", -28, "The value associated with consumable resource \"Cpus\" is not valid.",
       "Scratch(2)", "Disk(20)"},
      {T::RESOURCES, "9x(1)", -28, "The string \"9x\" is not a valid consumable resource name.", "Scratch(2)",
       "Disk(20)"},
      {T::RESOURCES, "Lic(1) junk", -28,
       "2512-355 The string \"Lic(1) junk\" associated with the \"RESOURCES\" keyword does not contain valid",
       "Scratch(2)", "Disk(20)"},
      {T::RESOURCES, "Disk(1)", -28, "2512-590 Syntax error: The consumable resource \"Disk\" is specified by both",
       "Scratch(2)", "Disk(20)"},
      {T::NODE_RESOURCES, "Disk(100) Tape(1)", 0, "", "Scratch(2)", "Disk(100) Tape(1)"},
      {T::NODE_RESOURCES, "Disk(101)", -28, "2512-596 The amount of the \"Disk\" resource", "Scratch(2)", "Disk(20)"},
      {T::NODE_RESOURCES, "Lic(1)", -28,
       "2512-589 Syntax error: The floating resource \"Lic\" cannot be specified using the \"node_resources\" keyword.",
       "Scratch(2)", "Disk(20)"},
      {T::NODE_RESOURCES, "Scratch(1)", -28, "2512-590", "Scratch(2)", "Disk(20)"},
      {T::NODE_RESOURCES, "", 0, "", "Scratch(2)", ""},
  };
  // A new job for each row, so that no row starts from what an earlier one left behind.
  for (const Row& r : rows) {
    const std::string id = take_in(resources);
    Reply rep = modify(r.type, text(r.statement), id);
    const std::string what = std::string(T::type_text(r.type)) + " \"" + r.statement + "\"";
    if (r.code == 0) {
      EXPECT_EQ(rep.answer, 0) << what << ": " << rep.message() << " " << (rep.codes.empty() ? 0 : rep.codes[0]);
    } else {
      EXPECT_EQ(rep.answer, -1) << what;
      // Compares the whole vector, so a second code for the same step would fail as well.
      EXPECT_EQ(rep.codes, std::vector<int>{r.code}) << what;
      EXPECT_EQ(rep.ids, std::vector<std::string>{id}) << what;
      EXPECT_NE(rep.message().find(r.text), std::string::npos) << what << ": " << rep.message();
    }
    // Checked after refusals too: both lists must then still read Scratch(2) and Disk(20).
    EXPECT_EQ(reqs_of(node(id, 0)->resourceReqs()), r.tasks) << what;
    EXPECT_EQ(reqs_of(node(id, 0)->nodeResourceReqs()), r.node_reqs) << what;
  }
  // The duplicate is only a warning. That row is accepted with Lic(1), so the notice is found in
  // the log and not in the reply.
  EXPECT_GE(cap.count_containing("The consumable resource \"Lic\" is specified more than once"), 1);
}

// CONSUMABLE_CPUS and CONSUMABLE_MEMORY set the amount per task, adding it where it is
// missing; one named per node refuses the request and changes nothing; a negative or
// mistyped value is refused.
TEST_F(ModifyTypesTest, ConsumableAmountsForEveryNode) {
  // The same step serves all requests down to the flag check, so each expected list builds on the
  // one before.
  std::string id = take_in(resources);
  EXPECT_EQ(modify(T::CONSUMABLE_CPUS, Element::allocate_int(4), id).answer, 0);
  EXPECT_EQ(reqs_of(node(id, 0)->resourceReqs()), "Scratch(2) ConsumableCpus(4)");
  // The second amount replaces the first in place: the entry keeps its position and its old 4 is
  // not added to.
  EXPECT_EQ(modify(T::CONSUMABLE_CPUS, Element::allocate_int(1), id).answer, 0);
  EXPECT_EQ(reqs_of(node(id, 0)->resourceReqs()), "Scratch(2) ConsumableCpus(1)");
  // An amount beyond the 32-bit range, so a memory value cut to an int would show up here.
  EXPECT_EQ(modify(T::CONSUMABLE_MEMORY, Element::allocate_int64(5000000000LL), id).answer, 0);
  EXPECT_EQ(reqs_of(node(id, 0)->resourceReqs()), "Scratch(2) ConsumableCpus(1) ConsumableMemory(5000000000)");
  // Tells the manager to rebuild what it derived from the old requirements.
  EXPECT_EQ(step(id)->recreate_step_vector, 1);

  // The same name is put at the node level, so a request that is otherwise valid conflicts with
  // it.
  const std::string both = take_in([](cmStep* s) {
    resources(s);
    ContextList<Node>::cursor_t cur = nullptr;
    s->nodes().list().next(cur)->nodeResourceReqs().add(new VtResource(string("ConsumableCpus"), 2));
  });
  Reply r = modify(T::CONSUMABLE_CPUS, Element::allocate_int(4), both);
  EXPECT_EQ(r.codes, std::vector<int>{-28});
  EXPECT_NE(r.message().find("2512-590 Syntax error: The consumable resource \"ConsumableCpus\""), std::string::npos)
      << r.message();
  // No ConsumableCpus entry has appeared: every node is checked for the conflict before the first
  // one is changed.
  EXPECT_EQ(reqs_of(node(both, 0)->resourceReqs()), "Scratch(2)");

  // Each element is made once and used up by its one request, so a row cannot be sent twice. The
  // rows cover negative amounts, a string for an integer, no value at all, and an integer where a
  // statement is expected.
  const struct {
    int32_t type;
    Element* value;
  } bad[] = {
      {T::CONSUMABLE_CPUS, Element::allocate_int(-1)},
      {T::CONSUMABLE_MEMORY, Element::allocate_int64(-5)},
      {T::CONSUMABLE_CPUS, text("4")},
      {T::CONSUMABLE_MEMORY, nullptr},
      {T::RESOURCES, Element::allocate_int(3)},
  };
  for (const auto& b : bad) {
    r = modify(b.type, b.value, id);
    EXPECT_EQ(r.answer, -1) << T::type_text(b.type);
    EXPECT_EQ(r.codes, std::vector<int>{-28}) << T::type_text(b.type);
  }
  // The amounts are still those of the accepted requests at the top, after five refusals in a row.
  EXPECT_EQ(reqs_of(node(id, 0)->resourceReqs()), "Scratch(2) ConsumableCpus(1) ConsumableMemory(5000000000)");
}

// A step on modify hold that gets a new statement is released: back in the idle queues,
// and its schedd is told its flags. A step not held gets no flags order; a step held also
// by its user stays held.
TEST_F(ModifyTypesTest, ModifyHoldIsReleasedByANewStatement) {
  // Returns a fill function that puts the given hold flags on the step before the intake, so the
  // step arrives already held.
  auto held = [](uint32_t flags) {
    return [flags](cmStep* s) {
      resources(s);
      s->set_flag(flags);
    };
  };
  const std::string id = take_in(held(cmStep::MODIFY_HOLD));
  // Makes sure the hold survived the intake; otherwise the release below would prove nothing.
  ASSERT_TRUE(step(id)->flag_is_set(cmStep::MODIFY_HOLD));
  // The schedd here has no port: each order to it is logged as dropped, by its code.
  const std::string flags_order = "transaction " + std::to_string(JobFlagsCommand::CODE) + " dropped";
  // Taken before the request because earlier orders may already have been logged; exactly one more
  // is expected.
  const int flags_before = cap.count_containing(flags_order);
  EXPECT_EQ(modify(T::RESOURCES, text("Scratch(3)"), id).answer, 0);
  EXPECT_FALSE(step(id)->flag_is_set(cmStep::HOLD_FLAGS));
  EXPECT_EQ(cap.count_containing(flags_order), flags_before + 1);
  // Guards the next line, which looks for the step in its user's queue for the class.
  ASSERT_NE(step(id)->_user_class_rec, nullptr);
  EXPECT_NE(step(id)->_user_class_rec->queued.find(step(id)), nullptr);

  const std::string free = take_in(resources);
  const int free_before = cap.count_containing(flags_order);
  EXPECT_EQ(modify(T::NODE_RESOURCES, text("Disk(5)"), free).answer, 0);
  // The statement was accepted, yet no order was added, because the step had no modify hold to
  // lift.
  EXPECT_EQ(cap.count_containing(flags_order), free_before);

  const std::string user = take_in(held(cmStep::MODIFY_HOLD | cmStep::USER_HOLD));
  // Lifts one hold of the two: the step must lose MODIFY_HOLD and keep USER_HOLD.
  EXPECT_EQ(modify(T::RESOURCES, text("Scratch(3)"), user).answer, 0);
  EXPECT_FALSE(step(user)->flag_is_set(cmStep::MODIFY_HOLD));
  EXPECT_TRUE(step(user)->flag_is_set(cmStep::USER_HOLD));

  // A refused statement keeps the hold.
  const std::string refused = take_in(held(cmStep::MODIFY_HOLD));
  // 99 is over the class's 10 for Scratch. The refusal returns before the release is reached.
  EXPECT_EQ(modify(T::RESOURCES, text("Scratch(99)"), refused).codes, std::vector<int>{-28});
  EXPECT_TRUE(step(refused)->flag_is_set(cmStep::MODIFY_HOLD));
}

// The Ketra values: type and value -> code and the step variables afterwards, on a Ketra
// step that names a partition (size 0) or asks for a size of 512.
TEST_F(ModifyTypesTest, KetraValuesCheckedAndApplied) {
  // Builds one of two starting points: a step with a named partition, a torus connection and
  // requirements, or one with size 512 and an all-zero shape. Every expected string starts from
  // one of them.
  auto ketra = [](bool partition) {
    return [partition](cmStep* s) {
      // The job type these tests use for a Ketra step.
      s->set_jobType(4);
      StepVars& v = s->stepVars();
      if (partition) {
        v.set_kt_partition(string("P1"));
        v.set_kt_connection(StepVars::KT_TORUS);
        v.set_kt_requirements(string("(Memory > 4)"));
      } else {
        v.set_kt_size(512);
        v.set_kt_shape(0, 0, 0);
      }
    };
  };
  struct Row {
    bool partition;
    int32_t type;
    Element* value;
    int code;
    // size, shape, connection, partition, rotate, requirements, partition type
    std::string after;
  };
  // An empty field leaves two blanks side by side. "128 0x0x0 0  1  0" reads: size 128, no shape,
  // connection 0, no partition, rotation allowed, no requirements, partition type 0. That row
  // began with P1, so it shows the size clearing the partition and resetting its companions.
  const Row rows[] = {
      {false, T::KT_SIZE, Element::allocate_int(0), -24, "512 0x0x0 0  0  0"},
      {false, T::KT_SIZE, Element::allocate_int(-3), -24, "512 0x0x0 0  0  0"},
      {true, T::KT_SIZE, Element::allocate_int(128), 0, "128 0x0x0 0  1  0"},
      {false, T::KT_SHAPE, text("2x2"), -22, "512 0x0x0 0  0  0"},
      {false, T::KT_SHAPE, text("2x0x2"), -22, "512 0x0x0 0  0  0"},
      {false, T::KT_SHAPE, text("2x2x-1"), -22, "512 0x0x0 0  0  0"},
      {false, T::KT_SHAPE, text("2x2x4"), 0, "0 2x2x4 0  0  0"},
      {true, T::KT_SHAPE, text("2X2X2"), 0, "0 2x2x2 0  1  0"},
      {false, T::KT_CONNECTION, Element::allocate_int(2), -25, "512 0x0x0 0  0  0"},
      {false, T::KT_CONNECTION, Element::allocate_int(-1), -25, "512 0x0x0 0  0  0"},
      {false, T::KT_CONNECTION, Element::allocate_int(3), 0, "512 0x0x0 3  0  0"},
      {true, T::KT_CONNECTION, Element::allocate_int(1), -27, "0 0x0x0 1 P1 0 (Memory > 4) 0"},
      {false, T::KT_PARTITION, text(""), -26, "512 0x0x0 0  0  0"},
      {false, T::KT_PARTITION, text("P7"), 0, "0 0x0x0 0 P7 1  0"},
      {false, T::KT_ROTATE, Element::allocate_int(5), 0, "512 0x0x0 0  1  0"},
      {true, T::KT_ROTATE, Element::allocate_int(0), -27, "0 0x0x0 1 P1 0 (Memory > 4) 0"},
      {false, T::KT_REQUIREMENTS, text("(Memory > 8)"), 0, "512 0x0x0 0  0 (Memory > 8) 0"},
      {false, T::KT_REQUIREMENTS, text(""), -36, "512 0x0x0 0  0  0"},
      {false, T::KT_PARTITION_TYPE, Element::allocate_int(5), -25, "512 0x0x0 0  0  0"},
      {false, T::KT_PARTITION_TYPE, Element::allocate_int(-1), -25, "512 0x0x0 0  0  0"},
      {false, T::KT_PARTITION_TYPE, Element::allocate_int(4), 0, "512 0x0x0 0  0  4"},
      {false, T::KT_USER_LIST, text("  "), -36, "512 0x0x0 0  0  0"},
      {false, T::KT_SIZE, text("12"), -28, "512 0x0x0 0  0  0"},
  };
  // Each row sends its element once, to a step of its own. The reply is judged by code and id, and
  // the step by the joined string, which must equal the starting point after a refusal.
  for (const Row& r : rows) {
    const std::string id = take_in(ketra(r.partition));
    const std::string what = std::string(T::type_text(r.type)) + (r.partition ? " (partition)" : " (size)");
    Reply rep = modify(r.type, r.value, id);
    if (r.code == 0) {
      EXPECT_EQ(rep.answer, 0) << what;
    } else {
      EXPECT_EQ(rep.codes, std::vector<int>{r.code}) << what;
      EXPECT_EQ(rep.ids, std::vector<std::string>{id}) << what;
    }
    const StepVars& v = step(id)->stepVars();
    // Three entries, for X, Y and Z.
    const int32_t* sh = v.kt_shape();
    const std::string after = std::to_string(v.kt_size()) + " " + std::to_string(sh[0]) + "x" +
                              std::to_string(sh[1]) + "x" + std::to_string(sh[2]) + " " +
                              std::to_string(v.kt_connection()) + " " + v.kt_partition().c_str() + " " +
                              ((v.flags() & StepVars::KT_ROTATE) ? "1" : "0") + " " + v.kt_requirements().c_str() +
                              " " + std::to_string(v.kt_partition_type());
    EXPECT_EQ(after, r.after) << what;
  }
  // The rejected number has to appear in the log, as the code in the reply does not tell it.
  EXPECT_GE(cap.count_containing("5 is not a valid value for KT_PARTITION_TYPE"), 1);

  // Tested apart from the table because the joined string does not include the user list.
  const std::string id = take_in(ketra(false));
  // Two blanks between the names must not produce an empty third user.
  EXPECT_EQ(modify(T::KT_USER_LIST, text("alice  bob"), id).answer, 0);
  const SimpleVector<string>& users = step(id)->stepVars().kt_user_list();
  ASSERT_EQ(users.size(), 2);
  EXPECT_STREQ(users[0].c_str(), "alice");
  EXPECT_STREQ(users[1].c_str(), "bob");
}

// The cluster option: scale-across is refused while the configuration does not support it;
// the current option (in any case) is answered 0 and changes nothing; any other word is
// refused with 2512-577.
TEST_F(ModifyTypesTest, ClusterOptionChanges) {
  // The test searches the log for a message of the request's flow, so that flag is turned on
  // before the first request.
  cap.printer()->add_flags(D_USERCMD_FLOW);
  const std::string id = take_in([](cmStep* s) { s->stepVars().set_cluster_option(string("none")); });
  Reply r = modify(T::CLUSTER_OPTION, text("scale_across"), id);
  EXPECT_EQ(r.codes, std::vector<int>{-30});
  EXPECT_NE(r.message().find("2512-098 The current configuration does not support scale-across scheduling."),
            std::string::npos)
      << r.message();
  // Upper case on purpose: the comparison with the current option ignores case.
  EXPECT_EQ(modify(T::CLUSTER_OPTION, text("NONE"), id).answer, 0);
  // The stored option would read "none" either way; only this message shows that the request was
  // recognised as no change.
  EXPECT_GE(cap.count_containing("Do nothing, because the specified cluster option is the same"), 1);
  r = modify(T::CLUSTER_OPTION, text("both"), id);
  EXPECT_EQ(r.codes, std::vector<int>{-30});
  EXPECT_NE(r.message().find("2512-577 both is not a valid value for the keyword CLUSTER_OPTION."), std::string::npos)
      << r.message();
  // Neither the refused words nor the repeated option has altered the text or the flag.
  EXPECT_STREQ(step(id)->stepVars().cluster_option().c_str(), "none");
  EXPECT_FALSE(step(id)->stepVars().flags() & StepVars::SCALE_ACROSS);

  // A scale-across step (here, where no cluster is the main one, its job not from one)
  // goes back to ordinary scheduling.
  const std::string sa = take_in([](cmStep* s) {
    // Text and flag are set together, as a scale-across step carries both, and the return to
    // "none" must undo both.
    s->stepVars().set_cluster_option(string("scale_across"));
    s->stepVars().set_flags(s->stepVars().flags() | StepVars::SCALE_ACROSS);
  });
  // Accepted although this configuration does not support scale-across: naming the current option
  // is answered before support is looked at.
  EXPECT_EQ(modify(T::CLUSTER_OPTION, text("SCALE_ACROSS"), sa).answer, 0);
  EXPECT_TRUE(step(sa)->stepVars().flags() & StepVars::SCALE_ACROSS);
  EXPECT_EQ(modify(T::CLUSTER_OPTION, text("none"), sa).answer, 0);
  EXPECT_FALSE(step(sa)->stepVars().flags() & StepVars::SCALE_ACROSS);
  EXPECT_STREQ(step(sa)->stepVars().cluster_option().c_str(), "none");
}

// Why a step cannot become a scale-across step where the configuration supports it: the
// class, then each feature of the step and its job, in order.
TEST_F(ModifyTypesTest, ScaleAcrossRefusalsInOrder) {
  // Each refusal row gives the step one obstacle, so the text found belongs to that obstacle. The
  // first row has none and shows that the setup itself is acceptable.
  struct Row {
    const char* what;
    std::function<void(cmStep*)> fill;
    int steps;
    const char* text;   // empty: allowed
    std::function<void(cmStep*)> after = nullptr;   // applied to the step once it is in
  };
  // Puts the step in the class that allows scale-across, then applies the row's own change, if it
  // has one.
  auto in_sa = [](std::function<void(cmStep*)> more) {
    return [more](cmStep* s) {
      s->stepVars().set_step_class("sa");
      if (more) more(s);
    };
  };
  const Row rows[] = {
      {"allowed", in_sa(nullptr), 1, ""},
      {"class", [](cmStep* s) { s->stepVars().set_step_class("plain"); }, 1,
       "2512-097 Class plain does not allow jobs that require scale-across scheduling."},
      {"ketra", in_sa([](cmStep* s) { s->set_jobType(4); }), 1, "2512-091"},
      // Set after the intake: the hold-and-defer admission refuses a task geometry, and the
      // step it refuses ends.
      {"geometry", in_sa(nullptr), 1,
       "2512-092 Scale-across scheduling is not supported on jobs when \"task_geometry\" is specified.",
       [](cmStep* s) { s->set_taskGeometry("{(0,1)}"); }},
      {"same nodes", in_sa([](cmStep* s) { s->stepVars().set_flags(StepVars::RESTART_SAME_NODES); }), 1,
       "\"restart_on_same_nodes=yes\""},
      {"network", in_sa([](cmStep* s) {
         // The requirement is handed to the step's list, which refers to it from then on.
         AdapterReq* a = new AdapterReq();
         a->_name = "SN_ALL";
         ContextList<AdapterReq>::cursor_t cur = nullptr;
         s->adapterReqs().insert_last(a, cur);
       }), 1, "2512-094"},
      {"checkpoint", in_sa([](cmStep* s) { s->stepVars().set_checkpoint(StepVars::CKPT_YES); }), 1,
       "\"checkpoint=yes\""},
      {"restart", in_sa([](cmStep* s) { s->stepVars().set_flags(StepVars::RESTART_FROM_CKPT); }), 1,
       "\"restart_from_ckpt=yes\""},
      {"data staging", in_sa([](cmStep* s) { s->stepVars().set_flags(StepVars::DSTG_IN); }), 1, "2512-106"},
      {"multistep", in_sa(nullptr), 2, "2512-093 Scale-across scheduling is not supported on multistep jobs."},
  };
  for (const Row& r : rows) {
    // The new start installs the fixture's usual configuration, so the one with the classes sa and
    // plain must be installed after it and before the job is taken in.
    restart();
    vt_test::install_config("class sa {\n  allow_scale_across = true\n}\nclass plain {\n}\n");
    const std::string id = take_in(r.fill, r.steps);
    // Stops here if the intake ended the step, since the calls below use the pointer.
    ASSERT_NE(step(id), nullptr) << r.what;
    if (r.after) r.after(step(id));
    // Asks the check directly, without a request. The second argument says whether the
    // configuration supports scale-across, so both answers can be had from one setup.
    const std::string why = ModifyJobInboundTransaction::scale_across_refusal(step(id), true).c_str();
    // The allowed case needs an exact comparison: searching for an empty text would succeed in any
    // message.
    if (r.text[0] == '\0')
      EXPECT_EQ(why, "") << r.what;
    else
      EXPECT_NE(why.find(r.text), std::string::npos) << r.what << ": " << why;
    // Without support every row gives 2512-098, also those with an obstacle of their own, so
    // support is judged ahead of the step's features.
    EXPECT_NE(std::string(ModifyJobInboundTransaction::scale_across_refusal(step(id), false).c_str()).find("2512-098"),
              std::string::npos)
        << r.what;
  }
}

}  // namespace
