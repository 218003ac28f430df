// MachineRouter: the machines a machine query answers with, and their writing.
//
// What it holds: machine groups (addMachineGroup), single machines (addHost) and the
// route-all flag. collect() resolves them into one list of machines, each once and each
// with one reference until the router goes: the hosts in the order added, then each group's
// members (its instances in filing order, an instance's members in name order), then with
// route-all every other machine of the directory in name order. A machine that no group
// files (its startd never reported an instance) is written through route-all; one that two
// instances name, or a group and a host, is written once.
//
// route_machines writes, per machine the selection lets travel, its name (a string
// element) and the machine record with the query fields (VtMachine::routeQueryAnswer),
// each routed into memory under the machine's read lock and then written to the answer
// with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "core/SimpleVector.h"
#include "core/VtStream.h"
#include "model/VtMachine.h"

class VtMachineGroup;

class MachineRouter {
 public:
  // Fills in, under the machine's read lock, what the writer adds to a machine.
  using FactsFcn = std::function<void(VtMachine&, VtMachine::QueryFacts&)>;

  MachineRouter() = default;
  MachineRouter(const MachineRouter&) = delete;
  MachineRouter& operator=(const MachineRouter&) = delete;
  virtual ~MachineRouter();

  // A machine group whose members are written (the router takes a reference). Takes no
  // lock: callable under "VtMachineGroupSync".
  void addMachineGroup(VtMachineGroup* group);
  // One machine; the router takes a reference. Nothing for null or a machine held already.
  void addHost(VtMachine* machine);
  // With route-all, collect() adds every machine of the directory.
  void setRouteAll(bool on) { _route_all = on; }
  bool routeAll() const { return _route_all; }
  // Resolves the groups and route-all into machines (once; later calls add nothing). Takes
  // each group's instance lock, each instance's member lock, then "MachineSync", one after
  // another; the caller holds none of them and no machine lock.
  void collect();
  // The machines held (after collect(), everything the router will write).
  int count() const { return _machines.size(); }
  VtMachine* machine(int i) const { return _machines[i]; }

  // The router writes every machine it holds.
  virtual int enableRoute(Element*) { return 1; }

  // Asked, under the machine's read lock, whether a machine travels.
  using EnableFcn = std::function<int(VtMachine&)>;
  // Whether each machine is written in its short form (VtMachine::routeQueryAnswer).
  void setShortForm(bool on) { _short_form = on; }
  bool shortForm() const { return _short_form; }

  // collect(), then writes the machines that enabled (when given, else the router's
  // enableRoute) lets travel, in the order held: 1, or 0 at the first that cannot be
  // written.
  int route_machines(VtStream& out, const EnableFcn& enabled, const FactsFcn& facts);

 private:
  void hold(VtMachine* machine);

  SimpleVector<VtMachine*> _machines{0, 5};
  std::unordered_set<const VtMachine*> _held;
  std::vector<VtMachineGroup*> _groups;
  bool _route_all = false;
  bool _collected = false;
  bool _short_form = false;
};
