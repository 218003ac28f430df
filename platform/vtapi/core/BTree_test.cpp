/*
 * Checks the ordered tree by inserting, finding, walking and deleting small objects and comparing
 * the results with a std::map or with known key sequences. An insert, a delete or a step works
 * from the path that the call before it left, so the order of calls on one path matters in these
 * tests. One parameterized test runs a long random sequence over several node sizes, and a fixture
 * supplies a filled tree of small nodes for walks, refused changes and concurrent readers. The
 * tests own their objects and the tree holds just the addresses, so an object has to stay in place
 * while the tree is used.
 */
#include "core/BTree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

struct Item {
    int key;
};

// Tree order: cmp(object in the tree, searched key); the key is an int*.
int item_key_compare(void* obj, void* key) {
    // Compared rather than subtracted, since a - b can overflow for keys far apart.
    int a = static_cast<Item*>(obj)->key;
    int b = *static_cast<int*>(key);
    return a < b ? -1 : (a > b ? 1 : 0);
}

typedef BT_Path::path_t Path;

// Walks with a path of its own, so a position the caller holds in another path is not disturbed.
std::vector<int> walk(const BT_Path& p) {
    Path path(0, 5);
    std::vector<int> keys;
    for (void* e = p.locate_first(path); e; e = p.locate_next(path))
        keys.push_back(static_cast<Item*>(e)->key);
    return keys;
}

struct Sizes {
    int max, min;
};

class BTreeSizes : public ::testing::TestWithParam<Sizes> {};

// Random insertions and deletions checked against a model after every step:
// order of a full walk, count, every key found, depth within the B-tree bound.
TEST_P(BTreeSizes, MatchesAnOrderedModel) {
    BTree tree(item_key_compare, GetParam().max, GetParam().min);
    BT_Path p(&tree);
    Path path(0, 5);
    std::map<int, Item*> model;
    // Sized once up front: the tree and the model both keep pointers into this vector, and growing
    // it later would move the items.
    std::vector<Item> items(400);
    for (int i = 0; i < 400; ++i)
        items[i].key = i;
    // The fixed seed repeats the same sequence of keys on each run, so a failing step number can
    // be reproduced.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pick(0, 399);

    for (int step = 0; step < 3000; ++step) {
        int k = pick(rng);
        // Mostly insert for the first half, mostly delete afterwards.
        bool want_insert = (step < 1500) ? (rng() % 4 != 0) : (rng() % 4 == 0);
        // This search serves both branches below: a miss records where the insert goes, a match
        // records the element the delete removes.
        void* found = p.locate_value(path, &k);
        ASSERT_EQ(found != nullptr, model.count(k) == 1) << "step " << step;
        if (found == nullptr && want_insert) {
            ASSERT_EQ(p.insert_element(path, &items[k]), 1);
            model[k] = &items[k];
        } else if (found != nullptr && !want_insert) {
            ASSERT_EQ(p.delete_element(path), &items[k]);
            model.erase(k);
        }
        ASSERT_EQ(tree.count(), static_cast<int>(model.size()));
        // The full comparison visits the whole tree, so it runs on every 50th step, and on each
        // step while the model has fewer than 10 keys, where the tree is close to empty.
        if (step % 50 == 0 || model.size() < 10) {
            std::vector<int> expect;
            for (auto& kv : model)
                expect.push_back(kv.first);
            ASSERT_EQ(walk(p), expect) << "step " << step;
            for (auto& kv : model) {
                int key = kv.first;
                // Reusing the path here is fine because the next step begins with a new search.
                ASSERT_EQ(p.locate_value(path, &key), kv.second);
            }
            double n = static_cast<double>(model.size());
            // A tree with n objects and at least m per node below the root has at most 1 + log((n
            // + 1) / 2) / log(m + 1) levels. With m = 1 and n = 7 that is 1 + log2(4) = 3. The
            // 1e-9 keeps an exact 3 from being rounded down to 2, and the 1.0 covers the empty
            // tree, where the formula falls below one level.
            double bound = 1 + std::log((n + 1) / 2) / std::log(tree.min_elements() + 1.0);
            ASSERT_LE(tree.depth(), std::max(1.0, std::floor(bound + 1e-9)));
        }
    }
    // Empty it completely: the root collapses back to one leaf.
    for (auto& kv : model) {
        // Iterates over the model without erasing from it, so the loop stays valid while the tree
        // shrinks.
        int key = kv.first;
        ASSERT_NE(p.locate_value(path, &key), nullptr);
        ASSERT_EQ(p.delete_element(path), kv.second);
    }
    EXPECT_EQ(tree.count(), 0);
    EXPECT_EQ(tree.depth(), 1);
    EXPECT_EQ(p.locate_first(path), nullptr);
}

