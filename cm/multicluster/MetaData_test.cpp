// The Meta messages' fast-path forms: every class round trip in a ContextList<MetaData> for
// peers of version 180, 181 and the current one; the exact words of the forms the edge cases
// fix; the refusal of unknown sub-types, wrong classes, over-long counts and deep nesting.
#include "cm/multicluster/MetaData.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <memory>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/VtStream.h"
#include "model/VtMCluster.h"
#include "sync/Thread.h"

namespace {

// The calling thread talks to a peer of this version (0: no peer) while in scope.
class PeerScope {
 public:
  explicit PeerScope(int version) : _version(version) {
    Thread::adopt(&_self);
    _saved = VtStream::_peerVersionFcn;
    VtStream::_peerVersionFcn = &version_of;
    // The address of _version poses as a Machine pointer and version_of casts it back, so nothing
    // may use this peer as a real Machine. With 0 no peer is set at all, which stands for the
    // current version.
    if (version > 0) _self.set_peer(reinterpret_cast<Machine*>(&_version));
  }
  // The thread lets go of _self here, before the members are destroyed. The version function is a
  // static of VtStream and would otherwise stay replaced for later tests. Scopes must not be
  // nested, since the end of an inner one leaves no Thread adopted for the outer.
  ~PeerScope() {
    Thread::adopt(nullptr);
    VtStream::_peerVersionFcn = _saved;
  }
  // A copy would have its own _self and _version while the thread still pointed at the first
  // object's, and would undo the setup twice.
  PeerScope(const PeerScope&) = delete;
  PeerScope& operator=(const PeerScope&) = delete;

 private:
  static int version_of(Machine* peer) { return *reinterpret_cast<int*>(peer); }
  int _version;
  Thread _self;
  int (*_saved)(Machine*) = nullptr;
};

class MetaTest : public ::testing::Test {
 protected:
  // Runs before each test, so the registration has to bear being repeated within one process.
  void SetUp() override { registerMetaCreators(); }
};

// Returns the whole record as bytes, its record mark included. The list form carries a mode word,
// so the mode is fixed here to keep the words predictable. A failed write is reported but does not
// stop the test.
std::vector<char> write_fast(Context& c) {
  VtStream w;
  w._list_mode = VtStream::REPLACE;
  EXPECT_EQ(1, c.routeFastPath(w));
  w.endofrecord(TRUE);
  return w.buffer();
}

// Reads one record into c and returns the result for the caller to judge, since some tests expect
// 0. The nesting depth must be back at 0 in either case, which checks that routeInner lowers it on
// its failure paths too.
int read_fast(Context& c, const std::vector<char>& bytes) {
  VtStream r(bytes.data(), bytes.size());
  // A record stream has to be moved to the start of a record before its first read.
  r.skiprecord();
  int ok = c.routeFastPath(r);
  EXPECT_EQ(0, r._route_depth);
  return ok;
}

// The XDR words of a record (its 4-byte record mark dropped).
std::vector<int32_t> words(const std::vector<char>& bytes) {
  std::vector<int32_t> out;
  // Starts behind the mark; a tail of fewer than four bytes would be left out. XDR words are
  // big-endian, hence ntohl below.
  for (size_t i = 4; i + 4 <= bytes.size(); i += 4) {
    uint32_t v;
    memcpy(&v, bytes.data() + i, 4);
    out.push_back(static_cast<int32_t>(ntohl(v)));
  }
  return out;
}

// A record of the given XDR words.
std::vector<char> record(const std::vector<int32_t>& w) {
  std::vector<char> out(4 + 4 * w.size());
  // The mark holds the length in bytes, with the top bit set for the last fragment of a record.
  // Two words give 0x80000008. This makes record() the inverse of words().
  uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(4 * w.size()));
  memcpy(out.data(), &mark, 4);
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t v = htonl(static_cast<uint32_t>(w[i]));
    memcpy(out.data() + 4 + 4 * i, &v, 4);
  }
  return out;
}

