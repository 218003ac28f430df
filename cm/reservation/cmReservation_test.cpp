// The central manager's reservation record: its counter units, owner and group moves,
// reserved machines, text and dump, and the records read from a stream.
#include "cm/reservation/cmReservation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/UserRec.h"
#include "cm/reservation/ReservationPaths.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "tests/support/VtConfigSupport.h"

namespace {

// Destroys a record that nobody has referenced yet: the count goes from zero to one and back, and
// the last release deletes it. A record with another holder would survive.
void delete_ref(cmReservation* r) {
  r->get_ref("test");
  r->rel_ref("test");
}

class cmReservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The users and groups are configured so that the model has a record for each name. alice may
    // have two reservations, as many as a test here gives her at once.
    vt_test::install_config("user alice {\n max_reservations = 2\n}\nuser bob {\n}\ngroup staff {\n}\ngroup dev {\n}\n");
    model = std::make_unique<cmModel>();
    alice = model->do_get_user("alice");
    bob = model->do_get_user("bob");
    staff = model->do_get_group("staff");
    dev = model->do_get_group("dev");
    // The cluster total is static and outlives each model, so the tests compare against its value
    // at the start and not against zero.
    cluster0 = cmReservation::cur_total_reservations;
  }
  void TearDown() override {
    // The index is emptied while the user and group records its reservations may point to still
    // exist; the model that owns those records goes afterwards.
    reservation_paths()->clear();
    vt_test::keep_records(model.get());
    model.reset();
    cmModel::themodel = nullptr;
  }
  // Returns a record holding one "test" reference, which the caller must release. Only the names
  // of owner and group are set; no counter moves until initializeCM finds the records.
  cmReservation* reservation(const char* id, bool occurrence = false) {
    auto* r = new cmReservation();
    r->get_ref("test");
    r->id = id;
    r->owner = "alice";
    r->group = "staff";
    r->occurrence = occurrence;
    return r;
  }
  std::unique_ptr<cmModel> model;
  UserRec *alice = nullptr, *bob = nullptr;
  GroupRec *staff = nullptr, *dev = nullptr;
  int32_t cluster0 = 0;
};

TEST_F(cmReservationTest, CounterUnitsAreTakenOnceAndGivenBackOnce) {
  cmReservation* other = reservation("node1.0.r");
  // A second reservation keeps its unit throughout, so a repeated release would show as alice
  // falling from 1 to 0 instead of staying at 1.
  other->initializeCM(alice, staff);
  cmReservation* r = reservation("node1.1.r");
  r->initializeCM(nullptr, nullptr);   // the records of owner and group
  EXPECT_EQ(r->user_rec, alice);
  EXPECT_EQ(r->group_rec, staff);
  EXPECT_EQ(alice->cur_total_reservations, 2);
  EXPECT_EQ(staff->cur_total_reservations, 2);
  EXPECT_EQ(cmReservation::cur_total_reservations, cluster0 + 2);
  r->initializeCM(nullptr, nullptr);   // never twice
  EXPECT_EQ(alice->cur_total_reservations, 2);
  r->releaseCounters("test");
  r->releaseCounters("test");          // units go once
  EXPECT_EQ(alice->cur_total_reservations, 1);
  EXPECT_EQ(staff->cur_total_reservations, 1);
  EXPECT_EQ(cmReservation::cur_total_reservations, cluster0 + 1);
  // Destruction after releaseCounters must not give the units back again; the cluster total
  // checked below would otherwise drop under its starting value.
  r->rel_ref("test");
  other->releaseCounters("test");
  other->rel_ref("test");
  EXPECT_EQ(cmReservation::cur_total_reservations, cluster0);

  // An occurrence copy, and a reservation never taken in, change no counter.
  cmReservation* occ = reservation("node1.1.r.0", true);
  occ->initializeCM(alice, staff);
  EXPECT_EQ(alice->cur_total_reservations, 0);
  EXPECT_EQ(cmReservation::cur_total_reservations, cluster0);
  occ->rel_ref("test");
  // This record never went through initializeCM, so destroying it has no unit to return.
  reservation("node1.2.r")->rel_ref("test");
  EXPECT_EQ(cmReservation::cur_total_reservations, cluster0);

  // One destroyed while it holds its units gives them back.
  cmReservation* held = reservation("node1.3.r");
  held->initializeCM(alice, staff);
  // The last reference goes without a releaseCounters call, which leaves the destructor to return
  // the units.
  held->rel_ref("test");
  EXPECT_EQ(alice->cur_total_reservations, 0);
  EXPECT_EQ(cmReservation::cur_total_reservations, cluster0);
}

