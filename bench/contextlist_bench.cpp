// Round trip of a ContextList of N members over a memory XDR record: encode,
// end the record, read it back into an empty list. Full form against the
// fast-path form.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "core/Context.h"
#include "core/ContextFactory.h"
#include "core/string.h"
#include "core/VtStream.h"
#include "util/ContextList.h"

namespace {

// Type and field codes private to this program.
enum : int { BENCH_MEMBER_TYPE = 9301 };
enum : int { F_NAME = 9311, F_VALUE = 9312, F_SIZE = 9313 };

// A list member: a name (its key), a number and a 64-bit size.
class BenchMember : public Context {
public:
    BenchMember() {}
    BenchMember(const string& n, int v, int64_t s) : name(n), value(v), size(s) {}

    int type() const override { return BENCH_MEMBER_TYPE; }
    const char* type_name() const override { return "BenchMember"; }

    virtual Element* key() { return Element::allocate_string(name); }
    virtual int matches(Element* k) {
        string s;
        k->to_string(s);
        return s == name;
    }
    virtual int enableRoute() { return 1; }

    // Both directions of the full form go by these three codes, and fetch and do_insert each
    // switch on them. A field added here needs a case in both, since other codes get nullptr from
    // fetch and 0 from do_insert. The chain stops at the first field that fails.
    int encode(VtStream& s) override {
        return route_variable(s, F_NAME) && route_variable(s, F_VALUE) &&
               route_variable(s, F_SIZE);
    }
    Element* fetch(VT_Specification id) override {
        switch (id) {
        case F_NAME:
            return Element::allocate_string(name);
        case F_VALUE:
            return Element::allocate_int(value);
        case F_SIZE:
            return Element::allocate_int64(size);
        default:
            return nullptr;
        }
    }
    int do_insert(VT_Specification id, Element* v) override {
        switch (id) {
        case F_NAME:
            v->to_string(name);
            return 1;
        case F_VALUE:
            return v->to_int(value);
        case F_SIZE:
            return v->to_int64(size);
        default:
            return 0;
        }
    }
    // No field codes are passed here, so the order of the three calls alone says which value is
    // which.
    int routeFastPath(VtStream& s) override {
        return s.route(name) && s.route(value) && s.route(size);
    }

    string name;
    int value = 0;
    int64_t size = 0;
};

typedef ContextList<BenchMember> MemberList;

enum class Form { Full, Fast };

// The same call encodes or decodes, depending on the stream: the benchmark passes the writer with
// the sender and the reader with the receiver.
int route(MemberList& list, VtStream& s, Form form) {
    return form == Form::Full ? list.route(s) : list.routeFastPath(s);
}

template <Form F>
void BM_ContextListRoundTrip(benchmark::State& state) {
    // Ties the code that type() returns to a maker of blank members, for the receiving list, which
    // starts empty.
    context_factory().add_context_allocator(
        BENCH_MEMBER_TYPE, [] { return static_cast<Context*>(new BenchMember()); });
    const int n = static_cast<int>(state.range(0));
    MemberList sender;
    MemberList::cursor_t cur = nullptr;
    // For i = 99999 the name is "node345.job99999.0" and the size 104856551424. The cast comes
    // before the shift because from i = 2048 on the result no longer fits a 32-bit int.
    for (int i = 0; i < n; ++i)
        sender.insert_last(new BenchMember(string("node") + (i % 977) + ".job" + i + ".0", i,
                                           static_cast<int64_t>(i) << 20),
                           cur);

    size_t record_bytes = 0;
    for (auto _ : state) {
        VtStream w;
        w._list_mode = VtStream::REPLACE;
        // The record is ended only if the list was routed, and a failure here also short-circuits
        // the read steps below.
        int ok = route(sender, w, F) && w.endofrecord(TRUE);
        VtStream r(w.buffer().data(), w.buffer().size());
        ok = ok && r.skiprecord();
        // Held by pointer so that reset() can destroy the N decoded members while the timer is
        // paused; a plain local would be destroyed after ResumeTiming.
        auto receiver = std::make_unique<MemberList>();
        ok = ok && route(*receiver, r, F);
        state.PauseTiming();
        if (!ok || receiver->count() != n)
            state.SkipWithError("round trip failed");
        record_bytes = w.buffer().size();
        receiver.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    // Each iteration encodes the same unchanged sender, so the last record's size stands for all
    // of them.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(record_bytes));
    state.counters["record_bytes"] = static_cast<double>(record_bytes);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_ContextListRoundTrip, Form::Full)
    ->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ContextListRoundTrip, Form::Fast)
    ->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
