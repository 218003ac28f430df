// The modify command (35) the way the listener runs it: the request written by a client on
// one end of a socket pair, the handler on the other with the connection's proven identity,
// the whole answer read back (0, or -1 and the codes, identifiers and messages). The
// owner (the test's own account), another user (nobody) and an administrator (daemon);
// idle, held, running and ended steps; the wall clock arithmetic and class admission.
#include "cm/usercmd/ModifyJobInboundTransaction.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/UserRec.h"
#include "cm/reservation/ReservationMachines.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "config/ClassAdmission.h"
#include "config/VtConfig.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "model/CmdParms.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "sync/Clock.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

// The value of Reply::answer until an integer has been read. It differs from the answers 0 and -1
// and from the -1000 of code_of, so a closed connection cannot pass for a refusal.
constexpr int NO_ANSWER = -100;
constexpr int64_t UNLIMITED = 2147483647;
using M = VtModifyParms;
using T = ModifyJobInboundTransaction;

// The fixture's jobs belong to this name unless a test gives another owner. OWNER proves itself
// through the socket pair, whose two ends are held by this process, so the two must name the same
// account. Empty if the account has no passwd entry.
std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}
// A missing account gives the highest uid_t value and not 0, which would be root.
uid_t uid_of(const char* name) {
  struct passwd* pw = getpwnam(name);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// Decides in identify what the handler learns about its peer. ADMIN poses as daemon, which the
// fixture's configuration names in VANTREL_ADMIN; the user_name inside the request plays no part
// in it.
enum Who { OWNER, OTHER, ADMIN, NOBODY_PROVEN };

// The values of a request.
using Values = std::function<void(VtModifyParms&)>;
Values int_value(int v) {
  // The element is allocated when the lambda runs, not here, so that a row of a table can hold the
  // value before there is a request to put it in.
  return [v](VtModifyParms& p) { p.values.insert(Element::allocate_int(v)); };
}
Values text_value(const char* t) {
  // Captures the pointer and not the text, so the text must outlive the returned function. The
  // tests pass string literals.
  return [t](VtModifyParms& p) { p.values.insert(Element::allocate_string(t)); };
}
// The order is part of the request: modify_wall_clock reads value 0 as the hard limit and value 1
// as the soft one.
Values limits(int64_t hard, int64_t soft) {
  return [=](VtModifyParms& p) {
    p.values.insert(Element::allocate_int64(hard));
    p.values.insert(Element::allocate_int64(soft));
  };
}
Values none() {
  return [](VtModifyParms&) {};
}

struct Reply {
  // The arrays below are filled only after an answer of -1; after 0 or no answer they stay empty.
  int answer = NO_ANSWER;
  std::vector<int> codes;
  std::vector<std::string> ids;
  std::vector<std::string> messages;
  // Tells an array that was sent empty from one that was not sent, since messages is empty in both
  // cases.
  bool message_array = false;
};

// What a step of the fixture is made with.
struct StepSpec {
  // The tests fill this struct by position, as in add({Step::IDLE, 3600, 3000,
  // StepVars::DSTG_IN}), so a new field belongs at the end and the order of the others must stay.
  int state = Step::IDLE;
  // In seconds; -1 stands for a limit that is not set.
  int64_t hard = 3600, soft = 3000;
  uint32_t var_flags = 0;
  int job_type = 0;
  int checkpoint = StepVars::CKPT_NO;
  const char* cls = "cmdclass";
  const char* owner = nullptr;   // the test's own account
};

class ModifyJobTest : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }
  void TearDown() override {
    finish();
    cap.stop();
  }
  void start(const std::string& extra) {
    // The stanzas serve the class tests: "short" gives a class priority of 40, and "default" the 7
    // of a class without a stanza. "staff_only" turns the test's step away by its group, "closed"
    // by its user, which is tested before the group. The extra text goes last, so that a test can
    // add keywords such as the scheduler type.
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nVANTREL_ADMIN = daemon\n"
                            "NEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n"
                            "class default {\n priority = 7\n}\n"
                            "class short {\n priority = 40\n}\n"
                            "class staff_only {\n include_groups = staff\n}\n"
                            "class closed {\n include_users = alice\n include_groups = staff\n}\n" +
                            extra);
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    // Counts on through all tests of the process, so that each start has a schedd name of its own
    // (mj1, mj2 and so on) and no step id comes back after a restart.
    static int starts = 0;
    schedd_name = "mj" + std::to_string(++starts);
    schedd = static_cast<cmMachine*>(Machine::get_machine(schedd_name.c_str()));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    schedd->set_connected(1);
    from = Machine::get_machine("mjclient");
    // Many tests count log lines, such as the removals from the wall clock queues and the
    // forwarded type word, so the detail flags have to be on before the first request.
    cap.printer()->add_flags(D_USERCMD_FLOW | D_MODIFY_DETAIL);
    jobs = 0;
  }
  // For a test that needs another configuration halfway through. The jobs and the cmStatus are
  // made anew, so a cmStep pointer from before must not be used any more and has to be fetched
  // again with step().
  void restart(const std::string& extra = "") {
    finish();
    start(extra);
  }
  // The order matters: reservations and jobs are released while the cmStatus they belong to still
  // exists, then the object is destroyed, and thestatus is cleared so that it does not point at
  // freed memory.
  void finish() {
    release_reservations();
    vt_test::end_all_jobs(c.get());
    vt_test::keep_records(c.get());
    c.reset();
    cmStatus::thestatus = nullptr;
  }

  // A waiting reservation of the central manager's index that holds the schedd's machine
  // from its setup time on.
  void reserve_schedd(const char* id, int64_t setup) {
    // The index is installed only for the time a test needs a reservation; release_reservations
    // takes it out again, so the other tests run without one.
    installReservationIndex(cmReservationIndexInstance());
    auto* r = new cmReservation(id);
    // The test's own reference keeps the object alive while it is filled and filed, and is dropped
    // at the end of the function.
    r->get_ref("test");
    r->state = cmReservation::WAITING;
    r->setup_time = setup;
    r->setup_lead = 60;
    // The start follows the setup by the lead of 60 seconds, and with the duration of 600 the
    // reservation ends 660 seconds after setup. The tests place setup just after or just before
    // the end of a step.
    r->start_time = setup + 60;
    r->duration = 600;
    r->reserved_nodes.insert(string(schedd_name.c_str()));
    reservation_paths()->add(r, false);
    r->rel_ref("test");
  }
  void release_reservations() {
    // Runs again from finish after a test has called it, so it has to work with no reservation
    // left.
    reservation_paths()->clear();
    installReservationIndex(nullptr);
  }

  // A job of one step on the fixture's schedd; a running-like step runs on the schedd's
  // machine. The step's id.
  std::string add(const StepSpec& spec) {
    // An id is the schedd, the job number and the step number: the second job of the third start
    // is mj3.2 and its step mj3.2.0. The job number begins again at 1 with each start.
    const std::string id = schedd_name + "." + std::to_string(++jobs);
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner(spec.owner ? spec.owner : me().c_str());
    j->set_queueDate(1700000000);
    j->set_scheddHost(schedd_name.c_str());
    cmStep* s = new cmStep();
    s->set_id((id + ".0").c_str());
    s->set_number(0);
    s->set_state(spec.state);
    s->set_jobType(spec.job_type);
    s->stepVars().set_group("cmdgroup");
    s->stepVars().set_step_class(spec.cls);
    // A running step comes in without limits, so that no wall clock queue files it by its
    // dispatch; it gets them below, started now.
    const bool runs = T::running_like(spec.state);
    s->stepVars().set_wallClock(runs ? -1 : spec.hard, runs ? -1 : spec.soft);
    s->stepVars().set_flags(spec.var_flags);
    s->stepVars().set_checkpoint(spec.checkpoint);
    Node* node = new Node();
    node->set_initiatorCount(1);
    s->addNode(node);
    if (T::running_like(spec.state)) {
      // The machine goes on the node as well as on the step. It is the schedd's own, the one
      // reserve_schedd reserves, and so a reservation can collide with the running step.
      node->addMachine(schedd, 1);
      s->addMachine(schedd);
    }
    j->addStep(s);
    vt_test::intake_job(schedd, j);
    c->processPendingWork();
    if (T::running_like(spec.state)) {
      // Started now: its ends lie ahead, filed on the wall clock queues.
      cmStep* r = step(id + ".0");
      // The queues are changed under the update lock, and the end times are stored before the step
      // is enqueued, since it is filed by them. A hard limit of 3600 puts the hard end at now plus
      // 3600.
      SemaphoreGuard q = c->lockUpdateQueues("test");
      r->stepVars().set_wallClock(spec.hard, spec.soft);
      const int32_t now = static_cast<int32_t>(Clock::now());
      r->_expected_end_time = now + static_cast<int32_t>(spec.hard);
      r->_soft_limit_end_time = now + static_cast<int32_t>(spec.soft);
      r->_soft_limit_exceeded = 0;
      // An unset limit has no end to wait for, so the step stays off that queue.
      if (spec.hard != -1) c->wallclock_hard_queue.enqueue(r);
      if (spec.soft != -1) c->wallclock_soft_queue.enqueue(r);
    }
    return id + ".0";
  }
  cmStep* step(const std::string& id) {
    string key(id.c_str());
    // find_r takes a reference, which is given back at once, so the callers get a borrowed pointer
    // that is good while the central manager keeps the step. An unknown id gives null.
    cmStep* s = c->global_steppath.find_r(&key);
    if (s) s->rel_ref();
    return s;
  }
  void identify(PeerIdentity& peer, int fd, Who who) {
    switch (who) {
      // OWNER is the one case that reads the identity from the socket; OTHER and ADMIN set the
      // credential by hand, so the test need not run as those accounts. NOBODY_PROVEN leaves the
      // peer as it was constructed.
      case OWNER: ASSERT_EQ(peer.setLocalPeer(fd), 0); break;
      case OTHER: peer.setCredential({uid_of("nobody"), uid_of("nobody"), ""}); break;
      case ADMIN: peer.setCredential({uid_of("daemon"), uid_of("daemon"), ""}); break;
      case NOBODY_PROVEN: break;
    }
  }
  // One request of the type for the step; the whole answer.
  Reply modify(Who who, int type, const std::string& id, const Values& values, int version = VT_PROTOCOL_VERSION) {
    // Builds a request with one type, the values in the order the function inserts them, and one
    // step. A request that must differ from this shape, such as one without a step, is built by
    // the test and given to send.
    VtModifyParms p;
    p.user_name = "root";   // logged, never believed
    p.types.insert(type);
    values(p);
    p.steps.insert(string(id.c_str()));
    return send(who, p, version);
  }
  // With for_role, the command table's refusal of a peer whose role may not send 35 serves it.
  Reply send(Who who, VtModifyParms& p, int version = VT_PROTOCOL_VERSION, bool for_role = false) {
    // The two ends take turns: the client writes the whole request, the handler runs, and then the
    // client reads the answer. This relies on the request fitting into the socket's buffer, since
    // nobody reads while it is written.
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Bounds the client's reads, so that a handler that neither answers nor closes makes the test
    // fail instead of hanging it.
    Socket::setTimeout(fds[1], 30);
    Reply r;
    {
      // Both streams live in this inner block, so they are gone before the descriptors under them
      // are closed.
      VtStream client(fds[1]), daemon(fds[0]);
      PeerIdentity peer;
      identify(peer, fds[0], who);
      client.encode();
      TransActionHeader h;
      h.route_word = 35;
      // The header carries the version the client claims, which is how a test poses as a peer of
      // version 149 or 150.
      h.version = version;
      EXPECT_TRUE(h.route(client));
      EXPECT_TRUE(client.route(static_cast<Element&>(p)));
      EXPECT_TRUE(client.endofrecord(1));
      if (for_role) {
        // Does by hand what comes before a handler: it reads the header and stores the peer's
        // version, which the refusal needs to choose the form of its answer. Then the refusal is
        // called in place of the modify handler.
        daemon.decode();
        TransActionHeader in;
        if (daemon.skiprecord() && in.route(daemon)) {
          daemon.set_peer_version(in.version);
          UserCommands::commandRefusal(35)(daemon, from, &peer);
        }
      } else {
        vt_test::serve_user_command(daemon, &peer, from);
      }
      ::shutdown(fds[0], SHUT_WR);
      // The daemon's end has just been shut down for writing. If the handler wrote nothing, the
      // read meets the end of the stream at once and the answer stays NO_ANSWER, without waiting
      // for the timeout.
      client.decode();
      int v = 0;
      if (client.skiprecord() && client.route(v)) r.answer = v;
      // Only -1 is followed by a second record. It holds the codes, the identifiers and, for a
      // peer above version 149, the messages, in this order; a failed decode ends the loop early
      // and leaves message_array false.
      if (r.answer == -1 && client.skiprecord()) {
        for (int n = 0; n < 3; ++n) {
          Element* e = nullptr;
          if (!Element::route_decode(client, e) || !e) break;
          auto* a = dynamic_cast<ElementArray*>(e);
          if (a && n == 0)
            for (int i = 0; i < a->ints().size(); ++i) r.codes.push_back(a->ints()[i]);
          if (a && n > 0)
            for (int i = 0; i < a->strings().size(); ++i)
              (n == 1 ? r.ids : r.messages).push_back(a->strings()[i].c_str());
          if (n == 2) r.message_array = a != nullptr;
          // The texts have been copied into std::string by now, so the decoded element can go.
          e->deallocate();
        }
      }
    }
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  // The answer as one number: 0, the single code of a refusal, NO_ANSWER.
  static int code_of(const Reply& r) {
    // A refusal is expected to carry exactly one code. With none or several the result is -1000,
    // which no row expects, so the comparison fails instead of silently using the first code.
    if (r.answer == -1) return r.codes.size() == 1 ? r.codes[0] : -1000;
    return r.answer;
  }

  // The wall clock queues fire only when the test moves the clock (never here).
  TestClock clock;
  vt_test::PrinterCapture cap;
  std::unique_ptr<cmStatus> c;
  std::string schedd_name;
  cmMachine* schedd = nullptr;
  Machine* from = nullptr;
  int jobs = 0;
};

