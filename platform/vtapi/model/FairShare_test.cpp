/*
 * Tests the fair share settings, the ageing and merging of usage, the reference counts and locks
 * of the record table, and the wire form of tables and order requests. Expected usage is computed
 * separately from exp() and the time constant, or from records aged on their own. Wire tests
 * either send real objects through a stream and read them back, or write records field by field so
 * that a single part can be wrong. The helpers for streams and handwritten records stand just
 * before the tests that use them.
 */
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"
#include "model/VtFairShareParms.h"
#include "sync/Clock.h"

#include "tests/support/VtConfigSupport.h"

namespace {

// FAIR_SHARE_INTERVAL 2: the time constant of the ageing is 2 x 1200 = 2400 seconds.
constexpr double TAU = 2400.0;

class FairShareTest : public ::testing::Test {
 protected:
  // Runs before each test, so a test that installs another configuration does not affect the next
  // one.
  void SetUp() override {
    vt_test::install_config("FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 2\n");
  }
};

// A bare handle on a record made for a test: one reference, released at the end.
struct Held {
  // A new record starts with no references, so this makes the count 1. The matching release
  // deletes the record unless a table still holds it.
  explicit Held(FairShareData* d) : p(d) { p->get_ref("test"); }
  ~Held() { p->rel_ref("test"); }
  FairShareData* operator->() const { return p; }
  FairShareData* p;
};

TEST_F(FairShareTest, SettingsFollowTheConfigurationInForce) {
  EXPECT_TRUE(FairShare::isOn());
  EXPECT_EQ(FairShare::fair_share_total_shares(), 100);
  EXPECT_EQ(FairShare::fair_share_interval(), 2);
  // This configuration leaves out the total shares, which then read as 0 and turn fair share off,
  // while the interval is still taken from it.
  vt_test::install_config("FAIR_SHARE_INTERVAL = 5\n");
  EXPECT_FALSE(FairShare::isOn());
  EXPECT_EQ(FairShare::fair_share_total_shares(), 0);
  EXPECT_EQ(FairShare::fair_share_interval(), 5);

  // An empty name still gives a key with its prefix, but a type other than USER or GROUP gives an
  // empty key.
  const struct {
    const char* name;
    int32_t type;
    const char* key;
  } keys[] = {{"alice", FairShare::USER, "USER_alice"}, {"staff", FairShare::GROUP, "GROUP_staff"},
              {"", FairShare::USER, "USER_"}, {"x", 2, ""}, {"x", -1, ""}};
  for (const auto& k : keys) EXPECT_EQ(FairShare::formKey(k.name, k.type), k.key) << k.name << " " << k.type;
  EXPECT_STREQ(FairShare::orderName(FairShare::ORDER_RESET), "RESET");
  EXPECT_STREQ(FairShare::orderName(FairShare::ORDER_RESTORE), "RESTORE");
  EXPECT_STREQ(FairShare::orderName(2), "UNKNOWN");
}

// Exponential ageing with the time constant FAIR_SHARE_INTERVAL x 1200 seconds; never
// backwards, and update(0) ages to the clock's now.
TEST_F(FairShareTest, UpdateAgesExponentially) {
  // With 1000 CPU seconds at stamp 10000, ageing to 12400 covers one time constant and leaves 1000
  // x exp(-1), about 367.9. The INT64_MAX row checks that a huge span decays to 0 and still sets
  // the stamp.
  const struct {
    int64_t to;          // from a stamp of 10000
    double factor;
  } cases[] = {
      {10000, 1.0},                    // same second
      {9000, 1.0},                     // earlier: no change, stamp kept
      {10000 + 2400, std::exp(-1.0)},  // one time constant
      {10000 + 7200, std::exp(-3.0)},  // one interval: 5 % left
      {10000 + 60, std::exp(-60 / TAU)},
      {INT64_MAX, 0.0},
  };
  for (const auto& c : cases) {
    FairShareData d("alice", 1000.0, 10000, FairShare::USER, -1, 50.0);
    d.update(c.to);
    EXPECT_NEAR(d.fs_cpu, 1000.0 * c.factor, 1e-9) << c.to;
    EXPECT_NEAR(d.fs_ktu, 50.0 * c.factor, 1e-9) << c.to;
    EXPECT_EQ(d.fs_time_stamp, c.to > 10000 ? c.to : 10000) << c.to;
  }
  // Two steps age as one.
  FairShareData a("a", 500.0, 1000, FairShare::USER, -1, 0), b("b", 500.0, 1000, FairShare::USER, -1, 0);
  // Steps of 700 and 1400 seconds multiply to exp(-2100 / 2400), the factor of the single step
  // from 1000 to 3100.
  a.update(1700);
  a.update(3100);
  b.update(3100);
  EXPECT_NEAR(a.fs_cpu, b.fs_cpu, 1e-9);

  // The test clock is set in milliseconds, while time stamps are in seconds. The record's stamp
  // lies 2400 seconds before now, one time constant.
  TestClock clock(2000000000LL * 1000);
  FairShareData now("n", 100.0, 2000000000LL - 2400, FairShare::GROUP, -1, 0);
  now.update(0);
  EXPECT_EQ(now.fs_time_stamp, 2000000000LL);
  EXPECT_NEAR(now.fs_cpu, 100.0 * std::exp(-1.0), 1e-9);
}

// minus of a schedd's old contribution, then plus of its new one: both sides are aged to
// the later stamp, so what is left is exactly the other contributions.
TEST_F(FairShareTest, ReplacingAContributionLeavesNoResidue) {
  struct Case {
    const char* what;
    int64_t old_stamp, new_stamp, other_stamp;
    int64_t read_at;   // the record is aged to this time between the merges (0: not)
  };
  // The rows vary which stamp is the latest, because that decides which side of each merge has to
  // be aged.
  const Case cases[] = {
      {"newer data", 1000, 4000, 2000, 0},
      {"same stamp", 3000, 3000, 1000, 0},
      {"record aged in between", 1000, 9000, 2000, 5000},
      {"data older than the record", 1000, 1500, 6000, 7000},
  };
  for (const Case& c : cases) {
    FairShareData old_c("alice", 800.0, c.old_stamp, FairShare::USER, -1, 8.0);
    FairShareData new_c("alice", 900.0, c.new_stamp, FairShare::USER, -1, 9.0);
    FairShareData other("alice", 300.0, c.other_stamp, FairShare::USER, -1, 3.0);
    FairShareData record(other);
    // For the first row, the record starts with 300 at 2000. The old 800 from 1000 ages to about
    // 527.4, is added and then taken out again, leaving 300. Adding 900 at 4000 first ages the 300
    // to about 130.4, giving about 1030.4.
    record.plus(&old_c);
    if (c.read_at) record.update(c.read_at);
    record.minus(&old_c);
    record.plus(&new_c);

    // The merged record ends at the latest time it has seen; a read_at of 0 cannot win the
    // maximum.
    int64_t t = std::max({c.old_stamp, c.new_stamp, c.other_stamp, c.read_at});
    EXPECT_EQ(record.fs_time_stamp, t) << c.what;
    FairShareData want_new(new_c), want_other(other);
    want_new.update(t);
    want_other.update(t);
    EXPECT_NEAR(record.fs_cpu, want_new.fs_cpu + want_other.fs_cpu, 1e-9) << c.what;
    EXPECT_NEAR(record.fs_ktu, want_new.fs_ktu + want_other.fs_ktu, 1e-9) << c.what;
    // The contributions themselves are not changed.
    EXPECT_EQ(old_c.fs_time_stamp, c.old_stamp) << c.what;
    EXPECT_EQ(old_c.fs_cpu, 800.0) << c.what;
  }
  // The only contribution replaced by itself: exactly 0 left in between.
  FairShareData only("bob", 123.456, 1000, FairShare::USER, -1, 0.1), rec(only);
  // Both sides age from the same value over the same 777 seconds, so the difference is exactly 0
  // and needs no tolerance.
  rec.update(1777);
  rec.minus(&only);
  EXPECT_EQ(rec.fs_cpu, 0.0);
  EXPECT_EQ(rec.fs_ktu, 0.0);
}

// Usage is never negative nor undefined.
TEST_F(FairShareTest, UsageIsClampedAndDefined) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both records have stamp 100, so no ageing blurs the results. The NaN and -7 rows want 5, which
  // shows that a bad value becomes 0 before the addition: clamping only the sum -7 + 5 would give
  // 0. In the infinity row, taking 1 from the largest double is lost in rounding.
  const struct {
    double a, b;
    bool add;
    double want;
  } cases[] = {
      {10.0, 25.0, false, 0.0},       // more taken out than there is
      {nan, 5.0, true, 5.0},          // NaN stored as 0
      {-7.0, 5.0, true, 5.0},         // negative stored as 0
      {inf, 1.0, false, DBL_MAX},       // infinity stored as the largest double
      {DBL_MAX, DBL_MAX, true, DBL_MAX},   // overflow to infinity
  };
  for (const auto& c : cases) {
    FairShareData a("a", c.a, 100, FairShare::USER, -1, c.a), b("a", c.b, 100, FairShare::USER, -1, c.b);
    if (c.add) a.plus(&b);
    else a.minus(&b);
    EXPECT_EQ(a.fs_cpu, c.want) << c.a << (c.add ? " + " : " - ") << c.b;
    EXPECT_EQ(a.fs_ktu, c.want) << c.a << (c.add ? " + " : " - ") << c.b;
  }
}

