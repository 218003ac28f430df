// usercmd/QueryMachines.h: QueryMachines, the machine query (32 "QueryMachines"): a
// QueryParms record in, the selected machines (MachineRouter) and the ending integer out.
//
// Modes: QUERY_ALL every machine of the cluster (the machine groups under
// "VtMachineGroupSync" and, through the router's route-all flag, every machine of the
// directory that no group files; each once); else QUERY_HOST the machines the host list
// names, in its order (a name that names no machine adds nothing); else none ("Unknown
// query machines command type"). A machine travels when it is reportable: it belongs to
// the configuration in force and has reported to the central manager or is a provisioning
// node (its stanza's provision_node above 0). Under flags that are QUERY_ALL and more, the
// router decides alone (it writes every machine it holds).
//
// Each machine carries, besides what its startd reported, the query fields the central
// manager knows (VtMachine::QueryFacts: whether a startd runs there, the steps running
// there, the running-step limit, its reservations; its large page size, each adapter's
// windows in use and, in the full form, each run class's steps on the machine).
//
// Runs without the run-control token. Locks: "VtMachineGroupSync" (read) while the groups
// are walked, then, one after another, each group's instance locks and "MachineSync"
// (read) while the router collects its machines, then each machine's read lock while it is
// tested and routed into memory; nothing is held while the answer is written. A request
// that does not decode is logged in one line and its connection closed (nothing is
// answered).
//
// Data filter: the request's option SHORT_MACHINES asks for each machine's short form
// (VtMachine::routeQueryAnswer), without it the full machine. Either form carries the
// schedd's step counts, counted from the machine's schedd_steppath.
#pragma once

#include <cstdint>

#include "model/MachineRouter.h"
#include "model/QueryParms.h"

#include "cm/usercmd/UserCommand.h"

class QueryMachines : public UserCommand {
 public:
  using UserCommand::UserCommand;

  void set_thread_control() override;
  void do_command() override;

  // With flags exactly QUERY_ALL: a machine only when it is reportable, anything else
  // always; with any other flags, the router's answer.
  int enableRoute(Element* element) override;

  // The machine belongs to the configuration in force and has reported to the central
  // manager or is a provisioning node. The caller holds the machine's lock.
  static bool reportable(VtMachine& machine);

 private:
  MachineRouter _router;
};