// The wall clock arithmetic, saturating at 2147483647 and never wrapping.
TEST(ModifyJobArithmetic, ExtendWallClockLimitSaturates) {
  // The rows go past the plain sum: 2147483047 plus 3600 stops at 2147483647, and INT64_MAX is
  // added without wrapping. A limit already above 2147483647 gives -1, a negative increment on
  // 3600 gives 2147483647, and a negative limit is summed as it is, so -5 and 2 give -3.
  const struct {
    int64_t limit, increment, expected;
  } rows[] = {
      {3600, 600, 4200},
      {0, 0, 0},
      {UNLIMITED - 600, 3600, UNLIMITED},
      {UNLIMITED, 0, UNLIMITED},
      {UNLIMITED + 1, 60, -1},
      {3600, -60, UNLIMITED},
      {3600, INT64_MAX, UNLIMITED},
      {-5, 2, -3},
  };
  for (const auto& r : rows)
    EXPECT_EQ(T::extend_wall_clock_limit(r.limit, r.increment), r.expected) << r.limit << " + " << r.increment;
}

// Type x step x requester -> the code the frame answers, in the order its tests run.
TEST_F(ModifyJobTest, TypeStateAndRequesterDecideTheCode) {
  // The steps are shared by the rows below, and a successful row does change its step, so a new
  // row must not count on the account or class that a step started with.
  const std::string idle = add({});
  const std::string running = add({Step::RUNNING});
  // Steps in a terminating state or vacating: idle ones whose state the rows set for the
  // request alone (a refusal changes no queue).
  const std::string completing = add({});
  const std::string vacating = add({});
  // The state a row's step takes on for its request; -1, which the loop reads as no change, for
  // the steps that keep their own.
  const auto in_state = [&](const std::string& id) {
    return id == completing ? Step::COMPLETE_PENDING : id == vacating ? Step::VACATE_PENDING : -1;
  };
  // Owned by nobody, so that the test's account has no claim to it and the row that succeeds does
  // so by the administrator's right alone.
  const std::string other_owner = add({Step::IDLE, 3600, 3000, 0, 0, StepVars::CKPT_NO, "cmdclass", "nobody"});
  const std::string dstg = add({Step::IDLE, 3600, 3000, StepVars::DSTG_IN});
  const std::string across = add({Step::IDLE, 3600, 3000, StepVars::SCALE_ACROSS});
  const std::string top_dog = add({Step::IDLE, 3600, 3000, StepVars::SCALE_ACROSS});
  // The flag alone makes a scale-across step; this mark is what sets the top dog apart from the
  // step in "across", which may still change its class.
  step(top_dog)->set_topDog(1);
  // Several rows break more than one rule, and the code expected shows which test runs first.
  // Another user asking for SYSPRIO gets NOT_ADMINISTRATOR and not NOT_OWNER; another user who
  // sends no value gets NOT_OWNER, while the owner who sends none gets BAD_RESOURCES; and a top
  // dog is refused before the requester is looked at.
  const struct Row {
    const char* what;
    Who who;
    int type;
    std::string id;
    Values values;
    int code;
  } rows[] = {
      {"an owner's account change", OWNER, M::ACCOUNT_NO, idle, text_value("a9"), 0},
      {"another user's account change", OTHER, M::ACCOUNT_NO, idle, text_value("a9"), T::NOT_OWNER},
      {"an administrator changes another's step", ADMIN, M::ACCOUNT_NO, other_owner, text_value("a9"), 0},
      {"an owner asks for SYSPRIO", OWNER, M::SYSPRIO, idle, int_value(5), T::NOT_ADMINISTRATOR},
      {"another user asks for SYSPRIO", OTHER, M::SYSPRIO, idle, int_value(5), T::NOT_ADMINISTRATOR},
      {"an owner adds minutes", OWNER, M::WCLIMIT_ADD_MIN, idle, int_value(1), T::NOT_ADMINISTRATOR},
      {"an owner moves the start date", OWNER, M::STARTDATE, idle, int_value(0), T::NOT_ADMINISTRATOR},
      {"preemptability of a running step", ADMIN, M::PREEMPTABLE, running, int_value(1), 0},
      {"the class of a running step", OWNER, M::JOB_CLASS, running, text_value("short"), T::NOT_IDLE},
      {"the account of a running step", ADMIN, M::ACCOUNT_NO, running, text_value("a9"), T::NOT_IDLE},
      {"Complete Pending, an admin type", ADMIN, M::SYSPRIO, completing, int_value(5), T::TERMINATING},
      {"Complete Pending, an owner type", OWNER, M::ACCOUNT_NO, completing, text_value("a9"), T::TERMINATING},
      {"Complete Pending, the wall clock", ADMIN, M::WCLIMIT_ADD_MIN, completing, int_value(1), T::TERMINATING},
      {"minutes for a vacating step", ADMIN, M::WCLIMIT_ADD_MIN, vacating, int_value(1), T::NOT_RUNNING_OR_IDLE},
      {"limits for a vacating step", ADMIN, M::WALL_CLOCK_LIMIT, vacating, limits(9000, 8000),
       T::NOT_RUNNING_OR_IDLE},
      {"a Ketra size of a step of another kind", OWNER, M::KT_SIZE, idle, int_value(32), T::NOT_KETRA},
      {"resources of a data stage step", OWNER, M::RESOURCES, dstg, text_value("ConsumableCpus(1)"),
       T::BAD_RESOURCES},
      {"dstg_resources of an ordinary step", OWNER, M::DSTG_RESOURCES, idle, text_value("ConsumableCpus(1)"),
       T::BAD_RESOURCES},
      {"the account of a scale-across step", OWNER, M::ACCOUNT_NO, across, text_value("a9"),
       T::SCALE_ACROSS_ATTRIBUTE},
      {"the class of a scale-across step", OWNER, M::JOB_CLASS, across, text_value("short"), 0},
      {"a scale-across top dog, before permission", OTHER, M::ACCOUNT_NO, top_dog, text_value("a9"),
       T::SCALE_ACROSS_TOP_DOG},
      {"no value", OWNER, M::ACCOUNT_NO, idle, none(), T::BAD_RESOURCES},
      {"a text for an int", ADMIN, M::SYSPRIO, idle, text_value("5"), T::BAD_RESOURCES},
      {"an int for a text", OWNER, M::JOB_CLASS, idle, int_value(4), T::BAD_RESOURCES},
      {"an int for a 64-bit int", ADMIN, M::WALL_CLOCK_LIMIT, idle, int_value(9000), T::BAD_RESOURCES},
      {"one limit where two are read", ADMIN, M::WALL_CLOCK_LIMIT, idle,
       [](VtModifyParms& p) { p.values.insert(Element::allocate_int64(9000)); }, T::BAD_RESOURCES},
      {"a missing value after the permission test", OTHER, M::ACCOUNT_NO, idle, none(), T::NOT_OWNER},
  };
  for (const Row& r : rows) {
    // The state is changed just before the request and put back right after it, so that the rows
    // that follow and the teardown find the step in the state its queues were built for.
    if (in_state(r.id) >= 0) step(r.id)->set_state(in_state(r.id));
    Reply reply = modify(r.who, r.type, r.id, r.values);
    if (in_state(r.id) >= 0) step(r.id)->set_state(Step::IDLE);
    EXPECT_EQ(code_of(reply), r.code) << r.what;
    // A refusal has to name the step in its identifier array; a success sends no arrays to check.
    if (r.code != 0) {
      EXPECT_EQ(reply.ids, std::vector<std::string>{r.id}) << r.what;
    }
  }
  // The refusals of a value name it.
  Reply r = modify(ADMIN, M::WALL_CLOCK_LIMIT, idle, int_value(9000));
  // An assertion that stops the test here, since the next line reads the first message.
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_NE(r.messages[0].find("value 0 for WALL_CLOCK_LIMIT is missing or is not a 64-bit integer"),
            std::string::npos)
      << r.messages[0];
  r = modify(OWNER, M::RESOURCES, dstg, text_value("ConsumableCpus(1)"));
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_NE(r.messages[0].find("2512-213 Cannot modify the resources keyword for data stage step " + dstg),
            std::string::npos);
}

