// cmMachine: the reports of a machine's startd and schedd, and the machine or its schedd
// going down.
#include <climits>
#include <ctime>
#include <utility>
#include <vector>

#include "cm/model/MachineReservationEntry.h"
#include "cm/model/SchedulerBase.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "cm/model/JobStartPreemptLock.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/VtMachineGroup.h"
#include "model/VtSwitchAdapter.h"
#include "cm/model/ScaleAcrossIntake.h"
#include "cm/model/cmMachine.h"
#include "cm/orders/SendAllJobsCommand.h"
#include "cm/model/cmStep.h"
#include "config/StanzaType.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "cm/model/cmFairShare.h"
#include "model/VtResource.h"
#include "core/VtStream.h"
#include "sync/SemaphoreConfig.h"
#include "cm/queues/RunClassRec.h"
#include "cm/orders/VerifyJobsOutboundTransaction.h"
#include "cm/queues/QueueCheck.h"

namespace {

// Applies startd and schedd reports to a machine and carries out the consequences of either daemon
// coming up or going down. A startd report holds a machine group instance followed by the machine
// record; if the first is refused, the second is not read. Locks are taken in a fixed order:
// serverpath or the update queues lock before the machine's lock, and the preemption lock before a
// step's. The machine's lock is therefore dropped and retaken in places, and the state is tested
// again afterwards. The STARTD_UP and SCHEDD_UP flags remember the last known condition, so that
// work tied to a transition is not repeated by every report.
constexpr uint64_t D_SCHEDULER = 0x20000;

// Uses the model's clock when there is a model, and the system time otherwise.
int32_t now_seconds() {
  cmModel* c = cmModel::themodel;
  return static_cast<int32_t>(c ? c->now() : ::time(nullptr));
}

void inform(cmMachine* m) {
  cmModel* c = cmModel::themodel;
  if (c && c->scheduler) c->scheduler->inform_changes(m);
}

bool backfill() {
  cmModel* c = cmModel::themodel;
  return c && c->scheduler && c->scheduler->kind() == SchedulerBase::BACKFILL;
}

}  // namespace

