// cmMachine's summaries of its resources, adapters, MCMs, features, pools and run classes.
#include "cm/model/cmMachineSummary.h"

#include <algorithm>

#include "config/CpuManager.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/VtSwitchAdapter.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmMachineGroup.h"

namespace {

// Condenses a machine's lists into sorted or keyed summaries, so that the order of the reports
// does not show in them. Each of the six getters returns its cached summary if there is one;
// otherwise it installs an empty one and fills it. Later changes to the lists stay unseen until
// cleanAllSummary drops the cache, which also ends the life of the references handed out before.
// doAllSummary builds everything ahead of use. Switch adapters feed two summaries, the fabric
// counts and the ports per MCM, and adapter managers are walked with a functor for both.
constexpr uint64_t D_SCHEDULER = 0x20000;

char readyLetter(const VtSwitchAdapter* a) { return a->isReady() ? 'T' : 'F'; }

// The map creates a zeroed entry for a network id met for the first time. Two ready adapters and
// one not ready on network 5 give fabrics[5] = {2, 1}.
void countFabric(std::map<uint64_t, AdapterSummary_t::Counts>& fabrics, const VtSwitchAdapter* a) {
  AdapterSummary_t::Counts& c = fabrics[a->networkId()];
  if (a->isReady()) ++c.readyCount;
  else ++c.notReadyCount;
}

}  // namespace

// ---- VtMcmSummary ----

VtMcmSummary::VtMcmSummary() { dprintfx(D_SCHEDULER, "new VtMcmSummary %p\n", static_cast<void*>(this)); }

VtMcmSummary::VtMcmSummary(const VtMcmSummary& o) : numCpus(o.numCpus), ports(o.ports) {
  dprintfx(D_SCHEDULER, "new VtMcmSummary %p from %p\n", static_cast<void*>(this), static_cast<const void*>(&o));
}

// With the copy operations declared there are no implicit moves, so push_back and std::sort on a
// vector of these copy the port map as well.
VtMcmSummary& VtMcmSummary::operator=(const VtMcmSummary& o) {
  numCpus = o.numCpus;
  ports = o.ports;
  return *this;
}

VtMcmSummary::~VtMcmSummary() { dprintfx(D_SCHEDULER, "delete VtMcmSummary %p\n", static_cast<void*>(this)); }

// Gives std::sort an order that agrees with operator==. With equal numCpus, ports {1:2} come
// before {1:3}, and {1:3} before {2:1}, since the network id is compared ahead of the port count.
bool VtMcmSummary::operator<(const VtMcmSummary& o) const {
  if (numCpus != o.numCpus) return numCpus < o.numCpus;
  return std::lexicographical_compare(ports.begin(), ports.end(), o.ports.begin(), o.ports.end());
}

// Counts through the same helper as the adapters that stand outside a manager, so both kinds add
// up in one entry per network.
int AdapterMgrSum::operator()(VtSwitchAdapter* a) {
  dprintfx(D_SCHEDULER, "\taggFabric %s->%s, netId = %llu, isReady = %c\n", _mgr->adapterName().c_str(),
           a->adapterName().c_str(), static_cast<unsigned long long>(a->networkId()), readyLetter(a));
  countFabric(*_fabrics, a);
  return 1;
}

// ---- cmMachine ----

void cmMachine::setMachineGroup(cmMachineGroup* group) {
  static const char* const who = "void cmMachine::setMachineGroup(cmMachineGroup*)";
  if (group == machine_group) return;
  cmMachineGroup* old = machine_group;
  machine_group = group;
  if (group) group->get_ref(who);
  if (old) old->rel_ref(who);
}

int32_t cmMachine::get_cpus() const { return cpuMgr() ? cpuMgr()->cpuCount() : 0; }

// Takes the total of a resource, not what is left of it, so running work does not change the
// summary. If a name occurs twice, the later entry overwrites the earlier.
const ResourceListSummary_t& cmMachine::getResourceListSummary() {
  if (p_rlSummary) return *p_rlSummary;
  p_rlSummary = std::make_unique<ResourceListSummary_t>();
  dprintfx(D_SCHEDULER, "Summary ResourceList on machine %s.\n", name().c_str());
  UiList<VtResource>::cursor_t c = nullptr;
  for (int i = 0; i < resources().count(); ++i) {
    VtResource* r = resources().list().next(c);
    if (!r || r->name() == string("RDMA")) continue;
    (*p_rlSummary)[r->name()] = r->total();
    dprintfx(D_SCHEDULER, "\t%s(%llu)\n", r->name().c_str(), static_cast<unsigned long long>(r->total()));
  }
  return *p_rlSummary;
}

