// The fair share order to a schedd on a connected stream: its record as the schedd reads
// it, and the acknowledgement that decides whether a restored table is merged.
#include "cm/fairshare/FairShareOrderOutbound.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "core/VtStream.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"
#include "model/Machine.h"
#include "net/TransAction.h"
#include "sync/Clock.h"

#include "cm/fairshare/cmFairShareHashtable.h"
#include "cm/model/cmMachine.h"

namespace {

struct Received {
  int code = 0;
  int order = -1;
  std::string table_name;
  int records = -1;
};

// Runs the order against a stand-in schedd that reads it and answers ack (no answer when
// answer is false); the order's status.
int exchange(FairShareOrderOutboundTransaction& tx, int ack, Received& got, bool answer = true) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread schedd([&] {
    VtStream in(fds[1], true);
    in.decode();
    TransActionHeader h;
    int order = -1;
    if (!in.skiprecord() || !h.route(in) || !in.route(order)) return;
    got.code = h.code();
    got.order = order;
    if (order == FairShare::ORDER_RESTORE) {
      string name;
      FairShareHashtable table;
      if (!in.route(name) || !table.routeFastPath(in, "schedd")) return;
      got.table_name = name.c_str();
      got.records = table.count();
    }
    if (!answer) return;   // the stream closes without an answer
    in.encode();
    in.route(ack);
    in.endofrecord(1);
  });
  VtStream out(fds[0], true);
  tx.executeCommand(&out);
  schedd.join();
  return tx.status();
}

FairShareHashtable* restored() {
  auto* t = new FairShareHashtable("FairShareHashtableWithDataRestoredFrom/save/fs");
  for (const char* user : {"alice", "bob"}) {
    FairShareData* d = new FairShareData(string(user), 50, Clock::now(), FairShare::USER, -1, 0);
    t->insert(d->fs_key, d, "test");
  }
  return t;
}

class FairShareOrderOutboundTest : public ::testing::Test {
 protected:
  void SetUp() override { cmFairShareHashtable::install(&global); }
  void TearDown() override {
    cmFairShareHashtable::install(nullptr);
    schedd->rel_ref(nullptr);
  }
  int records() {
    global.readLock("test");
    int n = global.count();
    global.unlock("test");
    return n;
  }
  cmFairShareHashtable global{"globalCMFairShareHashtable"};
  cmMachine* schedd = static_cast<cmMachine*>(Machine::get_machine("fsorder-schedd"));
};

// The record of each order, and what the schedd's answer does: only a RESTORE acknowledged
// with 0 brings the restored records into the central manager's table; an order read but
// not acknowledged has failed (the queue tries it again).
TEST_F(FairShareOrderOutboundTest, RecordAndAcknowledgement) {
  const struct Case {
    int order;
    int ack;
    bool answer;
    int status, records;
  } cases[] = {
      {FairShare::ORDER_RESET, 0, true, 1, 0},   {FairShare::ORDER_RESTORE, -1, true, 1, 0},
      {FairShare::ORDER_RESTORE, 0, false, 0, 0}, {FairShare::ORDER_RESTORE, 0, true, 1, 2},
  };
  for (const Case& k : cases) {
    global.clear("test");
    const bool restore = k.order == FairShare::ORDER_RESTORE;
    FairShareOrderOutboundTransaction tx(k.order, restore ? restored() : nullptr, schedd);
    Received got;
    EXPECT_EQ(exchange(tx, k.ack, got, k.answer), k.status) << k.order << " " << k.ack << " " << k.answer;
    EXPECT_EQ(got.code, 155);
    EXPECT_EQ(got.order, k.order);
    if (restore) {
      EXPECT_EQ(got.table_name, "FairShareHashtableWithDataRestoredFrom/save/fs");
      EXPECT_EQ(got.records, 2);
    } else {
      EXPECT_EQ(got.records, -1) << "RESET carries no table";
    }
    EXPECT_EQ(tx.ack(), k.answer ? k.ack : -1);
    EXPECT_EQ(records(), k.records) << k.order << " " << k.ack << " " << k.answer;
  }
  global.readLock("test");
  const bool from_schedd = global.contributing_schedds.find(string("fsorder-schedd")) != global.contributing_schedds.end();
  global.unlock("test");
  EXPECT_TRUE(from_schedd) << "the restored records are that schedd's contributions";
}

}  // namespace