// Returns 1 if both parts of the report were taken, and 0 if the group instance was refused or the
// machine record could not be decoded. In the second case the resource and CPU bookkeeping at the
// end still runs, on whatever the machine then holds.
int cmMachine::startdInfo(VtStream& stream) {
  static const char* const who = "int cmMachine::startdInfo(VtStream&)";
  cmModel* c = cmModel::themodel;
  std::vector<cmReservation*> naming;   // the reservations that name the machine
  dprintfx(D_ALWAYS, "STARTD update for \"%s\"\n", name().c_str());
  // The report changes what vector maps read (policy, resources, adapters, the group),
  // both here and when the machine is grouped again after it.
  noteMapInputsChange();
  // Looked up ahead of "serverpath": the configuration lock is taken before it.
  VtMachineGroup* configured = VtMachineGroup::machine_group_of(name());
  if (c) c->serverpath.pr();
  writeLock(who);
  // The lookup's own reference, given back under who below, keeps the group alive here even when
  // old and new are the same object.
  if (configured_machine_group) configured_machine_group->rel_ref("cmMachine");
  configured_machine_group = configured;
  if (configured) configured->get_ref("cmMachine");
  if (configured) configured->rel_ref(who);
  if (!receive_machine_group_instance(stream)) {
    // The report is refused as a whole: the machine keeps its last good state.
    unlock(who);
    if (c) c->serverpath.v();
    if (c && backfill()) c->machine_groups.groupMachine(this);
    noteMapInputsChange();
    return 0;
  }
  // The group is marked under its own lock, taken while serverpath and the machine's lock are
  // held. The regrouping itself waits until both are released.
  if (cmMachineGroup* group = getMachineGroup()) {
    VT_WRITE_GUARD(g, group->lock, "machine group");
    group->setPending(this);
  }
  if (!flag_is_set(STARTD_UP) && flag_is_set(STARTD_VERIFY_WANTED)) {
    // An order that cannot be queued stays wanted: the next report tries again.
    if (queueStartd(new VerifyJobsOutboundTransaction()) == 1) {
      dprintfx(D_SCHEDULER, "Queueing VerifyJobsOutboundTransaction to Startd %s\n", name().c_str());
      clear_flag(STARTD_VERIFY_WANTED);
      set_flag(STARTD_VERIFY_SENT);
    } else {
      dprintfx(D_ALWAYS, "VerifyJobsOutboundTransaction to Startd %s cannot be sent; the order stays wanted.\n",
               name().c_str());
    }
  }
  // The window counts of the switch adapters and the SMT state before the report.
  std::vector<std::pair<string, int32_t>> windows;
  for (int i = 0; i < adapterCount(); ++i)
    if (auto* a = dynamic_cast<VtSwitchAdapter*>(adapter(i)))
      windows.emplace_back(a->adapterName(), a->windowIds().totalWindows());
  const int32_t smt_before = get_smt_state();
  // The schedd state is the schedd's to report; a startd report leaves it.
  int32_t schedd = schedd_state();
  // The report replaces the resource list; what is consumed of it is counted here.
  std::vector<VtResource*> held;
  {
    VtResourceList::cursor_t rc = nullptr;
    for (VtResource* r = resources().getFirstResource(rc); r; r = resources().getNextResource(rc)) {
      // The extra reference keeps a resource, and the consumption recorded in it, alive while
      // decoding replaces the list. keep_consumption gives these references back.
      r->get_ref(who);
      held.push_back(r);
    }
  }
  stream.decode();
  Element* target = this;
  int decoded = Element::route_decode(stream, target);
  set_schedd_state(schedd);
  keep_consumption(held);
  bool cycle = false;
  if (!decoded) {
    dprintfx(D_ALWAYS, "Cannot receive machine update info from startd at %s\n", name().c_str());
  } else {
    setLastUpdate(now_seconds());
    // A CPU description in the record replaces the one in force once it is accepted.
    if (hasCpuDescription()) installCpuDescription(*this);
    if (evalMachineStatus() != NO_CHANGE) inform(this);
    if (!flag_is_set(STARTD_UP)) {
      set_flag(STARTD_UP);
      down_count = 0;
      predicted_loadavg = static_cast<float>(load_average());
      loadavg_adjustments = 0;
      dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name().c_str());
      cycle = true;
    }
    // A configuration time of 0 makes the report count as a new configuration: the remembered
    // value becomes -1, 0 differs from -1, and the branch below runs. It then stores 0, which the
    // next report with 0 turns into -1 again.
    if (startd_configtime() == 0) {
      startd_configtime_seen = -1;
      startd_microsec_seen = -1;
    }
    int changed = 0;
    if (startd_configtime() != startd_configtime_seen || startd_microsec_time() != startd_microsec_seen) {
      startd_configtime_seen = startd_configtime();
      startd_microsec_seen = startd_microsec_time();
      set_initiators();
      inform(this);
      changed = 1;
    } else {
      // The first switch adapter whose window count changed tells the scheduler.
      for (const auto& [adapter_name, before] : windows) {
        // The adapter is looked up again in the list as it now stands. One that has gone is
        // skipped, and one that was not there before the report has no entry in windows and is not
        // compared.
        VtSwitchAdapter* now = nullptr;
        for (int i = 0; i < adapterCount() && !now; ++i) {
          auto* a = dynamic_cast<VtSwitchAdapter*>(adapter(i));
          if (a && a->adapterName() == adapter_name) now = a;
        }
        // Only a different total counts. A single inform covers the machine, so the loop ends at
        // the first difference.
        if (!now || now->windowIds().totalWindows() == before) continue;
        dprintfx(D_ALWAYS, "%s: Adapter window count of %s on %s has changed from %d to %d\n", who,
                 adapter_name.c_str(), name().c_str(), before, now->windowIds().totalWindows());
        inform(this);
        break;
      }
    }
    if (flag_is_set(HELD_FROM_SERVERPATH) || flag_is_set(STARTD_VERIFY_SENT)) check_initiators();
    // A relevant change makes the run classes eligible again: their scan marks and stamps are
    // cleared, and a negotiator cycle is wanted.
    if (update_from_context(changed)) {
      for (void* p = runclasspath.first(); p; p = runclasspath.next()) {
        RunClassRec* r = static_cast<RunClassRec*>(p);
        r->flags &= ~RunClassRec::RUN_SCANNED;
        r->run_stamp = 0;
        r->defer_stamp = 0;
      }
      cycle = true;
    }
    update_serverpath();
    // No cycle is requested here while a serverpath change is still pending on the machine.
    if (cycle && !flag_is_set(SERVERPATH_CHANGE) && c)
      c->requestNegotiatorCycle("StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE\n");
    // Runs for the first accepted report after STEPS_RECOVERED was clear. The flag is set at the
    // end of the block, so the CPUs and windows of the recovered steps, and the machine's
    // processors in fair share, are not added again by the next report.
    if (!flag_is_set(STEPS_RECOVERED)) {
      // The reservations that name the machine take it once the locks are released.
      if (MachineReservationEntry* entry = machine_reservation_entry()) naming = entry->reservationsNaming(this);
      // The steps counted here before the startd reported take their CPUs and adapter
      // windows on the machine now (a preempted step's windows only when the cluster's
      // preemption support keeps them), then their windows lent to and borrowed from
      // other steps are rebuilt.
      while (cmStep* s = unaccounted_recovery_steps_list.delete_first()) {
        // False only for a preempted step in a cluster that does not keep preempted windows. Such
        // a step still has its CPUs marked, but takes no adapter windows.
        const bool windows = !(s->state() == Step::PREEMPTED && !cmStep::keepsPreemptedWindows());
        ContextList<Node>::cursor_t nc = nullptr;
        while (Node* node = s->nodes().list().next(nc)) {
          Node::machine_list_t::cursor_t uc = nullptr;
          while (auto* a = node->machines().list().next(uc)) {
            // A node can span several machines; the others are accounted for by their own reports.
            if (a->object != this) continue;
            markCpuUsages(a->attribute, true);
            if (windows) {
              s->useNetwork(this, cmStep::tasksOnMachine(node, a->attribute));
              // Held now, so that the step's end gives them back.
              if (s->networkUsages().count() > 0) s->_preempted_windows = 1;
            }
          }
        }
        s->recoveryStepWindowResourcesOnMachine(this);
        UiList<cmStep>::cursor_t pc = nullptr;
        // The step may also be waiting in the preemption list, which holds a reference of its own.
        // That one is released here and the recovery list's reference below, hence the two
        // releases.
        if (preemption_recovery_steps_list.delete_elem(s, pc)) {
          dprintfx(D_ALWAYS, "Removing step %s from preemption_recovery_steps_list.\n", s->id().c_str());
          s->rel_ref(who);
        }
        dprintfx(D_ALWAYS, "Removing step %s from unaccounted_recovery_steps_list.\n", s->id().c_str());
        s->rel_ref(who);
      }
      set_flag(STEPS_RECOVERED);
      cmFairShare::addProcessors(cpus(), name().c_str(), who);
    }
  }
  if (get_smt_state() != smt_before) {
    dprintfx(D_ALWAYS, "smt status was changed on %s\n", name().c_str());
    inform(this);
  }
  // Comes after decoding and keep_consumption, so that the limits apply to the resource objects
  // that stay in the list.
  reconcile_consumable_resources();
  refresh_consumable_cpus();
  unlock(who);
  if (c) c->serverpath.v();
  // entry->reservationsNaming was asked under the lock, but entering the machine in those
  // reservations waits until the machine's lock and serverpath are free. The vector is filled only
  // if the entry exists, so the pointer is not null inside the loop.
  for (cmReservation* r : naming) machine_reservation_entry()->enterMachine(r, this);
  if (c && backfill()) c->machine_groups.groupMachine(this);
  noteMapInputsChange();
  run_due_serverpath_update();
  return decoded ? 1 : 0;
}

