// VtCleanMachParms: the clean machine request (21, `vtcancel -f`) as it travels from the
// command to the central manager: the CmdParms fields, then the names of the machines that
// are dead. Read within the CmdParms bounds (docs/wire.md, "Request records of the job
// control commands").
#pragma once

#include <cstdint>
#include <vector>

#include "model/CmdParms.h"

enum : int32_t { VT_TYPE_CLEANMACH_PARMS = 187 };
enum : int32_t { VT_CLEANMACH_MACHINES = 63601 };

class VtCleanMachParms : public CmdParms {
 public:
  VtCleanMachParms();
  int sub_type() const override { return VT_TYPE_CLEANMACH_PARMS; }
  const char* type_name() const override { return "VtCleanMachParms"; }
  // 0, or nonzero when the list is out of bounds.
  int setVtCleanMachParms(char** machines);

  SimpleVector<string> machines{0, 5};

 protected:
  void own_fields(std::vector<Field>& f) override;
};
