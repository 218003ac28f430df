// VtFairShareParms: the fair share order an administrator's vtfs sends the central manager
// (155): SAVE into savefile in savedir, or RESTORE from savefile, or RESET (no savefile). A
// routed record (docs/wire.md, "Fair share records"). It names no requester: the receiver
// decides on the connection's proven identity alone.
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/string.h"

enum : int32_t { VT_TYPE_FAIR_SHARE_PARMS = 141 };

enum : int32_t {
  VT_FSP_OPERATION = 64101,   // int
  VT_FSP_SAVEDIR = 64102,     // string
  VT_FSP_SAVEFILE = 64103,    // string
};

class VtFairShareParms : public Context {
 public:
  // Operations: RESTORE_OR_RESET restores from savefile, or resets when it is empty.
  enum : int32_t { RESTORE_OR_RESET = 0, SAVE = 1 };
  // Bytes of savedir and of savefile a record read from a peer may hold.
  static constexpr int MAX_PATH_LENGTH = 4096;

  VtFairShareParms() = default;
  VtFairShareParms(int32_t op, const string& dir, const string& file)
      : operation(op), savedir(dir), savefile(file) {}
  ~VtFairShareParms() override;

  int sub_type() const override { return VT_TYPE_FAIR_SHARE_PARMS; }
  const char* type_name() const override { return "VtFairShareParms"; }
  int encode(VtStream& s) override;
  // The paths are read within MAX_PATH_LENGTH; a field of another form or an unknown code
  // fails the record.
  int decode(VT_Specification id, VtStream& s) override;
  using Context::fetch;
  Element* fetch(VT_Specification id) override;

  // "FAIRSHARE: <label>: operation = ..., savedir = ..., savefile = ..." under D_FAIRSHARE.
  void printData(const char* label = nullptr) const;

  int32_t operation = RESTORE_OR_RESET;
  string savedir;
  string savefile;
};