// Merges a reported resource list with the objects held before it, so that amounts come from the
// report and consumption from the old objects. If 6 of 8 units were in use and the report says 16,
// the old object stays, its total becomes 16 and the 6 remain recorded in it. Resources missing
// from the report are not added back. On return held is empty and its references are released.
void cmMachine::keep_consumption(std::vector<VtResource*>& held) {
  static const char* const who = "void cmMachine::keep_consumption(std::vector<VtResource*>&)";
  auto before = [&](const VtResource* r) -> VtResource* {
    // Requires a different object of the same name. A resource the report left in place is
    // therefore not taken for its own predecessor, and a list without replacements is not touched.
    for (VtResource* h : held)
      if (h != r && h->name() == r->name()) return h;
    return nullptr;
  };
  std::vector<VtResource*> now;
  VtResourceList::cursor_t rc = nullptr;
  for (VtResource* r = resources().getFirstResource(rc); r; r = resources().getNextResource(rc)) {
    r->get_ref(who);
    now.push_back(r);
  }
  bool replaced = false;
  for (VtResource* r : now) replaced = replaced || before(r) != nullptr;
  if (replaced) {
    // The list keeps its order: each reported resource that was here before gives its
    // total to the one held, which takes its place.
    for (VtResource* r : now) resources().remove(r);
    for (VtResource* r : now) {
      VtResource* kept = before(r);
      if (kept) kept->set_total(r->total());
      resources().add(kept ? kept : r);
    }
  }
  for (VtResource* r : now) r->rel_ref(who);
  for (VtResource* r : held) r->rel_ref(who);
  held.clear();
}

void cmMachine::refresh_consumable_cpus() {
  affinity.setConsumableCpusEnabled(scheduleByConsumableCpus() &&
                                    resources().find(string("ConsumableCpus")) != nullptr);
}

