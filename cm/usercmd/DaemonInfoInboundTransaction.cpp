/*
 * Dumps the preemption state to the log at an administrator's request. do_command() decodes the
 * parameters, then checks the requester and last the query flag, so the flag is looked at only for
 * an administrator. dump() takes its three locks, lets the coordinator print itself, and then
 * scans the global step index, asking the coordinator for the role of each step.
 */
#include "cm/usercmd/DaemonInfoInboundTransaction.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/QueryParms.h"

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"

namespace {
constexpr uint64_t D_USER_REQUEST = 1ULL << 41;
const char* const who = "DaemonInfoInboundTransaction";
}  // namespace

void DaemonInfoInboundTransaction::do_command() {
  VtStream& s = inbound_stream();
  dprintfx(D_USER_REQUEST, "@@@ DaemonInfo\n");
  proveRequester();
  QueryParms request;
  Element* record = &request;
  s.decode();
  if (!Element::route_decode(s, record)) {
    dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
    _status = 0;
    return;
  }
  if (!requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "DAEMON_INFO: %s is not a Vantrel administrator; nothing is dumped.\n",
             requester().length() ? log_escaped(requester().c_str()).c_str() : "a connection proving no user");
    _status = 0;
    return;
  }
  // Only this one bit counts: flags of 0x81 pass, flags of 0x01 are refused.
  if (!(request.flags & DAEMON_INFO)) {
    dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
    return;
  }
  dprintfx(D_ALWAYS, "DAEMON_INFO: Got request for daemon info.\n");
  dump();
}

void DaemonInfoInboundTransaction::dump() {
  cmModel* c = cmModel::themodel;
  if (!c) return;
  // The guards are taken in the order serverpath, Update Queues, coordinator, and are released in
  // reverse when the function returns. Without a model none of them is taken.
  SemaphoreGuard server = c->lockServerpath(who);
  SemaphoreGuard queues = c->lockUpdateQueues(who);
  JobStartPreemptCollection& coordinator = JobStartPreemptCollection::theInstance();
  SemaphoreGuard g(who, JobStartPreemptCollection::lock(), "JobStartPreemptCollection", SemaphoreGuard::Read);
  // The resource tracker's analysis and inventory are not kept by this central manager.
  coordinator.print();
  dprintfx(D_ALWAYS, "BF PR: global_step_path:\n");
  // The scan's callback captures nothing, so the coordinator reaches it through the context
  // pointer. walk is a local, which is enough because it is used only during the scan.
  struct Walk {
    JobStartPreemptCollection* coordinator;
  } walk{&coordinator};
  BT_Path::path_t path(0, 5);
  c->global_steppath.scan(
      path,
      [](cmStep* s, void* w, void*) {
        char role = static_cast<Walk*>(w)->coordinator->role(s);
        dprintfx(D_ALWAYS, "BF PR:   - %s(%c) %s\n", s->id().c_str(), role, Step::stateName(s->state()));
      },
      &walk, nullptr);
  dprintfx(D_ALWAYS, "BF PR: end of global_step_path\n");
}
