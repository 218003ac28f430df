// The modify types that change how a Ketra step asks for its partition: KT_SIZE (8),
// KT_SHAPE (9), KT_CONNECTION (10), KT_PARTITION (11), KT_ROTATE (12), KT_REQUIREMENTS
// (13), KT_PARTITION_TYPE (18) and KT_USER_LIST (19). A size, a shape and a named partition
// exclude each other: setting one clears the others, and a size or shape that replaces a
// named partition resets its companions (mesh, rotation allowed, no requirements).
#include "cm/usercmd/ModifyJobInboundTransaction.h"

#include <vector>

#include "core/string.h"
#include "log/Printer.h"
#include "model/CmdParms.h"
#include "model/KtDimension.h"
#include "model/StepVars.h"

#include "cm/model/cmStep.h"

namespace {

const char* const who = "virtual void ModifyJobInboundTransaction::do_command()";

// The companions of a named partition back to their defaults, when one was named.
void reset_partition_companions(StepVars& v) {
  if (v.kt_partition().length() == 0) return;
  v.set_kt_connection(StepVars::KT_MESH);
  v.set_flags(v.flags() | StepVars::KT_ROTATE);
  v.set_kt_requirements(string());
}

}  // namespace

ModifyOutcome ModifyJobInboundTransaction::modify_ketra(cmStep* step) {
  StepVars& v = step->stepVars();
  const char* id = step->id().c_str();
  const int32_t type = command_type;
  const bool wants_int = type == VtModifyParms::KT_SIZE || type == VtModifyParms::KT_CONNECTION ||
                         type == VtModifyParms::KT_ROTATE || type == VtModifyParms::KT_PARTITION_TYPE;
  int32_t n = 0;
  string text;
  if (wants_int ? !value_int(0, n) : !value_string(0, text)) return check_values();
  const std::string shown = log_escaped(text.c_str());

  // A named partition fixes its connection, rotation and requirements.
  if ((type == VtModifyParms::KT_CONNECTION || type == VtModifyParms::KT_ROTATE ||
       type == VtModifyParms::KT_REQUIREMENTS) &&
      v.kt_partition().length() > 0) {
    dprintfx(D_ALWAYS,
             "Ketra job attributes KT_CONNECTION, KT_ROTATE, or KT_REQUIREMENTS can not be modified for step %s "
             "because KT_PARTITION is set.\n",
             id);
    return ModifyOutcome::refused(KT_PARTITION_SET);
  }

  switch (type) {
    case VtModifyParms::KT_SIZE:
      if (n <= 0) {
        dprintfx(D_ALWAYS,
                 "%s: %d is not a valid value for KT_SIZE.  KT_SIZE value must be be greater than zero.  Step %s "
                 "KT_SIZE will not be changed. \n",
                 who, n, id);
        return ModifyOutcome::refused(BAD_KT_SIZE);
      }
      dprintfx(D_MODIFY_KETRA, "Modify KT_SIZE to be %d\n", n);
      v.set_kt_size(n);
      v.set_kt_shape(0, 0, 0);
      reset_partition_companions(v);
      v.set_kt_partition(string());
      break;
    case VtModifyParms::KT_SHAPE: {
      std::vector<int32_t> dims;
      if (parseDimension(text.c_str(), dims) != 3 || dims[0] < 1 || dims[1] < 1 || dims[2] < 1) {
        dprintfx(D_ALWAYS,
                 "%s: %s is not valid for KT_SHAPE.  SHAPE must be specified as XxYxZ where X, Y and Z are integers "
                 "greater than zero.  Step will not be changed. \n",
                 who, shown.c_str());
        return ModifyOutcome::refused(BAD_KT_SHAPE);
      }
      dprintfx(D_MODIFY_KETRA, "Modify KT_SHAPE to be %s\n", shown.c_str());
      v.set_kt_shape(dims[0], dims[1], dims[2]);
      v.set_kt_size(0);
      reset_partition_companions(v);
      v.set_kt_partition(string());
      break;
    }
    case VtModifyParms::KT_CONNECTION:
      if (n != StepVars::KT_TORUS && n != StepVars::KT_MESH && n != StepVars::KT_PREFER_TORUS) {
        dprintfx(D_ALWAYS,
                 "%s: %d is not a valid value for KT_CONNECTION.  Valid values are %d (TORUS), %d (MESH) and %d "
                 "(PREFER_TORUS).  Step %s KT_CONNECTION will not be changed. \n",
                 who, n, StepVars::KT_TORUS, StepVars::KT_MESH, StepVars::KT_PREFER_TORUS, id);
        return ModifyOutcome::refused(BAD_KT_CONNECTION);
      }
      dprintfx(D_USERCMD_FLOW, "Modify KT_CONNECTION to be %d\n", n);
      v.set_kt_connection(n);
      break;
    case VtModifyParms::KT_PARTITION:
      if (text.length() == 0) {
        dprintfx(D_ALWAYS,
                 "%s: Requested Ketra partition name cannot be set to an empty string.  Step %s KT_PARTITION will "
                 "not be changed. \n",
                 who, id);
        return ModifyOutcome::refused(EMPTY_KT_PARTITION);
      }
      dprintfx(D_USERCMD_FLOW, "Modify KT_PARTITION to be %s\n", shown.c_str());
      v.set_kt_partition(text);
      v.set_kt_size(0);
      v.set_kt_shape(0, 0, 0);
      v.set_kt_connection(StepVars::KT_MESH);
      v.set_flags(v.flags() | StepVars::KT_ROTATE);
      v.set_kt_requirements(string());
      break;
    case VtModifyParms::KT_ROTATE:
      dprintfx(D_USERCMD_FLOW, "Modify KT_ROTATE to be %s\n", n != 0 ? "True" : "False");
      v.set_flags(n != 0 ? v.flags() | StepVars::KT_ROTATE : v.flags() & ~StepVars::KT_ROTATE);
      break;
    case VtModifyParms::KT_REQUIREMENTS:
      if (text.length() == 0) {
        dprintfx(D_ALWAYS, "%s: Ketra requirements cannot be set to an empty string.  Step %s KT_REQUIREMENTS will "
                 "not be changed. \n", who, id);
        return ModifyOutcome::refused(EMPTY_KT_VALUE);
      }
      dprintfx(D_USERCMD_FLOW, "Modify KT_REQUIREMENTS to be %s\n", shown.c_str());
      v.set_kt_requirements(text);
      break;
    case VtModifyParms::KT_PARTITION_TYPE:
      if (static_cast<uint32_t>(n) > StepVars::KT_HTC_LINUX_SMP) {
        dprintfx(D_ALWAYS,
                 "%s: %d is not a valid value for KT_PARTITION_TYPE.  Valid values are %d (HPC), %d (HTC_SMP) ,%d "
                 "(HTC_DUAL), %d (HTC_VN) and %d (HTC_LINUX_SMP).  Step %s KT_PARTITION_TYPE will not be changed. \n",
                 who, n, StepVars::KT_HPC, StepVars::KT_HTC_SMP, StepVars::KT_HTC_DUAL, StepVars::KT_HTC_VN,
                 StepVars::KT_HTC_LINUX_SMP, id);
        return ModifyOutcome::refused(BAD_KT_CONNECTION);
      }
      dprintfx(D_USERCMD_FLOW, "Modify KT_PARTITION_TYPE to be %d\n", n);
      v.set_kt_partition_type(n);
      break;
    case VtModifyParms::KT_USER_LIST: {
      SimpleVector<string> users(0, 5);
      const std::string list(text.c_str());
      size_t i = 0;
      while (i < list.size()) {
        while (i < list.size() && (list[i] == ' ' || list[i] == '\t')) ++i;
        size_t e = i;
        while (e < list.size() && list[e] != ' ' && list[e] != '\t') ++e;
        if (e > i) users.insert(string(list.substr(i, e - i).c_str()));
        i = e;
      }
      if (users.size() == 0) {
        dprintfx(D_ALWAYS, "%s: The Ketra user list cannot be set to an empty string.  Step %s KT_USER_LIST will "
                 "not be changed. \n", who, id);
        return ModifyOutcome::refused(EMPTY_KT_VALUE);
      }
      dprintfx(D_USERCMD_FLOW, "Modify KT_USER_LIST to be %s\n", shown.c_str());
      v.kt_user_list() = users;
      break;
    }
    default:
      return check_values();
  }
  return ModifyOutcome::accepted();
}
