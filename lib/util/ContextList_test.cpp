/*
 * Checks ContextList by writing lists into memory streams, reading the bytes back into other
 * lists, and comparing members, flags, reference counts and live-object counts. Small member types
 * with static counters stand for real records, and the fixture compares those counters after a
 * test, so a leak or a double delete shows up there. write() and read() carry data through either
 * form, and PeerScope sets the peer version that selects the stream layout. Hand-made senders and
 * a failing stream supply input and errors that an ordinary list would not produce. The streams
 * are built and consumed within one process, with no connection.
 */
#include "util/ContextList.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "core/ContextFactory.h"
#include "core/ValueElement.h"
#include "sync/Thread.h"

namespace {

// Type codes that Member::type() returns. The fixture ties creators to these codes so that a
// reader can make an object from the code found in the stream.
enum : int {
  ITEM_TYPE = 9101,
  LEAF_TYPE = 9102,
  FOREIGN_TYPE = 9103,
  UNMADE_TYPE = 9104,   // no creator registered
  CLUSTER_TYPE = 9105,
};
// Field ids inside a member's body, a separate set from the type codes above. F_NAME and F_VALUE
// go through fetch and do_insert; F_PARTS is handled by Item::encode and Item::decode, since it
// introduces a whole nested list.
enum : int { F_NAME = 9001, F_VALUE = 9002, F_PARTS = 9003 };

// The text that closes a list body, kept as a std::string so that a test can also use it as a
// member's name.
const std::string kTerminator = ENDOFCONTEXTLIST;

// A member type that counts its instances and the references taken on it.
template <int Code>
class Member : public Context {
 public:
  // Static per instantiation, so Leaf and Foreign have separate counts, and Item shares those of
  // Member<ITEM_TYPE>. Tests compare differences against a saved value, as the counts run on from
  // one test to the next.
  static inline int live = 0;
  static inline int deleted = 0;

  Member() { ++live; }
  explicit Member(const char* n, int v = 0) : name(n), value(v) { ++live; }
  ~Member() override {
    --live;
    ++deleted;
  }

  int type() const override { return Code; }

  virtual Element* key() { return Element::allocate_string(name); }
  // Compares by name, so two members with equal names answer to the same key; the repeated-key
  // test relies on that.
  virtual int matches(Element* k) {
    string s;
    k->to_string(s);
    return s == name;
  }
  // Zero makes a writing list leave this member out; see MembersNotRoutedAreSkipped.
  virtual int enableRoute() { return enabled; }

  // Keeps the label of the latest call, whether it took or released a reference, because rel_ref
  // writes the same field. A null label is stored as empty text, since std::string cannot be built
  // from null.
  int get_ref(const char* label) override {
    last_label = label ? label : "";
    ++gets;
    return Context::get_ref(label);
  }
  int rel_ref(const char* label) override {
    last_label = label ? label : "";
    ++rels;
    return Context::rel_ref(label);
  }

  int encode(VtStream& s) override {
    return route_variable(s, F_NAME) && route_variable(s, F_VALUE);
  }
  // Hands out a newly allocated element for a known id and null for the rest.
  Element* fetch(VT_Specification id) override {
    if (id == F_NAME) return Element::allocate_string(name);
    if (id == F_VALUE) return Element::allocate_int(value);
    return nullptr;
  }
  // Returns 0 for an id it does not know, so callers can tell a refused field from one that was
  // taken.
  int do_insert(VT_Specification id, Element* v) override {
    if (id == F_NAME) {
      v->to_string(name);
      return 1;
    }
    if (id == F_VALUE) return v->to_int(value);
    return 0;
  }
  // The fast body has no field ids, so the order is the format: name, then value. The same line
  // serves both directions, which keeps reader and writer in step; Item appends its nested list
  // after these two.
  int routeFastPath(VtStream& s) override { return s.route(name) && s.route(value); }

  string name;
  int value = 0;
  int enabled = 1;
  int gets = 0;
  int rels = 0;
  std::string last_label;
};

using Leaf = Member<LEAF_TYPE>;
using Foreign = Member<FOREIGN_TYPE>;
using Unmade = Member<UNMADE_TYPE>;

// A member holding a nested list.
class Item : public Member<ITEM_TYPE> {
 public:
  using Member::Member;
  // Writes the F_PARTS id by hand before the list, because the list routes itself and does not
  // pass through fetch. The id is what sends the reader into the branch in decode below.
  int encode(VtStream& s) override {
    int id = F_PARTS;
    return Member::encode(s) && xdr_int(s.xdr(), &id) && parts.route(s);
  }
  // Must route the nested list when F_PARTS comes up, as the bytes that follow are a list and not
  // a single value. Other ids go to the base.
  int decode(VT_Specification id, VtStream& s) override {
    if (id == F_PARTS) return parts.route(s);
    return Member::decode(id, s);
  }
  int routeFastPath(VtStream& s) override {
    return Member::routeFastPath(s) && parts.routeFastPath(s);
  }
  // Built with the defaults, so it counts references and does not own: a leaf goes when its last
  // reference is released.
  ContextList<Leaf> parts;
};

// A shared record type found by key while decoding.
class Cluster : public Member<CLUSTER_TYPE> {
 public:
  using Member::Member;
  // Plain pointers that hold no reference by themselves. LocateTest takes one under the label
  // "registry" and clears the map before releasing it.
  static inline std::map<std::string, Cluster*> registry;
  // Takes a reference for the caller, who has to release it once the record is in the list. Null
  // means the key is unknown, and the reader then makes a new object, as happens for "other" in
  // LocateTest.
  static Cluster* locate(Element& key) {
    string s;
    key.to_string(s);
    auto it = registry.find(s.c_str());
    if (it == registry.end()) return nullptr;
    it->second->get_ref("locate");
    return it->second;
  }
};

}   // namespace