// Holds the consumable resources to what the machine really has. consumable_cpus is set in any
// case; the limits below apply only when the cluster's zorm() is on.
void cmMachine::reconcile_consumable_resources() {
  VtResource* cpu_res = resources().find(string("ConsumableCpus"));
  uint64_t reported_cpus = cpu_res ? cpu_res->total() : 0;
  // A 64-bit total that does not fit is cut to INT32_MAX instead of wrapping to a negative number.
  // Without the resource the value is 0.
  consumable_cpus = reported_cpus > INT32_MAX ? INT32_MAX : static_cast<int32_t>(reported_cpus);
  VtCluster* cluster = VtConfig::this_cluster;
  if (!cluster || !cluster->zorm()) return;
  // Each resource the machine has is held to what the machine itself reports.
  if (cpu_res && cpus() > 0) {
    // The smaller of the two wins. With a total of 20 and 16 CPUs, value is 16 and the total is
    // lowered; with 12 and 16, value is 12, equal to the total, and nothing is written.
    int32_t value = consumable_cpus < cpus() ? consumable_cpus : cpus();
    if (static_cast<uint64_t>(value) != cpu_res->total()) {
      dprintfx(D_ALWAYS,
               "ZORM(startdInfo): ConsumableCpus current value %d is different with the actual available value Startd "
               "reported. Resetting to %d.\n",
               consumable_cpus, value);
      inform(this);
      cpu_res->set_total(static_cast<uint64_t>(value));
      consumable_cpus = value;
    }
  }
  int64_t real = real_memory();
  // A machine that reports no real memory (0 or less) is not limited, since the limit would
  // otherwise take the whole resource away.
  if (VtResource* mem = resources().find(string("ConsumableMemory")); mem && real > 0) {
    if (mem->total() > static_cast<uint64_t>(real)) {
      dprintfx(D_ALWAYS,
               "ZORM(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported value. Resetting "
               "to %lld.\n",
               static_cast<long long>(mem->total()), static_cast<long long>(real));
      mem->set_total(static_cast<uint64_t>(real));
    }
  }
  if (VtResource* vmem = resources().find(string("ConsumableVirtualMemory")); vmem && real > 0) {
    int64_t value = real;
    if (swap_space() > 0) {
      // The swap amount is divided by 1024 before it is added. With real = 4096 and a swap space
      // of 2048000, the limit is 4096 + 2000 = 6096.
      value = real + swap_space() / 1024;
      dprintfx(D_ALWAYS, "ZORM(startdInfo): total real memory+large page(%lld) swap space(%lld) \n",
               static_cast<long long>(real), static_cast<long long>(swap_space()));
    } else {
      dprintfx(D_ALWAYS, "ZORM(startdInfo): total real memory+large page(%lld)\n", static_cast<long long>(real));
    }
    dprintfx(D_ALWAYS, "ZORM(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n",
             static_cast<long long>(vmem->total()), static_cast<long long>(value));
    if (vmem->total() > static_cast<uint64_t>(value)) {
      dprintfx(D_ALWAYS,
               "ZORM(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd reported value.  "
               "Resetting to %lld.\n",
               static_cast<long long>(vmem->total()), static_cast<long long>(value));
      vmem->set_total(static_cast<uint64_t>(value));
    }
  }
  // Large pages are not reported (neither their size nor their count): a
  // "ConsumableLargePageMemory" resource keeps its amount.
}

