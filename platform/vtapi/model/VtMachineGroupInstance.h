// VtMachineGroupInstance: an instance of a machine group of the configuration, the part of
// the group whose machines reported alike. A startd sends its machine's instance ahead of
// its machine record; the central manager files every machine of the group in the first
// instance of the group that is similar to the one it reported.
//
// Routed as a record: the name of the configured machine group, then the swap space
// (-1: not carried). The instance's name and its members are the receiver's and never
// travel.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/Context.h"
#include "core/string.h"
#include "sync/Semaphore.h"

enum : int32_t { VT_TYPE_MACHINE_GROUP_INSTANCE = 177 };

// Field codes of VtMachineGroupInstance.
enum : int32_t {
  VT_MGI_MACHINE_GROUP = 57001,
  VT_MGI_SWAP_SPACE = 57002,
};

class VtMachineGroupInstance : public Context {
 public:
  VtMachineGroupInstance();
  ~VtMachineGroupInstance() override;

  int sub_type() const override { return VT_TYPE_MACHINE_GROUP_INSTANCE; }
  const char* type_name() const override { return "VtMachineGroupInstance"; }

  int encode(VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  // A value of the wrong kind, or a swap space below -1, fails the record.
  int do_insert(VT_Specification id, Element* value) override;

  // A new instance with the routed fields of this one (no name, no members).
  VtMachineGroupInstance* copy() const;

  const string& name() const { return _name; }
  void set_name(const string& n) { _name = n; }
  const string& machine_group_name() const { return _machine_group; }
  void set_machine_group_name(const string& n) { _machine_group = n; }
  int64_t swap_space() const { return _swap_space; }
  void set_swap_space(int64_t kb) { _swap_space = kb; }

  // The routed fields are equal (the swap space is compared as well: a receiver resets it
  // to -1 before it compares).
  bool similar_machine_group_instance(const VtMachineGroupInstance& other) const;

  // Member machines by name, under "memberMachinesLock".
  void add_machine(const string& machine);
  void remove_machine(const string& machine);
  bool has_machine(const string& machine) const;
  // The member machines' names in name order.
  std::vector<std::string> members() const;
  int size() const {
    VT_READ_GUARD(g, _members_lock, "memberMachinesLock");
    return static_cast<int>(_members.size());
  }

  // Held for reading while the instance is compared.
  Semaphore& lock() const { return _lock; }

 private:
  string _name;
  string _machine_group;
  int64_t _swap_space = -1;
  mutable Semaphore _lock{1, 0, 0};
  mutable Semaphore _members_lock{1, 0, 0};
  std::set<std::string> _members;
};