// A specialization has to be declared in the namespace of its primary template, hence the break in
// the unnamed namespace. It must also come before the first use that would instantiate the general
// template for Cluster.
template <>
struct ContextListLocator<Cluster> {
  static Cluster* locate(Element& key) { return Cluster::locate(key); }
};

namespace {

// The calling thread runs a transaction with a peer of the given protocol
// version (0: no peer) while this is in scope; the peer answers through the
// stream's version hook, as a machine of the model does.
class PeerScope {
 public:
  // Makes _self the calling thread's Thread, then installs the version hook. The peer is just the
  // address of _version cast to Machine*, which version_of casts back, so no real Machine exists
  // and nothing may use the pointer as one. With version 0 no peer is set.
  explicit PeerScope(int version) : _version(version) {
    Thread::adopt(&_self);
    _saved = VtStream::_peerVersionFcn;
    VtStream::_peerVersionFcn = &version_of;
    if (version > 0) _self.set_peer(reinterpret_cast<Machine*>(&_version));
  }
  // Leaves the thread with no adopted Thread instead of the previous one, so scopes must follow
  // one another and not nest. PeerTest closes the writer's block before it opens the reader's
  // scope for this reason.
  ~PeerScope() {
    Thread::adopt(nullptr);
    VtStream::_peerVersionFcn = _saved;
  }
  // A copy would leave the thread and the peer pointing into the first object while both
  // destructors undid the setup.
  PeerScope(const PeerScope&) = delete;
  PeerScope& operator=(const PeerScope&) = delete;

 private:
  static int version_of(Machine* peer) { return *reinterpret_cast<int*>(peer); }

  int _version;
  Thread _self;
  int (*_saved)(Machine*) = nullptr;
};

// A list that counts its hooks.
class HookedList : public ContextList<Item> {
 public:
  using ContextList<Item>::ContextList;
  // The hooks run for real members and not for null links. Read the counts while the list is
  // alive: once ~HookedList has run, a call from the base destructor no longer reaches these
  // overrides.
  void actionOnInsert(Item*) override { ++inserts; }
  void actionOnDelete(Item*) override { ++deletes; }
  int inserts = 0;
  int deletes = 0;
};

// A writing memory stream whose writes fail from the n-th on (0: never).
class FailingStream : public VtStream {
 public:
  // Puts a copy of the stream's XDR in front of the real one, with its own operation table. Two
  // write operations are replaced by counting versions, and x_public carries this object to those
  // static functions. The remaining operations stay as copied.
  explicit FailingStream(int fail_at) : _fail_at(fail_at) {
    _inner = _xdr;
    _ops = *_inner->x_ops;
    _real = _inner->x_ops;
    _ops.x_putlong = &putlong;
    _ops.x_putbytes = &putbytes;
    _ops.x_inline = &noinline;
    _wrap = *_inner;
    _wrap.x_ops = &_ops;
    _wrap.x_public = reinterpret_cast<char*>(this);
    _xdr = &_wrap;
  }
  // Gives the base its own XDR back before ~VtStream runs; otherwise the base would be left with a
  // pointer to _wrap, a member that is already gone.
  ~FailingStream() override { _xdr = _inner; }
  int writes() const { return _writes; }

 private:
  static FailingStream* self(XDR* x) { return reinterpret_cast<FailingStream*>(x->x_public); }
  // The count goes up first, so writes are counted even when _fail_at is 0. With _fail_at 3,
  // writes 1 and 2 pass, and the third and later ones fail.
  bool fail() { return ++_writes >= _fail_at && _fail_at > 0; }
  static bool_t putlong(XDR* x, const long* l) {
    return self(x)->fail() ? FALSE : self(x)->_real->x_putlong(x, l);
  }
  static bool_t putbytes(XDR* x, const char* b, u_int n) {
    return self(x)->fail() ? FALSE : self(x)->_real->x_putbytes(x, b, n);
  }
  // Null is XDR's answer for "no inline buffer", which sends callers back to putlong. Otherwise
  // integers could be stored straight into the buffer without being counted.
  static int32_t* noinline(XDR*, u_int) { return nullptr; }