TEST_F(FairShareTest, ReferencesAndLocksAreTracedAndTheTableHoldsOne) {
  std::vector<std::string> lines;
  Printer::defPrinter()->add_flags(D_REFCOUNT | D_LOCKING);
  // The callback keeps a reference to lines, so it has to be removed before that vector goes away.
  Printer::defPrinter()->set_capture([&](uint64_t, const char* l) { lines.push_back(l); });
  {
    // The inner block ends while the capture is still on, so the traces of the destructors are
    // collected too. The handle is declared after the table and is therefore released first.
    FairShareHashtable table;
    EXPECT_EQ(table.name(), "NewTable");
    Held a(new FairShareData("alice", 1, 1, FairShare::USER, -1, 0));
    table.insert(a->fs_key, a.p, "into table");
    // One reference belongs to the handle, the other to the table.
    EXPECT_EQ(a->display_ref(), 2);
    EXPECT_EQ(table.do_find("USER_alice"), a.p);
    EXPECT_EQ(table.do_find("GROUP_alice"), nullptr);
    // A record under the same key replaces it and releases the old one.
    table.insert(a->fs_key, new FairShareData("alice", 2, 2, FairShare::USER, -1, 0), "replace");
    // The table has given up its reference to the first record, and the handle keeps that record
    // alive for this check.
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(table.count(), 1);
    EXPECT_EQ(table.do_find("USER_alice")->fs_cpu, 2.0);
  }
  Printer::defPrinter()->set_capture(nullptr);
  Printer::defPrinter()->remove_flags(D_REFCOUNT | D_LOCKING);
  // Searches for a substring, so other text around the expected message does not matter.
  auto has = [&](const std::string& text) {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("+REF(FAIRSHARE): USER_alice: count incremented to 2, label into table."));
  // This is the replacement record, which the table alone held. The destructor adds its suffix to
  // the label because the lock and reference traces are on.
  EXPECT_TRUE(has("-REF(FAIRSHARE): USER_alice: count decremented to 0, label NewTable Destructor."));
  EXPECT_TRUE(has("+REF(FAIRSHARE): USER_alice: count incremented to 1, label test."));
  EXPECT_TRUE(has("FAIRSHARE: into table: Attempting to lock FairShareHashtable NewTable for write, value = 0"));
  EXPECT_TRUE(has("FAIRSHARE: replace: Releasing lock on FairShareHashtable NewTable , value = 0"));
}