// Covers odd and even maximums, the smallest pair the constructor leaves unchanged (2 and 1), and
// the default pair (64 and 32).
INSTANTIATE_TEST_SUITE_P(NodeSizes, BTreeSizes,
                         ::testing::Values(Sizes{2, 1}, Sizes{3, 1}, Sizes{4, 2}, Sizes{5, 2},
                                           Sizes{64, 32}));

// A tree of keys 0, 10, ... 990 with small nodes, so it has several levels.
class BTreeFilled : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the items go before the tree. That works because
    // the tree's destructor frees nodes and does not touch the objects.
    BTree tree{item_key_compare, 4, 2};
    BT_Path p{&tree};
    Path path{0, 5};
    std::vector<Item> items = std::vector<Item>(100);

    void SetUp() override {
        for (int i = 0; i < 100; ++i) {
            items[i].key = 10 * i;
            // The search is expected to miss, and it leaves the insertion point in path for the
            // next line.
            ASSERT_EQ(p.locate_value(path, &items[i].key), nullptr);
            ASSERT_EQ(p.insert_element(path, &items[i]), 1);
        }
        // Two levels hold at most 4 + 5 * 4 = 24 objects with these sizes, so 100 objects need a
        // third. Tests that look for matches in inner nodes depend on this.
        ASSERT_GE(tree.depth(), 3);
    }
    // Stands for a null result as -1, which is not a key of any item in this fixture.
    int key_at(void* e) { return e ? static_cast<Item*>(e)->key : -1; }
};

TEST_F(BTreeFilled, WalkIsAscendingAndStaysEnded) {
    std::vector<int> keys = walk(p);
    ASSERT_EQ(keys.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(keys[i], 10 * i);
    int last = 990;
    // Stands on the last element, so the first step already runs off the end; the second checks
    // that the walk does not start over.
    p.locate_value(path, &last);
    EXPECT_EQ(p.locate_next(path), nullptr);
    EXPECT_EQ(p.locate_next(path), nullptr);
}

TEST_F(BTreeFilled, WalkFromASearchPosition) {
    struct Case {
        int key;
        int first, second;  // what locate_next gives twice after the search
    };
    const Case cases[] = {
        {-5, 0, 10},    // below everything
        {15, 20, 30},   // between two keys
        {985, 990, -1}, // below the last
        {995, -1, -1},  // above everything
        {500, 510, 520},  // after a match: the next greater
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.key);
        int k = t.key;
        p.locate_value(path, &k);
        EXPECT_EQ(key_at(p.locate_next(path)), t.first);
        EXPECT_EQ(key_at(p.locate_next(path)), t.second);
    }
}

// A backward walk from every position, and back and forth on one path.
TEST_F(BTreeFilled, WalkBackwardFromASearchPosition) {
    for (int k = -5; k <= 1000; k += 5) {
        SCOPED_TRACE(k);
        int key = k;
        bool match = p.locate_value(path, &key) != nullptr;
        // A match steps down to the key before it, so 500 gives 490. A miss gives the nearest
        // multiple of 10 below: for 15, 14 / 10 * 10 = 10, and for 1000, 999 / 10 * 10 = 990.
        int expect = (k % 10 == 0 && match) ? k - 10 : (k - 1) / 10 * 10;
        // Integer division rounds toward zero, so -5 would give 0 above. With -10 the list of
        // wanted keys stays empty, as nothing lies below the first key.
        if (k < 0)
            expect = -10;
        if (expect > 990)
            expect = 990;
        std::vector<int> got;
        for (void* e = p.locate_prev(path); e; e = p.locate_prev(path))
            got.push_back(key_at(e));
        std::vector<int> want;
        for (int v = expect; v >= 0; v -= 10)
            want.push_back(v);
        ASSERT_EQ(got, want);
        EXPECT_EQ(p.locate_prev(path), nullptr);
    }
    for (int k = 10; k < 1000; k += 10) {
        SCOPED_TRACE(k);
        int key = k;
        ASSERT_NE(p.locate_value(path, &key), nullptr);
        // From 500 the path goes to 510, back to 500, on to 490 and forward to 500 again, which
        // checks that a change of direction neither skips nor repeats an element.
        EXPECT_EQ(key_at(p.locate_next(path)), k + 10 < 1000 ? k + 10 : -1);
        if (k + 10 >= 1000)
            continue;   // the walk ended: the path has no position
        EXPECT_EQ(key_at(p.locate_prev(path)), k);
        EXPECT_EQ(key_at(p.locate_prev(path)), k - 10);
        EXPECT_EQ(key_at(p.locate_next(path)), k);
    }
}