// Decides which group instance the machine belongs to after a report: the one it has, a similar
// one already in the group, or the new one. Returns 0, with the membership unchanged, if the
// report cannot be decoded or names another group. The references taken under who cover this call;
// those under "cmMachine" belong to the machine's own pointer.
int cmMachine::receive_machine_group_instance(VtStream& stream) {
  static const char* const who = "int cmMachine::receive_machine_group_instance(VtStream&)";
  VtMachineGroupInstance* current = machine_group_instance;
  VtMachineGroup* group = configured_machine_group;
  if (!group) {
    string text;
    vt_fatal(__FILE__, __LINE__, dprintfToBuf(text, 0, "Machine %s has a NULL machine group.\n", name().c_str()).c_str());
  }
  group->get_ref(who);
  if (current) current->get_ref(who);
  // Decodes into a copy, because other machines may share the current instance and the report can
  // still be refused.
  VtMachineGroupInstance* fresh = current ? current->copy() : new VtMachineGroupInstance();
  fresh->get_ref(who);
  stream.decode();
  Element* target = fresh;
  int rc = Element::route_decode(stream, target);
  if (!rc) {
    dprintfx(D_ALWAYS, "Cannot receive VtMachineGroupInstance update info from startd at %s\n", name().c_str());
  } else if (fresh->machine_group_name() != group->name()) {
    dprintfx(D_ALWAYS,
             "%s: the startd at %s reports machine group \"%s\", but the machine belongs to machine group \"%s\"; "
             "its report is refused.\n",
             who, name().c_str(), fresh->machine_group_name().c_str(), group->name().c_str());
    rc = 0;
  }
  VtMachineGroupInstance* similar = nullptr;
  if (rc) {
    // The swap amount moves to the machine and is set to -1 in the instance before the comparisons
    // below, so it is kept per machine rather than per instance.
    if (fresh->swap_space() > 0) {
      set_swap_space(fresh->swap_space());
      fresh->set_swap_space(-1);
    }
    bool same = false;
    if (current) {
      VT_READ_GUARD(g, current->lock(), "VtMachineGroupInstance");
      same = current->similar_machine_group_instance(*fresh);
    }
    if (same) {
      fresh->rel_ref(who);
      fresh = nullptr;
    } else {
      // The group is searched only after the current instance failed to match. From here on
      // exactly one of fresh and similar is set, and join takes that one.
      similar = group->find_similar_machine_group_instance(*fresh);
      if (similar) {
        fresh->rel_ref(who);
        fresh = nullptr;
      }
      if (current) {
        dprintfx(D_SCHEDULER, "%s: removing machine %s from cur_mgi %s.\n", who, name().c_str(),
                 current->name().c_str());
        // The machine's pointer is cleared before it leaves the instance and drops its reference;
        // the reference under who keeps current usable until the end of the method.
        machine_group_instance = nullptr;
        // Out of the instance's own group: the machine may have moved to another one.
        VtMachineGroup::leave_machine_group_instance(current, name());
        current->rel_ref("cmMachine");
      }
      VtMachineGroupInstance* join = fresh ? fresh : similar;
      if (fresh) {
        // A new instance gets its name before it is added to the group.
        group->generate_machine_group_instance_name(*fresh);
        dprintfx(D_SCHEDULER, "%s: adding machine %s to new_mgi %s.\n", who, name().c_str(), fresh->name().c_str());
        group->add_machine_group_instance(fresh);
      } else {
        dprintfx(D_SCHEDULER, "%s: adding machine %s to similar_mgi %s.\n", who, name().c_str(),
                 similar->name().c_str());
      }
      join->get_ref("cmMachine");
      machine_group_instance = join;
      join->add_machine(name());
      if (fresh) {
        fresh->rel_ref(who);
        fresh = nullptr;
      }
    }
  }
  if (fresh) fresh->rel_ref(who);
  if (current) current->rel_ref(who);
  if (similar) similar->rel_ref(who);
  group->rel_ref(who);
  return rc ? 1 : 0;
}

// Compares the heartbeat's verdict with STARTD_UP and reports a change only when the two
// disagreed, so repeated heartbeats of one kind return NO_CHANGE. An unknown or undefined status
// leaves the flag alone.
cmMachine::StateChangeType_t cmMachine::evalMachineStatus() {
  static const char* const who = "StateChangeType_t cmMachine::evalMachineStatus()";
  StateChangeType_t r = NO_CHANGE;
  HeartbeatStatus_t hb = machineHeartbeatStatusValue();
  switch (hb) {
    case HB_UP:
      if (!flag_is_set(STARTD_UP)) {
        dprintfx(D_ALWAYS, "HB: %s: %s startd machine status is set from \"%s\" to \"Idle\"\n", who, name().c_str(),
                 startd_state().c_str());
        set_flag(STARTD_UP);
        r = STARTD_STATUS_CHANGED;
      }
      break;
    case HB_DOWN:
      if (flag_is_set(STARTD_UP)) {
        dprintfx(D_ALWAYS, "HB: %s: %s startd machine status is set from \"%s\" to \"Down\"\n", who, name().c_str(),
                 startd_state().c_str());
        clear_flag(STARTD_UP);
        r = STARTD_STATUS_CHANGED;
      }
      break;
    case HB_UNKNOWN:
      dprintfx(D_SCHEDULER, "HB: %s: machineHeartbeatStatusValue was HB_UNKNOWN\n", who);
      break;
    default:
      dprintfx(D_ALWAYS, "HB: %s: machineHeartbeatStatusValue was UNDEFINED(%d)\n", who, static_cast<int>(hb));
      break;
  }
  return r;
}