TEST_F(cmReservationTest, OwnerAndGroupMovesCarryTheUnit) {
  cmReservation* r = reservation("node1.1.r");
  r->initializeCM(alice, staff);
  // An empty name with a null record means no change for that part, so alice keeps both the
  // reservation and its unit.
  r->changeReservationOwnerGroup(string(""), nullptr, string(""), nullptr);
  EXPECT_STREQ(r->owner.c_str(), "alice");
  EXPECT_EQ(alice->cur_total_reservations, 1);
  // The old records give up the unit and the new ones take it: alice goes from 1 to 0 and bob from
  // 0 to 1, with staff and dev alike.
  r->changeReservationOwnerGroup(string("bob"), bob, string("dev"), dev);
  EXPECT_STREQ(r->owner.c_str(), "bob");
  EXPECT_STREQ(r->group.c_str(), "dev");
  EXPECT_EQ(alice->cur_total_reservations, 0);
  EXPECT_EQ(bob->cur_total_reservations, 1);
  EXPECT_EQ(staff->cur_total_reservations, 0);
  EXPECT_EQ(dev->cur_total_reservations, 1);
  // The release has to reach the records held now, not those given to initializeCM.
  r->releaseCounters("test");
  EXPECT_EQ(bob->cur_total_reservations, 0);
  EXPECT_EQ(dev->cur_total_reservations, 0);
  r->rel_ref("test");

  cmReservation* occ = reservation("node1.1.r.2", true);
  // An occurrence takes the new names but holds no units, so there is nothing to move.
  occ->changeReservationOwnerGroup(string("bob"), bob, string("dev"), dev);
  EXPECT_STREQ(occ->owner.c_str(), "bob");
  EXPECT_EQ(bob->cur_total_reservations, 0);
  EXPECT_EQ(dev->cur_total_reservations, 0);
  occ->rel_ref("test");
}

TEST_F(cmReservationTest, MachinesAreReservedOnceWithTheirBit) {
  cmReservation* r = reservation("node1.1.r");
  auto* m = new cmMachine();
  m->get_ref("test");
  m->set_name(string("node2"));
  m->index = 3;
  // The second call finds the machine already reserved and the third has no machine; neither may
  // add an entry, a name or a reference.
  r->addMachine(m);
  r->addMachine(m);
  r->addMachine(nullptr);
  EXPECT_EQ(r->resnodespath.count(), 1);
  EXPECT_EQ(r->reserved_nodes.size(), 1);
  // The bit is chosen by the machine's index, 3 here, and not by its place in the list.
  EXPECT_TRUE(r->reservation_bitmap[3]);
  EXPECT_EQ(m->display_ref(), 2);   // the index's reference
  SimpleVector<cmMachine*> list = r->machineList();
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0], m);

  string text;
  r->to_string(text);
  std::string t = text.c_str();
  EXPECT_NE(t.find("\t RES: resnodespath.count() = 1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\t RES: reswaitpath.count() = 0\n\t RES: resrunningstepspath.count() = 0\n"), std::string::npos);
  r->rel_ref("test");
  EXPECT_EQ(m->display_ref(), 1);   // the destroyed index gave its reference back
  m->rel_ref("test");
}

