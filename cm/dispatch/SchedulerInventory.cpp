// The debug listings of the consumable resources and the machine counters, written at the
// start of a negotiation cycle or a backfill pass.
#include <strings.h>

#include <string>
#include <vector>

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/dispatch/cmDispatch.h"
#include "log/Printer.h"
#include "model/VtAdapter.h"
#include "model/VtClusterResources.h"
#include "model/VtSwitchAdapter.h"
#include "cm/model/cmMachine.h"
#include "cm/queues/ClassRec.h"
#include "sync/Semaphore.h"

namespace {

// Writes the resource and counter listings to the debug log under this one flag, and changes no
// counts. The cluster listing covers the floating resources and then each class; the machine
// listing covers adapters, running counts and then the machine's own resources. Both end up in
// consumable_inventory() for the amounts. Each public function tests the flag itself, so it can be
// called alone and costs little when the listing is off.
constexpr uint64_t D_INVENTORY = D_AFFINITY;

// Compares without regard to case, so licenses in the configuration matches a resource called
// Licenses. With no cluster configured nothing counts as scheduled by.
bool scheduling_by(const string& name) {
  VtCluster* cluster = VtConfig::this_cluster;
  if (!cluster) return false;
  for (const std::string& n : cluster->get_list("SCHEDULE_BY_RESOURCES"))
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
  return false;
}

void consumable_inventory(VtResourceList& list) {
  VtResourceList::cursor_t cur;
  for (VtResource* r = list.getFirstResource(cur); r; r = list.getNextResource(cur)) {
    const uint64_t used = r->get_max_used();
    // The values are unsigned, so a use above the total would wrap to a huge number; it is shown
    // as 0 available instead. With 8 in total, 3 used gives 5 and 9 used gives 0.
    const uint64_t avail = used > r->total() ? 0 : r->total() - used;
    dprintfx(D_INVENTORY, "CONS| \t%s:  avail=%lld, total=%lld %s\n", r->name().c_str(),
             static_cast<long long>(avail), static_cast<long long>(r->total()),
             scheduling_by(r->name()) ? " " : "(NOT scheduling by)");
    // The usage text brings its own line end, so the format has none.
    if (used > 0) dprintfx(D_INVENTORY, "CONS| %s", r->usageString().c_str());
  }
}

}  // namespace

void Scheduler::consumableResourceInventoryForCluster() {
  if (!dprintf_flag_is_set(D_INVENTORY)) return;
  dprintfx(D_INVENTORY, "CONS| Consumable Resource inventory for cluster:\n");
  consumable_inventory(VtClusterResources::floatingResources());
}

void Scheduler::consumableResourceInventoryForMachine(cmMachine* machine) {
  if (!machine || !dprintf_flag_is_set(D_INVENTORY)) return;
  dprintfx(D_INVENTORY, "CONS| Consumable Resource inventory for machine %s: \n", machine->name().c_str());
  consumable_inventory(machine->resources());
}

void Scheduler::printResourceInventoryForCluster() {
  // The function called next tests the flag too, but this test also keeps the class tree's lock
  // from being taken for nothing.
  if (!dprintf_flag_is_set(D_INVENTORY)) return;
  consumableResourceInventoryForCluster();
  dprintfx(D_INVENTORY, "VT: Resource inventory: \n");
  cmDispatch* c = cmDispatch::thedispatch;
  if (!c) return;
  // Held until the function returns, so the class tree cannot change under the scan.
  SemaphoreGuard g("static void Scheduler::printResourceInventoryForCluster()", c->classpath, "classpath",
                   SemaphoreGuard::Read);
  BTreeManager<ClassRec, char>::path_t path(0, 5);   // a path of its own under the read lock
  c->classpath.do_scan(
      path,
      [](ClassRec* r, void*, void*) {
        dprintfx(D_INVENTORY, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", r->name, r->numMachAvail.getReal(),
                 r->numInitAvail.getReal());
      },
      nullptr, nullptr);
}

// Adapter values: a switch adapter's windows in use (use count), its free preempted
// windows (x), whether it is ready (isCurrent) and its windows; no adapter memory is kept.
void Scheduler::printResourceInventoryForMachine(cmMachine* machine) {
  if (!machine || !dprintf_flag_is_set(D_INVENTORY)) return;
  if (machine->adapterCount() > 0) {
    dprintfx(D_INVENTORY, "adapter list size is %d\n", machine->adapterCount());
    for (int i = 0; i < machine->adapterCount(); ++i) {
      VtAdapter* a = machine->adapter(i);
      // An empty slot is skipped, so fewer adapters may be listed than the size printed above.
      if (!a) continue;
      // The cast below is valid only for this subtype. Other adapters have no window counts here
      // and get the fixed values 0, 0 and 1.
      if (a->sub_type() == VT_TYPE_SWITCH_ADAPTER) {
        const VtWindowIds& w = static_cast<VtSwitchAdapter*>(a)->windowIds();
        dprintfx(D_INVENTORY, "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d, windows = %d, memory = %llu.\n",
                 a->adapterName().c_str(), a->networkType().c_str(), w.usedWindows(), w.freePreemptedWindowCount(),
                 a->readyForStep() ? 1 : 0, w.totalWindows(), 0ULL);
      } else {
        dprintfx(D_INVENTORY, "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d\n", a->adapterName().c_str(),
                 a->networkType().c_str(), 0, 0, 1);
      }
    }
  }
  // The exclusive use is a count, shown as T from 1 upwards.
  dprintfx(D_INVENTORY, "Running steps = %d, Running tasks/dstg = %d/%d, exclusiveUse = %c\n",
           machine->steps_running.getReal(), machine->tasks_running.getReal(), machine->dstg_tasks_run.getReal(),
           machine->exclusive_use.getReal() >= 1 ? 'T' : 'F');
  consumableResourceInventoryForMachine(machine);
}
