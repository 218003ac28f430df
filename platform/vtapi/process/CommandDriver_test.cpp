#include "process/CommandDriver.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "model/VtMachine.h"

namespace {

enum Behaviour { SUCCEED, FAIL_RECORD, THROW, BAD_ALLOC, ASK_AGAIN };

struct Counts {
  int built = 0;
  int destroyed = 0;
  int runs = 0;
};
Counts counts;
Behaviour behaviour = SUCCEED;
bool throw_in_constructor = false;

class FakeTransaction : public InboundTransAction {
 public:
  FakeTransaction(VtStream& s, Machine* m) : InboundTransAction(s, m) {
    if (throw_in_constructor) throw std::bad_alloc();
    ++counts.built;
  }
  ~FakeTransaction() override { ++counts.destroyed; }
  void set_thread_control() override {}
  void do_command() override {
    ++counts.runs;
    switch (behaviour) {
      case SUCCEED: _status = 1; break;
      case FAIL_RECORD: _status = 0; break;
      case THROW: throw std::runtime_error("broken record");
      case BAD_ALLOC: throw std::bad_alloc();
      case ASK_AGAIN: requestReExecute(); break;
    }
  }
};

class CommandDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    counts = Counts{};
    behaviour = SUCCEED;
    throw_in_constructor = false;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    stream = std::make_unique<VtStream>(fds[0]);
    machine = new VtMachine();
    machine->get_ref("test");
  }
  void TearDown() override {
    stream.reset();
    close(fds[0]);
    close(fds[1]);
    machine->rel_ref("test");
  }
  int run() { return CommandDriver<FakeTransaction>::run(*stream, machine, nullptr); }
  int32_t in(TransActionCounter::countType k) { return machine->transactionCounter().getData(k); }

  int fds[2];
  std::unique_ptr<VtStream> stream;
  VtMachine* machine = nullptr;
};

TEST_F(CommandDriverTest, GoodTransactionIsCountedRunAndReleased) {
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(counts.built, 1);
  EXPECT_EQ(counts.runs, 1);
  EXPECT_EQ(counts.destroyed, 1);
  EXPECT_EQ(in(TransActionCounter::TOTAL_IN_TRANSACTIONS), 1);
  EXPECT_EQ(in(TransActionCounter::FAILED_IN_TRANSACTIONS), 0);
}

TEST_F(CommandDriverTest, FailuresFailThatTransactionOnly) {
  for (Behaviour b : {FAIL_RECORD, THROW, BAD_ALLOC, ASK_AGAIN}) {
    counts = Counts{};
    behaviour = b;
    int before = in(TransActionCounter::FAILED_IN_TRANSACTIONS);
    EXPECT_EQ(run(), 0) << b;
    EXPECT_EQ(counts.destroyed, 1) << b;
    EXPECT_EQ(in(TransActionCounter::FAILED_IN_TRANSACTIONS), before + 1) << b;
    if (b == ASK_AGAIN) {
      EXPECT_GT(counts.runs, 1);
      EXPECT_LE(counts.runs, TransAction::MAX_EXECUTIONS);
    }
  }
}

TEST_F(CommandDriverTest, AFailedConstructionIsCountedAsAFailedTransaction) {
  throw_in_constructor = true;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(counts.runs, 0);
  EXPECT_EQ(in(TransActionCounter::TOTAL_IN_TRANSACTIONS), 1);
  EXPECT_EQ(in(TransActionCounter::FAILED_IN_TRANSACTIONS), 1);
}

TEST_F(CommandDriverTest, NullPeerIsRefusedBeforeAnyTransactionExists) {
  EXPECT_EQ(CommandDriver<FakeTransaction>::run(*stream, nullptr, nullptr), 0);
  EXPECT_EQ(counts.built, 0);
}

TEST_F(CommandDriverTest, LostConnectionMakesTheResultZero) {
  VtStream unconnected;  // a memory stream: no connection
  EXPECT_EQ(CommandDriver<FakeTransaction>::run(unconnected, machine, nullptr), 0);
  EXPECT_EQ(counts.runs, 1);
  EXPECT_EQ(in(TransActionCounter::FAILED_IN_TRANSACTIONS), 0);
}

}  // namespace