  int _fail_at;
  int _writes = 0;
  XDR* _inner;
  XDR _wrap;
  using ops_t = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;
  // A private copy, so replacing entries does not alter the table that the inner stream, and
  // perhaps others, point to. _real keeps that table for the forwarded calls.
  ops_t _ops;
  const ops_t* _real;
};

// Full goes through route(), with field ids in the stream; Fast goes through routeFastPath(),
// where position alone tells the fields apart.
enum class Form { Full, Fast };

std::vector<char> finish(VtStream& w) {
  // Closes the record and flushes it, so the buffer holds the data with its record mark. It has to
  // follow the last write.
  w.endofrecord(TRUE);
  return w.buffer();
}

// An override of 2 leaves the list's own flag in force: a list built with owns 0 and locate 1
// arrives as exactly that. Other values replace the flag. The second check makes sure that
// routing, which may change the locate override for nested lists, puts it back.
std::vector<char> write(Context& list, Form form, int mode, int locate_ov = 2, int owns_ov = 2) {
  VtStream w;
  w._list_mode = mode;
  w._locate_override = locate_ov;
  w._owns_override = owns_ov;
  int r = form == Form::Full ? list.route(w) : list.routeFastPath(w);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(w._locate_override, locate_ov);
  return finish(w);
}

// Returns the result instead of checking it, because several tests expect 0. The mode is preset to
// 77, a marker that shows afterwards whether the read restored the stream's mode or left the
// received one.
int read(Context& list, Form form, const std::vector<char>& bytes, int* mode_after = nullptr) {
  VtStream r(bytes.data(), bytes.size());
  // An XDR record stream has to be moved to the start of a record before the first read.
  r.skiprecord();
  r._list_mode = 77;
  int ok = form == Form::Full ? list.route(r) : list.routeFastPath(r);
  if (mode_after) *mode_after = r._list_mode;
  return ok;
}

// Test-held member: the test keeps one reference of its own.
template <class T>
T* held(const char* name, int value = 0) {
  T* m = new T(name, value);
  // A new member starts with no references, so this makes the count 1 and insertion in a counting
  // list makes it 2. The test can then still look at the object after the list has let go of it.
  m->get_ref("test");
  return m;
}

template <class List, class T>
void add(List& list, T* m) {
  // insert_last takes the cursor by reference and so needs a variable, though the resulting
  // position is not used.
  typename List::cursor_t cur = nullptr;
  list.insert_last(m, cur);
}

// Lists the names in link order. A null cursor makes next() start at the first link, and the test
// against tail comes before each step, so the last link is still visited: for a, z the cursor goes
// null, a, z and stops.
template <class List>
std::vector<std::string> names(List& list) {
  std::vector<std::string> out;
  auto cur = decltype(list.list().head)(nullptr);
  while (cur != list.list().tail) {
    auto* m = list.list().next(cur);
    out.push_back(m ? m->name.c_str() : "(null)");
  }
  return out;
}

class ContextListTest : public ::testing::Test {
 protected:
  // Registers the creators a reader needs and notes the live counts. Because Item and Leaf are
  // compared with these starting values, a leak in one test does not make the next one fail.
  void SetUp() override {
    context_factory().add_context_allocator(ITEM_TYPE, [] { return (Context*)new Item(); });
    context_factory().add_context_allocator(LEAF_TYPE, [] { return (Context*)new Leaf(); });
    context_factory().add_context_allocator(FOREIGN_TYPE, [] { return (Context*)new Foreign(); });
    context_factory().add_context_allocator(CLUSTER_TYPE, [] { return (Context*)new Cluster(); });
    base_items = Item::live;
    base_leaves = Leaf::live;
  }
  // Runs after the test's lists are gone, so a member still alive here means a missing release.
  // Foreign and Cluster are compared with zero, so a leak of those does carry over into later
  // tests.
  void TearDown() override {
    EXPECT_EQ(Item::live, base_items);
    EXPECT_EQ(Leaf::live, base_leaves);
    EXPECT_EQ(Foreign::live, 0);
    EXPECT_EQ(Cluster::live, 0);
  }
  int base_items = 0;
  int base_leaves = 0;
};

// ---- membership, ownership and references ----

TEST_F(ContextListTest, InsertAndClearGoPastNullMembers) {
  Item* a = held<Item>("a");
  Item* b = held<Item>("b");
  {
    HookedList list;
    add(list, a);
    add(list, static_cast<Item*>(nullptr));
    add(list, b);
    // Null links count as members, but the insert hook is skipped for them: three links, two hook
    // calls.
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(list.inserts, 2);
    EXPECT_EQ(a->display_ref(), 2);
    // The label is the full signature of the method that took the reference, so a change to its
    // parameters or to Item's namespace changes this text.
    EXPECT_EQ(a->last_label,
              "void ContextList<Object>::insert_last(Object*, typename "
              "UiList<Element>::cursor_t&) [with Object = {anonymous}::Item]");
    list.clearList();
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.deletes, 2);
    EXPECT_EQ(b->display_ref(), 1);   // released although behind the null link
    EXPECT_EQ(b->last_label,
              "void ContextList<Object>::clearList() [with Object = {anonymous}::Item]");

    add(list, a);
    add(list, static_cast<Item*>(nullptr));
    add(list, b);
  }   // the destructor releases past the null link as well
  EXPECT_EQ(a->display_ref(), 1);
  EXPECT_EQ(b->display_ref(), 1);
  a->rel_ref("test");
  b->rel_ref("test");
}

TEST_F(ContextListTest, OwningListDeletesOnClearButDestroyOnlyReleases) {
  // The arguments are owns and locate. A third one, passed as false in other tests, turns
  // reference counting off.
  ContextList<Item> list(1, 1);
  int deleted = Item::deleted;
  add(list, held<Item>("a"));
  add(list, held<Item>("b"));
  list.clearList();
  EXPECT_EQ(Item::deleted, deleted + 2);   // deleted outright despite the test's references

  // Unlike clearList, destroy leaves the members alive even in an owning list, so the test's own
  // references are still valid here and have to be released at the end.
  Item* c = held<Item>("c");
  add(list, c);
  add(list, static_cast<Item*>(nullptr));
  Item* d = held<Item>("d");
  add(list, d);
  ContextList<Item>::cursor_t cur = list.list().head;
  // Empties the whole list, past the null link too, and resets the cursor, which would otherwise
  // point to a removed link.
  list.destroy(cur);
  EXPECT_EQ(cur, nullptr);
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(c->display_ref(), 1);
  EXPECT_EQ(d->display_ref(), 1);
  EXPECT_EQ(d->last_label,
            "void ContextList<Object>::destroy(typename "
            "UiList<Element>::cursor_t&) [with Object = {anonymous}::Item]");
  c->rel_ref("test");
  d->rel_ref("test");
}

TEST_F(ContextListTest, FieldAccessBySpecificationCode) {
  ContextList<Item> list(1, 0);
  int v = -1;
  Element* e = list.fetch(VT_CONTEXTLIST_OWNS);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type(), VT_TYPE_INT);
  e->to_int(v);
  EXPECT_EQ(v, 1);
  // fetch hands over a new element, and the caller has to deallocate it.
  e->deallocate();
  EXPECT_EQ(list.fetch(VT_CONTEXTLIST_MODE), nullptr);

  // insert takes over the element passed in, so there is no deallocate here.
  EXPECT_EQ(list.insert(VT_CONTEXTLIST_LOCATE, Element::allocate_int(1)), 1);
  EXPECT_EQ(list.locate(), 1);
  EXPECT_EQ(list.insert(VT_CONTEXTLIST_OWNS, Element::allocate_int(0)), 1);
  EXPECT_EQ(list.owns(), 0);
  testing::internal::CaptureStderr();
  // An unknown code still returns 1, which lets a decode carry on past a field it does not know;
  // the UnknownValue case further down depends on this.
  EXPECT_EQ(list.insert(4711, Element::allocate_int(3)), 1);   // refused, value consumed
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("(4711) not recognized by int ContextList<Object>::insert("
                     "VT_Specification, Element*) [with Object = {anonymous}::Item]"),
            std::string::npos);
  EXPECT_NE(err.find("2539-592"), std::string::npos);
  // A list body cannot come in as a single value, and trying it ends the process. The death test
  // runs the call in a child process, so this one goes on.
  EXPECT_DEATH(list.insert(VT_CONTEXTLIST_ITEMS, Element::allocate_int(0)), "");
}