// Decides whether a report differs enough to matter to scheduling, and returns changed, raised to
// 1 if so. The baselines for swap and disk move only on a change, so slow growth adds up: from a
// baseline of 10000, reports of 13000 and 15000 pass unnoticed, and 15121 counts.
int cmMachine::update_from_context(int changed) {
  dprintfx(D_SCHEDULER, "Updating from context for %s\n", name().c_str());
  // Growth alone counts; 64-bit differences.
  if (swap_space() - last_swap_space > 5120 || disk() - last_disk > 5120) changed = 1;
  float current = static_cast<float>(load_average());
  float old = predicted_loadavg;
  double increment = cmModel::themodel ? cmModel::themodel->loadavg_increment : 0.0;
  // A rise in load counts at once, a fall only when no adjustments are outstanding. With an
  // increment of 0.5 and a predicted load of 2.0, a measured 1.2 is ignored while
  // loadavg_adjustments is 1 and counts when it is 0.
  if ((old - current > increment && loadavg_adjustments == 0) || current - old > increment) {
    dprintfx(D_SCHEDULER, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f\n",
             name().c_str(), current, old, increment);
    changed = 1;
    predicted_loadavg = current;
  } else {
    dprintfx(D_SCHEDULER, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f, NOT CHANGED\n",
             name().c_str(), current, old, increment);
  }
  if (changed) {
    last_swap_space = swap_space();
    last_disk = disk();
    if (loadavg_adjustments == 0) predicted_loadavg = current;
  }
  // One adjustment expires per report, so a raised prediction gives way to measured load after as
  // many reports as there were adjustments.
  if (loadavg_adjustments > 0) --loadavg_adjustments;
  return changed;
}

// Returns 0 if the record cannot be decoded. A fenced schedd's record is read off the stream and
// dropped, and the method still returns the nonzero decode result.
int cmMachine::scheddInfo(VtStream& stream) {
  static const char* const who = "int cmMachine::scheddInfo(VtStream&)";
  dprintfx(D_ALWAYS, "SCHEDD update for \"%s\"\n", name().c_str());
  // Asked before the machine's lock is taken, since runsSchedd takes that lock itself and may then
  // need the configuration lock.
  bool is_schedd = runsSchedd();
  writeLock(who);
  stream.decode();
  // The schedd's record carries every machine field, most of them the startd's to report:
  // it is read aside and only the schedd state is taken, so that a schedd report leaves
  // the startd's state, load, features and resources as the startd sent them.
  bool is_fenced = fenced() != 0;
  VtMachine* scratch = new VtMachine();
  Element* target = scratch;
  int decoded = Element::route_decode(stream, target);
  int32_t reported_state = scratch->schedd_state();
  delete scratch;
  if (decoded && !is_fenced) set_schedd_state(reported_state);
  if (!decoded) {
    dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
    unlock(who);
    return 0;
  }
  if (is_fenced) {
    dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", name().c_str());
    unlock(who);
    return decoded;
  }
  setLastUpdate(now_seconds());
  set_connected(1);
  bool up = flag_is_set(SCHEDD_UP);
  int32_t state = schedd_state();
  cmModel* c = cmModel::themodel;
  if (c && state == 0 && !up && !is_schedd) {
    // A state of 0 from a machine that runs no schedd does not bring SCHEDD_UP on, so no orders
    // are queued for it.
    dprintfx(D_ALWAYS, "Machine %s runs no schedd: it is not reset and gets no send-all orders.\n", name().c_str());
  } else if (c && ((state == 0 && !up) || (state != 0 && up))) {
    // The update queues lock comes before the machine's lock, so the latter is given up first.
    // Another thread may act in that gap, which is why state and flag are tested again below.
    unlock(who);
    vt_lock_write(who, c->update_queues_lock, "Update Queues");
    writeLock(who);
    if (schedd_state() != 0 && flag_is_set(SCHEDD_UP)) {
      schedd_down();
      // A schedd that reports itself drained or draining is down for scheduling, yet alive:
      // the state it reported stays for the status commands (7 is a schedd not there).
      if (!flag_is_set(SCHEDD_UP) && schedd_state() == SCHEDD_NOT_AVAILABLE) set_schedd_state(reported_state);
    } else if (schedd_state() == 0 && !flag_is_set(SCHEDD_UP)) {
      schedd_reset(22);
    }
    vt_unlock(who, c->update_queues_lock, "Update Queues");
  }
  unlock(who);
  return decoded;
}

// A reported value wins, and a negative schedd_runs_here means there is none, in which case the
// machine's stanza decides. Without a stanza the answer is false. The machine's lock is released
// before the configuration is locked, so the two are not held together here.
bool cmMachine::runsSchedd() {
  static const char* const who = "bool cmMachine::runsSchedd()";
  writeLock(who);
  int32_t reported = schedd_runs_here;
  unlock(who);
  if (reported >= 0) return reported != 0;
  ConfigReadGuard g(who);
  VtConfig* stanza = VtConfig::find_stanza(name(), VT_MACHINE_STANZA);
  if (!stanza) return false;
  bool on = stanza->get_bool("schedd_runs_here");
  stanza->rel_ref(who);
  return on;
}