// Requests that get no answer, a step that does not exist, and the message array only for
// a peer above version 149.
TEST_F(ModifyJobTest, MalformedRequestsAndTheAcknowledgementVector) {
  const std::string idle = add({});
  const std::string dstg = add({Step::IDLE, 3600, 3000, StepVars::DSTG_IN});
  // The types 0 and 22 are both unknown, so the connection ends without an answer. Each leaves one
  // line in the log, which makes the count of 2 below.
  EXPECT_EQ(modify(ADMIN, 0, idle, none()).answer, NO_ANSWER);
  EXPECT_EQ(modify(ADMIN, 22, idle, none()).answer, NO_ANSWER);
  EXPECT_EQ(cap.count_containing("Unknown modify command type"), 2);
  // A peer without a proven identity gets no answer at all, not a refusal code, and the empty
  // account shows that the change was not made.
  EXPECT_EQ(modify(NOBODY_PROVEN, M::ACCOUNT_NO, idle, text_value("a9")).answer, NO_ANSWER);
  EXPECT_EQ(cap.count_containing("Error found processing Modify command"), 1);
  EXPECT_EQ(step(idle)->stepVars().account(), "");

  // The fixture numbers its jobs from 1 and this test adds two, so job 99 does not exist.
  const std::string missing = schedd_name + ".99.0";
  Reply r = modify(ADMIN, M::ACCOUNT_NO, missing, text_value("a9"));
  EXPECT_EQ(r.answer, -1);
  EXPECT_EQ(r.codes, std::vector<int>{T::NO_STEP});
  EXPECT_EQ(r.ids, std::vector<std::string>{missing});
  EXPECT_TRUE(r.message_array);
  EXPECT_TRUE(r.messages.empty());

  // A request that names no step at all gets the same code as one that names an unknown step.
  VtModifyParms no_step;
  no_step.types.insert(M::ACCOUNT_NO);
  no_step.values.insert(Element::allocate_string("a9"));
  r = send(ADMIN, no_step);
  EXPECT_EQ(r.codes, std::vector<int>{T::NO_STEP});

  // The same refusal is asked for on both sides of the boundary: the peer of version 149 gets the
  // codes and identifiers only, the one of version 150 the message as well.
  r = modify(OWNER, M::RESOURCES, dstg, text_value("ConsumableCpus(1)"), 149);
  EXPECT_EQ(r.codes, std::vector<int>{T::BAD_RESOURCES});
  EXPECT_EQ(r.ids, std::vector<std::string>{dstg});
  EXPECT_FALSE(r.message_array);
  r = modify(OWNER, M::RESOURCES, dstg, text_value("ConsumableCpus(1)"), 150);
  EXPECT_TRUE(r.message_array);
  EXPECT_EQ(r.messages.size(), 1u);
  // A peer whose role may not send the request: refused for the step it names.
  VtModifyParms by_role;
  by_role.types.insert(M::ACCOUNT_NO);
  by_role.values.insert(Element::allocate_string("a9"));
  by_role.steps.insert(string(idle.c_str()));
  // The sender is the administrator, who could change this account through the normal handler, so
  // NOT_OWNER can only come from the refusal by role. The account is still empty afterwards.
  r = send(ADMIN, by_role, VT_PROTOCOL_VERSION, true);
  EXPECT_EQ(r.codes, std::vector<int>{T::NOT_OWNER});
  EXPECT_EQ(r.ids, std::vector<std::string>{idle});
  EXPECT_EQ(step(idle)->stepVars().account(), "");
  // The central manager goes on: the next request is answered.
  EXPECT_EQ(modify(OWNER, M::ACCOUNT_NO, idle, text_value("a9")).answer, 0);
  EXPECT_EQ(step(idle)->stepVars().account(), "a9");
}