// T is named at the call when the element is of a derived class: append<MetaData>(list, order)
// compiles, while deduction would find MetaData from the list and MetaOrder from the pointer. The
// cursor is required by insert_last and is not used afterwards.
template <class T>
void append(ContextList<T>& list, T* m) {
  typename ContextList<T>::cursor_t cur = nullptr;
  list.insert_last(m, cur);
}

std::vector<int> ints(const Vector<int>& v) {
  std::vector<int> out;
  for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
  return out;
}
void fill(Vector<int>& v, std::initializer_list<int> values) {
  for (int x : values) v.insert(x);
}

// Builds an allocation with one TaskNodeAllocation per triple of node count, tasks per node and
// node set id, then a plain TaskAllocation at the end. The list therefore mixes two classes, and a
// round trip has to bring each element back as its own class. Two triples give three elements. The
// caller must hand the result to a holder or delete it.
MetaResourceAllocation* allocation(int start, int index, std::vector<std::array<int, 3>> sets) {
  MetaResourceAllocation* a = MetaResourceAllocation::createNew();
  a->_start_time_delta = start;
  a->_index_start_time_delta = index;
  a->_cluster_name = "east";
  for (auto& s : sets) {
    TaskNodeAllocation* t = TaskNodeAllocation::createNew();
    t->_node_count = s[0];
    t->_tasks_per_node = s[1];
    t->_node_set_id = s[2];
    append<TaskAllocation>(a->_task_allocations, t);
  }
  append<TaskAllocation>(a->_task_allocations, TaskAllocation::createNew());
  return a;
}

// A text of everything that travels, the classes included, to compare sent and read.
std::string show(Context* c);
// The cursor starts at null and next() moves it on until it is the tail. In an empty list the tail
// is null as well, so the result is "[]".
std::string show_list(UiList<TaskAllocation>& l) {
  std::string out = "[";
  UiList<TaskAllocation>::cursor_t cur = nullptr;
  while (cur != l.tail) out += show(l.next(cur)) + ";";
  return out + "]";
}
// The casts are independent tests and not an else chain, so a message shows its base's part and
// then its own: "MetaOrderStartStep(165) id=c1.4.0 t=1798761600". Wrappers recurse into their
// inner message. The cluster name of an allocation and the sender cluster are left out because
// they do not travel. A new field that does travel has to be added here, or the round trip test
// will not notice its loss.
std::string show(Context* c) {
  if (!c) return "none";
  std::string out = c->type_name();
  out += "(" + std::to_string(c->sub_type()) + ")";
  if (auto* m = dynamic_cast<MetaData*>(c)) out += " id=" + std::string(m->_step_id.c_str());
  if (auto* t = dynamic_cast<TaskNodeAllocation*>(c))
    out += " " + std::to_string(t->_node_count) + "/" + std::to_string(t->_tasks_per_node) + "/" +
           std::to_string(t->_node_set_id);
  if (auto* a = dynamic_cast<MetaResourceAllocation*>(c))
    out += " " + std::to_string(a->_start_time_delta) + "," + std::to_string(a->_index_start_time_delta) +
           show_list(a->_task_allocations.list());
  if (auto* w = dynamic_cast<MetaOrderForScheduling*>(c)) out += " {" + show(w->metaData()) + "}";
  if (auto* w = dynamic_cast<MetaResponseForScheduling*>(c)) out += " {" + show(w->metaData()) + "}";
  if (auto* o = dynamic_cast<MetaOrderAssignResources*>(c)) out += " " + show(o->metaResourceAllocation());
  if (auto* o = dynamic_cast<MetaOrderStartStep*>(c)) out += " t=" + std::to_string(o->_dispatch_time);
  if (auto* o = dynamic_cast<MetaOrderScheduleMaxSubStep*>(c))
    for (int x : ints(o->_proposed_start_time_deltas)) out += " " + std::to_string(x);
  if (auto* o = dynamic_cast<MetaOrderSchedulingAid*>(c))
    out += " prior=" + std::to_string(o->_time_delta_to_prior_T_NOW);
  if (auto* r = dynamic_cast<MetaResponseMaxSubStep*>(c)) {
    UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
    while (cur != r->_max_sub_steps.list().tail) out += " <" + show(r->_max_sub_steps.list().next(cur)) + ">";
  }
  if (auto* r = dynamic_cast<MetaResponseSchedulingAid*>(c)) {
    for (int x : ints(r->_resource_consume_time_deltas)) out += " c" + std::to_string(x);
    for (int x : ints(r->_resource_release_time_deltas)) out += " r" + std::to_string(x);
    out += " flags=" + std::to_string(r->_flags);
  }
  return out;
}

