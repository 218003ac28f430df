/*
 * Runs the reservation store against real files in a temporary directory, then checks the decoders
 * of the remove and bind orders, the forwarding of a make request and the filling in of its
 * requester. The store tests share a fixture whose restart() builds a new spool and store over the
 * same directory, so what they find afterwards came from disk alone. Reservations are reference
 * counted: a test releases its own "test" reference, and also the one that find() hands out. The
 * order and forwarding tests need no store; they work on byte buffers and socket pairs.
 */
#include "peers/schedd/ScheddReservations.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/VtTestSupport.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "model/Reservation.h"
#include "model/ReservationRc.h"
#include "model/ReservationRequests.h"
#include "net/PeerIdentity.h"
#include "net/TransAction.h"
#include "peers/schedd/ScheddReservationRequests.h"
#include "peers/schedd/ScheddSpool.h"
#include "util/Vector.h"

namespace {

// Gives "" for a file that does not exist as well as for an empty one, so a test can compare with
// "" to show that nothing was written.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

// Counts newlines, so a last line without one is not counted; history lines carry their own
// newline.
int lines_of(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// A reservation of schedd host "host" with number n; recurring with a daily schedule.
Reservation* sample(int32_t n, bool recurring = false, const char* host = "host") {
  Reservation* r = new Reservation();
  SimpleVector<string> none(0, 5);
  r->setReservationAttributes(host, n, host, "alice", "staff", 2000000000, 3600, 0, none, none,
                              Reservation::WAITING, recurring ? 2100000000 : -1,
                              recurring ? "0 10 * * *" : "", recurring ? 1 : 0, 0, 0);
  r->reserved_nodes.insert("node2");
  // The caller owns this reference and gives it back with rel_ref("test"). The store keeps a
  // reference of its own, so a test may release its one right after store() and the held
  // reservation stays.
  r->get_ref("test");
  return r;
}

// The occurrence copy oid of r.
Reservation* occurrence_of(Reservation* r, int32_t oid) {
  Reservation* c = new Reservation();
  c->setData(r);
  // setData() has filled the copy from the parent, so what makes the parent recurring is undone
  // from here on: no first occurrence, one-time, no recurrence rule.
  c->setFirstOccurrence(nullptr);
  // For parent "host.2.r" and oid 3 the id becomes "host.2.r.3", the form by which the store tells
  // an occurrence copy from a whole reservation.
  c->id = (std::string(r->id.c_str()) + "." + std::to_string(oid)).c_str();
  c->occurrence = true;
  c->recurring = Reservation::ONE_TIME;
  c->recurrence = "";
  c->current_occurrence_id = oid;
  c->get_ref("test");
  return c;
}

class ScheddReservationsTest : public vt_test::PrinterCaptureTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    // Has to come before a reservation is encoded or decoded, since reading one back from a file
    // or stream goes through the registered routing.
    register_reservation_routing();
    ASSERT_TRUE(dir.ok());
    spool = std::make_unique<ScheddSpool>(dir.path());
    store = std::make_unique<ScheddReservations>(*spool, "host");
    ScheddReservations::configure(nullptr);
  }
  // The schedd restarts: a new spool and store over the same directory.
  void restart() {
    // The store keeps a plain reference to the spool, so it goes first; replacing the spool under
    // a live store would leave that reference dangling.
    store.reset();
    spool = std::make_unique<ScheddSpool>(dir.path());
    store = std::make_unique<ScheddReservations>(*spool, "host");
    store->recover();
  }
  // The order of these three members matters: they are destroyed in reverse, the store before the
  // spool it refers to, and the spool before its directory.
  vt_test::TempDir dir{"schedd_res"};
  std::unique_ptr<ScheddSpool> spool;
  std::unique_ptr<ScheddReservations> store;
};

