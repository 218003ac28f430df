// The names a machine answers in an expression (a step's requirements, a START, MACHPRIO):
// its own variables below, then its field names (MachineArchitecture, ...). The central
// manager's machine (cmMachine::fetch_value) and vtsubmit's check of a requirement read
// this one list. Names are matched with case.
#pragma once

#include <cstring>

enum MachineVariable {
  MV_LOAD_AVG,
  MV_MACHINE,
  MV_ARCH,
  MV_OPSYS,
  MV_DISK,
  MV_KEYBOARD_IDLE,
  MV_CUSTOM_METRIC,
  MV_FEATURE,
  MV_COUNT
};

inline constexpr const char* kMachineVariableNames[MV_COUNT] = {
    "LoadAvg", "Machine", "Arch", "OpSys", "Disk", "KeyboardIdle", "CustomMetric", "Feature",
};

namespace machine_variables_detail {
constexpr bool distinct_first_letters() {
  for (int i = 0; i < MV_COUNT; ++i)
    for (int j = i + 1; j < MV_COUNT; ++j)
      if (kMachineVariableNames[i][0] == kMachineVariableNames[j][0]) return false;
  return true;
}
}  // namespace machine_variables_detail
static_assert(machine_variables_detail::distinct_first_letters(),
              "machine_variable finds a name by its first letter");

// The slot of a name among the machine's own variables, -1 for another name. The names
// begin with distinct letters: one comparison finds each.
inline int machine_variable(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < MV_COUNT; ++i)
    if (name[0] == kMachineVariableNames[i][0])
      return std::strcmp(name, kMachineVariableNames[i]) == 0 ? i : -1;
  return -1;
}

// Whether an expression variable of this name is answered by a machine: one of its own
// variables, or the name of a field its record routes (VtMachine.cpp).
bool machine_answers(const char* name);