// ---- full form ----

struct ModeCase {
  int mode;
  std::vector<std::string> expect;   // receiver's members after the read
  int a_value;                       // value of the receiver's own "a" afterwards
};

// Receiver holds a(0), z(0); sender sends a(5), b(6).
class ModeTest : public ContextListTest,
                 public ::testing::WithParamInterface<std::tuple<Form, ModeCase>> {};

TEST_P(ModeTest, ReadAppliesTheListMode) {
  auto [form, c] = GetParam();
  Item* a = held<Item>("a");
  Item* z = held<Item>("z");
  {
    ContextList<Item> sender;
    add(sender, held<Item>("a", 5));
    add(sender, held<Item>("b", 6));
    // Drops the test's references so that the sender alone holds its members and frees them when
    // it goes out of scope.
    for (Item* m : {sender.list().head->element, sender.list().tail->element}) m->rel_ref("test");
    std::vector<char> bytes = write(sender, form, c.mode);

    ContextList<Item> receiver;
    add(receiver, a);
    add(receiver, z);
    int mode_after = 0;
    ASSERT_EQ(read(receiver, form, bytes, &mode_after), 1);
    EXPECT_EQ(names(receiver), c.expect);
    EXPECT_EQ(a->value, c.a_value);
    // The full form restores the stream's mode; the fast path keeps the one received.
    EXPECT_EQ(mode_after, form == Form::Full ? 77 : c.mode);
    // The old "a" has to be released during the read, while the receiver is still alive, and not
    // just by its destructor.
    if (c.mode == VtStream::REPLACE) {
      EXPECT_EQ(a->display_ref(), 1);
    }
  }
  EXPECT_EQ(a->display_ref(), 1);
  EXPECT_EQ(z->display_ref(), 1);
  a->rel_ref("test");
  z->rel_ref("test");
}

// Eight runs: four modes in two forms. REPLACE drops a and z and adds new objects, so the old a
// stays 0. MERGE finds a by key, sets it to 5 and appends b. UPDATE_ONLY does the same to a but
// discards b. 7 is none of these and appends both without looking for a match, hence a second "a".
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTest,
    ::testing::Combine(::testing::Values(Form::Full, Form::Fast),
                       ::testing::Values(ModeCase{VtStream::REPLACE, {"a", "b"}, 0},
                                         ModeCase{VtStream::MERGE, {"a", "z", "b"}, 5},
                                         ModeCase{VtStream::UPDATE_ONLY, {"a", "z"}, 5},
                                         ModeCase{7, {"a", "z", "a", "b"}, 0})));

TEST_F(ContextListTest, MergeUpdatesTheObjectAppendedForARepeatedKey) {
  for (Form form : {Form::Full, Form::Fast}) {
    ContextList<Item> sender;
    Item* x1 = held<Item>("x", 1);
    Item* x2 = held<Item>("x", 2);
    add(sender, x1);
    add(sender, x2);
    x1->rel_ref("test");
    x2->rel_ref("test");
    ContextList<Item> receiver;
    // The first x finds no match and is appended with value 1. The second must then find that new
    // member and set it to 2, so the search has to cover members added earlier in the same read.
    ASSERT_EQ(read(receiver, form, write(sender, form, VtStream::MERGE)), 1);
    ASSERT_EQ(names(receiver), std::vector<std::string>{"x"});
    EXPECT_EQ(receiver.list().head->element->value, 2);
    EXPECT_EQ(receiver.list().head->element->display_ref(), 1);
  }
}

TEST_F(ContextListTest, MembersNotRoutedAreSkipped) {
  for (Form form : {Form::Full, Form::Fast}) {
    ContextList<Item> sender;
    Item* hidden = held<Item>("hidden");
    hidden->enabled = 0;
    add(sender, hidden);
    add(sender, static_cast<Item*>(nullptr));   // a null link is passed over
    Item* shown = held<Item>("shown");
    add(sender, shown);
    hidden->rel_ref("test");
    shown->rel_ref("test");
    ContextList<Item> receiver;
    // Neither the hidden member nor the null link may leave anything in the stream, or the reader
    // would take the next bytes for the wrong thing.
    ASSERT_EQ(read(receiver, form, write(sender, form, VtStream::REPLACE)), 1);
    EXPECT_EQ(names(receiver), std::vector<std::string>{"shown"});
  }
}

// Peer versions: none, 99, 100, 199, 200. The full form drops locate for 99 and
// lower; the fast path sends the counted form below 200 and drops locate for 99
// and lower, while its reader reads locate from every peer.
class PeerTest : public ContextListTest,
                 public ::testing::WithParamInterface<std::tuple<Form, int>> {};