TEST_F(BTreeFilled, FailedSearchRecordsTheInsertionPoint) {
    int k = 15;
    EXPECT_EQ(p.locate_value(path, &k), nullptr);
    // The refused delete must leave the recorded position alone, because the insert below still
    // relies on it without a new search.
    EXPECT_EQ(p.delete_element(path), nullptr);  // no element to remove there
    EXPECT_EQ(tree.count(), 100);
    // A local object is enough here: the fixture's tree outlives it but is not searched again
    // after this test body ends.
    Item fifteen{15};
    EXPECT_EQ(p.insert_element(path, &fifteen), 1);
    EXPECT_EQ(p.insert_element(path, &fifteen), 0);  // the insert used up the position
    EXPECT_EQ(p.delete_element(path), nullptr);
    EXPECT_EQ(p.locate_next(path), nullptr);
    std::vector<int> keys = walk(p);
    EXPECT_EQ(keys[1], 10);
    EXPECT_EQ(keys[2], 15);
    EXPECT_EQ(keys[3], 20);
}

// Inserting at a matched position puts the new element before the equal one,
// whether the match is in a leaf or in an inner node.
TEST_F(BTreeFilled, InsertAtAMatchGoesBeforeTheEqualElement) {
    std::vector<Item> twins(100);
    int inner = 0, leaf = 0;
    for (int i = 0; i < 100; ++i) {
        int k = 10 * i;
        // Finds the original, not a twin: the twin of this key is inserted below, and the earlier
        // twins have smaller keys. A path shorter than the depth means that the match was in an
        // inner node.
        ASSERT_EQ(p.locate_value(path, &k), &items[i]);
        (path.size() < tree.depth() ? inner : leaf)++;
        twins[i].key = k;
        ASSERT_EQ(p.insert_element(path, &twins[i]), 1);
    }
    // Both kinds must have occurred, or the test would have covered just one of the two insertion
    // cases.
    EXPECT_GT(inner, 0);
    EXPECT_GT(leaf, 0);
    Path w(0, 5);
    int i = 0;
    // Each twin comes right before its original: position 6 is twins[3] and position 7 is
    // items[3], both with key 30.
    for (void* e = p.locate_first(w); e; e = p.locate_next(w), ++i)
        ASSERT_EQ(e, i % 2 == 0 ? static_cast<void*>(&twins[i / 2]) : &items[i / 2]) << i;
    EXPECT_EQ(i, 200);
}

TEST_F(BTreeFilled, PathThatCannotGrowIsRefusedWithoutHarm) {
    Path fixed(1, 0);  // one level only, never grows
    int k = 15;
    EXPECT_EQ(p.locate_value(fixed, &k), nullptr);
    // Null alone looks like an ordinary miss. The empty path tells them apart, and it is why the
    // insert below returns 0.
    EXPECT_EQ(fixed.size(), 0);
    Item fifteen{15};
    EXPECT_EQ(p.insert_element(fixed, &fifteen), 0);
    EXPECT_EQ(p.locate_first(fixed), nullptr);
    EXPECT_EQ(tree.count(), 100);
    EXPECT_EQ(walk(p).size(), 100u);
}

// Only a done insert or delete moves the change count: a delete and an insert that leave
// the count as it was still move it twice; searches, walks and refused changes do not.
TEST_F(BTreeFilled, ChangesCountDoneInsertsAndDeletes) {
    Item fifteen{15};
    int k15 = 15, k20 = 20;
    Path fixed(1, 0);
    // The cases run in order on one tree and one path, and they build on each other: the first
    // insert uses the position left by the failed search before it. Reordering them changes the
    // expected moves.
    struct Case {
        const char* what;
        // Returns void because the ASSERT macros need that. A failed one leaves just the lambda,
        // and the loop goes on with the checks after it.
        std::function<void()> op;
        uint64_t moves;
    } cases[] = {
        {"search and walk", [&] { p.locate_value(path, &k20); p.locate_next(path); walk(p); }, 0},
        {"failed search", [&] { p.locate_value(path, &k15); }, 0},
        {"insert at a failed search", [&] { ASSERT_EQ(p.insert_element(path, &fifteen), 1); }, 1},
        {"delete and insert again",
         [&] {
             ASSERT_NE(p.locate_value(path, &k20), nullptr);
             ASSERT_NE(p.delete_element(path), nullptr);
             // Searches again because the delete left the path without a position.
             p.locate_value(path, &k20);
             ASSERT_EQ(p.insert_element(path, &items[2]), 1);
         },
         2},
        {"insert without a position", [&] { path.resize(0); EXPECT_EQ(p.insert_element(path, &fifteen), 0); }, 0},
        {"insert through a path that cannot grow",
         [&] { p.locate_value(fixed, &k15); EXPECT_EQ(p.insert_element(fixed, &fifteen), 0); }, 0},
        {"delete after a failed search",
         [&] { int k = 16; p.locate_value(path, &k); EXPECT_EQ(p.delete_element(path), nullptr); }, 0},
        {"delete at an inner node",
         [&] {
             // Zero can mean that no key was found yet, because the smallest key sits in the
             // leftmost leaf and so is not a match in an inner node.
             int k = 0;
             for (int i = 0; i < 100 && k == 0; ++i) {
                 int key = 10 * i;
                 p.locate_value(path, &key);
                 if (path.size() < tree.depth()) k = key;
             }
             ASSERT_NE(k, 0);
             p.locate_value(path, &k);
             ASSERT_NE(p.delete_element(path), nullptr);
         },
         1},
    };
    for (const Case& c : cases) {
        const uint64_t before = tree.changes();
        const int count = tree.count();
        c.op();
        EXPECT_EQ(tree.changes() - before, c.moves) << c.what;
        if (c.moves == 0) EXPECT_EQ(tree.count(), count) << c.what;
    }
}