// Returns T* and not MetaData*, so the caller can set the fields of the class before appending the
// message.
template <class T>
T* named(const char* id) {
  T* m = T::createNew();
  m->_step_id = id;
  return m;
}

// One of every message class, with every field set to a value other than its default.
void fill_all(ContextList<MetaData>& list) {
  append<MetaData>(list, named<MetaData>(""));
  append<MetaData>(list, named<MetaOrder>("c1.1.0"));
  auto* wrap = named<MetaOrderForScheduling>("c1.1.0");
  wrap->setMetaData(named<MetaOrderScheduleMaxSubStep>(""));
  // metaData() returns the base type; the cast holds because the line above put exactly this class
  // in.
  fill(static_cast<MetaOrderScheduleMaxSubStep*>(wrap->metaData())->_proposed_start_time_deltas, {0, 60, 600});
  append<MetaData>(list, wrap);
  append<MetaData>(list, named<MetaOrderUnassignResources>("c1.2.0"));
  auto* assign = named<MetaOrderAssignResources>("c1.3.0");
  assign->setMetaResourceAllocation(allocation(30, 2, {{2, 4, 0}, {1, 8, 1}}));
  append<MetaData>(list, assign);
  auto* start = named<MetaOrderStartStep>("c1.4.0");
  start->_dispatch_time = 1798761600;
  append<MetaData>(list, start);
  auto* max = named<MetaOrderScheduleMaxSubStep>("c1.5.0");
  // The negative delta checks that the sign survives the trip.
  fill(max->_proposed_start_time_deltas, {120, -5});
  append<MetaData>(list, max);
  append<MetaData>(list, named<MetaOrderSynchronize>(""));
  append<MetaData>(list, named<MetaOrderUnSynchronize>(""));
  auto* aid = named<MetaOrderSchedulingAid>("c1.6.0");
  aid->_time_delta_to_prior_T_NOW = 45;
  append<MetaData>(list, aid);
  append<MetaData>(list, named<MetaResponse>("c1.7.0"));
  auto* rwrap = named<MetaResponseForScheduling>("c1.8.0");
  // The deepest nesting in the list: a wrapper holds a response, which holds a list of
  // allocations, each with its own list of tasks. The second allocation has only the plain task.
  auto* rmax = named<MetaResponseMaxSubStep>("");
  append(rmax->_max_sub_steps, allocation(0, 0, {{3, 1, 7}}));
  append(rmax->_max_sub_steps, allocation(600, 2, {}));
  rwrap->setMetaData(rmax);
  append<MetaData>(list, rwrap);
  append<MetaData>(list, named<MetaResponseStepArrived>("c1.9.0"));
  auto* raid = named<MetaResponseSchedulingAid>("c1.10.0");
  fill(raid->_resource_consume_time_deltas, {10, 20});
  fill(raid->_resource_release_time_deltas, {300});
  // Set to a nonzero value so that its absence for peer version 180 can be seen.
  raid->_flags = META_AID_MAX_TOP_DOGS_REACHED;
  append<MetaData>(list, raid);
  append<MetaData>(list, named<MetaResponseSynchronize>(""));
  append<MetaData>(list, named<MetaResponseForScheduling>("c1.11.0"));   // no inner message
}

// One text per message in list order, so a mismatch names the message and two lists of different
// length compare unequal.
std::vector<std::string> shown(ContextList<MetaData>& list) {
  std::vector<std::string> out;
  UiList<MetaData>::cursor_t cur = nullptr;
  while (cur != list.list().tail) out.push_back(show(list.list().next(cur)));
  return out;
}