TEST_P(PeerTest, WriterAndReaderAgreeOnTheForm) {
  auto [form, version] = GetParam();
  ContextList<Item> sender(0, 1);
  Item* a = held<Item>("a", 3);
  add(sender, a);
  a->rel_ref("test");
  // A leaf in the nested list shows that inner lists follow the same form as the outer one; a
  // mismatch would misread the rest of the record.
  Leaf* p = held<Leaf>("p", 4);
  add(a->parts, p);
  p->rel_ref("test");

  // A fast-path reader at 99 expects the counted form with locate, as a 100 to 199
  // writer sends it.
  bool fast_99 = form == Form::Fast && version == 99;
  std::vector<char> bytes;
  {
    PeerScope writer(fast_99 ? 150 : version);
    bytes = write(sender, form, VtStream::REPLACE);
  }
  PeerScope peer(version);
  // Starts with locate 0 while the sender has 1, so a 1 afterwards must have come from the stream.
  ContextList<Item> receiver(0, 0);
  ASSERT_EQ(read(receiver, form, bytes), 1);
  ASSERT_EQ(names(receiver), std::vector<std::string>{"a"});
  Item* got = receiver.list().head->element;
  EXPECT_EQ(got->value, 3);
  EXPECT_EQ(names(got->parts), std::vector<std::string>{"p"});
  // Gives 0 just for the full form at 99, where locate is left out and the receiver's own 0 stays.
  // The fast case at 99 reads bytes written for 150, which do contain it.
  EXPECT_EQ(receiver.locate(), version == 99 && !fast_99 ? 0 : 1);

  // Without locate (the full form to 99) the receiving list keeps its own flag.
  ContextList<Item> keeper(0, 1);
  ASSERT_EQ(read(keeper, form, bytes), 1);
  EXPECT_EQ(keeper.locate(), 1);
}

// The fast-path reader at 99 takes the first word as locate: the header the writer
// sends to 99 (no locate) does not read back there.
TEST_F(ContextListTest, FastPathReaderAt99ReadsLocate) {
  ContextList<Item> sender(0, 1);   // owns 0, locate 1
  std::vector<char> with_locate, without_locate;
  {
    PeerScope writer(150);
    with_locate = write(sender, Form::Fast, VtStream::MERGE);
  }
  {
    PeerScope writer(99);
    without_locate = write(sender, Form::Fast, VtStream::MERGE);
  }
  // Locate is one XDR integer, four bytes.
  ASSERT_EQ(with_locate.size(), without_locate.size() + 4);
  PeerScope peer(99);
  // Both flags start opposite to the sender's, so locate 1 and owns 0 afterwards prove that the
  // words were read in the order locate, owns, mode.
  ContextList<Item> receiver(1, 0);
  int mode = -1;
  ASSERT_EQ(read(receiver, Form::Fast, with_locate, &mode), 1);
  EXPECT_EQ(receiver.locate(), 1);
  EXPECT_EQ(receiver.owns(), 0);
  EXPECT_EQ(mode, VtStream::MERGE);
}

INSTANTIATE_TEST_SUITE_P(Versions, PeerTest,
                         ::testing::Combine(::testing::Values(Form::Full, Form::Fast),
                                            ::testing::Values(0, 99, 100, 199, 200)));

TEST_F(ContextListTest, PeerVersionSelectsTheFastPathForm) {
  // Empty lists: locate, owns, mode, terminator / count.
  ContextList<Item> empty;
  auto size = [&](int version) {
    PeerScope peer(version);
    return write(empty, Form::Fast, 0).size();
  };
  size_t fast = size(0);
  size_t counted = size(150);
  size_t without_locate = size(99);
  // 20 bytes here, and 16 for version 99, which lacks the locate word. With no peer the count
  // gives way to the terminator element, which alone takes more than the four bytes of a count.
  EXPECT_EQ(counted, 4 + 4 * 4u);   // record mark, four ints
  EXPECT_EQ(without_locate, counted - 4);
  EXPECT_GT(fast, 4 + 3 * 4u);   // three ints and the terminator element
}

TEST_F(ContextListTest, OverridesApplyToOuterAndNestedLists) {
  for (Form form : {Form::Full, Form::Fast}) {
    for (int ov : {0, 1, 5}) {
      ContextList<Item> sender(1, 1);
      Item* a = held<Item>("a");
      add(sender, a);
      a->rel_ref("test");
      // a's nested list: _owns 1, _locate 1; a receiving item's: 0, 0
      a->parts.insert(VT_CONTEXTLIST_LOCATE, Element::allocate_int(1));
      a->parts.insert(VT_CONTEXTLIST_OWNS, Element::allocate_int(1));
      ContextList<Item> receiver(1, 1, false);
      ASSERT_EQ(read(receiver, form, write(sender, form, VtStream::REPLACE, ov, ov)), 1);
      // The overrides 0, 1 and 5 arrive as 0, 1 and 1, so a nonzero value is reduced to a plain
      // flag. For the nested list, an override of 0 clears owns but leaves locate at 1.
      int sent = ov != 0 ? 1 : 0;
      EXPECT_EQ(receiver.locate(), sent) << ov;
      EXPECT_EQ(receiver.owns(), sent) << ov;
      Item* got = receiver.list().head->element;
      EXPECT_EQ(got->parts.locate(), 1) << "nested lists send their own locate";
      EXPECT_EQ(got->parts.owns(), sent) << "owns override holds for nested lists";
      if (!receiver.owns())
        delete got;   // a non-counting, non-owning receiver leaves members to the caller
    }
  }
}

TEST_F(ContextListTest, FailedWriteStopsTheEncodeAndRestoresTheOverride) {
  struct Case {
    Form form;
    int version;
  };
  for (Case c : {Case{Form::Full, 0}, Case{Form::Fast, 0}, Case{Form::Fast, 150}}) {
    PeerScope peer(c.version);
    ContextList<Item> list(0, 1);
    Item* a = held<Item>("a", 1);
    add(list, a);
    add(a->parts, held<Leaf>("p"));
    a->parts.list().head->element->rel_ref("test");
    add(list, held<Item>("b", 2));
    a->rel_ref("test");
    list.list().tail->element->rel_ref("test");

    // With 0 nothing fails, so this run just measures how many writes the list needs.
    FailingStream probe(0);
    ASSERT_EQ(c.form == Form::Full ? list.route(probe) : list.routeFastPath(probe), 1);
    int total = probe.writes();
    ASSERT_GT(total, 10);
    // Lets each write fail once. The list must return 0, restore the override and stop at once: if
    // it ignored the result of write n and went on, writes() would be greater than n.
    for (int n = 1; n <= total; ++n) {
      FailingStream w(n);
      w._locate_override = 0;
      EXPECT_EQ(c.form == Form::Full ? list.route(w) : list.routeFastPath(w), 0) << n;
      EXPECT_EQ(w._locate_override, 0);
      EXPECT_EQ(w.writes(), n) << "nothing is written after the failure";
    }
    // The failure point lies one past the last write and is not reached, so the same list must
    // still succeed after all the failed attempts.
    FailingStream ok(total + 1);
    EXPECT_EQ(c.form == Form::Full ? list.route(ok) : list.routeFastPath(ok), 1);
  }
}