TEST_F(BTreeFilled, ReadersWithTheirOwnPathsSearchAtOnce) {
    std::vector<std::thread> readers;
    // One slot per thread, so the readers share no counter; the slots are read after the joins.
    std::vector<int> misses(4, 0);
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([this, r, &misses] {
            Path mine(0, 5);
            for (int round = 0; round < 200; ++round) {
                for (int i = 0; i < 100; ++i) {
                    // The offset starts the threads at different keys: thread 3 begins at 10 * 21
                    // = 210.
                    int k = 10 * ((i + r * 7) % 100);
                    if (p.locate_value(mine, &k) != &items[k / 10])
                        ++misses[r];
                }
            }
        });
    }
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(misses, std::vector<int>(4, 0));
}

// The key passed to a search may be of another type than the objects: the
// comparison gets the object first and the key second.
struct Named {
    const char* name;
};
// Casts the two arguments to different types, so swapping them would read a string as a Named.
int named_compare(void* obj, void* key) {
    return std::strcmp(static_cast<Named*>(obj)->name, static_cast<const char*>(key));
}

TEST(BTree, KeysOfAnotherTypeAndTheTreeComparison) {
    BTree tree(named_compare);
    EXPECT_EQ(tree.max_elements(), 64);
    EXPECT_EQ(tree.min_elements(), 32);
    EXPECT_EQ(tree.compare(), &named_compare);
    BT_Path p(&tree);
    EXPECT_EQ(p.tree(), &tree);
    Path path(0, 5);
    Named a{"alpha"}, b{"bravo"}, c{"charlie"};
    // Inserted out of order, so the ascending walk below shows the work of the comparison and not
    // the order of insertion.
    for (Named* n : {&c, &a, &b}) {
        // The cast is needed because the key parameter is a plain void*; the comparison just reads
        // it.
        ASSERT_EQ(p.locate_value(path, const_cast<char*>(n->name)), nullptr);
        ASSERT_EQ(p.insert_element(path, n), 1);
    }
    char key[] = "bravo";
    EXPECT_EQ(p.locate_value(path, key), &b);
    EXPECT_EQ(p.locate_first(path), &a);
    EXPECT_EQ(p.locate_next(path), &b);
    EXPECT_EQ(p.locate_next(path), &c);
    EXPECT_EQ(p.locate_next(path), nullptr);
}

TEST(BTree, EmptyTreeAndUnusablePaths) {
    BTree tree(item_key_compare);
    BT_Path p(&tree);
    Path path(0, 5);
    EXPECT_EQ(p.locate_first(path), nullptr);
    EXPECT_EQ(p.locate_next(path), nullptr);
    Item x{1};
    EXPECT_EQ(p.insert_element(path, &x), 0);  // no search before it
    EXPECT_EQ(p.delete_element(path), nullptr);
    EXPECT_EQ(tree.count(), 0);
    int k = 1;
    // A search in an empty tree misses but still records a position, which makes the first insert
    // possible.
    EXPECT_EQ(p.locate_value(path, &k), nullptr);
    EXPECT_EQ(p.insert_element(path, &x), 1);
    EXPECT_EQ(tree.count(), 1);
    EXPECT_EQ(p.locate_first(path), &x);
}

TEST(BTree, NodeSizesOutOfRangeAreCorrected) {
    struct Case {
        int max, min, max_after, min_after;
    };
    // A maximum of 1 is raised to 2, and a minimum of 0 or above half the maximum becomes max / 2:
    // {10, 6} gives 5. For {7, 3} the half is 7 / 2 = 3, so it stays.
    const Case cases[] = {{64, 32, 64, 32}, {1, 5, 2, 1}, {10, 0, 10, 5}, {10, 6, 10, 5}, {7, 3, 7, 3}};
    for (const Case& t : cases) {
        BTree tree(item_key_compare, t.max, t.min);
        EXPECT_EQ(tree.max_elements(), t.max_after) << t.max << "," << t.min;
        EXPECT_EQ(tree.min_elements(), t.min_after) << t.max << "," << t.min;
    }
}

}  // namespace
