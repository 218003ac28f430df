// Insert and look-up costs of the keyed containers (BTreeManager, Hashtable)
// and the growth of SimpleVector, for N = 1k and 100k.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/Context.h"
#include "core/string.h"
#include "util/BTreeManager.h"
#include "util/Hashtable.h"
#include "core/SimpleVector.h"

namespace {

// Keys in the style of step names, in a shuffled order (fixed seed) so that
// neither container sees sorted input.
std::vector<string> make_keys(int n, unsigned seed) {
    std::vector<int> order(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        order[static_cast<size_t>(i)] = i;
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<string> keys;
    keys.reserve(order.size());
    for (int i : order)
        keys.push_back(string("node") + (i % 977) + ".job" + i + ".0");
    return keys;
}

// A shared, reference-counted record keyed by its id.
class Record : public Context {
public:
    explicit Record(const string& i) : id(i) {}
    string id;
};

int record_compare(void* obj, void* key) {
    return strcmpx(static_cast<Record*>(obj)->id.c_str(), static_cast<string*>(key)->c_str());
}

typedef BTreeManager<Record, string> RecordIndex;

// N records, each held by the set for the whole run.
class RecordSet {
public:
    explicit RecordSet(int n) {
        for (const string& k : make_keys(n, 1)) {
            Record* r = new Record(k);
            r->get_ref("bench");
            _records.push_back(r);
        }
    }
    ~RecordSet() {
        for (Record* r : _records)
            r->rel_ref("bench");
    }
    RecordSet(const RecordSet&) = delete;
    RecordSet& operator=(const RecordSet&) = delete;

    const std::vector<Record*>& records() const { return _records; }

private:
    std::vector<Record*> _records;
};

void finish(benchmark::State& state, int n) {
    state.SetItemsProcessed(state.iterations() * n);
}

// ---- BTreeManager ----

void BM_BTreeManagerInsert(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    RecordSet set(n);
    for (auto _ : state) {
        RecordIndex index(record_compare);
        for (Record* r : set.records())
            index.enqueue(r, &r->id);
        state.PauseTiming();
        if (index.count() != n)
            state.SkipWithError("index lost records");
        for (Record* r : set.records())
            index.dequeue(&r->id);
        state.ResumeTiming();
    }
    finish(state, n);
}

// Look-ups through the index's own path (exclusive lock) or through a path
// of the caller's own (shared lock); each hit hands out a reference.
template <bool Shared>
void BM_BTreeManagerFind(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    RecordSet set(n);
    RecordIndex index(record_compare);
    for (Record* r : set.records())
        index.enqueue(r, &r->id);
    std::vector<string> keys = make_keys(n, 2);
    for (auto _ : state) {
        for (string& k : keys) {
            Record* r = Shared ? index.find_r(&k) : index.find(&k);
            benchmark::DoNotOptimize(r);
            if (r == nullptr) {
                state.SkipWithError("key not found");
                break;
            }
            r->rel_ref("bench");
        }
    }
    for (Record* r : set.records())
        index.dequeue(&r->id);
    finish(state, n);
}

// ---- Hashtable ----

typedef Hashtable<string, int> NameTable;

// From the default size, so the timing includes every growth step.
void BM_HashtableInsert(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<string> keys = make_keys(n, 1);
    for (auto _ : state) {
        NameTable table;
        int v = 0;
        for (const string& k : keys)
            table.insert(k, v++);
        benchmark::DoNotOptimize(table.count());
        state.PauseTiming();
        if (table.count() != n)
            state.SkipWithError("table lost entries");
        table.clear();
        state.ResumeTiming();
    }
    finish(state, n);
}

void BM_HashtableFind(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    NameTable table;
    int v = 0;
    for (const string& k : make_keys(n, 1))
        table.insert(k, v++);
    std::vector<string> keys = make_keys(n, 2);
    for (auto _ : state) {
        for (const string& k : keys) {
            NameTable::iterator it = table.find(k);
            if (it == table.end()) {
                state.SkipWithError("key not found");
                break;
            }
            benchmark::DoNotOptimize(it->value);
        }
    }
    finish(state, n);
}

// ---- SimpleVector growth (appending from empty, default increment) ----

void BM_SimpleVectorGrowInt(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        SimpleVector<int> v;
        for (int i = 0; i < n; ++i)
            v.insert(i);
        benchmark::DoNotOptimize(v[n - 1]);
    }
    finish(state, n);
}

// Elements that are copied by assignment on every regrowth.
void BM_SimpleVectorGrowString(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<string> keys = make_keys(n, 1);
    for (auto _ : state) {
        SimpleVector<string> v;
        for (const string& k : keys)
            v.insert(k);
        benchmark::DoNotOptimize(v[n - 1].c_str());
    }
    finish(state, n);
}

// Baseline for the growth figures.
void BM_StdVectorGrowInt(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<int> v;
        for (int i = 0; i < n; ++i)
            v.push_back(i);
        benchmark::DoNotOptimize(v.back());
    }
    finish(state, n);
}

}  // namespace

#define VT_SIZES ->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)

BENCHMARK(BM_BTreeManagerInsert) VT_SIZES;
BENCHMARK_TEMPLATE(BM_BTreeManagerFind, false) VT_SIZES;
BENCHMARK_TEMPLATE(BM_BTreeManagerFind, true) VT_SIZES;
BENCHMARK(BM_HashtableInsert) VT_SIZES;
BENCHMARK(BM_HashtableFind) VT_SIZES;
BENCHMARK(BM_SimpleVectorGrowInt) VT_SIZES;
BENCHMARK(BM_SimpleVectorGrowString) VT_SIZES;
BENCHMARK(BM_StdVectorGrowInt) VT_SIZES;