// ---- mended faults ----

TEST_F(ContextListTest, TerminatorTextAsKeyIsRefusedWhenWriting) {
  for (int version : {0, 150}) {
    for (Form form : {Form::Full, Form::Fast}) {
      PeerScope peer(version);
      ContextList<Item> list;
      add(list, held<Item>(kTerminator.c_str()));
      list.list().head->element->rel_ref("test");
      VtStream w;
      EXPECT_EQ(form == Form::Full ? list.route(w) : list.routeFastPath(w), 0);
    }
  }
}

TEST_F(ContextListTest, ForeignOrMissingObjectsFailTheDecode) {
  for (Form form : {Form::Full, Form::Fast}) {
    ContextList<Foreign> foreign;
    add(foreign, held<Foreign>("a"));
    foreign.list().head->element->rel_ref("test");
    ContextList<Unmade> unmade;
    add(unmade, held<Unmade>("a"));
    unmade.list().head->element->rel_ref("test");
    // Two ways to fail: the code 9103 makes an object that is not an Item, and 9104 makes none at
    // all. In the first case the reader has to dispose of the object, leaving just the sender's
    // Foreign alive.
    for (Context* sender : {static_cast<Context*>(&foreign), static_cast<Context*>(&unmade)}) {
      for (int mode : {VtStream::REPLACE, VtStream::UPDATE_ONLY}) {
        ContextList<Item> receiver;
        EXPECT_EQ(read(receiver, form, write(*sender, form, mode)), 0);
        EXPECT_EQ(receiver.count(), 0);
        EXPECT_EQ(Foreign::live, 1);   // the one decoded was not kept
      }
    }
  }
}

// A list body that carries a null element where a member belongs, then a member.
class NullMemberList : public ContextList<Item> {
 public:
  int encode(VtStream& s) override {
    int id = VT_CONTEXTLIST_ITEMS;
    Element* k = Element::allocate_string("a");
    Element* none = nullptr;
    Element* kb = Element::allocate_string("b");
    Item b("b", 7);
    Element* t = Element::allocate_string(ENDOFCONTEXTLIST);
    // Key a is followed by a null element, key b by a real member. The chain stops at the first
    // failure, and the elements are deallocated afterwards on either outcome.
    int r = xdr_int(s.xdr(), &id) && k->route(s) && s.route(none) && kb->route(s) && b.route(s) && t->route(s);
    k->deallocate();
    kb->deallocate();
    t->deallocate();
    return r;
  }
};

// A read that yields no object adds nothing and the body goes on, in every mode.
TEST_F(ContextListTest, NullMemberAddsNothingAndTheReadGoesOn) {
  NullMemberList sender;
  for (int mode : {VtStream::REPLACE, VtStream::MERGE}) {
    ContextList<Item> receiver;
    ASSERT_EQ(read(receiver, Form::Full, write(sender, Form::Full, mode)), 1) << mode;
    ASSERT_EQ(names(receiver), std::vector<std::string>{"b"}) << mode;
    // The value 7 shows that the reader was still in step after the null and took b's body in
    // full.
    EXPECT_EQ(receiver.list().head->element->value, 7);
  }
}

TEST_F(ContextListTest, ReceivedOwnsFlagDoesNotDeleteSharedMembers) {
  for (Form form : {Form::Full, Form::Fast}) {
    ContextList<Item> sender(1, 0);
    add(sender, held<Item>("n", 1));
    sender.list().head->element->rel_ref("test");
    std::vector<char> bytes = write(sender, form, VtStream::REPLACE);

    Item* shared = held<Item>("s");
    {
      // References on shared: 1 from the test, 2 after add, 1 after the replace, 2 after the
      // second add, 1 after the destructor. The received flag changes what owns() reports but not
      // how this list lets go of its members.
      ContextList<Item> receiver;   // non-owning, counting
      add(receiver, shared);
      ASSERT_EQ(read(receiver, form, bytes), 1);
      EXPECT_EQ(receiver.owns(), 1);
      EXPECT_EQ(shared->display_ref(), 1);   // released, not deleted
      add(receiver, shared);
    }   // its destructor releases as well; the new member goes with its last reference
    EXPECT_EQ(shared->display_ref(), 1);
    shared->rel_ref("test");
  }
}

// A counting list built owning its members deletes them when it clears, also after it has
// read an owns flag or had that field inserted locally; a second holder does not keep them.
TEST_F(ContextListTest, ListBuiltOwningKeepsDeletingItsMembers) {
  enum How { ReadFull, ReadFast, LocalInsert };
  for (How how : {ReadFull, ReadFast, LocalInsert}) {
    Form form = how == ReadFast ? Form::Fast : Form::Full;
    // An empty list is enough: reading it in REPLACE mode clears the receiver, and that is the
    // step under test.
    ContextList<Item> sender(1, 0);
    std::vector<char> bytes = write(sender, form, VtStream::REPLACE);
    Item* m = held<Item>("m");   // the test's reference is not released: m is deleted
    int deleted = Item::deleted;
    ContextList<Item> owner(1, 0);
    add(owner, m);
    if (how == LocalInsert) {
      EXPECT_EQ(owner.insert(VT_CONTEXTLIST_OWNS, Element::allocate_int(1)), 1);
      owner.clearList();
    } else {
      ASSERT_EQ(read(owner, form, bytes), 1);   // the flag comes before the replace
    }
    EXPECT_EQ(owner.owns(), 1);
    EXPECT_EQ(owner.count(), 0);
    EXPECT_EQ(Item::deleted, deleted + 1) << "case " << how;
  }
}

