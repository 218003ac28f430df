// Cost of a reference taken and released on a shared record, alone and with several
// threads on the same record.
#include <benchmark/benchmark.h>

#include "core/Context.h"

namespace {

class Record : public Context {};

// One record shared by every thread of a run, held at 1 so that it never goes.
Record* shared_record() {
    static Record* r = [] {
        Record* rec = new Record();
        rec->get_ref("bench");
        return rec;
    }();
    return r;
}

void BM_ContextRefPair(benchmark::State& state) {
    Record* r = shared_record();
    for (auto _ : state) {
        benchmark::DoNotOptimize(r->get_ref("bench"));
        benchmark::DoNotOptimize(r->rel_ref("bench"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContextRefPair)->Threads(1)->Threads(4)->UseRealTime();

void BM_ContextConstruct(benchmark::State& state) {
    for (auto _ : state) {
        Record* r = new Record();
        r->get_ref("bench");
        r->rel_ref("bench");   // deletes
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContextConstruct);

}  // namespace