// An idle step's limits grow with the initial ones, re-queued; unlimited and unspecified
// limits stay; the new limits of WALL_CLOCK_LIMIT must exceed the current ones.
TEST_F(ModifyJobTest, IdleWallClockLimitsGrow) {
  // The expected limits hold for the initial limits too, since a new step starts with both alike.
  // In the first row 10 minutes are 600 seconds, so (3600, 3000) becomes (4200, 3600). In the row
  // close to unlimited the hard limit stops at 2147483647, while the soft one takes the full 3600
  // seconds and ends at 6600.
  const struct Row {
    const char* what;
    int64_t hard, soft;   // before
    int type;
    Values values;
    int code;
    int64_t new_hard, new_soft;
    uint32_t flags;       // of the forwarded type word; 0: nothing forwarded
  } rows[] = {
      {"ten minutes", 3600, 3000, M::WCLIMIT_ADD_MIN, int_value(10), 0, 4200, 3600,
       M::HARD_LIMIT_CHANGED | M::SOFT_LIMIT_CHANGED},
      {"no hard limit", -1, 3000, M::WCLIMIT_ADD_MIN, int_value(10), 0, -1, 3600, M::SOFT_LIMIT_CHANGED},
      {"an unlimited hard limit", UNLIMITED, 3000, M::WCLIMIT_ADD_MIN, int_value(10), 0, UNLIMITED, 3600,
       M::SOFT_LIMIT_CHANGED},
      {"close to unlimited", UNLIMITED - 600, 3000, M::WCLIMIT_ADD_MIN, int_value(60), 0, UNLIMITED, 6600,
       M::HARD_LIMIT_CHANGED | M::SOFT_LIMIT_CHANGED},
      {"no limits at all", -1, -1, M::WCLIMIT_ADD_MIN, int_value(10), 0, -1, -1, 0},
      {"minutes in 64 bits", 3600, 3000, M::WCLIMIT_ADD_MIN, int_value(71582789), 0, UNLIMITED, UNLIMITED,
       M::HARD_LIMIT_CHANGED | M::SOFT_LIMIT_CHANGED},
      {"negative minutes", 3600, 3000, M::WCLIMIT_ADD_MIN, int_value(-10), T::LIMIT_NOT_ABOVE, 3600, 3000, 0},
      {"new limits", 3600, 3000, M::WALL_CLOCK_LIMIT, limits(7200, 5000), 0, 7200, 5000,
       M::HARD_LIMIT_CHANGED | M::SOFT_LIMIT_CHANGED},
      {"the same hard limit", 3600, 3000, M::WALL_CLOCK_LIMIT, limits(3600, 5000), T::LIMIT_NOT_ABOVE, 3600, 3000,
       0},
      {"a lower soft limit", 3600, 3000, M::WALL_CLOCK_LIMIT, limits(7200, 2000), T::LIMIT_NOT_ABOVE, 3600, 3000,
       0},
      {"a new soft limit alone", -1, 3000, M::WALL_CLOCK_LIMIT, limits(0, 5000), 0, -1, 5000,
       M::SOFT_LIMIT_CHANGED},
  };
  for (const Row& r : rows) {
    // Each row has a step of its own, so growth does not carry over from row to row. The log is
    // cleared after the step is added, so that the counts below cover the request alone.
    const std::string id = add({Step::IDLE, r.hard, r.soft});
    cap.clear();
    EXPECT_EQ(code_of(modify(ADMIN, r.type, id, r.values)), r.code) << r.what;
    cmStep* s = step(id);
    EXPECT_EQ(s->stepVars().wallClockHard(), r.new_hard) << r.what;
    EXPECT_EQ(s->stepVars().wallClockSoft(), r.new_soft) << r.what;
    EXPECT_EQ(s->initialWallClockHard(), r.new_hard) << r.what;
    EXPECT_EQ(s->initialWallClockSoft(), r.new_soft) << r.what;
    EXPECT_EQ(s->state(), Step::IDLE) << r.what;
    char word[64];
    // The forwarded word is the request's type with the limit flags or-ed in. Where flags is 0,
    // the word is the bare type and must not appear at all, which shows that nothing was
    // forwarded, whether the request was refused or had nothing to grow.
    snprintf(word, sizeof word, "(type word 0x%x)", static_cast<unsigned>(r.type) | r.flags);
    EXPECT_EQ(cap.count_containing(word), r.flags ? 1 : 0) << r.what << ": " << word;
    EXPECT_EQ(cap.count_containing("ModifyJob: the "), r.flags ? 1 : 0) << r.what;
  }
}