TEST_F(ContextListTest, NonCountingListFollowsTheReceivedOwnsFlag) {
  for (Form form : {Form::Full, Form::Fast}) {
    for (int owns : {0, 1}) {
      ContextList<Item> sender(owns, 0);
      std::vector<char> bytes = write(sender, form, VtStream::REPLACE);
      // Made without a test reference, since a list that does not count leaves references out of
      // the matter. The received flag decides: with 1 the list deletes the member, with 0 it
      // merely unlinks it.
      Item* a = new Item("a");
      ContextList<Item> receiver(0, 0, false);
      add(receiver, a);
      int deleted = Item::deleted;
      ASSERT_EQ(read(receiver, form, bytes), 1);
      EXPECT_EQ(receiver.count(), 0);
      EXPECT_EQ(Item::deleted, deleted + owns);
      if (!owns) delete a;   // only unlinked
    }
  }
}

TEST_F(ContextListTest, UpdateOnlyDiscardsUnmatchedObjectsWithoutLeaking) {
  for (Form form : {Form::Full, Form::Fast}) {
    ContextList<Item> sender;
    add(sender, held<Item>("new", 1));
    sender.list().head->element->rel_ref("test");
    // Taken while the sender's member exists. Any object made for the unmatched key must be gone
    // after the read for the count to be the same.
    int live = Item::live;
    ContextList<Item> receiver;
    ASSERT_EQ(read(receiver, form, write(sender, form, VtStream::UPDATE_ONLY)), 1);
    EXPECT_EQ(receiver.count(), 0);
    EXPECT_EQ(Item::live, live);
  }
}

// A sender that puts records where the list reads value elements: a flag
// value, the mode value, an unknown field's value or a member's key.
class RecordInPlaceList : public ContextList<Item> {
 public:
  enum Where { OwnsValue, ModeValue, UnknownValue, FullKey, FastKey };
  explicit RecordInPlaceList(Where w) : where(w) {}
  // Writes the fields by hand. The record takes the place of the owns or unknown value, of the
  // mode value, or of a key that is followed by a normal member. ModeValue stops right after the
  // record because the reader gives up there.
  int encode(VtStream& s) override {
    Leaf record("record");
    Item member("m", 1);
    int r = 1;
    if (where == OwnsValue || where == UnknownValue) {
      int id = where == OwnsValue ? VT_CONTEXTLIST_OWNS : 4711;
      r = xdr_int(s.xdr(), &id) && record.route(s);
    }
    int id = VT_CONTEXTLIST_MODE;
    r = r && xdr_int(s.xdr(), &id);
    if (where == ModeValue) return r && record.route(s);
    // The element is allocated only if r is still nonzero, as && skips the call otherwise; so a
    // failed write leaves nothing to free.
    r = r && routeValue(s, Element::allocate_int(VtStream::MERGE));
    id = VT_CONTEXTLIST_ITEMS;
    r = r && xdr_int(s.xdr(), &id);
    if (where == FullKey) r = r && record.route(s) && member.route(s);
    return r && routeValue(s, Element::allocate_string(ENDOFCONTEXTLIST));
  }
  int routeFastPath(VtStream& s) override {
    Leaf record("record");
    Item member("m", 1);
    int head[3] = {0, 0, VtStream::MERGE};
    // On the fast path a member is its key, its type code and then its body. The body does not
    // name its type, so the code has to come first for the reader to create the object.
    int sub = ITEM_TYPE;
    int r = 1;
    for (int& v : head) r = r && xdr_int(s.xdr(), &v);
    return r && record.route(s) && xdr_int(s.xdr(), &sub) && member.routeFastPath(s) &&
           routeValue(s, Element::allocate_string(ENDOFCONTEXTLIST));
  }
  // Frees the element whether or not the write succeeded, so callers can pass a fresh allocation
  // directly.
  static int routeValue(VtStream& s, Element* e) {
    int r = e->route(s);
    e->deallocate();
    return r;
  }
  Where where;
};

TEST_F(ContextListTest, RecordsReadWhereValuesBelongAreFreed) {
  using W = RecordInPlaceList;
  struct Case {
    W::Where where;
    Form form;
    int result;
    int members;
  };
  // A record in place of the mode value fails the read; in the other places the read goes on.
  // Where it stands as a key it matches nothing, and the member after it is added, hence one
  // member.
  for (Case c : {Case{W::OwnsValue, Form::Full, 1, 0}, Case{W::ModeValue, Form::Full, 0, 0},
                 Case{W::UnknownValue, Form::Full, 1, 0}, Case{W::FullKey, Form::Full, 1, 1},
                 Case{W::FastKey, Form::Fast, 1, 1}}) {
    RecordInPlaceList sender(c.where);
    // The reader creates a Leaf for the record through the factory. An equal count after the read
    // shows that it was freed, also where the read failed.
    int leaves = Leaf::live;
    std::vector<char> bytes;
    {
      VtStream w;
      ASSERT_EQ(c.form == Form::Full ? sender.route(w) : sender.routeFastPath(w), 1);
      bytes = finish(w);
    }
    ContextList<Item> receiver;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(receiver, c.form, bytes), c.result) << c.where;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(receiver.count(), c.members) << c.where;
    EXPECT_EQ(Leaf::live, leaves) << c.where;
  }
}

// ---- fast path specifics ----

TEST_F(ContextListTest, FastPathOnAFreeStreamDoesNothing) {
  ContextList<Item> list;
  VtStream w;
  // Neither writing nor reading applies to this operation, so the call must return 0.
  w.xdr()->x_op = XDR_FREE;
  EXPECT_EQ(list.routeFastPath(w), 0);
}