// An adapter manager is not listed itself: its switch adapters go into the fabric counts. What is
// neither a manager nor a switch adapter is recorded by name only.
const AdapterSummary_t& cmMachine::getAdapterSummary() {
  if (p_adpSummary) return *p_adpSummary;
  p_adpSummary = std::make_unique<AdapterSummary_t>();
  dprintfx(D_SCHEDULER, "Summary Adapter on machine %s.\n", name().c_str());
  AdapterSummary_t& s = *p_adpSummary;
  for (int i = 0; i < adapterCount(); ++i) {
    VtAdapter* a = adapter(i);
    if (!a) continue;
    if (a->sub_type() == VT_TYPE_ADAPTER_MANAGER) {
      auto* mgr = dynamic_cast<VtAdapterManager*>(a);
      VT_ASSERT(mgr != nullptr, "adpMgr != __null");
      AdapterMgrSum sum(&s.fabrics, mgr);
      mgr->traverse(sum);
    } else if (a->sub_type() == VT_TYPE_SWITCH_ADAPTER) {
      auto* swa = dynamic_cast<VtSwitchAdapter*>(a);
      VT_ASSERT(swa != nullptr, "swa != __null");
      dprintfx(D_SCHEDULER, "\tgeneralSwitchFabric %s, netId = %llu, isReady = %c\n", swa->adapterName().c_str(),
               static_cast<unsigned long long>(swa->networkId()), readyLetter(swa));
      countFabric(s.fabrics, swa);
    } else {
      dprintfx(D_SCHEDULER, "\tnonSwitchAdp/striped %s\n", a->adapterName().c_str());
      s.nonSwitchAdapters.push_back(a->adapterName());
    }
  }
  // The names come in list order; sorting them makes the vectors of two machines comparable
  // element by element.
  std::sort(s.nonSwitchAdapters.begin(), s.nonSwitchAdapters.end(), SummaryTextLess());
  return s;
}

// Walks the machine's whole adapter list once per MCM and keeps the adapters whose mcmId matches.
// A machine without an MCM manager gets an empty summary, which is cached like any other.
const McmMgrSummary_t& cmMachine::getMcmMgrSummary() {
  if (p_mcmMgrSummary) return *p_mcmMgrSummary;
  p_mcmMgrSummary = std::make_unique<McmMgrSummary_t>();
  dprintfx(D_SCHEDULER, "Summary McmMgr on machine %s.\n", name().c_str());
  cmMcmManager* mcms = mcmMgr();
  for (int i = 0; mcms && i < mcms->count(); ++i) {
    VtMcm* mcm = mcms->mcm(i);
    if (!mcm) continue;
    VtMcmSummary work;
    work.numCpus = mcm->cpus().count();
    // The switch adapters attached to the MCM, those of adapter managers included.
    struct Ports : AdapterFunctor {
      VtMcmSummary* work;
      int32_t id;
      int operator()(VtSwitchAdapter* a) override {
        VT_ASSERT(a != nullptr, "swa!=__null");
        // Adapters of other MCMs are passed over here, because the walk is not filtered
        // beforehand.
        if (a->mcmId() != id) return 1;
        // A new network id starts at 0. Matching adapters on networks 7, 7 and 9 leave ports =
        // {7:2, 9:1}.
        int32_t& n = work->ports[a->networkId()];
        n += 1;
        dprintfx(D_SCHEDULER, "\tVtMcmSummary m1 <numCpus, netId, numPorts> = <%d, %llu, %d>, adpName = %s\n",
                 work->numCpus, static_cast<unsigned long long>(a->networkId()), n, a->adapterName().c_str());
        return 1;
      }
    } ports;
    ports.work = &work;
    ports.id = mcm->mcmId();
    for (int k = 0; k < adapterCount(); ++k) {
      VtAdapter* a = adapter(k);
      if (!a) continue;
      if (a->sub_type() == VT_TYPE_SWITCH_ADAPTER) ports(static_cast<VtSwitchAdapter*>(a));
      else if (a->sub_type() == VT_TYPE_ADAPTER_MANAGER) static_cast<VtAdapterManager*>(a)->traverse(ports);
    }
    // An MCM without switch adapters is added too, with an empty port map, so its CPU count still
    // takes part in the comparison.
    p_mcmMgrSummary->push_back(work);
  }
  // The MCM ids are not stored, so after sorting two machines match even if the same MCMs are
  // numbered differently.
  std::sort(p_mcmMgrSummary->begin(), p_mcmMgrSummary->end());
  return *p_mcmMgrSummary;
}