// A running step keeps its place: its end times move and it is filed again on the wall
// clock queues; under the external scheduler the queues are left alone; a reservation on
// its machine refuses a longer run.
TEST_F(ModifyJobTest, RunningWallClockLimitsMoveTheEndTimes) {
  const std::string id = add({Step::RUNNING, 3600, 3000});
  cmStep* s = step(id);
  // Checked first, since a step in another state would take another path and the end times below
  // would mean nothing.
  ASSERT_EQ(s->state(), Step::RUNNING);
  // Taken before the first request; the later expectations add up the growth from these two
  // values.
  const int32_t hard_end = s->_expected_end_time, soft_end = s->_soft_limit_end_time;
  cap.clear();
  EXPECT_EQ(modify(ADMIN, M::WCLIMIT_ADD_MIN, id, int_value(10)).answer, 0);
  EXPECT_EQ(s->stepVars().wallClockHard(), 4200);
  EXPECT_EQ(s->stepVars().wallClockSoft(), 3600);
  // The step is not started anew: its end moves by the 600 seconds its limit grew, whatever time
  // has passed since it began.
  EXPECT_EQ(s->_expected_end_time, hard_end + 600);
  EXPECT_EQ(s->_soft_limit_end_time, soft_end + 600);
  EXPECT_EQ(s->state(), Step::RUNNING);
  EXPECT_EQ(cap.count_containing("removed Step " + id + " from wallclockhardqueue"), 1);
  EXPECT_EQ(cap.count_containing("added Step " + id + " with end_time of " + std::to_string(hard_end + 600) +
                                 " to wallclockhardqueue"),
            1);
  // The type 3 with the flags of both limits, and without the flag for an external extension.
  EXPECT_EQ(cap.count_containing("(type word 0x110003)"), 1);
  {
    SemaphoreGuard q = c->lockUpdateQueues("test");
    // dequeue succeeds only for a step that is filed, so these two calls check that the step is on
    // both queues. They also take it off, which is the starting point of the next request.
    EXPECT_TRUE(c->wallclock_hard_queue.dequeue(s));   // filed again
    EXPECT_TRUE(c->wallclock_soft_queue.dequeue(s));
  }

  // Off the queues (as just taken off): the limits still grow, and it is said.
  cap.clear();
  EXPECT_EQ(modify(ADMIN, M::WALL_CLOCK_LIMIT, id, limits(5000, 4000)).answer, 0);
  EXPECT_EQ(s->stepVars().wallClockHard(), 5000);
  // From 4200 to 5000 the limit grows by 800, which with the 600 of the first request makes 1400.
  EXPECT_EQ(s->_expected_end_time, hard_end + 1400);
  EXPECT_EQ(cap.count_containing("Step " + id + " is not in Hard Wall Clock Limit queue."), 1);

  // An expired soft limit stays; the hard one grows.
  s->_soft_limit_exceeded = 1;
  // One minute takes the hard limit from 5000 to 5060. The soft limit stays at 4000, yet the
  // request as a whole succeeds.
  EXPECT_EQ(modify(ADMIN, M::WCLIMIT_ADD_MIN, id, int_value(1)).answer, 0);
  EXPECT_EQ(s->stepVars().wallClockHard(), 5060);
  EXPECT_EQ(s->stepVars().wallClockSoft(), 4000);
  EXPECT_EQ(cap.count_containing("Soft Wall Clock Limit is already expired for step " + id), 1);

  // A reservation holds the step's machine from half a minute after the step's end: one
  // minute more would run into it.
  reserve_schedd("mjres.1.r", s->_expected_end_time + 30);
  // The step ends 30 seconds before the setup time, so 60 more seconds would carry it 30 seconds
  // into the reservation. The refusal comes before any change, and the limit is still 5060.
  EXPECT_EQ(code_of(modify(ADMIN, M::WCLIMIT_ADD_MIN, id, int_value(1))), T::RESERVATION_OVERLAP);
  EXPECT_EQ(s->stepVars().wallClockHard(), 5060);
  release_reservations();

  // The API scheduler is a matter of configuration, so the central manager is set up again, and
  // the step and its pointer are fetched anew.
  restart("SCHEDULER_TYPE = API\n");
  const std::string api = add({Step::RUNNING, 3600, 3000});
  s = step(api);
  const int32_t api_end = s->_expected_end_time;
  cap.clear();
  EXPECT_EQ(modify(ADMIN, M::WCLIMIT_ADD_MIN, api, int_value(10)).answer, 0);
  // The end time still moves by 600 seconds, although the log must show no removal from the queue.
  EXPECT_EQ(s->_expected_end_time, api_end + 600);
  EXPECT_EQ(cap.count_containing("from wallclockhardqueue"), 0);
  // The word of the internal case, 0x110003, with the bit 0x1000 of the external extension added.
  EXPECT_EQ(cap.count_containing("(type word 0x111003)"), 1);
}

