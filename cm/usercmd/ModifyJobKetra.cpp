// The modify types that change how a Ketra step asks for its partition: KT_SIZE (8),
// KT_SHAPE (9), KT_CONNECTION (10), KT_PARTITION (11), KT_ROTATE (12), KT_REQUIREMENTS
// (13), KT_PARTITION_TYPE (18) and KT_USER_LIST (19). A size, a shape and a named partition
// exclude each other: setting one clears the others, and a size or shape that replaces a
// named partition resets its companions (mesh, rotation allowed, no requirements).
#include "cm/usercmd/ModifyJobInboundTransaction.h"


#include "core/string.h"
#include "log/Printer.h"
#include "model/CmdParms.h"
#include "model/StepVars.h"

#include "cm/model/cmStep.h"

namespace {

// Used as the prefix of most refusal messages below. It names do_command(), not modify_ketra(), so
// a search of the log for the latter finds nothing.
const char* const who = "virtual void ModifyJobInboundTransaction::do_command()";

}  // namespace

// Reads the request's first value in the form its type needs, refuses what a named partition rules
// out, then lets the matching StepVars setter check and store it. Each refusal returns its own
// code and is logged with the rejected value or the reason. Unlike the class, SYSPRIO and start
// date changes, this never takes the step out of its queues.
ModifyOutcome ModifyJobInboundTransaction::modify_ketra(cmStep* step) {
  StepVars& v = step->stepVars();
  const char* id = step->id().c_str();
  const int32_t type = command_type;
  // These four types carry an integer and the other four a string. The form must match exactly:
  // KT_SIZE sent as the text "12" is not converted, but ends in check_values() on the read below.
  const bool wants_int = type == VtModifyParms::KT_SIZE || type == VtModifyParms::KT_CONNECTION ||
                         type == VtModifyParms::KT_ROTATE || type == VtModifyParms::KT_PARTITION_TYPE;
  int32_t n = 0;
  string text;
  // Just one of n and text is filled; the other keeps its 0 or empty start value.
  if (wants_int ? !value_int(0, n) : !value_string(0, text)) return check_values();
  // The escaped copy is for log lines alone. The setters get the raw text, so escaping never
  // reaches the step.
  const std::string shown = log_escaped(text.c_str());

  // A named partition fixes its connection, rotation and requirements.
  if ((type == VtModifyParms::KT_CONNECTION || type == VtModifyParms::KT_ROTATE ||
       type == VtModifyParms::KT_REQUIREMENTS) &&
      v.kt_partition().length() > 0) {
    // This test comes before the switch, so the partition is reported even when the value itself
    // would also be bad. KT_SIZE and KT_SHAPE are left out of it because they replace the
    // partition instead of adjusting it.
    dprintfx(D_ALWAYS,
             "Ketra job attributes KT_CONNECTION, KT_ROTATE, or KT_REQUIREMENTS can not be modified for step %s "
             "because KT_PARTITION is set.\n",
             id);
    return ModifyOutcome::refused(KT_PARTITION_SET);
  }

  switch (type) {
    case VtModifyParms::KT_SIZE:
      // The range is checked here because request_kt_size() is called without looking at a result,
      // unlike the other setters that can refuse. 0 and -3 are refused, 1 is the smallest size
      // accepted.
      if (n <= 0) {
        dprintfx(D_ALWAYS,
                 "%s: %d is not a valid value for KT_SIZE.  KT_SIZE value must be be greater than zero.  Step %s "
                 "KT_SIZE will not be changed. \n",
                 who, n, id);
        return ModifyOutcome::refused(BAD_KT_SIZE);
      }
      dprintfx(D_MODIFY_KETRA, "Modify KT_SIZE to be %d\n", n);
      v.request_kt_size(n);
      break;
    case VtModifyParms::KT_SHAPE:
      // The setter both parses and stores. "2x2x4" and "2X2X2" are taken, while "2x2", "2x0x2" and
      // "2x2x-1" are refused and leave the old size or shape in place.
      if (!v.request_kt_shape(text.c_str())) {
        dprintfx(D_ALWAYS,
                 "%s: %s is not valid for KT_SHAPE.  SHAPE must be specified as XxYxZ where X, Y and Z are integers "
                 "greater than zero.  Step will not be changed. \n",
                 who, shown.c_str());
        return ModifyOutcome::refused(BAD_KT_SHAPE);
      }
      dprintfx(D_MODIFY_KETRA, "Modify KT_SHAPE to be %s\n", shown.c_str());
      break;
    case VtModifyParms::KT_CONNECTION:
      // The valid values are not contiguous: the tests have 1 and 3 as known connections, while 2
      // and -1 are refused. A plain range check would not do.
      if (!v.request_kt_connection(n)) {
        dprintfx(D_ALWAYS,
                 "%s: %d is not a valid value for KT_CONNECTION.  Valid values are %d (TORUS), %d (MESH) and %d "
                 "(PREFER_TORUS).  Step %s KT_CONNECTION will not be changed. \n",
                 who, n, StepVars::KT_TORUS, StepVars::KT_MESH, StepVars::KT_PREFER_TORUS, id);
        return ModifyOutcome::refused(BAD_KT_CONNECTION);
      }
      dprintfx(D_USERCMD_FLOW, "Modify KT_CONNECTION to be %d\n", n);
      break;
    case VtModifyParms::KT_PARTITION:
      if (!v.request_kt_partition(text)) {
        dprintfx(D_ALWAYS,
                 "%s: Requested Ketra partition name cannot be set to an empty string.  Step %s KT_PARTITION will "
                 "not be changed. \n",
                 who, id);
        return ModifyOutcome::refused(EMPTY_KT_PARTITION);
      }
      dprintfx(D_USERCMD_FLOW, "Modify KT_PARTITION to be %s\n", shown.c_str());
      break;
    case VtModifyParms::KT_ROTATE:
      dprintfx(D_USERCMD_FLOW, "Modify KT_ROTATE to be %s\n", n != 0 ? "True" : "False");
      // Any nonzero value means true, so 5 sets the rotate flag just as 1 does.
      v.request_kt_rotate(n != 0);
      break;
    case VtModifyParms::KT_REQUIREMENTS:
      if (!v.request_kt_requirements(text)) {
        dprintfx(D_ALWAYS, "%s: Ketra requirements cannot be set to an empty string.  Step %s KT_REQUIREMENTS will "
                 "not be changed. \n", who, id);
        return ModifyOutcome::refused(EMPTY_KT_VALUE);
      }
      dprintfx(D_USERCMD_FLOW, "Modify KT_REQUIREMENTS to be %s\n", shown.c_str());
      break;
    case VtModifyParms::KT_PARTITION_TYPE:
      if (!v.request_kt_partition_type(n)) {
        dprintfx(D_ALWAYS,
                 "%s: %d is not a valid value for KT_PARTITION_TYPE.  Valid values are %d (HPC), %d (HTC_SMP) ,%d "
                 "(HTC_DUAL), %d (HTC_VN) and %d (HTC_LINUX_SMP).  Step %s KT_PARTITION_TYPE will not be changed. \n",
                 who, n, StepVars::KT_HPC, StepVars::KT_HTC_SMP, StepVars::KT_HTC_DUAL, StepVars::KT_HTC_VN,
                 StepVars::KT_HTC_LINUX_SMP, id);
        return ModifyOutcome::refused(BAD_KT_CONNECTION);
      }
      dprintfx(D_USERCMD_FLOW, "Modify KT_PARTITION_TYPE to be %d\n", n);
      break;
    case VtModifyParms::KT_USER_LIST:
      // A list of blanks counts as empty: "  " is refused, while "alice  bob" gives two users
      // despite the double blank.
      if (!v.request_kt_user_list(text.c_str())) {
        dprintfx(D_ALWAYS, "%s: The Ketra user list cannot be set to an empty string.  Step %s KT_USER_LIST will "
                 "not be changed. \n", who, id);
        return ModifyOutcome::refused(EMPTY_KT_VALUE);
      }
      dprintfx(D_USERCMD_FLOW, "Modify KT_USER_LIST to be %s\n", shown.c_str());
      break;
    // Reached only by a type outside the eight above, whose value was read as a string.
    default:
      return check_values();
  }
  return ModifyOutcome::accepted();
}