// Duplicates stay in the vector, so a feature listed twice differs from one listed once.
const FeatureListSummary_t& cmMachine::getFeatureListSummary() {
  if (p_flSummary) return *p_flSummary;
  p_flSummary = std::make_unique<FeatureListSummary_t>();
  dprintfx(D_SCHEDULER, "Summary FeatureList on machine %s.\n", name().c_str());
  const SimpleVector<string>& features = this->features();
  for (int i = 0; i < features.size(); ++i) p_flSummary->push_back(features[i]);
  std::sort(p_flSummary->begin(), p_flSummary->end(), SummaryTextLess());
  return *p_flSummary;
}

const PoolListSummary_t& cmMachine::getPoolListSummary() {
  if (p_plSummary) return *p_plSummary;
  p_plSummary = std::make_unique<PoolListSummary_t>();
  dprintfx(D_SCHEDULER, "Summary PoolList on machine %s.\n", name().c_str());
  // Sorted as integers, duplicates kept.
  p_plSummary->assign(get_pool_list().begin(), get_pool_list().end());
  std::sort(p_plSummary->begin(), p_plSummary->end());
  return *p_plSummary;
}

const RunclassSummary_t& cmMachine::getRunclassSummary() {
  if (p_runclassSummary) return *p_runclassSummary;
  p_runclassSummary = std::make_unique<RunclassSummary_t>();
  dprintfx(D_SCHEDULER, "Summary Runclass on machine %s.\n", name().c_str());
  VtRunpolicy* p = runpolicy();
  // Without a run policy the empty map stays cached, and later calls return it without asking
  // again.
  if (!p) return *p_runclassSummary;
  UiList<VtRunclass>::cursor_t c = nullptr;
  for (int i = 0; i < p->_classes.count(); ++i) {
    VtRunclass* rc = p->_classes.list().next(c);
    VT_ASSERT(rc != nullptr, "rc != __null");
    (*p_runclassSummary)[rc->_name] = std::make_pair(rc->_drain, rc->_initiators);
    dprintfx(D_SCHEDULER, "\trunpolicy, <%s, %d, %d>\n", rc->_name.c_str(), rc->_drain, rc->_initiators);
  }
  return *p_runclassSummary;
}

// The getters are called for their side effect of filling the cache; summaries that exist already
// are not rebuilt.
void cmMachine::doAllSummary() {
  getResourceListSummary();
  getAdapterSummary();
  getMcmMgrSummary();
  getFeatureListSummary();
  getPoolListSummary();
  getRunclassSummary();
  getPCoreMgrSiblingCnt();
  getSTARTExpr();
}

// Can be called again at no harm, as an empty pointer is neither traced nor changed by reset. The
// next getter call rebuilds its summary from the lists as they are then.
void cmMachine::cleanAllSummary() {
  const char* n = name().c_str();
  if (p_rlSummary) dprintfx(D_SCHEDULER, "clean ResourceListSummary %p on machine %s\n", (void*)p_rlSummary.get(), n);
  p_rlSummary.reset();
  if (p_adpSummary) dprintfx(D_SCHEDULER, "clean AdapterSummary %p on machine %s\n", (void*)p_adpSummary.get(), n);
  p_adpSummary.reset();
  if (p_mcmMgrSummary)
    dprintfx(D_SCHEDULER, "clean McmMgrSummary %p on machine %s\n", (void*)p_mcmMgrSummary.get(), n);
  p_mcmMgrSummary.reset();
  if (p_flSummary) dprintfx(D_SCHEDULER, "clean FeatureListSummary %p on machine %s\n", (void*)p_flSummary.get(), n);
  p_flSummary.reset();
  if (p_plSummary) dprintfx(D_SCHEDULER, "clean PoolListSummary %p on machine %s\n", (void*)p_plSummary.get(), n);
  p_plSummary.reset();
  if (p_runclassSummary)
    dprintfx(D_SCHEDULER, "clean RunclassSummary %p on machine %s\n", (void*)p_runclassSummary.get(), n);
  p_runclassSummary.reset();
}