TEST_F(FairShareTest, UpdateAllAgesEveryRecord) {
  FairShareHashtable table("t");
  table.insert("USER_a", new FairShareData("a", 100.0, 1000, FairShare::USER, -1, 0));
  table.insert("GROUP_g", new FairShareData("g", 200.0, 3400, FairShare::GROUP, -1, 0));
  table.insert("USER_f", new FairShareData("f", 300.0, 9000, FairShare::USER, -1, 0));   // future
  // The first record is 2400 seconds old and drops to about 36.8. The second already has this
  // stamp and the third a later one, so both keep their usage exactly.
  table.update_all("test", 3400);
  EXPECT_NEAR(table.do_find("USER_a")->fs_cpu, 100.0 * std::exp(-1.0), 1e-9);
  EXPECT_EQ(table.do_find("USER_a")->fs_time_stamp, 3400);
  EXPECT_EQ(table.do_find("GROUP_g")->fs_cpu, 200.0);
  EXPECT_EQ(table.do_find("USER_f")->fs_cpu, 300.0);
  EXPECT_EQ(table.do_find("USER_f")->fs_time_stamp, 9000);
}

// The routed table: a count, then each record in the element form.
std::vector<char> routed(FairShareHashtable& table) {
  VtStream out;
  EXPECT_TRUE(table.routeFastPath(out, "test"));
  // Closes the record, so that the reader can enter it with skiprecord.
  EXPECT_TRUE(out.endofrecord(1));
  return out.buffer();
}

