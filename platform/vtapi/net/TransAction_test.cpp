#include "net/TransAction.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "core/VtStream.h"

namespace {

// A transaction whose do_command behaves as told and counts its runs.
class ScriptedTransaction : public TransAction {
 public:
  enum Mode { SUCCEED, FAIL_STATUS, ASK_AGAIN_ONCE, ASK_AGAIN_ALWAYS, THROW_ERROR, THROW_BAD_ALLOC };
  ScriptedTransaction(Mode m, bool* destroyed = nullptr)
      : TransAction(9), _mode(m), _destroyed(destroyed) {}
  ~ScriptedTransaction() override {
    if (_destroyed) *_destroyed = true;
  }
  void set_thread_control() override {}   // the tests do not need the run-control token
  void do_command() override {
    ++runs;
    switch (_mode) {
      case SUCCEED: break;
      case FAIL_STATUS: _status = 0; break;
      case ASK_AGAIN_ONCE: if (runs == 1) requestReExecute(); break;
      case ASK_AGAIN_ALWAYS: requestReExecute(); break;
      case THROW_ERROR: throw std::runtime_error("broken record");
      case THROW_BAD_ALLOC: throw std::bad_alloc();
    }
  }
  int runs = 0;

 private:
  Mode _mode;
  bool* _destroyed;
};

int drive(TransAction& t) {
  int calls = 0;
  while (!t.reExecute()) ++calls;
  return calls + 1;
}

TEST(TransAction, ReferenceCountDeletesAtZero) {
  bool destroyed = false;
  auto* t = new ScriptedTransaction(ScriptedTransaction::SUCCEED, &destroyed);
  EXPECT_EQ(t->display_ref(), 0);
  EXPECT_EQ(t->get_ref("first holder"), 1);
  EXPECT_EQ(t->get_ref(nullptr), 2);
  EXPECT_EQ(t->rel_ref("first holder"), 1);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(t->rel_ref(nullptr), 0);
  EXPECT_TRUE(destroyed);
}

TEST(TransActionDeathTest, ReleaseBelowZeroStopsTheProcess) {
  EXPECT_DEATH(
      {
        auto* t = new ScriptedTransaction(ScriptedTransaction::SUCCEED);
        t->rel_ref(nullptr);
      },
      "below zero");
}

struct RunCase {
  ScriptedTransaction::Mode mode;
  int driver_calls;   // reExecute calls until it answers done
  int runs;           // do_command runs
  int status;
};

class TransActionRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(TransActionRuns, EndsWithBoundedRunsAndTheRightStatus) {
  const RunCase& c = GetParam();
  ScriptedTransaction t(c.mode);
  EXPECT_EQ(drive(t), c.driver_calls);
  EXPECT_EQ(t.runs, c.runs);
  EXPECT_EQ(t.status(), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TransActionRuns,
    ::testing::Values(RunCase{ScriptedTransaction::SUCCEED, 1, 1, 1},
                      RunCase{ScriptedTransaction::FAIL_STATUS, 1, 1, 0},
                      RunCase{ScriptedTransaction::ASK_AGAIN_ONCE, 2, 2, 1},
                      // A transaction that always asks again is stopped and fails.
                      RunCase{ScriptedTransaction::ASK_AGAIN_ALWAYS, TransAction::MAX_EXECUTIONS,
                              TransAction::MAX_EXECUTIONS, 0},
                      // An exception fails this transaction only; it is not run again.
                      RunCase{ScriptedTransaction::THROW_ERROR, 1, 1, 0},
                      RunCase{ScriptedTransaction::THROW_BAD_ALLOC, 1, 1, 0}));

TEST(TransActionHeader, RoundTripsOnARecord) {
  VtStream out;
  TransActionHeader h;
  h.route_word = (3 << 28) | (2 << 24) | 133;
  h.version = VT_PROTOCOL_VERSION;
  h.origin = 3;
  ASSERT_TRUE(h.route(out));
  ASSERT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  TransActionHeader r;
  ASSERT_TRUE(r.route(in));
  EXPECT_EQ(r.code(), 133);
  EXPECT_EQ(r.route_word, h.route_word);
  EXPECT_EQ(r.version, VT_PROTOCOL_VERSION);
  EXPECT_EQ(r.origin, 3);
}

TEST(TransActionHeader, ShortRecordFailsToRead) {
  VtStream out;
  int only_one = 7;
  ASSERT_TRUE(xdr_int(out.xdr(), &only_one));
  ASSERT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  TransActionHeader r;
  EXPECT_FALSE(r.route(in));
}

}  // namespace
