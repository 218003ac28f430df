/*
 * Carries a resource-set request over a stream as a form number and ten integers in a fixed order.
 * One routine serves both directions: writing sends the words and stops, while reading gathers
 * them in a copy, has the validity check judge the whole and then stores it. The comparison covers
 * the same ten values, so a field added to one of the three functions belongs in the others too.
 */
#include "model/RSetReqRoute.h"

#include <initializer_list>

#include "core/NetStream.h"

namespace {

bool count_ok(int32_t n) { return n >= 0 && n <= RSET_REQ_MAX_COUNT; }

bool one_of(int32_t v, std::initializer_list<int32_t> values) {
  for (int32_t x : values)
    if (v == x) return true;
  return false;
}

}  // namespace

// Counts may run from 0 to 65536 inclusive, so 65537 is refused. The step pointer and the MCM
// owner are not looked at, as they do not travel.
bool rset_req_valid(const RSetReq& r) {
  const McmReq& m = r.mcmReq();
  const PCoreReq& p = r.pcoreReq();
  return r._type >= RSET_MCM_AFFINITY && r._type <= RSET_NONE &&
         one_of(m._mem_option, {McmReq::MEM_NONE, McmReq::MEM_PREF, McmReq::MEM_REQ, McmReq::MEM_OTHER}) &&
         one_of(m._adapter_option, {McmReq::ADP_REQ, McmReq::ADP_PREF, McmReq::ADP_NONE, McmReq::ADP_OTHER}) &&
         m._placement_option >= 0 && m._placement_option <= 8 &&
         p._affinity_kind >= PCoreReq::AFFINITY_NONE && p._affinity_kind <= PCoreReq::AFFINITY_CPU &&
         count_ok(p._count) && count_ok(p._cpus_per_core) && (p._non_core == 0 || p._non_core == 1) &&
         count_ok(p._parallel_threads) && count_ok(r._cpus_per_task);
}

bool same_rset_req(const RSetReq& a, const RSetReq& b) {
  const McmReq &am = a.mcmReq(), &bm = b.mcmReq();
  const PCoreReq &ap = a.pcoreReq(), &bp = b.pcoreReq();
  return a._type == b._type && am._mem_option == bm._mem_option &&
         am._adapter_option == bm._adapter_option && am._placement_option == bm._placement_option &&
         ap._affinity_kind == bp._affinity_kind && ap._count == bp._count &&
         ap._cpus_per_core == bp._cpus_per_core && ap._non_core == bp._non_core &&
         ap._parallel_threads == bp._parallel_threads && a._cpus_per_task == b._cpus_per_task;
}

int route_rset_req(NetStream& s, RSetReq& req) {
  // Read into a copy, so that a refused request changes nothing of the step's.
  RSetReq r(req);
  McmReq& m = r.mcmReq();
  PCoreReq& p = r.pcoreReq();
  int32_t form = RSET_REQ_FORM;
  // The order here is the wire order; moving an entry changes the meaning of what a peer reads.
  int32_t* const words[] = {&r._type,          &m._mem_option,    &m._adapter_option,
                            &m._placement_option, &p._affinity_kind, &p._count,
                            &p._cpus_per_core, &p._non_core,      &p._parallel_threads,
                            &r._cpus_per_task};
  if (!s.route(form)) return 0;
  // Checked before the words, since another form may lay them out differently.
  if (s.decoding() && form != RSET_REQ_FORM) return 0;
  for (int32_t* w : words)
    if (!s.route(*w)) return 0;
  if (!s.decoding()) return 1;
  if (!rset_req_valid(r)) return 0;
  // Values are copied one by one because RSetReq has no assignment, and because req must keep its
  // own step and MCM owner.
  req._type = r._type;
  req.mcmReq()._mem_option = m._mem_option;
  req.mcmReq()._adapter_option = m._adapter_option;
  req.mcmReq()._placement_option = m._placement_option;
  req.pcoreReq() = p;
  req._cpus_per_task = r._cpus_per_task;
  return 1;
}