// Returns the result instead of checking it, because the tests of bad tables expect 0.
int read_into(FairShareHashtable& table, const std::vector<char>& bytes) {
  VtStream in(bytes.data(), bytes.size());
  EXPECT_TRUE(in.skiprecord());
  return table.routeFastPath(in, "test");
}

TEST_F(FairShareTest, TableTravelsWhole) {
  FairShareHashtable sent("schedd");
  sent.insert("USER_alice", new FairShareData("alice", 120.5, 1700000000, FairShare::USER, -1, 0.0));
  sent.insert("GROUP_staff", new FairShareData("staff", 30.0, 1700000100, FairShare::GROUP, -1, 7.25));
  FairShareHashtable got("CM::schedd");
  got.insert("USER_old", new FairShareData("old", 1, 1, FairShare::USER, -1, 0));
  ASSERT_EQ(read_into(got, routed(sent)), 1);
  EXPECT_EQ(got.count(), 2);   // the records read replace those held
  EXPECT_EQ(got.do_find("USER_old"), nullptr);
  FairShareData* a = got.do_find("USER_alice");
  FairShareData* g = got.do_find("GROUP_staff");
  ASSERT_TRUE(a && g);
  EXPECT_EQ(a->fs_name, "alice");
  EXPECT_EQ(a->fs_type, FairShare::USER);
  // Exact comparison is right here: travelling neither ages nor rounds the usage.
  EXPECT_EQ(a->fs_cpu, 120.5);
  EXPECT_EQ(a->fs_time_stamp, 1700000000);
  EXPECT_EQ(g->fs_display_name, "GROUP_staff");
  EXPECT_EQ(g->fs_ktu, 7.25);
  // The received record is held by the table alone; reading leaves no extra reference behind.
  EXPECT_EQ(g->display_ref(), 1);

  // A table without records is valid on the wire and must not be taken for a failed read.
  FairShareHashtable empty, none;
  EXPECT_EQ(read_into(none, routed(empty)), 1);
  EXPECT_EQ(none.count(), 0);
  EXPECT_EQ(empty.encode(*std::make_unique<VtStream>()), 0);
}

// One record's fields as a peer may write them.
struct Rec {
  // The defaults describe a sound record, so a test case changes just the field it wants to break.
  int32_t code = VT_TYPE_FAIR_SHARE_DATA;
  std::string name = "alice";
  int32_t type = 0;
  double cpu = 1.0, ktu = 0.0;
  int64_t stamp = 1000;
  bool with_stamp = true;
  int32_t extra_field = 0;   // an unknown field code written last
  int32_t name_type = VT_TYPE_STRING;
};