// A list entered at once ends as the same machines entered one by one: names in order,
// each once (a name listed before without its machine included), one index entry, bit and
// reference per machine.
TEST_F(cmReservationTest, AListOfMachinesIsEnteredAsOneByOne) {
  std::vector<cmMachine*> machines;
  for (int i = 0; i < 4; ++i) {
    auto* m = new cmMachine();
    m->get_ref("test");
    m->set_name(string(("lnode" + std::to_string(i)).c_str()));
    // Indexes 10 to 13 differ from the list positions, so a bit set by position would be noticed.
    m->index = 10 + i;
    machines.push_back(m);
  }
  SimpleVector<cmMachine*> list(0, 5);
  // The list holds machines 2 and 0 twice and ends with a null, so both duplicates and empty
  // entries pass through addMachines.
  for (int i : {2, 0, 2, 3, 1, 0}) list.insert(machines[i]);
  list.insert(nullptr);
  cmReservation* bulk = reservation("node1.2.r");
  cmReservation* single = reservation("node1.3.r");
  for (cmReservation* r : {bulk, single}) {
    r->reserved_nodes.insert(string("lnode3"));   // kept name, machine not held
    r->reserved_nodes.insert(string("gone"));
  }
  bulk->addMachines(list);
  for (int i = 0; i < list.size(); ++i) single->addMachine(list[i]);
  auto names = [](cmReservation* r) {
    std::vector<std::string> v;
    for (int i = 0; i < r->reserved_nodes.size(); ++i) v.push_back(r->reserved_nodes[i].c_str());
    return v;
  };
  // The two kept names stay in front. Then lnode2 and lnode0 are added, the second lnode2 is
  // skipped, lnode3 is already named, lnode1 is added and the last lnode0 is skipped.
  EXPECT_EQ(names(bulk), (std::vector<std::string>{"lnode3", "gone", "lnode2", "lnode0", "lnode1"}));
  EXPECT_EQ(names(bulk), names(single));
  // Five names but four machines: "gone" has no machine, while lnode3 gets its entry although its
  // name was there before.
  EXPECT_EQ(bulk->resnodespath.count(), 4);
  EXPECT_EQ(single->resnodespath.count(), 4);
  for (cmMachine* m : machines) {
    EXPECT_TRUE(bulk->reservation_bitmap[m->index]);
    EXPECT_TRUE(single->reservation_bitmap[m->index]);
    EXPECT_EQ(m->display_ref(), 3);   // the test's and one per reservation
  }
  // A fresh reservation: no name listed before.
  cmReservation* fresh = reservation("node1.4.r");
  fresh->addMachines(list);
  // Without earlier names the order is that of first appearance, 2, 0, 3, 1.
  EXPECT_EQ(names(fresh), (std::vector<std::string>{"lnode2", "lnode0", "lnode3", "lnode1"}));
  EXPECT_EQ(fresh->resnodespath.count(), 4);
  for (cmMachine* m : machines) {
    EXPECT_TRUE(fresh->reservation_bitmap[m->index]);
    EXPECT_EQ(m->display_ref(), 4);
  }
  fresh->rel_ref("test");
  bulk->rel_ref("test");
  single->rel_ref("test");
  for (cmMachine* m : machines) {
    EXPECT_EQ(m->display_ref(), 1);
    m->rel_ref("test");
  }
}

TEST_F(cmReservationTest, DumpOnlyUnderItsCategory) {
  char path[] = "/tmp/cmReservationTestXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // mkstemp serves only to find an unused name. The file is removed again so that its existence
  // later proves the dump wrote it.
  unlink(path);
  cmReservation* r = reservation("node1.9.r");
  // print_cmReservation is static and is given only a path, so the reservation must be in the
  // index to be printed.
  reservation_paths()->add(r, false);
  Printer* p = Printer::defPrinter();
  ASSERT_NE(p, nullptr);
  // The default printer is shared by the whole process, so its flags are saved here and put back
  // right after the second dump.
  uint64_t flags = p->flags();
  p->remove_flags(D_DUMP);
  cmReservation::print_cmReservation(path);
  EXPECT_NE(access(path, F_OK), 0);   // no file without the category
  p->add_flags(D_DUMP);
  cmReservation::print_cmReservation(path);
  p->set_flags(flags);
  FILE* f = fopen(path, "r");
  ASSERT_NE(f, nullptr);
  char buf[4096] = {};
  // One byte less than the zeroed buffer is read, so the text stays terminated.
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  unlink(path);
  EXPECT_GT(n, 0u);
  EXPECT_NE(std::string(buf).find("\t RES: id = node1.9.r\n"), std::string::npos);
  r->rel_ref("test");
}

TEST_F(cmReservationTest, RecordsReadHereAreTheCentralManagersOwn) {
  cmReservation* r = reservation("node1.4.r");
  // Both fields get values other than those expected after setData, so the checks can tell a reset
  // from a field left alone. No counter is involved, since initializeCM is not called.
  r->user_rec = alice;
  r->include_first_occurrence = false;
  VtStream out;
  ASSERT_TRUE(out.route(static_cast<Element&>(*r)));
  ASSERT_TRUE(out.endofrecord(1));
  // The bytes written by one stream are read back by another, with no socket between them.
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  Element* e = nullptr;
  ASSERT_TRUE(Element::route_decode(in, e));
  // route_decode creates the object itself; the cast proves that it made a cmReservation and not
  // just the base record.
  auto* got = dynamic_cast<cmReservation*>(e);
  ASSERT_NE(got, nullptr);
  got->get_ref("test");
  EXPECT_STREQ(got->id.c_str(), "node1.4.r");

  // setData takes the data, never the records or the flag.
  r->setData(got);
  EXPECT_EQ(r->user_rec, nullptr);
  EXPECT_TRUE(r->include_first_occurrence);
  // The cast selects the constructor that takes a plain Reservation, not the copy constructor.
  auto* copy_of = new cmReservation(static_cast<const Reservation&>(*got));
  EXPECT_STREQ(copy_of->id.c_str(), "node1.4.r");
  delete_ref(copy_of);
  got->rel_ref("test");
  r->rel_ref("test");
}

}  // namespace
