#include "model/RSetReqRoute.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/VtStream.h"
#include "model/Step.h"

namespace {

// The requests a step may carry: none, the MCM path with every option, CPU placement, and
// a core request under the any-type request.
struct Request {
  const char* what;
  int32_t type, mem, adapter, placement, kind, count, per_core, non_core, threads, cpus;
};
const Request kRequests[] = {
    {"none", RSET_NONE, McmReq::MEM_NONE, McmReq::ADP_NONE, 0, 0, 0, 0, 0, 0, 1},
    {"mcm", RSET_MCM_AFFINITY, McmReq::MEM_PREF, McmReq::ADP_REQ, McmReq::PLACE_CYCLE, 0, 0, 0, 0, 0, 4},
    {"cpus", RSET_CONSUMABLE_CPUS, McmReq::MEM_NONE, McmReq::ADP_NONE, 0, 0, 0, 0, 0, 0, 65536},
    {"cores", RSET_NONE, McmReq::MEM_REQ, McmReq::ADP_PREF, 0, PCoreReq::AFFINITY_CORE, 2, 1, 1, 8, 2},
};

void fill(RSetReq& r, const Request& q) {
  r._type = q.type;
  r.mcmReq()._mem_option = q.mem;
  r.mcmReq()._adapter_option = q.adapter;
  r.mcmReq()._placement_option = q.placement;
  r.pcoreReq()._affinity_kind = q.kind;
  r.pcoreReq()._count = q.count;
  r.pcoreReq()._cpus_per_core = q.per_core;
  r.pcoreReq()._non_core = q.non_core;
  r.pcoreReq()._parallel_threads = q.threads;
  r._cpus_per_task = q.cpus;
}

Step* make_step(const Request& q) {
  Step* s = new Step();
  s->set_id("host.3.0");
  fill(s->rsetReq(), q);
  return s;
}

// A selection that lets every field travel but the request: a step as written before it.
struct WithoutRequest : RouteSelection {
  int enableRoute(Element*) override { return 1; }
  int enableField(int id) override { return id != VT_STEP_RSET_REQ; }
};

// The step written as one record (under the selection, when given) and read into a new one.
std::unique_ptr<Step> round_trip(Step& sent, RouteSelection* selection = nullptr) {
  VtStream out;
  out.set_selection(selection);
  EXPECT_TRUE(out.route(sent));
  EXPECT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  EXPECT_TRUE(in.skiprecord());
  Element* got = nullptr;
  if (!Element::route_decode(in, got)) return nullptr;
  Step* step = dynamic_cast<Step*>(got);
  if (!step) delete got;
  return std::unique_ptr<Step>(step);
}

// Every value of the request arrives, and the read request stays the step's own (its MCM
// request reads the CPUs per task of the step it belongs to).
TEST(StepRSetReq, TheRequestTravelsWithTheStep) {
  for (const Request& q : kRequests) {
    std::unique_ptr<Step> sent(make_step(q));
    ASSERT_TRUE(rset_req_valid(sent->rsetReq())) << q.what;
    std::unique_ptr<Step> got = round_trip(*sent);
    ASSERT_TRUE(got) << q.what;
    EXPECT_TRUE(same_rset_req(sent->rsetReq(), got->rsetReq())) << q.what;
    EXPECT_EQ(got.get(), got->rsetReq().step()) << q.what;
    EXPECT_EQ(&got->rsetReq(), got->rsetReq().mcmReq().owner()) << q.what;
    EXPECT_EQ(q.cpus, got->rsetReq().mcmReq().cpuReq()) << q.what;
  }
}

// A step written before the request travelled reads as a step asking for no affinity.
TEST(StepRSetReq, AStepWrittenWithoutTheRequestAsksForNone) {
  std::unique_ptr<Step> sent(make_step(kRequests[1]));
  WithoutRequest older;
  std::unique_ptr<Step> got = round_trip(*sent, &older);
  ASSERT_TRUE(got);
  RSetReq none;
  EXPECT_TRUE(same_rset_req(none, got->rsetReq()));
  EXPECT_EQ(RSET_NONE, got->rsetReq().type());
  EXPECT_EQ(string("host.3.0"), got->id());
}

// A request outside its values fails the step's record: the central manager never sees a
// type, option or kind its checks do not know, nor a count its arithmetic cannot hold.
TEST(StepRSetReq, ARequestOutsideItsValuesFailsTheStep) {
  struct Spoil {
    const char* what;
    void (*spoil)(RSetReq&);
  };
  const Spoil spoils[] = {
      {"type 4", [](RSetReq& r) { r._type = 4; }},
      {"type -1", [](RSetReq& r) { r._type = -1; }},
      {"memory option 3", [](RSetReq& r) { r.mcmReq()._mem_option = 3; }},
      {"adapter option 2", [](RSetReq& r) { r.mcmReq()._adapter_option = 2; }},
      {"placement 9", [](RSetReq& r) { r.mcmReq()._placement_option = 9; }},
      {"placement -1", [](RSetReq& r) { r.mcmReq()._placement_option = -1; }},
      {"kind 3", [](RSetReq& r) { r.pcoreReq()._affinity_kind = 3; }},
      {"count 65537", [](RSetReq& r) { r.pcoreReq()._count = 65537; }},
      {"cpus per core -1", [](RSetReq& r) { r.pcoreReq()._cpus_per_core = -1; }},
      {"non-core 2", [](RSetReq& r) { r.pcoreReq()._non_core = 2; }},
      {"parallel threads 2^31-1", [](RSetReq& r) { r.pcoreReq()._parallel_threads = INT32_MAX; }},
      {"cpus per task -1", [](RSetReq& r) { r._cpus_per_task = -1; }},
  };
  for (const Spoil& s : spoils) {
    std::unique_ptr<Step> sent(make_step(kRequests[1]));
    s.spoil(sent->rsetReq());
    EXPECT_FALSE(rset_req_valid(sent->rsetReq())) << s.what;
    EXPECT_FALSE(round_trip(*sent)) << s.what;
  }
}

// A read that fails leaves the request it was reading into as it was, whatever it read
// before the fault: another form, or a bad last value.
TEST(StepRSetReq, AFailedReadChangesNothing) {
  const int32_t forms[][11] = {
      {RSET_REQ_FORM + 1, RSET_CONSUMABLE_CPUS, 1, 3, 7, 2, 4, 2, 0, 4, 4},
      {RSET_REQ_FORM, RSET_CONSUMABLE_CPUS, 1, 3, 7, 2, 4, 2, 0, 4, RSET_REQ_MAX_COUNT + 1},
  };
  for (const auto& words : forms) {
    VtStream out;
    for (int32_t w : words) {
      int v = w;
      ASSERT_TRUE(out.route(v));
    }
    ASSERT_TRUE(out.endofrecord(1));
    VtStream in(out.buffer().data(), out.buffer().size());
    ASSERT_TRUE(in.skiprecord());
    Step step;
    fill(step.rsetReq(), kRequests[1]);
    EXPECT_EQ(0, route_rset_req(in, step.rsetReq()));
    std::unique_ptr<Step> expected(make_step(kRequests[1]));
    EXPECT_TRUE(same_rset_req(expected->rsetReq(), step.rsetReq()));
  }
}

}  // namespace