// Class admission as the class stanzas write it.
TEST_F(ModifyJobTest, ClassAdmission) {
  // Takes the place of the fixture's configuration for this test, so only these stanzas apply. The
  // lists are written with a comma in one stanza and with a blank in another, and both forms must
  // be read.
  vt_test::install_config(
      "class open {\n}\n"
      "class in_users {\n include_users = alice, bob\n exclude_users = alice\n}\n"
      "class out_users {\n exclude_users = mallory\n}\n"
      "class in_groups {\n include_groups = staff\n}\n"
      "class out_groups {\n exclude_groups = guests staff2\n}\n");
  // Held to the end of the test, because the stanza trees behind the pointer are read until the
  // last line.
  ConfigReadGuard g("test");
  const StanzaTrees* config = VtConfig::current();
  // An include list admits only the names on it and wins over an exclude list: alice is on both
  // lists of in_users and gets in, carol is on neither and does not. Users and groups are judged
  // apart, so the group staff passes in_users, which lists no groups. A class without a stanza
  // admits anyone.
  const struct {
    const char* name;
    const char* cls;
    bool group;
    int admitted;
  } rows[] = {
      {"alice", "open", false, 1},       {"alice", "in_users", false, 1},  {"carol", "in_users", false, 0},
      {"mallory", "out_users", false, 0}, {"carol", "out_users", false, 1}, {"staff", "in_groups", true, 1},
      {"guests", "in_groups", true, 0},  {"guests", "out_groups", true, 0}, {"staff2", "out_groups", true, 0},
      {"staff", "out_groups", true, 1},  {"anyone", "no_stanza", false, 1}, {"staff", "in_users", true, 1},
  };
  for (const auto& r : rows) {
    const int got = r.group ? parse_group_in_class(r.name, r.cls, config) : parse_user_in_class(r.name, r.cls, config);
    EXPECT_EQ(got, r.admitted) << r.name << " in " << r.cls;
  }
  // Without a configuration there is nothing to refuse by, so the answer is to admit.
  EXPECT_EQ(parse_user_in_class("anyone", "open", nullptr), 1);
}

