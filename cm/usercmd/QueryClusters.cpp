/*
 * Answers a cluster query with a snapshot built as one ClusterStatus record. do_command decodes
 * the request, switches the stream to encoding under the answer's route word, and routes the
 * record that fill has made. fill works in two stages, configuration first and floating resources
 * second, and the configuration guard ends before the queue lock is taken. A failed decode or a
 * failed write of the record sets _status to 0 and returns before the ending integer.
 */
#include "cm/usercmd/QueryClusters.h"

#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/ClusterStatus.h"
#include "model/QueryParms.h"
#include "model/VtClusterResources.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

#include "cm/model/cmModel.h"

namespace {
constexpr uint64_t D_FULLDEBUG = 1ULL << 17;
constexpr uint64_t D_USER_REQUEST = 1ULL << 41;
const char* name_of(Machine* m) { return m ? m->name().c_str() : ""; }
}  // namespace

void QueryClusters::set_thread_control() { Thread::loseControl(); }

void QueryClusters::fill(ClusterStatus& status) {
  static const char* const who = "static void QueryClusters::fill(ClusterStatus&)";
  {
    ConfigReadGuard g(who);
    // With no cluster set, these fields keep what ClusterStatus starts with; the machine lists
    // below hang on a separate pointer and can still be filled.
    if (VtCluster* c = VtConfig::this_cluster) {
      status.name = c->name();
      for (const std::string& r : c->get_list("SCHEDULE_BY_RESOURCES"))
        status.scheduled_resources.insert(string(r.c_str()));
      status.negotiator_interval = c->max_cycle_delay();
      status.scheduler_type = ClusterStatus::schedulerTypeText(c->scheduler_type());
      status.machprio = c->get_string("MACHPRIO").c_str();
      status.sysprio = c->get_string("SYSPRIO").c_str();
      status.ketra_enabled = c->ketra_enabled() ? 1 : 0;
      status.ketra_active = c->ketra_active() ? 1 : 0;
    }
    if (const StanzaTrees* trees = VtConfig::current()) {
      for (const std::string& cm : trees->central_manager_list()) status.central_managers.insert(string(cm.c_str()));
      status.serving_cm = trees->local_machine_name().c_str();
      for (VtConfig* m : trees->machine_list()) status.machines.insert(m->name());
    }
  }
  cmModel* model = cmModel::themodel;
  // Without a model the record simply has no floating resources, and do_command still sends it.
  if (!model) return;
  SemaphoreGuard g = model->lockUpdateQueues(who);
  VtResourceList& floating = VtClusterResources::floatingResources();
  VtResourceList::cursor_t cur = nullptr;
  for (VtResource* r = floating.getFirstResource(cur); r; r = floating.getNextResource(cur)) {
    // The record gets its own resource objects, so it can be routed after the lock is gone while
    // the live ones change. A resource with total 10 and 4 in use becomes a new one of total 10
    // that has consumed 4.
    VtResource* copy = new VtResource(r->name(), r->total());
    copy->consume(r->used(), string("in use"));
    status.floating_resources.add(copy);
  }
}

void QueryClusters::do_command() {
  VtStream& s = inbound_stream();
  dprintfx(D_FULLDEBUG, "Got Query clusters command\n");
  dprintfx(D_USER_REQUEST, "@@@ QueryClusters\n");
  proveRequester();
  QueryParms request;
  s.decode();
  Element* record = &request;
  if (!Element::route_decode(s, record)) {
    dprintfx(D_ALWAYS, "QueryClusters cannot receive QueryParms from %s at %s; the connection is closed.\n",
             log_escaped(requester().c_str()).c_str(), name_of(_machine));
    _status = 0;
    return;
  }
  command_type = request.flags;
  s.set_route_flag(ROUTE_QUERY);
  s.encode();
  if (!(command_type & QueryParms::QUERY_ALL)) {
    dprintfx(D_ALWAYS, "Unknown query machines command type\n");
  } else {
    ClusterStatus status;
    fill(status);
    if (!s.route(static_cast<Element&>(status))) {
      dprintfx(D_ALWAYS, "Cannot send cluster\n");
      _status = 0;
      s.set_route_flag(0);
      return;
    }
  }
  send_ending_integer();
  s.set_route_flag(0);
}