// Writes the record type, then for each field its code, element type and value, and last the end
// mark. It bypasses FairShareData, which would store negative or NaN usage as 0 and so could not
// produce the bad input. The values are copied to locals because the xdr calls take pointers to
// non-const data.
void write_rec(VtStream& s, const Rec& r) {
  int32_t code = r.code, id, t;
  xdr_int(s.xdr(), &code);
  id = VT_FS_NAME, t = r.name_type;
  xdr_int(s.xdr(), &id), xdr_int(s.xdr(), &t);
  if (r.name_type == VT_TYPE_STRING) {
    char* p = const_cast<char*>(r.name.c_str());
    // No length bound applies on writing, so an overlong name reaches the reader, whose own bound
    // is under test.
    xdr_string(s.xdr(), &p, ~0u);
  } else {
    // The value matches the element type announced, so the stream stays well formed and the fault
    // is the wrong type for a name.
    int32_t v = 1;
    xdr_int(s.xdr(), &v);
  }
  int32_t type = r.type;
  id = VT_FS_TYPE, t = VT_TYPE_INT;
  xdr_int(s.xdr(), &id), xdr_int(s.xdr(), &t), xdr_int(s.xdr(), &type);
  double cpu = r.cpu, ktu = r.ktu;
  id = VT_FS_CPU, t = VT_TYPE_FLOAT;
  xdr_int(s.xdr(), &id), xdr_int(s.xdr(), &t), xdr_double(s.xdr(), &cpu);
  // The element type in t is still the one set for the CPU seconds, as both fields are doubles.
  id = VT_FS_KTU;
  xdr_int(s.xdr(), &id), xdr_int(s.xdr(), &t), xdr_double(s.xdr(), &ktu);
  if (r.with_stamp) {
    int64_t stamp = r.stamp;
    id = VT_FS_TIME_STAMP, t = VT_TYPE_INT64;
    xdr_int(s.xdr(), &id), xdr_int(s.xdr(), &t), s.route(stamp);
  }
  // Comes after the regular fields, so the unknown code is the record's one fault.
  if (r.extra_field) {
    id = r.extra_field, t = VT_TYPE_INT;
    int32_t v = 0;
    xdr_int(s.xdr(), &id), xdr_int(s.xdr(), &t), xdr_int(s.xdr(), &v);
  }
  // Written even when the time stamp is left out, so that case is a complete record lacking a
  // field and not a stream cut short.
  int32_t end = VT_SPEC_END_OF_FIELDS;
  xdr_int(s.xdr(), &end);
}

// The count is independent of the records given, so a table can announce 3 and carry 2.
std::vector<char> table_of(int32_t count, const std::vector<Rec>& recs) {
  VtStream s;
  xdr_int(s.xdr(), &count);
  for (const Rec& r : recs) write_rec(s, r);
  s.endofrecord(1);
  return s.buffer();
}