// A value of -1 means not given and leaves the field as it is. Equal values are not marked, so the
// change set holds real changes only.
void cmMachine::set_runs_here(int32_t startd, int32_t schedd) {
  // Field codes of the two values in the machine's change set.
  constexpr int32_t STARTD_RUNS_HERE_FIELD = 25086, SCHEDD_RUNS_HERE_FIELD = 25073;
  if (startd != -1 && startd != startd_runs_here) {
    startd_runs_here = startd;
    markChanged(STARTD_RUNS_HERE_FIELD);
  }
  if (schedd != -1 && schedd != schedd_runs_here) {
    schedd_runs_here = schedd;
    markChanged(SCHEDD_RUNS_HERE_FIELD);
  }
}

// Connects a schedd that was not connected yet, and resets it if its state is 0; a schedd already
// connected is left alone.
void cmMachine::schedd_up() {
  static const char* const who = "void cmMachine::schedd_up()";
  cmModel* c = cmModel::themodel;
  bool schedd = runsSchedd();
  writeLock(who);
  set_flag(REPORTED);
  if (!schedd) {
    dprintfx(D_ALWAYS, "Machine %s runs no schedd: it is not reset and gets no send-all orders.\n", name().c_str());
    unlock(who);
    return;
  }
  if (!flag_is_set(SCHEDD_CONNECTED)) {
    if (schedd_state() == 0 && c) {
      unlock(who);
      vt_lock_write(who, c->update_queues_lock, "Update Queues");
      writeLock(who);
      // The flag and the state are tested again because the machine was unlocked while waiting for
      // the update queues lock, and another thread may have connected the schedd by then.
      if (!flag_is_set(SCHEDD_CONNECTED)) {
        set_connected(1);
        if (schedd_state() == 0) schedd_reset(22);
      }
      vt_unlock(who, c->update_queues_lock, "Update Queues");
    } else {
      set_connected(1);
    }
  }
  unlock(who);
}

