// VtMachineGroup: a machine group of the configuration (a `machine_group` stanza) with the
// instances its machines reported (VtMachineGroupInstance). Every machine belongs to the
// group its machine stanza names with `machine_group`, or to the group "default", which
// always exists.
//
// The process keeps one record per group name ("VtMachineGroupSync"); a record outlives
// rereads of the configuration, so that its instances stay filed. The instances of one
// group are kept under its "machineGroupInstancesLock".
//
// Locks: a machine's lock, then "VtMachineGroupSync", or one group's instance lock, then
// an instance's own lock, then its "memberMachinesLock".
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/Context.h"
#include "core/string.h"
#include "model/VtMachineGroupInstance.h"
#include "sync/Semaphore.h"

class VtMachineGroup : public Context {
 public:
  explicit VtMachineGroup(const string& name);
  ~VtMachineGroup() override;

  const char* type_name() const override { return "VtMachineGroup"; }
  const string& name() const { return _name; }

  // The filed instance similar to inst, with a reference for the caller; null when none.
  VtMachineGroupInstance* find_similar_machine_group_instance(const VtMachineGroupInstance& inst);
  // Names the instance "<group>.<n>", n counting the instances the group named.
  void generate_machine_group_instance_name(VtMachineGroupInstance& inst);
  // Files the instance (the group takes a reference); nothing when it is filed already.
  void add_machine_group_instance(VtMachineGroupInstance* inst);
  // Takes the instance out and releases the group's reference; nothing when not filed.
  void remove_machine_group_instance(VtMachineGroupInstance* inst);
  int instance_count();
  // The filed instances, each with a reference for the caller (rel_ref each).
  std::vector<VtMachineGroupInstance*> instances();

  // The machine leaves the instance; an instance left without members leaves the group it
  // belongs to.
  static void leave_machine_group_instance(VtMachineGroupInstance* inst, const string& machine);

  // The record of the group name, made when there is none; with a reference for the caller.
  static VtMachineGroup* add_machine_group(const string& name);
  // The record of the group name, with a reference for the caller; null when none.
  static VtMachineGroup* find_machine_group(const string& name);
  // The group of the machine as the configuration in force names it (the machine stanza's
  // `machine_group`, "default" without a stanza or a keyword), with a reference for the
  // caller; null when the configuration has no `machine_group` stanza of that name.
  // Takes the configuration lock for reading.
  static VtMachineGroup* machine_group_of(const string& machine);
  // Drops every record (a process that reads its configuration anew; tests).
  static void initialize();

  // "VtMachineGroupSync": held for reading while the records are walked.
  static Semaphore& machineGroupSync();
  // Every record in name order (the machine-group name index); the caller holds
  // machineGroupSync() and must not take it again in fcn.
  static void walk_machine_groups(const std::function<void(VtMachineGroup*)>& fcn);

 private:
  string _name;
  Semaphore _instances_lock{1, 0, 0};   // "machineGroupInstancesLock"
  std::vector<VtMachineGroupInstance*> _instances;
  int32_t _named = 0;
};