// A class change: data_stage refused first, then the class's admission (the name refused
// in the identifier array), else the step moves with the class stanza's priority.
TEST_F(ModifyJobTest, ClassChangeRequeuesTheStep) {
  const std::string id = add({});
  // The identifier that comes back names what was refused, and so differs from row to row: the
  // step for data_stage, the user for "closed" and the group for "staff_only".
  const struct {
    const char* cls;
    int code;
    std::string ident;
  } refusals[] = {
      {"data_stage", T::DATA_STAGE_CLASS, id},
      {"closed", T::CLASS_USER, me()},
      {"staff_only", T::CLASS_GROUP, "cmdgroup"},
  };
  for (const auto& r : refusals) {
    Reply reply = modify(OWNER, M::JOB_CLASS, id, text_value(r.cls));
    EXPECT_EQ(code_of(reply), r.code) << r.cls;
    EXPECT_EQ(reply.ids, std::vector<std::string>{r.ident}) << r.cls;
    // Looked up again after each refusal to show that the step kept its class, so the next row
    // starts from the same place.
    EXPECT_EQ(step(id)->stepVars().step_class(), "cmdclass") << r.cls;
  }
  // The ban holds in the other direction as well: a step that is already in data_stage cannot
  // leave it.
  const std::string dstg = add({Step::IDLE, 3600, 3000, 0, 0, StepVars::CKPT_NO, "data_stage"});
  EXPECT_EQ(code_of(modify(OWNER, M::JOB_CLASS, dstg, text_value("short"))), T::DATA_STAGE_CLASS);

  cmStep* s = step(id);
  // Kept because the step points to another record after the change, and the old one must then be
  // seen to have lost its count.
  AuxClassRec* before = s->_user_class_rec;
  // One, because the other step of this test is in the class data_stage and is counted on a record
  // of its own.
  ASSERT_EQ(before->steps_queued, 1);
  EXPECT_EQ(modify(OWNER, M::JOB_CLASS, id, text_value("short")).answer, 0);
  EXPECT_EQ(s->stepVars().step_class(), "short");
  // Counted on the new class's records alone.
  EXPECT_EQ(before->steps_queued, 0);
  // Stops here if the step still has the old record, as the counts below would then be read from
  // the wrong one.
  ASSERT_NE(s->_user_class_rec, before);
  EXPECT_EQ(s->_user_class_rec->steps_queued, 1);
  EXPECT_EQ(std::string(s->_user_class_rec->class_rec->name), "short");
  ASSERT_NE(s->_class_rec, nullptr);
  EXPECT_EQ(std::string(s->_class_rec->name), "short");
  EXPECT_EQ(s->ClassPrio, 40);
  EXPECT_EQ(s->state(), Step::IDLE);
  // A class without a stanza admits the step, and the class record still takes the name that was
  // asked for.
  EXPECT_EQ(modify(OWNER, M::JOB_CLASS, id, text_value("nostanza")).answer, 0);
  EXPECT_EQ(s->ClassPrio, 7);   // the "default" stanza's
  EXPECT_EQ(std::string(s->_class_rec->name), "nostanza");
}

