/*
 * Exercises the index with counted records keyed by a string, counted records that are their own
 * key, and uncounted plain structs. Counted records start with one reference owned by the test, so
 * display_ref() shows exactly what the index and its look-ups added, and Rec::live shows whether
 * the records were freed. Locking is tested by holding the index lock shared in the test's thread
 * while other threads search. A derived index checks that do_get() can be replaced.
 */
#include "util/BTreeManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "core/Context.h"

namespace {

class Rec : public Context {
 public:
  static inline int live = 0;
  Rec(const char* i, int o) : id(i), order(o) { ++live; }
  ~Rec() override { --live; }
  string id;
  int order;
};

// The tree passes the stored object first and the search key second, so the two arguments have
// different types here.
int id_compare(void* obj, void* key) {
  return strcmpx(static_cast<Rec*>(obj)->id.c_str(), static_cast<string*>(key)->c_str());
}
int order_compare(void* a, void* b) {
  return static_cast<Rec*>(a)->order - static_cast<Rec*>(b)->order;
}

// Records that are not reference counted.
struct Plain {
  char name[16];
};
int plain_compare(void* obj, void* key) {
  return strcmp(static_cast<Plain*>(obj)->name, static_cast<char*>(key));
}

// The reference taken here belongs to the test, which must release it after the index has let go.
Rec* held(const char* id, int order = 0) {
  Rec* r = new Rec(id, order);
  r->get_ref("test");
  return r;
}

// A look-up on the index's own path writes that path, so it takes the index lock
// exclusively; look-ups on a path of their own share it with readers.
TEST(BTreeManagerTest, LookUpOnTheIndexPathIsExclusive) {
  BTreeManager<Rec, string> index(id_compare);
  Rec* a = held("a");
  string key("a");
  ASSERT_EQ(index.enqueue(a, &key), 1);
  BT_Path::path_t path(0, 5);
  struct Case {
    const char* what;
    std::function<Rec*()> find;
    bool exclusive;
  };
  std::vector<Case> cases = {
      {"find(K*)", [&] { return index.find(&key); }, true},
      {"find(path, K*)", [&] { return index.find(path, &key); }, false},
      {"find_r", [&] { return index.find_r(&key); }, false},
  };
  for (Case& c : cases) {
    index.pr();   // another reader
    std::atomic<bool> done{false};
    std::thread t([&] {
      Rec* r = c.find();
      if (r) r->rel_ref("test");
      done = true;
    });
    if (c.exclusive) {
      // Gives the thread time to finish if it wrongly took the lock shared; a look-up that needs
      // it exclusively is still waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_FALSE(done.load()) << c.what;
      // The lock must be given up before the join, or the thread would wait for it forever.
      index.v();
      t.join();
    } else {
      t.join();   // returns while the reader holds the lock
      index.v();
    }
    EXPECT_TRUE(done.load()) << c.what;
  }
  EXPECT_EQ(index.dequeue(&key), 1);
  a->rel_ref("test");
}

TEST(BTreeManagerTest, EnqueueRefusesDuplicatesAndCountsReferences) {
  BTreeManager<Rec, string> index(id_compare);
  Rec* a = held("a");
  Rec* b = held("a");
  string key("a");
  EXPECT_EQ(index.enqueue(a, &key), 1);
  EXPECT_EQ(index.enqueue(b, &key), 0);
  EXPECT_EQ(a->display_ref(), 2);
  EXPECT_EQ(b->display_ref(), 1);
  EXPECT_EQ(index.count(), 1);

  string missing("x");
  EXPECT_EQ(index.dequeue(&missing), 0);
  EXPECT_EQ(index.find(&missing), nullptr);
  EXPECT_EQ(index.find_r(&missing), nullptr);

  // Every look-up hands out a reference of its own.
  EXPECT_EQ(index.find(&key), a);
  BT_Path::path_t path(0, 5);
  EXPECT_EQ(index.find(path, &key), a);
  EXPECT_EQ(index.find_r(&key), a);
  // One reference from held(), one from the index and one for each of the three look-ups make 5.
  // The loop below returns the look-ups' three, and dequeue() the index's.
  EXPECT_EQ(a->display_ref(), 5);
  for (int i = 0; i < 3; ++i) a->rel_ref("test");

  EXPECT_EQ(index.dequeue(&key), 1);
  EXPECT_EQ(a->display_ref(), 1);
  EXPECT_EQ(index.count(), 0);
  a->rel_ref("test");
  b->rel_ref("test");
  EXPECT_EQ(Rec::live, 0);
}

TEST(BTreeManagerTest, ObjectKeyedIndexScansInOrderAndLeavesReferencesOnDestruction) {
  std::vector<Rec*> recs = {held("c", 3), held("a", 1), held("b", 2)};
  {
    BTreeManager<Rec, Rec> index(order_compare);
    for (Rec* r : recs) EXPECT_EQ(index.enqueue(r), 1);
    // Its order equals that of "b", so it is refused without a reference being taken and can live
    // on the stack.
    Rec same_order("d", 2);
    EXPECT_EQ(index.enqueue(&same_order), 0);

    auto collect = [](Rec* r, void* a, void*) {
      static_cast<std::vector<int>*>(a)->push_back(r->order);
    };
    std::vector<int> seen;
    index.scan(collect, &seen, nullptr);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    BT_Path::path_t path(0, 5);
    seen.clear();
    index.scan(path, collect, &seen, nullptr);
    EXPECT_EQ(seen.size(), 3u);
    index.do_scan(nullptr, nullptr, nullptr);   // default listing: nothing for this type
  }
  for (Rec* r : recs) {
    EXPECT_EQ(r->display_ref(), 2);   // the destroyed index released nothing
    // Gives back the reference the index took on insertion, which nobody else will release now.
    r->rel_ref("index");
    r->rel_ref("test");
  }
  EXPECT_EQ(Rec::live, 0);
}

TEST(BTreeManagerTest, UncountedRecordsGetNoReferences) {
  BTreeManager<Plain, char> index(plain_compare);
  Plain p{"batch"};
  char key[] = "batch";
  EXPECT_EQ(index.do_enqueue(&p, key), 1);
  EXPECT_EQ(index.do_find(key), &p);
  EXPECT_EQ(index.do_get(key), &p);
  char other[] = "other";
  EXPECT_EQ(index.do_get(other), nullptr);
  EXPECT_EQ(index.do_dequeue(key), 1);
}

// An index whose objects come into being on first look-up.
class MakingIndex : public BTreeManager<Plain, char> {
 public:
  using BTreeManager::do_get;
  MakingIndex() : BTreeManager(plain_compare) {}
  // The index holds no references on plain records and deletes none, so the records it made are
  // freed here.
  ~MakingIndex() override {
    for (Plain* p : made) delete p;
  }
  Plain* do_get(path_t& path, char* key) override {
    // Looking first keeps a second call with the same key from making another record.
    if (Plain* p = do_find(path, key)) return p;
    Plain* p = new Plain{};
    // The record is zero-filled and at most 15 characters are copied, so the name stays
    // terminated.
    strncpy(p->name, key, sizeof p->name - 1);
    made.push_back(p);
    do_enqueue(path, p, key);
    return p;
  }
  std::vector<Plain*> made;
};

TEST(BTreeManagerTest, DoGetIsAHookOfTheIndexType) {
  MakingIndex index;
  char key[] = "small";
  // The form without a path passes the index's own path to the virtual one, so the override runs.
  // No lock is taken, which is fine with a single user.
  Plain* p = index.do_get(key);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(index.do_get(key), p);
  EXPECT_EQ(index.count(), 1);
}

TEST(BTreeManagerTest, SharedReadersSearchAtOnce) {
  BTreeManager<Rec, string> index(id_compare);
  std::vector<Rec*> recs;
  for (int i = 0; i < 200; ++i) {
    string id(i);
    recs.push_back(held(id.c_str()));
    index.enqueue(recs.back(), &id);
  }
  // A reader holding the lock shared does not keep find_r out.
  index.pr();
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        string id(i);
        if (Rec* r = index.find_r(&id)) {
          ++found;
          r->rel_ref("reader");
        }
      }
    });
  // The test still holds the lock shared here; if find_r() needed it exclusively, these joins
  // would not return.
  for (std::thread& t : threads) t.join();
  index.v();
  // Four threads each find all 200 records: 4 * 200 = 800.
  EXPECT_EQ(found, 800);
  for (Rec* r : recs) {
    string id = r->id;
    EXPECT_EQ(index.dequeue(&id), 1);
    // Back to the test's own reference, so each reader returned what find_r() handed it.
    EXPECT_EQ(r->display_ref(), 1);
    r->rel_ref("test");
  }
  EXPECT_EQ(Rec::live, 0);
}

}   // namespace
