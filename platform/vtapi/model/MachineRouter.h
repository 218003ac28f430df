// MachineRouter: the machines a machine query answers with, and their writing. Each
// machine is held with one reference until the router goes. route_machines writes, per
// machine the selection lets travel, its name (a string element) and the machine record
// with the query fields (VtMachine::routeQueryAnswer), each routed into memory under the
// machine's read lock and then written to the answer with no lock held.
#pragma once

#include <cstdint>
#include <functional>

#include "core/SimpleVector.h"
#include "core/VtStream.h"
#include "model/VtMachine.h"

class MachineRouter {
 public:
  // Fills in, under the machine's read lock, what the writer adds to a machine.
  using FactsFcn = std::function<void(VtMachine&, VtMachine::QueryFacts&)>;

  MachineRouter() = default;
  MachineRouter(const MachineRouter&) = delete;
  MachineRouter& operator=(const MachineRouter&) = delete;
  virtual ~MachineRouter();

  // Every machine of the machine directory, in name order ("MachineSync" read while the
  // directory is walked).
  void addAllMachines();
  // One machine; the router takes a reference. Nothing for null or a machine held already.
  void addHost(VtMachine* machine);
  int count() const { return _machines.size(); }
  VtMachine* machine(int i) const { return _machines[i]; }

  // The router writes every machine it holds.
  virtual int enableRoute(Element*) { return 1; }

  // Asked, under the machine's read lock, whether a machine travels.
  using EnableFcn = std::function<int(VtMachine&)>;
  // Whether each machine is written in its short form (VtMachine::routeQueryAnswer).
  void setShortForm(bool on) { _short_form = on; }
  bool shortForm() const { return _short_form; }

  // Writes the machines that enabled (when given, else the router's enableRoute) lets
  // travel, in the order they were added: 1, or 0 at the first that cannot be written.
  int route_machines(VtStream& out, const EnableFcn& enabled, const FactsFcn& facts);

 private:
  SimpleVector<VtMachine*> _machines{0, 5};
  bool _short_form = false;
};