// The ids are tried at the edges of the number: 2147483647 is the largest int32_t and is accepted,
// one more gives 0 instead of wrapping. "01" is refused, so a number has a single spelling and a
// single file name. An occurrence id such as "host.1.r.3" gives 0 too.
TEST_F(ScheddReservationsTest, NumbersOfThisScheddOnly) {
  const struct {
    const char* id;
    int32_t number;
  } cases[] = {
      {"host.1.r", 1},        {"host.2147483647.r", 2147483647},
      {"host.0.r", 0},        {"host.01.r", 0},
      {"host.2147483648.r", 0}, {"other.1.r", 0},
      {"host.1", 0},          {"host.1.r.3", 0},
      {"host.../x.r", 0},     {"hostx.1.r", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.number, store->numberOf(c.id)) << c.id;
}

TEST_F(ScheddReservationsTest, ANumberIsNeverGivenTwiceAcrossARestart) {
  std::string why;
  EXPECT_EQ(1, store->takeNumber(why));
  EXPECT_EQ(2, store->takeNumber(why));
  // No reservation was stored under either: the number file alone carries them.
  restart();
  EXPECT_EQ(3, store->takeNumber(why)) << why;
  // A reservation file above the stored number moves the numbering past it.
  Reservation* r = sample(9);
  // The next number is 4 at this point, and storing number 9 is still accepted: a reservation need
  // not carry a number that this store object gave out.
  ASSERT_EQ(0, store->store(r, why)) << why;
  r->rel_ref("test");
  // With the number file gone, the file of reservation 9 is the only evidence left, and recover()
  // has to continue at 9 + 1 = 10.
  ASSERT_EQ(0, ::unlink(dir.file(ScheddReservations::NEXT_NUMBER_FILE).c_str()));
  restart();
  EXPECT_EQ(10, store->takeNumber(why));
}

TEST_F(ScheddReservationsTest, StoredReservationsComeBackAfterARestart) {
  std::string why;
  Reservation* one = sample(1);
  Reservation* rec = sample(2, true);
  ASSERT_EQ(0, store->store(one, why)) << why;
  ASSERT_EQ(0, store->store(rec, why)) << why;
  // A later copy from the central manager replaces the stored one.
  Reservation* newer = sample(1);
  // The count and the state differ from those of the first copy, so the checks after the restart
  // can tell which of the two files survived.
  newer->update_count = 7;
  newer->state = Reservation::ACTIVE;
  ASSERT_EQ(0, store->store(newer, why)) << why;
  // An occurrence copy becomes the first occurrence of its reservation.
  Reservation* copy = occurrence_of(rec, 3);
  ASSERT_EQ(0, store->store(copy, why)) << why;
  restart();
  // Two ids for four stores: the newer copy replaced number 1, and the occurrence copy went into
  // number 2 instead of getting an entry of its own.
  EXPECT_EQ((std::vector<std::string>{"host.1.r", "host.2.r"}), store->ids());
  Reservation* back = store->find("host.1.r");
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(7, back->update_count);
  EXPECT_EQ(Reservation::ACTIVE, back->state);
  // find() took this reference under its own label, and the caller has to release it under the
  // same one.
  back->rel_ref("ScheddReservations::find");
  Reservation* r2 = store->find("host.2.r");
  ASSERT_NE(nullptr, r2);
  EXPECT_TRUE(r2->isRecurring());
  ASSERT_NE(nullptr, r2->first_occurrence);
  EXPECT_STREQ("host.2.r.3", r2->first_occurrence->id.c_str());
  EXPECT_EQ(3, r2->first_occurrence->current_occurrence_id);
  r2->rel_ref("ScheddReservations::find");
  for (Reservation* r : {one, rec, newer, copy}) r->rel_ref("test");
}

TEST_F(ScheddReservationsTest, ReservationsItDoesNotStoreAreRefused) {
  std::string why;
  Reservation* other = sample(1, false, "other");
  EXPECT_EQ(-1, store->store(other, why));
  EXPECT_NE(std::string::npos, why.find("belongs to the schedd on other")) << why;
  // A path in the id never names a file.
  Reservation* bad = sample(1);
  // Set after the attributes, which would have built a well-formed id. numberOf() gives 0 for it,
  // so no file name can be made from it.
  bad->id = "host.../../x.r";
  EXPECT_EQ(-1, store->store(bad, why));
  // An occurrence of a reservation not held.
  Reservation* parent = sample(5, true);
  // The parent serves only to derive the id "host.5.r.1"; it is not stored, so the occurrence has
  // nothing to be attached to.
  Reservation* orphan = occurrence_of(parent, 1);
  EXPECT_EQ(-1, store->store(orphan, why));
  EXPECT_EQ(0u, store->count());
  EXPECT_TRUE(spool->namesWithPrefix(ScheddReservations::FILE_PREFIX).empty());
  for (Reservation* r : {other, bad, parent, orphan}) r->rel_ref("test");
}

TEST_F(ScheddReservationsTest, RemoveOrdersEndAReservationOrRecordItsOccurrences) {
  const std::string history = dir.file("reservation_history");
  // The history path is static, shared by all stores and outliving the fixture, so it is cleared
  // at the end for the tests that follow.
  ScheddReservations::setHistoryFile(history);
  const struct {
    const char* name;
    bool recurring;
    const char* id;          // the order's id ("%" stands for the reservation's)
    int32_t type;
    std::vector<int32_t> occurrences;
    bool kept;
    std::vector<int32_t> ended;
  } cases[] = {
      {"one-time", false, "%", 0, {}, false, {}},
      {"recurring, no occurrence ids", true, "%", 1, {}, false, {}},
      {"recurring, later occurrences cancelled", true, "%", 1, {4, 5}, true, {4, 5}},
      {"an occurrence copy ended", true, "%.2", 0, {}, true, {2}},
      {"an occurrence copy with its pending ids", true, "%.2", 0, {2, 3}, true, {2, 3}},
  };
  int32_t n = 0;
  for (const auto& c : cases) {
    // The cases run one after another on the same store, so each takes its own number. The restart
    // at the end then sees what all five left behind.
    ++n;
    ::unlink(history.c_str());
    std::string why;
    Reservation* r = sample(n, c.recurring);
    ASSERT_EQ(0, store->store(r, why)) << why;
    std::string id = c.id;
    // Only the leading "%" is replaced: "%.2" in the fourth case becomes "host.4.r.2". That order
    // lists no occurrences, so the 2 recorded as ended comes from the id itself.
    id.replace(0, 1, r->id.c_str());
    ASSERT_EQ(0, store->removeOrder(id, 2000003600, c.type, c.occurrences, true, why)) << c.name;
    // The same order again (a lost acknowledgement) changes nothing and writes no line.
    ASSERT_EQ(0, store->removeOrder(id, 2000003600, c.type, c.occurrences, true, why)) << c.name;
    Reservation* held = store->find(r->id.c_str());
    EXPECT_EQ(c.kept, held != nullptr) << c.name;
    if (held) held->rel_ref("ScheddReservations::find");
    EXPECT_EQ(c.ended, store->ended(r->id.c_str())) << c.name;
    struct stat st;
    EXPECT_EQ(c.kept, ::stat(dir.file("reservation." + std::to_string(n)).c_str(), &st) == 0)
        << c.name;
    const std::string text = slurp(history);
    // A kept reservation has one line for each ended occurrence, so {4, 5} gives 2; a reservation
    // ended as a whole has 1. The order was given twice, so a repeat that wrote again would double
    // these counts.
    EXPECT_EQ(c.kept ? static_cast<int>(c.ended.size()) : 1, lines_of(text)) << c.name << text;
    EXPECT_EQ(0u, text.find("1|" + std::string(r->id.c_str()) + "|")) << text;
    r->rel_ref("test");
  }
  // What was recorded stays recorded across a restart.
  restart();
  // Numbers 1 and 2 were ended as a whole and must not come back; number 3 returns with its ended
  // occurrences, which are therefore part of its file.
  EXPECT_EQ((std::vector<int32_t>{4, 5}), store->ended("host.3.r"));
  EXPECT_EQ((std::vector<std::string>{"host.3.r", "host.4.r", "host.5.r"}), store->ids());
  ScheddReservations::setHistoryFile("");
}

TEST_F(ScheddReservationsTest, HistoryLinesFollowTheSwitch) {
  const std::string history = dir.file("reservation_history");
  ScheddReservations::setHistoryFile(history);
  std::string why;
  Reservation* r = sample(1, true);
  ASSERT_EQ(0, store->store(r, why));
  // Accounting off: recorded, nothing written.
  ASSERT_EQ(0, store->removeOrder("host.1.r.0", 1, 0, {}, false, why));
  // 0 is a valid occurrence id, not a sign for "none": the order for "host.1.r.0" records it.
  EXPECT_EQ((std::vector<int32_t>{0}), store->ended("host.1.r"));
  EXPECT_EQ("", slurp(history));
  // A history file that is a link is not written through.
  ASSERT_EQ(0, ::symlink(dir.file("elsewhere").c_str(), history.c_str()));
  EXPECT_EQ(-1, ScheddReservations::appendHistory(history, "x\n", why));
  struct stat st;
  // stat() follows links, so this looks at the target itself. The link was dangling, and a plain
  // open with O_CREAT would have created the file behind it.
  EXPECT_NE(0, ::stat(dir.file("elsewhere").c_str(), &st));
  ScheddReservations::setHistoryFile("");
  r->rel_ref("test");
}

TEST_F(ScheddReservationsTest, AnUnreadableFileGoesToBad) {
  std::string why;
  Reservation* r = sample(1);
  ASSERT_EQ(0, store->store(r, why));
  r->rel_ref("test");
  {
    std::ofstream(dir.file("reservation.2"), std::ios::binary) << "not a reservation";
    // Looks like a write cut short before its rename. It must not come back as reservation 3, and
    // the ids checked below show that it does not.
    std::ofstream(dir.file("reservation.3.tmp"), std::ios::binary) << "half";
  }
  // A file whose reservation is not the one its name says.
  ASSERT_EQ(0, ::link(dir.file("reservation.1").c_str(), dir.file("reservation.4").c_str()));
  restart();
  EXPECT_EQ(std::vector<std::string>{"host.1.r"}, store->ids());
  struct stat st;
  EXPECT_EQ(0, ::stat(dir.file("bad/reservation.2").c_str(), &st));
  EXPECT_EQ(0, ::stat(dir.file("bad/reservation.4").c_str(), &st));
  // Numbers of unreadable files were given out: never again.
  EXPECT_EQ(5, store->nextNumber());
}

// A spool whose syncs fail once asked to.
class FailingSpool : public ScheddSpool {
 public:
  using ScheddSpool::ScheddSpool;
  // The writer has to stop here, while this class still exists. Left to the base destructor, it
  // could call syncData() after the override and the flag are gone.
  ~FailingSpool() override { stopWriter(); }
  std::atomic<bool> fail{false};

 protected:
  int syncData(int fd, SyncTarget target) override {
    // Only the sync of a file's data is made to fail; other targets go to the real sync. The new
    // content is thus refused before it can be renamed over the old file.
    if (fail && target == SYNC_FILE) {
      errno = EIO;
      return -1;
    }
    return ScheddSpool::syncData(fd, target);
  }
};

TEST_F(ScheddReservationsTest, AFailedStoreLeavesTheOldContentAndIsNotAcknowledged) {
  FailingSpool sp(dir.path());
  ScheddReservations st(sp, "host");
  std::string why;
  Reservation* r = sample(1);
  ASSERT_EQ(0, st.store(r, why));
  // The bytes of the first, acknowledged store. The refused one must leave exactly these, not
  // merely some readable reservation.
  const std::string before = slurp(dir.file("reservation.1"));
  sp.fail = true;
  Reservation* newer = sample(1);
  newer->update_count = 9;
  EXPECT_EQ(-1, st.store(newer, why));
  EXPECT_EQ(before, slurp(dir.file("reservation.1")));
  // A number that cannot be stored is not given.
  EXPECT_EQ(0, st.takeNumber(why));
  r->rel_ref("test");
  newer->rel_ref("test");
}

TEST_F(ScheddReservationsTest, AScheddKilledMidStoreLeavesTheOldOrTheNewContent) {
  std::string why;
  Reservation* first = sample(1);
  ASSERT_EQ(0, store->store(first, why));
  first->rel_ref("test");
  // Both are dropped before fork(), because a child gets only the calling thread: a spool created
  // earlier would have no writer there. It also leaves the child as the only one writing to the
  // directory.
  store.reset();
  spool.reset();
  int acks[2];
  ASSERT_EQ(0, pipe(acks));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(acks[0]);
    ScheddSpool sp(dir.path());
    ScheddReservations st(sp, "host");
    st.recover();
    for (int32_t count = 1;; ++count) {
      Reservation* r = sample(1);
      r->update_count = count;
      std::string w;
      // _exit() ends the child without running the test framework's exit handlers or destructors
      // copied from the parent. The codes 2 and 3 also let the parent see that the child ended by
      // itself and was not killed.
      if (st.store(r, w) != 0) _exit(2);
      r->rel_ref("test");
      // Acknowledged: on disk.
      if (::write(acks[1], &count, sizeof count) != sizeof count) _exit(3);
    }
  }
  ::close(acks[1]);
  // acked is the last count read from the pipe. The child writes a count only after store() has
  // returned 0, so whatever is read here must be on disk.
  int32_t acked = 0, got = 0;
  // Killed once a few stores are acknowledged, in the middle of the next ones.
  while (acked < 20 && ::read(acks[0], &got, sizeof got) == sizeof got) acked = got;
  ::kill(child, SIGKILL);
  // The pipe is read again after the child is gone, because acknowledgements may still be waiting
  // in it. That loop ends only because the parent closed its own write end; otherwise read() would
  // block.
  int status = 0;
  ::waitpid(child, &status, 0);
  while (::read(acks[0], &got, sizeof got) == sizeof got) acked = got;
  ::close(acks[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  restart();
  Reservation* back = store->find("host.1.r");
  ASSERT_NE(nullptr, back);
  EXPECT_GE(back->update_count, acked);
  // The child stores one count at a time, so at most one store can be on disk without its
  // acknowledgement. With 20 acknowledged, the file holds 20 or 21; less would be a lost store.
  EXPECT_LE(back->update_count, acked + 1);
  back->rel_ref("ScheddReservations::find");
  EXPECT_TRUE(spool->namesWithPrefix("bad").empty());
}

TEST_F(ScheddReservationsTest, TheExchangeSendsEveryHeldReservationThenTheMarker) {
  std::string why;
  for (int n = 1; n <= 3; ++n) {
    Reservation* r = sample(n, n == 2);
    ASSERT_EQ(0, store->store(r, why));
    r->rel_ref("test");
  }
  VtStream out;
  out.encode();
  int count = 0;
  ASSERT_EQ(1, store->routeAll(out, count));
  EXPECT_EQ(3, count);
  // Reads the very bytes that routeAll() produced, so this stream depends on the buffer of out,
  // which stays in scope.
  VtStream in(out.buffer().data(), out.buffer().size());
  in.decode();
  ASSERT_TRUE(in.skiprecord());
  std::vector<std::string> ids;
  for (;;) {
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(in, e) && e);
    // The integer element is the end marker. The reader is told no count beforehand and finds the
    // end by the type of the element alone.
    if (e->type() == VT_TYPE_INT) {
      Context::discard(e);
      break;
    }
    Reservation* r = dynamic_cast<Reservation*>(e);
    ASSERT_NE(nullptr, r);
    // The id is copied into a std::string before the element is discarded, since it belongs to the
    // reservation.
    ids.push_back(r->id.c_str());
    Context::discard(e);
  }
  EXPECT_EQ((std::vector<std::string>{"host.1.r", "host.2.r", "host.3.r"}), ids);
}

TEST(ScheddReservationOrders, BadOrdersAreRefusedBeforeAnythingChanges) {
  // Builds the bytes of a remove order as a sender would, one record after encode(). The end time
  // goes out as 32 bits, while the reader hands it back as int64_t.
  auto remove_order = [](const std::string& id, int32_t type, std::vector<int32_t> occ,
                         bool huge = false) {
    VtStream s;
    s.encode();
    string i(id.c_str());
    int32_t end = 5;
    s.route(i);
    s.route(end);
    s.route(type);
    Vector<int32_t> v(0, 5);
    for (int32_t o : occ) v.insert(o);
    // Announces 1 << 30 = 1073741824 occurrence ids and sends none. The reader has to refuse the
    // count itself, before making room for about 4 GiB of integers.
    if (huge) {
      int32_t count = 1 << 30, inc = 5;
      s.route(count);
      s.route(inc);
    } else {
      v.route(s);
    }
    s.endofrecord(1);
    return std::string(s.buffer().data(), s.buffer().size());
  };
  const struct {
    std::string bytes;
    int ok;
  } cases[] = {
      {remove_order("host.1.r", 0, {}), 1},
      {remove_order("host.1.r", 1, {3, 4}), 1},
      {remove_order("host.1.r", 2, {}), 0},
      {remove_order("", 0, {}), 0},
      {remove_order("host.1.r", 1, {-1}), 0},
      {remove_order("host.1.r", 1, {}, true), 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    VtStream s(c.bytes.data(), c.bytes.size());
    s.decode();
    // The result is ignored on purpose of the empty input: there is no record to skip to, and
    // readRemoveOrder() itself has to report 0.
    s.skiprecord();
    std::string id;
    int64_t end = 0;
    int32_t type = -1;
    std::vector<int32_t> occ;
    const char* why = nullptr;
    EXPECT_EQ(c.ok, ScheddReservationCommands::readRemoveOrder(s, id, end, type, occ, why))
        << c.bytes.size();
  }
  auto bind_order = [](const char* step, const char* res, int32_t method) {
    VtStream s;
    s.encode();
    string a(step), b(res);
    s.route(a);
    s.route(b);
    s.route(method);
    s.endofrecord(1);
    return std::string(s.buffer().data(), s.buffer().size());
  };
  const struct {
    std::string bytes;
    int ok;
    // Tells the two refusals apart, as they are answered differently: method 3 sets it (-18), an
    // empty step id does not (-5). An empty reservation id is accepted, since it unbinds the step.
    bool method_bad;
  } binds[] = {
      {bind_order("host.3.0", "host.1.r", 4), 1, false},
      {bind_order("host.3.0", "", 0), 1, false},
      {bind_order("host.3.0", "host.1.r", 3), 0, true},
      {bind_order("", "host.1.r", 4), 0, false},
  };
  for (const auto& c : binds) {
    VtStream s(c.bytes.data(), c.bytes.size());
    s.decode();
    s.skiprecord();
    std::string step, res;
    int32_t method = -1;
    const char* why = nullptr;
    bool method_bad = false;
    EXPECT_EQ(c.ok, ScheddReservationCommands::readBindOrder(s, step, res, method, why, method_bad));
    EXPECT_EQ(c.method_bad, method_bad);
  }
}

// The central manager's side of a forwarded make: reads the header and the request, then
// answers with result (none when result is 1).
struct FakeCm {
  int code = 0;
  std::string owner;
  int32_t admin = -1, number = 0;
  void serve(int fd, int32_t result) {
    VtStream s(fd, true);
    s.decode();
    TransActionHeader h;
    // Returning here leaves code at 0, which the test's check of the command code then reports.
    if (!s.skiprecord() || !h.route(s)) return;
    code = h.code();
    std::unique_ptr<VtMakeReservationParms> r(receive_reservation_request<VtMakeReservationParms>(s));
    if (!r) return;
    owner = r->owner.c_str();
    admin = r->is_administrator;
    number = r->reservation_number;
    if (result == 1) return;
    s.encode();
    s.route(result);
    s.endofrecord(1);
  }
};

class MakeForwardTest : public vt_test::PrinterCaptureTest {};

TEST_F(MakeForwardTest, ALostAnswerIsSentAgainAndAnAnswerEndsTheForward) {
  const struct {
    int32_t result;   // 1: no answer
    int status, retry;
  } cases[] = {{0, 1, 0}, {-13, 1, 0}, {1, 0, 1}};
  // A negative result is as final as 0: both end the attempt with status 1 and no retry. Only the
  // missing answer gives status 0 and asks for another attempt.
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    FakeCm cm;
    // The other side needs its own thread, because executeCommand() sends the request and then
    // waits for the answer on the same connection.
    std::thread peer([&] { cm.serve(sv[1], c.result); });
    auto request = std::make_shared<VtMakeReservationParms>();
    request->owner = "alice";
    request->is_administrator = 0;
    request->schedd_host = "host";
    request->reservation_number = 4;
    auto outcome = std::make_shared<MakeReservationOutboundTransaction::Outcome>();
    auto* t = new MakeReservationOutboundTransaction(request, outcome);
    t->get_ref("test");
    {
      VtStream s(sv[0], true);
      EXPECT_EQ(c.status, t->executeCommand(&s)) << c.result;
    }
    // The thread writes the fields of cm without a lock, so they may be read only after the join.
    peer.join();
    EXPECT_EQ(VT_RESERVATION_MAKE, cm.code);
    EXPECT_EQ("alice", cm.owner);
    EXPECT_EQ(4, cm.number);
    EXPECT_EQ(c.retry, t->reInit(1)) << c.result;
    // The attempts are bounded.
    EXPECT_EQ(0, t->reInit(ScheddReservationRequests::MAX_ATTEMPTS));
    t->rel_ref("test");
    // The outcome is shared with the transaction and outlives it here. It is done in every case
    // once the attempts are used up, so a waiter is released even without an answer; answered then
    // stays false and result means nothing.
    MutexGuard g(outcome->lock);
    EXPECT_TRUE(outcome->done);
    EXPECT_EQ(c.result != 1, outcome->answered);
    if (c.result != 1) {
      EXPECT_EQ(c.result, outcome->result);
    }
  }
}

TEST(MakeRequester, OwnerAndAdministratorComeFromTheCredential) {
  std::string me, why;
  {
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(nullptr, pw);
    me = pw->pw_name;
  }
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  PeerIdentity local;
  // Both ends of the pair belong to this process, so the peer's credential is the test's own user,
  // the name looked up above.
  ASSERT_EQ(0, local.setLocalPeer(sv[0]));
  PeerIdentity nobody;   // proves no one
  const struct {
    PeerIdentity* peer;
    uint32_t roles;
    const char* group;   // in the record
    int rc;
    int32_t admin;
    bool group_filled;
  } cases[] = {
      {&local, ROLE_COMMAND, "", 0, 0, true},
      {&local, ROLE_COMMAND | ROLE_ADMINISTRATOR, "physics", 0, 1, false},
      {&nobody, ROLE_COMMAND, "", RESERVATION_NO_PERMISSION, 1, false},
  };
  for (const auto& c : cases) {
    // Two rows share the same identity object, so the roles are set anew for each; otherwise the
    // administrator role could carry over.
    c.peer->roles = c.roles;
    VtMakeReservationParms r;
    // What the command states is never believed.
    r.owner = "root";
    r.is_administrator = 1;
    r.schedd_host = "elsewhere";
    r.reservation_number = 99;
    r.vt_group = c.group;
    // On success the forged values are overwritten: owner by the credential's user, administrator
    // by the role, host and number 99 by "host" and 7.
    EXPECT_EQ(c.rc, ScheddReservationRequests::fillFromRequester(r, *c.peer, "host", 7, why));
    EXPECT_EQ(c.admin, r.is_administrator);
    if (c.rc != 0) {
      // A refused request keeps what the command stated, here "root" and administrator 1, so a
      // caller must check the return code before using the record.
      EXPECT_STREQ("root", r.owner.c_str());
      continue;
    }
    EXPECT_EQ(me, r.owner.c_str());
    EXPECT_STREQ("host", r.schedd_host.c_str());
    EXPECT_STREQ("host", r.submit_host.c_str());
    EXPECT_EQ(7, r.reservation_number);
    EXPECT_EQ("host.7.r", r.reservation_id());
    if (c.group_filled) {
      // An empty group is filled in for the requester, while a stated one such as "physics" is
      // kept as it came.
      EXPECT_NE(0, r.vt_group.length());
    } else {
      EXPECT_STREQ(c.group, r.vt_group.c_str());
    }
  }
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