// A step that waits on its dependency is counted once (as queued and dependent) after each
// change that puts it back into its queues; a class change moves its counts to the new
// class's records.
TEST_F(ModifyJobTest, AWaitingDependentStepIsCountedOnce) {
  // A dependency needs two steps in one job, which add() does not make, so the job is built by
  // hand. Its number 77 keeps clear of the numbers add() gives out.
  const std::string job = schedd_name + ".77";
  cmJob* j = new cmJob();
  j->set_id(job.c_str());
  j->set_owner(me().c_str());
  j->set_queueDate(1700000000);
  j->set_scheddHost(schedd_name.c_str());
  for (int n = 0; n < 2; ++n) {
    cmStep* s = new cmStep();
    s->set_id((job + "." + std::to_string(n)).c_str());
    s->set_number(n);
    s->set_stepName(string(("s" + std::to_string(n)).c_str()));
    s->set_state(Step::IDLE);
    s->stepVars().set_group("cmdgroup");
    s->stepVars().set_step_class("cmdclass");
    s->stepVars().set_wallClock(3600, 3000);
    // Refers to the first step by the name set above. That step stays idle throughout the test, so
    // the condition is not met and the second step remains NOT_QUEUED.
    if (n == 1) s->set_dependency("s0 == 0");
    s->addNode(new Node());
    j->addStep(s);
  }
  vt_test::intake_job(schedd, j);
  c->processPendingWork();
  const std::string id = job + ".1";
  cmStep* s = step(id);
  ASSERT_EQ(s->state(), Step::NOT_QUEUED);
  UserRec* user = s->_user_rec;
  AuxClassRec* before = s->_user_class_rec;
  // The user's counts are compared with what they were before the changes. The class record can be
  // given in numbers: two steps queued, one of them dependent.
  const int queued = user->steps_queued, dependent = user->dependent_steps_queued;
  ASSERT_EQ(before->steps_queued, 2);
  ASSERT_EQ(before->dependent_steps_queued, 1);
  const struct {
    Who who;
    int type;
    Values values;
  } changes[] = {
      {ADMIN, M::SYSPRIO, int_value(5)},
      {ADMIN, M::WCLIMIT_ADD_MIN, int_value(10)},
      {ADMIN, M::STARTDATE, int_value(0)},
      {ADMIN, M::WALL_CLOCK_LIMIT, limits(9000, 8000)},
  };
  for (const auto& ch : changes) {
    EXPECT_EQ(modify(ch.who, ch.type, id, ch.values).answer, 0) << M::type_text(ch.type);
    // The changes must not release the step either: it still waits on its dependency after each
    // one.
    EXPECT_EQ(s->state(), Step::NOT_QUEUED) << M::type_text(ch.type);
    EXPECT_EQ(user->steps_queued, queued) << M::type_text(ch.type);
    EXPECT_EQ(user->dependent_steps_queued, dependent) << M::type_text(ch.type);
    EXPECT_EQ(before->steps_queued, 2) << M::type_text(ch.type);
    EXPECT_EQ(before->dependent_steps_queued, 1) << M::type_text(ch.type);
  }
  // One of the two steps moves, so the old record goes from two queued and one dependent to one
  // and none, and the new record holds one and one. The user's counts stay, since the owner is the
  // same.
  EXPECT_EQ(modify(OWNER, M::JOB_CLASS, id, text_value("short")).answer, 0);
  EXPECT_EQ(user->steps_queued, queued);
  EXPECT_EQ(user->dependent_steps_queued, dependent);
  EXPECT_EQ(before->steps_queued, 1);
  EXPECT_EQ(before->dependent_steps_queued, 0);
  EXPECT_EQ(s->_user_class_rec->steps_queued, 1);
  EXPECT_EQ(s->_user_class_rec->dependent_steps_queued, 1);
}

// SYSPRIO pinned, a start date, preemptability and the account.
TEST_F(ModifyJobTest, SysprioStartDateAndPreemptability) {
  const std::string id = add({});
  cmStep* s = step(id);
  EXPECT_EQ(modify(ADMIN, M::SYSPRIO, id, int_value(77)).answer, 0);
  EXPECT_EQ(s->sysprio(), 77);
  EXPECT_TRUE(s->flag_is_set(cmStep::SYSPRIO_FIXED));
  // With SYSPRIO_FIXED set, working out the priority again gives the administrator's 77 back and
  // not a computed value.
  EXPECT_EQ(s->calculate_sysprio(), 77);

  const std::string running = add({Step::RUNNING});
  // A running step takes a new priority where it is, without leaving its state.
  EXPECT_EQ(modify(ADMIN, M::SYSPRIO, running, int_value(12)).answer, 0);
  EXPECT_EQ(step(running)->sysprio(), 12);
  EXPECT_EQ(step(running)->state(), Step::RUNNING);

  // An hour ahead of the clock, so the step has to wait and becomes DEFERRED; the date 0 further
  // down removes the wait and makes it IDLE again.
  const int32_t later = static_cast<int32_t>(Clock::now()) + 3600;
  EXPECT_EQ(modify(ADMIN, M::STARTDATE, id, int_value(later)).answer, 0);
  EXPECT_EQ(s->stepVars().start_date(), later);
  EXPECT_EQ(s->state(), Step::DEFERRED);
  EXPECT_EQ(modify(ADMIN, M::STARTDATE, id, int_value(0)).answer, 0);
  EXPECT_EQ(s->state(), Step::IDLE);

  const std::string dstg = add({Step::IDLE, 3600, 3000, StepVars::DSTG_OUT});
  const std::string ckpt = add({Step::IDLE, 3600, 3000, 0, 0, StepVars::CKPT_YES});
  // The rows for the step "id" build on each other, so their order matters: _preemptable goes from
  // 1 to 0, stays 0, returns to 1 and stays 1. Asking for the value a step already has is no
  // error, and the value 5 is accepted but leaves 1 in place.
  const struct {
    const char* what;
    std::string id;
    int value;
    int code;
    int after;
  } rows[] = {
      {"a data stage step", dstg, 1, T::NOT_PREEMPTABLE, 1},
      {"a checkpointable step", ckpt, 1, T::NOT_PREEMPTABLE, 1},
      {"non-preemptable", id, 0, 0, 0},
      {"already not preemptable", id, 0, 0, 0},
      {"preemptable again", id, 1, 0, 1},
      {"already preemptable", id, 1, 0, 1},
      {"another value", id, 5, 0, 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(code_of(modify(ADMIN, M::PREEMPTABLE, r.id, int_value(r.value))), r.code) << r.what;
    EXPECT_EQ(step(r.id)->_preemptable, r.after) << r.what;
  }
  // A reservation holds the running step's machine before the step ends.
  reserve_schedd("mjres.2.r", step(running)->_expected_end_time - 60);
  // The reservation's setup lies 60 seconds before the step's end, so the two overlap and the step
  // has to stay preemptable. The same request goes through below once the reservation is gone,
  // which shows that nothing else stood in its way.
  EXPECT_EQ(code_of(modify(ADMIN, M::PREEMPTABLE, running, int_value(0))), T::NOT_NON_PREEMPTABLE);
  EXPECT_EQ(step(running)->_preemptable, 1);
  release_reservations();
  EXPECT_EQ(modify(ADMIN, M::PREEMPTABLE, running, int_value(0)).answer, 0);
  EXPECT_EQ(step(running)->_preemptable, 0);
}

}  // namespace
