#include "core/TimeDelayQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "core/Context.h"
#include "sync/Clock.h"

namespace {

using vt_test::eventually;

struct Item : Context {
  Item(int id, int64_t key, bool held = true) : id(id), key(key) {
    if (held) get_ref("test");
  }
  int id;
  int64_t key;
};

Item* item(void* p) { return static_cast<Item*>(static_cast<Context*>(p)); }

// Ties: the higher id first.
int id_descending(void* a, void* b) { return item(b)->id - item(a)->id; }

class RecordingQueue : public TimeDelayQueue {
 public:
  RecordingQueue() : TimeDelayQueue(&id_descending) {}
  ~RecordingQueue() override { stop(); }

  int64_t get_timestamp(Context* e) override { return static_cast<Item*>(e)->key; }
  void set_timestamp(Context* e) override {
    Item* i = static_cast<Item*>(e);
    if (i->key == 0) i->key = Clock::now() + delay();
  }
  int process(Context* e) override {
    Item* i = static_cast<Item*>(e);
    if (!dequeue(e)) return 0;
    std::lock_guard<std::mutex> g(m);
    order.push_back(i->id);
    when.push_back(TimeDelayQueue::now_ms() / 1000);
    return 0;
  }
  std::vector<int> processed() {
    std::lock_guard<std::mutex> g(m);
    return order;
  }
  std::mutex m;
  std::vector<int> order;
  std::vector<int64_t> when;
};

TEST(TimeDelayQueue, DueElementsRunInKeyOrderThenByComparison) {
  TestClock clock;
  int64_t now = Clock::now();
  // Nothing is due while the queue is filled, so no action runs between two enqueues.
  Item a(1, now + 5), b(2, now + 1), c(3, now + 5), d(4, now + 5), f(5, now + 6);
  RecordingQueue q;
  for (Item* i : {&a, &b, &c, &d, &f}) EXPECT_EQ(1, q.enqueue(i));
  EXPECT_EQ(0, q.enqueue(&a));   // already queued
  EXPECT_EQ(&f, q.find(&f));
  clock.advance(5000);

  ASSERT_TRUE(eventually([&] { return q.processed().size() == 4; }));
  q.wait_till_inactive();
  // The future element waits for its second.
  EXPECT_EQ(4u, q.processed().size());
  EXPECT_EQ(&f, q.find(&f));
  clock.advance(1000);
  ASSERT_TRUE(eventually([&] { return q.processed().size() == 5; }));
  EXPECT_EQ((std::vector<int>{2, 4, 3, 1, 5}), q.processed());
  // The future element ran no earlier than its second.
  EXPECT_GE(q.when[4], f.key);
  EXPECT_EQ(0, q.count());
  EXPECT_EQ(nullptr, q.find(&f));
  // The queue's reference during each action has been given back.
  EXPECT_EQ(1, a.display_ref());
}

TEST(TimeDelayQueue, DequeueBeforeDuePreventsTheAction) {
  TestClock clock;
  int64_t now = Clock::now();
  Item early(1, now + 1), sentinel(2, now + 1);
  RecordingQueue q;
  q.enqueue(&early);
  q.enqueue(&sentinel);
  EXPECT_EQ(1, q.dequeue(&early));
  EXPECT_EQ(0, q.dequeue(&early));
  clock.advance(1000);
  ASSERT_TRUE(eventually([&] { return q.processed().size() == 1; }));
  EXPECT_EQ((std::vector<int>{2}), q.processed());
}

TEST(TimeDelayQueue, StampScanAndPeriod) {
  TestClock clock;
  RecordingQueue q;
  q.lock_queue("test");
  q.set_delay(3600);
  EXPECT_EQ(-1, q.first_timestamp());
  q.unlock_queue("test");

  Item stamped(1, 0), later(2, 0);
  int64_t before = Clock::now();
  q.enqueue(&stamped);
  EXPECT_GE(stamped.key, before + 3600);
  later.key = stamped.key + 10;
  q.enqueue(&later);
  // The first element an hour ahead sets the period to that hour.
  EXPECT_GT(q.interval(), 3590 * 1000);
  EXPECT_LE(q.interval(), 3600 * 1000);

  std::vector<int> seen;
  auto collect = [](Context* e, void* out, void*) {
    static_cast<std::vector<int>*>(out)->push_back(static_cast<Item*>(e)->id);
    return 1;
  };
  EXPECT_EQ(2, q.scan(collect, &seen, nullptr));
  EXPECT_EQ((std::vector<int>{1, 2}), seen);

  q.dequeue(&stamped);
  q.dequeue(&later);
  EXPECT_EQ(TimeDelayQueue::MAX_PERIOD_MS, q.interval());

  // A key no clock reaches (a peer's time stamp) waits the longest period.
  Item far(3, std::numeric_limits<int64_t>::max() / 2);
  q.enqueue(&far);
  EXPECT_EQ(TimeDelayQueue::MAX_PERIOD_MS, q.interval());
  q.dequeue(&far);
}

// An element that nothing else holds is freed once its action has taken it out.
TEST(TimeDelayQueue, UnheldElementIsFreedAfterItsAction) {
  static std::atomic<int> freed{0};
  struct Loose : Item {
    Loose() : Item(7, 1, false) {}
    ~Loose() override { ++freed; }
  };
  freed = 0;
  RecordingQueue q;
  q.enqueue(new Loose());
  ASSERT_TRUE(eventually([&] { return freed.load() == 1; }));
  EXPECT_EQ((std::vector<int>{7}), q.processed());
}

class BlockingQueue : public TimeDelayQueue {
 public:
  BlockingQueue() : TimeDelayQueue(nullptr) {}
  ~BlockingQueue() override {
    dtor_entered = true;
    stop();
  }
  int64_t get_timestamp(Context* e) override { return static_cast<Item*>(e)->key; }
  int process(Context* e) override {
    in_action = true;
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dequeue(e);
    ended_before_destroyed->store(!destroyed->load());
    return 0;
  }
  std::atomic<bool> in_action{false}, dtor_entered{false};
  // Owned by the test: they outlive the queue.
  std::atomic<bool>* release = nullptr;
  std::atomic<bool>* destroyed = nullptr;
  std::atomic<bool>* ended_before_destroyed = nullptr;
};

TEST(TimeDelayQueue, DestructorWaitsForARunningAction) {
  std::atomic<bool> release{false}, destroyed{false}, ended_first{false};
  Item due(1, Clock::now() - 1);
  auto* q = new BlockingQueue();
  q->release = &release;
  q->destroyed = &destroyed;
  q->ended_before_destroyed = &ended_first;
  q->enqueue(&due);
  ASSERT_TRUE(eventually([&] { return q->in_action.load(); }));

  std::thread killer([&] {
    delete q;
    destroyed = true;
  });
  ASSERT_TRUE(eventually([&] { return q->dtor_entered.load(); }));
  // The destructor must not finish while the action is still running.
  EXPECT_FALSE(eventually([&] { return destroyed.load(); }, 200));
  release = true;
  killer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(ended_first.load());
  EXPECT_EQ(1, due.display_ref());
}

}  // namespace