TEST_F(MetaTest, EveryClassReportsItsSubTypeAndComesBackAsItself) {
  const std::vector<std::pair<int, std::function<Context*()>>> table = {
      {156, [] { return TaskAllocation::createNew(); }},
      {157, [] { return TaskNodeAllocation::createNew(); }},
      {158, [] { return MetaResourceAllocation::createNew(); }},
      {160, [] { return MetaData::createNew(); }},
      {161, [] { return MetaOrder::createNew(); }},
      {162, [] { return MetaOrderForScheduling::createNew(); }},
      {163, [] { return MetaOrderUnassignResources::createNew(); }},
      {164, [] { return MetaOrderAssignResources::createNew(); }},
      {165, [] { return MetaOrderStartStep::createNew(); }},
      {166, [] { return MetaOrderScheduleMaxSubStep::createNew(); }},
      {167, [] { return MetaOrderSynchronize::createNew(); }},
      {168, [] { return MetaOrderUnSynchronize::createNew(); }},
      {169, [] { return MetaOrderSchedulingAid::createNew(); }},
      {170, [] { return MetaResponse::createNew(); }},
      {171, [] { return MetaResponseForScheduling::createNew(); }},
      {172, [] { return MetaResponseStepArrived::createNew(); }},
      {173, [] { return MetaResponseMaxSubStep::createNew(); }},
      {174, [] { return MetaResponseSchedulingAid::createNew(); }},
      {175, [] { return MetaResponseSynchronize::createNew(); }},
  };
  // 159 lies in the gap between the allocation types and the messages and must have no creator.
  EXPECT_EQ(nullptr, Context::allocate_context(159));
  // Compares an object made directly with one built from its number. A creator row that pairs a
  // number with the wrong class shows up as a different sub-type or name.
  for (auto& [type, make] : table) {
    Context* made = make();
    Context* built = Context::allocate_context(type);
    // Stops the test here, since the checks that follow go through the pointer.
    ASSERT_NE(nullptr, built) << type;
    EXPECT_EQ(type, made->sub_type());
    EXPECT_EQ(type, built->sub_type());
    EXPECT_STREQ(made->type_name(), built->type_name());
    EXPECT_EQ(0, built->encode(*std::make_unique<VtStream>()));   // no full form
    delete made;
    delete built;
  }
}

// The round trip of a list of every class, field for field, for each peer version whose
// form differs: 180 (no aid flags, counted lists), 181 (flags, counted), the current one
// (lists closed by the terminator).
TEST_F(MetaTest, AListOfEveryClassRoundTripsInEachVersion) {
  for (int version : {180, 181, 0}) {
    // Covers both the write and the read, as each side picks its form by the peer version of the
    // calling thread.
    PeerScope peer(version);
    ContextList<MetaData> sent(0, 0, true);
    fill_all(sent);
    std::vector<char> bytes = write_fast(sent);
    ContextList<MetaData> got(0, 0, true);
    ASSERT_EQ(1, read_fast(got, bytes)) << version;
    std::vector<std::string> want = shown(sent);
    // Version 180 does not carry the flags, so the response read keeps its default 0. The expected
    // text is changed to match; only the scheduling aid line contains "flags=1".
    if (version == 180) {
      for (std::string& line : want) {
        size_t at = line.find("flags=1");
        if (at != std::string::npos) line.replace(at, 7, "flags=0");
      }
    }
    EXPECT_EQ(want, shown(got)) << "peer " << version;
  }
}

TEST_F(MetaTest, AWrapperWithoutInnerMessageIsItsIdAndZero) {
  MetaOrderForScheduling sent;
  sent._step_id = "";
  std::vector<char> bytes = write_fast(sent);
  // The first 0 is the length of the empty step id, the second the sub-type that means no inner
  // message.
  EXPECT_EQ((std::vector<int32_t>{0, 0}), words(bytes));
  MetaOrderForScheduling got;
  // Gives the target an inner message beforehand, so the null below proves that the read removed
  // it and not merely that none was ever there.
  got.setMetaData(MetaOrderSynchronize::createNew());
  ASSERT_EQ(1, read_fast(got, bytes));
  EXPECT_EQ(nullptr, got.metaData());   // the one held before is released
}