// Every fault of a routed table fails the whole read and leaves the table empty (the
// records read before the fault are released: the sanitizer build finds a leak).
TEST_F(FairShareTest, BadTableIsRefusedWhole) {
  Rec good, group;
  group.name = "staff";
  group.type = 1;
  auto with = [&](std::function<void(Rec&)> f) {
    Rec r;
    f(r);
    return r;
  };
  // Many rows put a sound record before the bad one, so the read fails when the table already
  // holds something it must release. In the row with a repeated key, two records are stored before
  // the third is refused.
  const struct {
    const char* what;
    std::vector<char> bytes;
  } cases[] = {
      {"negative count", table_of(-1, {})},
      {"count above the bound", table_of(FairShareHashtable::MAX_RECORDS + 1, {})},
      {"fewer records than counted", table_of(3, {good, group})},
      {"another record type", table_of(2, {good, with([](Rec& r) { r.code = VT_TYPE_FAIR_SHARE_PARMS; })})},
      {"type 2", table_of(2, {good, with([](Rec& r) { r.type = 2; })})},
      {"negative type", table_of(1, {with([](Rec& r) { r.type = -1; })})},
      {"negative CPU seconds", table_of(2, {good, with([](Rec& r) { r.cpu = -1.0; })})},
      {"NaN Ketra units", table_of(2, {good, with([](Rec& r) { r.ktu = std::nan(""); })})},
      {"infinite CPU seconds", table_of(1, {with([](Rec& r) { r.cpu = HUGE_VAL; })})},
      {"negative time stamp", table_of(1, {with([](Rec& r) { r.stamp = -5; })})},
      {"no time stamp", table_of(2, {good, with([](Rec& r) { r.with_stamp = false; })})},
      {"blank in the name", table_of(2, {group, with([](Rec& r) { r.name = "al ice"; })})},
      {"tab in the name", table_of(1, {with([](Rec& r) { r.name = "al\tice"; })})},
      {"name too long", table_of(1, {with([](Rec& r) { r.name = std::string(FairShareData::MAX_NAME_LENGTH + 1, 'a'); })})},
      {"name not a string", table_of(1, {with([](Rec& r) { r.name_type = VT_TYPE_INT; })})},
      {"unknown field", table_of(1, {with([](Rec& r) { r.extra_field = 64099; })})},
      {"the same key twice", table_of(3, {good, group, good})},
      {"cut short in a record", [] {
         VtStream s;
         // Announces one record and stops after the element type of the name, before any length or
         // text.
         int32_t words[] = {1, VT_TYPE_FAIR_SHARE_DATA, VT_FS_NAME, VT_TYPE_STRING};
         for (int32_t& w : words) xdr_int(s.xdr(), &w);
         s.endofrecord(1);
         return s.buffer();
       }()},
  };
  for (const auto& c : cases) {
    FairShareHashtable table("t");
    // Gives the table a record from before the read, so a count of 0 shows that the old content is
    // gone as well as the partial new content.
    table.insert("USER_held", new FairShareData("held", 1, 1, FairShare::USER, -1, 0));
    EXPECT_EQ(read_into(table, c.bytes), 0) << c.what;
    EXPECT_EQ(table.count(), 0) << c.what;
  }
  // The forms above are sound apart from their fault.
  FairShareHashtable table("t");
  ASSERT_EQ(read_into(table, table_of(2, {good, group})), 1);
  EXPECT_EQ(table.count(), 2);
  Rec longest;
  // Exactly 1024 bytes is still accepted, while the row above with 1025 is refused, which pins
  // both sides of the bound.
  longest.name = std::string(FairShareData::MAX_NAME_LENGTH, 'a');
  EXPECT_EQ(read_into(table, table_of(1, {longest})), 1);
}

TEST_F(FairShareTest, OrderRequestTravelsBounded) {
  VtFairShareParms sent(VtFairShareParms::SAVE, "/var/fs", "/var/fs/fair_share.1700000000");
  VtStream out;
  ASSERT_TRUE(out.route(static_cast<Element&>(sent)));
  ASSERT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  Element* e = nullptr;
  ASSERT_TRUE(Element::route_decode(in, e));
  // Takes ownership at once, because a failing ASSERT returns from the test and would otherwise
  // leak the element. The pointer from the cast below refers to the same object.
  std::unique_ptr<Element> held(e);
  auto* got = dynamic_cast<VtFairShareParms*>(e);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->operation, VtFairShareParms::SAVE);
  EXPECT_EQ(got->savedir, "/var/fs");
  EXPECT_EQ(got->savefile, "/var/fs/fair_share.1700000000");

  // Each pass makes one path a single character too long and leaves the other empty, so each bound
  // is tested by itself.
  for (bool dir : {true, false}) {
    VtFairShareParms big(VtFairShareParms::RESTORE_OR_RESET, "", "");
    (dir ? big.savedir : big.savefile) = string(std::string(VtFairShareParms::MAX_PATH_LENGTH + 1, 'p').c_str());
    VtStream o;
    // Writing the overlong path succeeds; the limit is enforced by the reading side below.
    ASSERT_TRUE(o.route(static_cast<Element&>(big)));
    ASSERT_TRUE(o.endofrecord(1));
    VtStream i(o.buffer().data(), o.buffer().size());
    ASSERT_TRUE(i.skiprecord());
    VtFairShareParms into;
    EXPECT_FALSE(i.route(static_cast<Element&>(into))) << (dir ? "savedir" : "savefile");
  }
}

}  // namespace
