/*
 * Checks a machine record's version lock, its trace lines and its reference counts, and the
 * process-wide machine directory. The trace tests switch on one category, clear the captured
 * lines, run a call and then inspect what was printed. The directory tests count references by
 * hand and take their names out again, because the directory is shared by the whole process.
 */
#include "model/Machine.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "log/Printer.h"
#include "core/VtStream.h"
#include "sync/Thread.h"

namespace {

using MachineVersion = vt_test::PrinterCaptureTest;

TEST_F(MachineVersion, ReadUnderProtocolLockWithTraces) {
  Machine* m = new Machine();
  // A new record starts at count 0, so this reference is the one the closing rel_ref drops to
  // delete it.
  m->get_ref("test");
  m->set_name("peerhost");
  m->setLastKnownVersion(99);

  p->set_flags(D_LOCKING);
  lines.clear();
  EXPECT_EQ(99, m->getLastKnownVersion());
  // An ASSERT, since the checks below index the three lines: attempt, grant and release.
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(0u, lines[0].find("LOCK: (int Machine::getLastKnownVersion()) Attempting to lock "
                              "protocol lock for read.  Current state is "));
  EXPECT_EQ(0u, lines[1].find("int Machine::getLastKnownVersion() : Got protocol lock read "
                              "lock.  state = "));
  EXPECT_EQ(0u, lines[2].find("LOCK: (int Machine::getLastKnownVersion()) Releasing lock on "
                              "protocol lock.  state = "));

  // Nothing is traced without the lock category.
  p->set_flags(0);
  lines.clear();
  m->setLastKnownVersion(212);
  EXPECT_EQ(212, m->getLastKnownVersion());
  EXPECT_EQ(0, count_containing("protocol lock"));
  m->rel_ref("test");
}

// The peer version rule: a thread's peer machine answers under its protocol lock; a
// thread without a peer writes the newest form.
TEST_F(MachineVersion, PeerOfTheCallingThread) {
  ASSERT_NE(VtStream::_peerVersionFcn, nullptr);   // installed by the model
  Machine* m = new Machine();
  m->get_ref("test");
  m->setLastKnownVersion(99);
  int without_peer = -1, with_peer = -1, traced = 0;
  p->set_flags(D_LOCKING);
  std::thread t([&] {
    Thread self;
    Thread::adopt(&self);
    without_peer = peer_protocol_version();
    self.set_peer(m);
    // Drops whatever was traced before this point, so the count covers only the version read made
    // with a peer set.
    lines.clear();
    with_peer = peer_protocol_version();
    traced = count_containing("(int Machine::getLastKnownVersion())");
    // The thread object is a local of this lambda and must be detached before it is destroyed.
    Thread::adopt(nullptr);
  });
  t.join();
  EXPECT_EQ(VT_PROTOCOL_VERSION, without_peer);
  EXPECT_EQ(99, with_peer);
  EXPECT_EQ(2, traced);   // attempt and release; the "Got" line starts with the holder
  m->rel_ref("test");
}

TEST_F(MachineVersion, ReferenceTracesNameTheHolder) {
  Machine* m = new Machine();
  m->set_name("refhost");
  p->set_flags(D_REFCOUNT);
  lines.clear();
  EXPECT_EQ(1, m->get_ref("holder A"));
  // The traced name is checked from the captured lines afterwards, because m is gone once this
  // returns.
  EXPECT_EQ(0, m->rel_ref(nullptr));   // deletes the record
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("+REF(MACHINE): refhost: count incremented to 1, label holder A.\n", lines[0]);
  EXPECT_EQ("-REF(MACHINE): refhost: count decremented to 0, label NULL.\n", lines[1]);
}

// Counts constructions and destructions, which shows that the hook was used and exactly when a
// record is freed.
class CountedMachine : public Machine {
 public:
  CountedMachine() { ++made; }
  ~CountedMachine() override { ++gone; }
  static inline int made = 0;
  static inline int gone = 0;
};

Machine* alloc_counted() { return new CountedMachine(); }

TEST(MachineDirectory, GetCreatesOnceFindDoesNot) {
  // The hook is static and shared by the process, so it is saved here and put back at the end.
  Machine* (*saved)() = Machine::_allocFcn;
  Machine::_allocFcn = &alloc_counted;
  CountedMachine::made = CountedMachine::gone = 0;

  EXPECT_EQ(nullptr, Machine::find_machine("dir-b"));
  EXPECT_EQ(nullptr, Machine::get_machine(""));
  EXPECT_EQ(nullptr, Machine::get_machine(nullptr));
  EXPECT_EQ(nullptr, Machine::get_machine("bad host"));
  // 256 characters is one past the limit. The longest valid name goes to validName alone, so that
  // no record is filed for it.
  EXPECT_EQ(nullptr, Machine::get_machine(std::string(256, 'a').c_str()));
  EXPECT_TRUE(Machine::validName(std::string(255, 'a').c_str()));

  Machine* b = Machine::get_machine("dir-b");
  ASSERT_NE(nullptr, b);
  EXPECT_NE(nullptr, dynamic_cast<CountedMachine*>(b));
  Machine* a = Machine::get_machine("dir-a");
  Machine* b2 = Machine::get_machine("dir-b");
  EXPECT_EQ(b, b2);
  // Three successful get_machine calls used two names, and the refused names before them created
  // nothing.
  EXPECT_EQ(2, CountedMachine::made);
  // Directory reference plus two callers.
  EXPECT_EQ(3, b->display_ref());

  Machine* found = Machine::find_machine("dir-a", 1);
  EXPECT_EQ(a, found);
  EXPECT_EQ(3, a->display_ref());

  // Name order, read under MachineSync.
  std::vector<std::string> names;
  Machine::MachineSync.pr();
  MachineNamePath::cursor_t cur(0, 5);
  for (Machine* m = Machine::machineNamePath.first(cur); m; m = Machine::machineNamePath.next(cur))
    if (std::string(m->name().c_str()).rfind("dir-", 0) == 0) names.push_back(m->name().c_str());
  // Lock 0, because this thread already holds MachineSync for the walk.
  EXPECT_EQ(nullptr, Machine::find_machine("dir-c", 0));
  Machine::MachineSync.v();
  EXPECT_EQ((std::vector<std::string>{"dir-a", "dir-b"}), names);

  // Leaving the directory releases its reference; the last caller's release frees it.
  Machine::MachineSync.p();
  EXPECT_EQ(1, Machine::machineNamePath.remove(a));
  // The record is still alive for this second call: the callers' references a and found outlast
  // the directory's.
  EXPECT_EQ(0, Machine::machineNamePath.remove(a));
  EXPECT_EQ(1, Machine::machineNamePath.remove(b));
  Machine::MachineSync.v();
  EXPECT_EQ(nullptr, Machine::find_machine("dir-a"));
  a->rel_ref("test");
  found->rel_ref("test");
  b->rel_ref("test");
  // Each record stood at 3 and fell to 2 on removal. Two releases have freed dir-a, while dir-b
  // still has the reference of b2.
  EXPECT_EQ(1, CountedMachine::gone);
  b2->rel_ref("test");
  EXPECT_EQ(2, CountedMachine::gone);

  Machine::_allocFcn = saved;
}

TEST(MachineDirectory, ConcurrentGetFilesOneRecord) {
  std::vector<Machine*> got(8, nullptr);
  std::vector<std::thread> ts;
  // i is captured by value and the vector is already full size, so each thread writes a slot of
  // its own without a lock.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&got, i] { got[i] = Machine::get_machine("race"); });
  for (auto& t : ts) t.join();
  for (Machine* m : got) EXPECT_EQ(got[0], m);
  Machine* m = got[0];
  // Eight callers plus the directory; a second record for the name would have split this count.
  EXPECT_EQ(9, m->display_ref());
  Machine::MachineSync.p();
  Machine::machineNamePath.remove(m);
  Machine::MachineSync.v();
  for (Machine* x : got) x->rel_ref("test");
}

}  // namespace