TEST_F(MetaTest, AnAssignOrderWithoutAllocationArrivesWithAnEmptyOne) {
  MetaOrderAssignResources sent;
  // The write attaches an empty allocation to sent itself, which is why the order can be routed
  // without one.
  std::vector<char> bytes = write_fast(sent);
  MetaOrderAssignResources got;
  ASSERT_EQ(1, read_fast(got, bytes));
  ASSERT_NE(nullptr, got.metaResourceAllocation());
  EXPECT_EQ(0, got.metaResourceAllocation()->_start_time_delta);
  EXPECT_EQ(0, got.metaResourceAllocation()->_index_start_time_delta);
  EXPECT_EQ(0, got.metaResourceAllocation()->_task_allocations.count());
}

// Two ints, then the counted list (locate, owns, mode, count) of two elements, each its key
// (int element 0), sub-type 157 and three ints; the cluster name does not travel.
TEST_F(MetaTest, AnAllocationOfTwoNodeSetsHasItsExactForm) {
  PeerScope peer(181);
  MetaResourceAllocation* a = allocation(30, 2, {{2, 4, 0}, {1, 8, 1}});
  // Without the plain TaskAllocation that allocation() adds at the end.
  TaskAllocation* plain = a->_task_allocations.list().delete_last();
  plain->rel_ref("test");
  std::vector<int32_t> w = words(write_fast(*a));
  // Guards the access to w[6] on the next line.
  ASSERT_GE(w.size(), 7u);
  // Words 0 and 1 are the two ints and words 2 to 5 the list header, so word 6 opens the first
  // key. Its value is taken from the output and not fixed here, but the second key must carry the
  // same one.
  int key_type = w[6];   // the int element's type code
  EXPECT_EQ((std::vector<int32_t>{30, 2, 0, 0, 0, 2, key_type, 0, 157, 2, 4, 0, key_type, 0, 157, 1, 8, 1}), w);
  MetaResourceAllocation got;
  // A name other than the sender's "east" shows that the read leaves this field alone.
  got._cluster_name = "west";
  ASSERT_EQ(1, read_fast(got, record(w)));
  EXPECT_STREQ("west", got._cluster_name.c_str());
  // Equal in spite of the different cluster names, because show() does not print them.
  EXPECT_EQ(show(a), show(&got));
  delete a;
}

TEST_F(MetaTest, AidFlagsTravelOnlyAbove180) {
  for (int version : {180, 181}) {
    PeerScope peer(version);
    MetaResponseSchedulingAid aid;
    aid._step_id = "";
    fill(aid._resource_consume_time_deltas, {10});
    fill(aid._resource_release_time_deltas, {20});
    aid._flags = 1;
    std::vector<int32_t> w = words(write_fast(aid));
    // The leading 0 is the empty step id; the rest is the two vectors with one value each, 10 and
    // 20. These seven words are the whole form at 180, and 181 adds the flags as an eighth.
    std::vector<int32_t> want = {0, 1, 5, 10, 1, 5, 20};
    if (version == 181) want.push_back(1);
    EXPECT_EQ(want, w) << version;
  }
}

