// Helpers of the unit tests that build the core library's records.
#pragma once

#include "model/Machine.h"
#include "model/VtMachine.h"

namespace vt_test {

// The directory's machine of that name, made as a VtMachine when it is new (whatever
// allocation hook is installed, which is given back).
inline VtMachine* vt_machine_named(const char* name) {
  Machine* (*saved)() = Machine::_allocFcn;
  Machine::_allocFcn = []() -> Machine* { return new VtMachine(); };
  VtMachine* m = dynamic_cast<VtMachine*>(Machine::get_machine(name));
  Machine::_allocFcn = saved;
  return m;
}

}  // namespace vt_test