// Counted form: locate, owns, mode, count, then count elements.
std::vector<char> countedBody(int mode, int count, bool terminator) {
  VtStream w;
  int v[4] = {0, 0, mode, count};
  for (int& x : v) xdr_int(w.xdr(), &x);
  // Puts the terminator where the first member's key would be.
  if (terminator) {
    Element* t = Element::allocate_string(ENDOFCONTEXTLIST);
    t->route(w);
    t->deallocate();
  }
  return finish(w);
}

TEST_F(ContextListTest, CountedFormEndsAtCountZeroOrAnEarlyTerminator) {
  // Counts of 0 and -3 both mean that no members follow, and nothing more is in the record. With
  // 3, the terminator ends the body before a single member is read.
  std::vector<std::pair<int, bool>> cases = {{0, false}, {-3, false}, {3, true}};
  for (auto [count, terminator] : cases) {
    PeerScope peer(150);
    ContextList<Item> receiver;
    Item* a = held<Item>("a");
    add(receiver, a);
    EXPECT_EQ(read(receiver, Form::Fast, countedBody(VtStream::REPLACE, count, terminator)), 1);
    EXPECT_EQ(receiver.count(), 0);   // emptied all the same
    EXPECT_EQ(a->display_ref(), 1);
    a->rel_ref("test");
  }
}

TEST_F(ContextListTest, TruncatedFastPathFailsAndKeepsWhatWasRead) {
  ContextList<Item> sender;
  add(sender, held<Item>("a", 1));
  add(sender, held<Item>("b", 2));
  sender.list().head->element->rel_ref("test");
  sender.list().tail->element->rel_ref("test");
  std::vector<char> bytes = write(sender, Form::Fast, VtStream::REPLACE);
  // Cut the record inside b's body and fix the record mark.
  std::vector<char> cut(bytes.begin(), bytes.end() - 36);
  // An XDR record mark has the top bit set for the last fragment and the length of the data in the
  // lower 31 bits, in network byte order. The mark's own 4 bytes are left out: a cut of 100 bytes
  // gives 0x80000060. With the old length the reader would expect bytes that are gone.
  uint32_t len = htonl(0x80000000u | static_cast<uint32_t>(cut.size() - 4));
  memcpy(cut.data(), &len, 4);
  ContextList<Item> receiver;
  EXPECT_EQ(read(receiver, Form::Fast, cut), 0);
  // The complete member stays although the call returned 0. The half-read b must be freed, which
  // the live counts in TearDown confirm.
  EXPECT_EQ(names(receiver), std::vector<std::string>{"a"});
}

// ---- shared records found by key ----

class LocateTest : public ContextListTest, public ::testing::WithParamInterface<Form> {
 protected:
  void SetUp() override {
    ContextListTest::SetUp();
    known = new Cluster("known", 0);
    known->get_ref("registry");
    Cluster::registry["known"] = known;
  }
  // The map goes first, as it holds a bare pointer. A count of 1 shows that the lists released
  // theirs, and the last release deletes the record. The base TearDown has to come after that,
  // since it expects no live Cluster.
  void TearDown() override {
    Cluster::registry.clear();
    EXPECT_EQ(known->display_ref(), 1);
    known->rel_ref("registry");
    ContextListTest::TearDown();
  }
  std::vector<char> sent(int mode, int locate) {
    ContextList<Cluster> sender(0, locate);
    // A different object from the registered one, with the same key and value 8, so a test can see
    // whether the data reached the registered record.
    add(sender, held<Cluster>("known", 8));
    add(sender, held<Cluster>("other", 9));
    sender.list().head->element->rel_ref("test");
    sender.list().tail->element->rel_ref("test");
    return write(sender, GetParam(), mode);
  }
  Cluster* known = nullptr;
};

TEST_P(LocateTest, KnownKeysBringTheSharedRecord) {
  // The casts give the list one element type; enumerators mixed with a plain 7 would not deduce.
  for (int mode : {int(VtStream::REPLACE), int(VtStream::MERGE), 7}) {
    known->value = 0;
    ContextList<Cluster> receiver;
    // The receiver is built without locate; the flag that turns the lookup on arrives in the
    // stream ahead of the members.
    ASSERT_EQ(read(receiver, GetParam(), sent(mode, 1)), 1);
    ASSERT_EQ(names(receiver), (std::vector<std::string>{"known", "other"}));
    EXPECT_EQ(receiver.list().head->element, known);
    EXPECT_EQ(known->value, 8);
    // The count goes from 1 to 2 in locate(), to 3 on insertion and back to 2 when the reader
    // releases the reference from locate(). The label checked below shows that this release comes
    // last, so the record is held throughout.
    EXPECT_EQ(known->display_ref(), 2);   // registry and list
    const char* releaser = GetParam() == Form::Full ? "::decode(" : "::decodeFastPath(";
    EXPECT_NE(known->last_label.find(releaser), std::string::npos);
  }
}

TEST_P(LocateTest, NoLookUpWithoutLocateOrUnderUpdateOnly) {
  ContextList<Cluster> receiver;
  ASSERT_EQ(read(receiver, GetParam(), sent(VtStream::MERGE, 0)), 1);
  ASSERT_EQ(receiver.count(), 2);
  // With locate 0 the reader makes its own object for the same key and leaves the registered one
  // untouched.
  EXPECT_NE(receiver.list().head->element, known);
  EXPECT_EQ(known->value, 0);

  // Locate is on at both ends, yet under UPDATE_ONLY a key that matches no member must not reach
  // the registry: nothing is added and the shared value stays 0.
  ContextList<Cluster> updating(0, 1);
  ASSERT_EQ(read(updating, GetParam(), sent(VtStream::UPDATE_ONLY, 1)), 1);
  EXPECT_EQ(updating.count(), 0);
  EXPECT_EQ(known->value, 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, LocateTest, ::testing::Values(Form::Full, Form::Fast));

}   // namespace