// Records built by hand: each read fails as a whole, leaves no nesting behind, and nothing
// read is kept that is not of the class asked for.
TEST_F(MetaTest, BadInputIsRefused) {
  PeerScope peer(181);
  // list header: locate, owns, mode, count; then key (int element), sub-type, body.
  ContextList<MetaData> probe(0, 0, true);
  // Writes one valid message to learn the key's type code, which the records built by hand then
  // reuse. The length check makes sure that word 4 really is that code.
  append<MetaData>(probe, MetaOrderSynchronize::createNew());
  std::vector<int32_t> good = words(write_fast(probe));
  ASSERT_EQ(8u, good.size());   // locate, owns, mode, count 1, key element (2), 167, empty id
  int key_type = good[4];
  struct Case {
    const char* what;
    std::vector<int32_t> words;
  };
  // Each record departs from the valid form at one point, so the refusal can be tied to it. In the
  // case of inner sub-type 157 the three ints after it would be a full body; the read still fails,
  // because the object built is not a MetaData. The record with count 3 holds a single member and
  // ends where the second should begin. A step id length of 1000 has no bytes behind it, and (1 <<
  // 20) + 1 is one more than the largest vector count accepted.
  const std::vector<Case> cases = {
      {"unknown sub-type 159", {0, 0, 0, 1, key_type, 0, 159, 0}},
      {"unknown sub-type 9999", {0, 0, 0, 1, key_type, 0, 9999, 0}},
      {"a TaskAllocation is no message", {0, 0, 0, 1, key_type, 0, 156}},
      {"a MetaResourceAllocation is no message", {0, 0, 0, 1, key_type, 0, 158, 0, 0, 0, 0, 0, 0}},
      {"count beyond the members sent", {0, 0, 0, 3, key_type, 0, 167, 0}},
      {"huge count", {0, 0, 0, 0x7fffffff, key_type, 0, 167, 0}},
      {"step id longer than the record", {0, 0, 0, 1, key_type, 0, 167, 1000}},
      {"inner sub-type unknown", {0, 0, 0, 1, key_type, 0, 162, 0, 159, 0}},
      {"inner sub-type of a task allocation", {0, 0, 0, 1, key_type, 0, 171, 0, 157, 1, 2, 3}},
      {"wrapper without its step id", {0, 0, 0, 1, key_type, 0, 162}},
      {"vector count above 2^20", {0, 0, 0, 1, key_type, 0, 166, 0, (1 << 20) + 1, 5}},
      {"negative vector count", {0, 0, 0, 1, key_type, 0, 174, 0, -1, 5}},
      {"wrong class in the task list", {0, 0, 0, 1, key_type, 0, 164, 0, 0, 0, 0, 0, 0, 1, key_type, 0, 160, 0}},
      {"wrong class in the allocation list", {0, 0, 0, 1, key_type, 0, 173, 0, 0, 0, 0, 1, key_type, 0, 157, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    // A fresh list per case keeps what one failed read left behind out of the next.
    ContextList<MetaData> got(0, 0, true);
    EXPECT_EQ(0, read_fast(got, record(c.words))) << c.what;
  }
  // Wrappers nested past the stream's nesting bound.
  std::vector<int32_t> deep = {0, 0, 0, 1, key_type, 0, 162};
  // Each round adds an empty step id and one more wrapper inside the last, 201 wrappers in all.
  // The two zeros after the loop give the innermost one its id and no inner message. The record is
  // therefore complete, and only the nesting bound can make the read fail.
  for (int i = 0; i < 200; ++i) {
    deep.push_back(0);
    deep.push_back(162);
  }
  deep.push_back(0);
  deep.push_back(0);
  ContextList<MetaData> got(0, 0, true);
  EXPECT_EQ(0, read_fast(got, record(deep)));
}

TEST_F(MetaTest, TheSenderClusterIsCountedAndNeverSent) {
  VtMCluster* east = new VtMCluster(string("east"));
  // The test's own reference keeps the cluster alive after the message goes, so that its count can
  // still be read. The count is 1 here, 2 while the message holds it, and 1 again after the block.
  east->get_ref("test");
  {
    MetaResponseSynchronize m;
    m.setSenderCluster(east);
    EXPECT_EQ(east, m.senderCluster());
    EXPECT_EQ(2, east->display_ref());
    // One word, the length of the empty step id: nothing of the sender cluster is written.
    EXPECT_EQ((std::vector<int32_t>{0}), words(write_fast(m)));
  }
  EXPECT_EQ(1, east->display_ref());
  east->rel_ref("test");
}

}  // namespace