// Marks the schedd up and queues the orders that bring its jobs and reservations back. Both
// callers here hold the update queues lock and the machine's write lock. With no verification
// active, version 140 gets reservations, jobs, enable; version 120 gets jobs, enable,
// reservations; version 80 gets jobs and enable. Code 180 sends the remote forms of jobs and
// enable, and no reservations.
void cmMachine::schedd_reset(int code) {
  if (!flag_is_set(SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", name().c_str());
  set_flag(SCHEDD_UP);
  set_schedd_state(0);
  setLastUpdate(now_seconds());
  int version = getLastKnownVersion();
  bool remote = code == 180;
  EnableNegotiatorQueueOutboundTransaction* enable = nullptr;
  if (!remote && version > 132) {
    queueSchedd(new SendAllReservationsOutboundTransaction(this));
    enable = new EnableNegotiatorQueueOutboundTransaction(this);
  }
  if (flag_is_set(SCHEDD_VERIFY_ACTIVE)) {
    dprintfx(D_ALWAYS, "New Send All Command not queued for machine %s because one is already active.\n",
             name().c_str());
    // The running send-all is not doubled, but an enable order made for the reservations queued
    // above still has to follow them.
    if (enable) queueSchedd(enable);
  } else {
    set_flag(SCHEDD_VERIFY_ACTIVE);
    // The steps are marked before the order is queued, so the marks are in place when the answers
    // to it arrive.
    schedd_steppath.scan(set_verify_on, nullptr, nullptr);
    if (!queueSchedd(new SendAllJobsCommand(this, remote ? SendAllJobsCommand::REMOTE_CODE : SendAllJobsCommand::CODE))) {
      // Not on its way: the next reset of the schedd sends it (and marks the steps again).
      clear_flag(SCHEDD_VERIFY_ACTIVE);
    }
    if (!enable)
      enable = new EnableNegotiatorQueueOutboundTransaction(
          this, remote ? EnableNegotiatorQueueOutboundTransaction::REMOTE_CODE
                       : EnableNegotiatorQueueOutboundTransaction::CODE);
    queueSchedd(enable);
  }
  if (version < 90) {
    dprintfx(D_ALWAYS, "SendAllReservations will not be sent to backlevel Schedd on %s.\n", name().c_str());
    return;
  }
  if (!remote && version <= 132) queueSchedd(new SendAllReservationsOutboundTransaction(this));
}

// Must be entered with the machine's write lock held: it gives the lock up while it works on the
// steps and takes it again before returning. Callers therefore have to look at the machine's state
// afresh afterwards.
void cmMachine::schedd_down() {
  static const char* const who = "void cmMachine::schedd_down()";
  if (flag_is_set(SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name().c_str());
  clear_flag(SCHEDD_UP);
  set_schedd_state(SCHEDD_NOT_AVAILABLE);
  // The machine is already marked down at this point, so whoever gets the lock meanwhile sees the
  // schedd as gone.
  unlock(who);
  if (Printer::enabled(D_QUEUE_COUNTS))
    dprintfx(D_QUEUE_COUNTS, "User and group queues before remove from system queues\n");

  // Every step of the schedd, each with a reference, so that the walk covers all of them
  // whatever the re-placing does to the index, and no step is freed under it.
  SimpleVector<cmStep*> steps(0, 5);
  dprintfx(D_LOCKING, " LOCK: Requested lock for schedd_steppath in cmMachine::schedd_down\n");
  schedd_steppath.pr();
  dprintfx(D_LOCKING, " LOCK: Acquired lock for schedd_steppath in cmMachine::schedd_down\n");
  {
    BTreeManager<cmStep, cmStep>::path_t path(0, 5);
    for (void* o = schedd_steppath.bt_path().locate_first(path); o; o = schedd_steppath.bt_path().locate_next(path)) {
      cmStep* s = static_cast<cmStep*>(o);
      s->get_ref(who);
      steps.insert(s);
    }
  }
  schedd_steppath.v();
  dprintfx(D_LOCKING, " LOCK: Released lock for schedd_steppath in cmMachine::schedd_down\n\n");

  cmModel* c = cmModel::themodel;
  bool bf = backfill();
  Semaphore& jspc = JobStartPreemptLock::theLock();
  for (int i = 0; i < steps.size(); ++i) {
    cmStep* s = steps[i];
    // One order everywhere: "JobStartPreemptCollection", then the step lock.
    if (bf) vt_lock_write(who, jspc, "JobStartPreemptCollection");
    s->writeLock(who, __LINE__);
    // Set on every step of the schedd, including those that are not requeued, and before the
    // requeue below.
    s->set_flag(cmStep::SCHEDD_DOWN);
    int st = s->state();
    // Only queued steps that are neither pending, starting, running nor about to be vacated are
    // placed anew; the others keep their place.
    if ((s->queue_flags & cmStep::QUEUED_STEP) && st != Step::PENDING && st != Step::STARTING &&
        st != Step::RUNNING && st != Step::VACATE_PENDING) {
      const bool scale_across = (s->stepVars().flags() & StepVars::SCALE_ACROSS) && s->hasScaleAcrossData();
      if (scale_across) {
        dprintfx(D_ALWAYS, "Release resources held for scale-across step %s\n", s->id().c_str());
        // The start coordinator's hold on the step; the step's scheduling part is the
        // negotiation thread's, which empties it after each pass's scheduling of the step.
        if (c && c->scaleAcrossIntake()) c->scaleAcrossIntake()->scheddDown(s);
      }
      dprintfx(D_ALWAYS, "Moving step %s because schedd is down.\n", s->id().c_str());
      if (c) {
        // Taking the step out and putting it back places it according to its present condition. It
        // happens under the step's lock, and the reference taken above keeps the step alive while
        // it is in no queue.
        c->dequeue_step(s);
        c->enqueue_step(s);
      }
    } else {
      dprintfx(D_ALWAYS, "Schedd is down for step %s, but no need to requeue step.\n", s->id().c_str());
    }
    s->unlock(who, __LINE__);
    if (bf) vt_unlock(who, jspc, "JobStartPreemptCollection");
    s->rel_ref(who);
  }
  if (Printer::enabled(D_QUEUE_COUNTS))
    dprintfx(D_QUEUE_COUNTS, "User and group queues after remove from system queues\n");
  writeLock(who);
}

// Needs the machine's write lock on entry, because schedd_down releases it. That call comes last,
// so the connection, the startd state and the serverpath are settled before the lock is given up.
void cmMachine::machine_down() {
  dprintfx(D_ALWAYS, "Schedd on %s no longer available.\n", name().c_str());
  set_connected(0);
  set_schedd_state(SCHEDD_NOT_AVAILABLE);
  setLastUpdate(now_seconds());
  if (flag_is_set(STARTD_UP)) {
    // With the flag clear, a later startd report can mark the startd available again.
    clear_flag(STARTD_UP);
    set_startd_state(string("Down"));
    dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name().c_str());
    update_serverpath();
  }
  if (flag_is_set(SCHEDD_UP)) schedd_down();
}
