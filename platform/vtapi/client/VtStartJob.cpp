/*
 * Checks a start request, copies the caller's C structure into request parameters, sends them in
 * one transaction and turns the outcome into an int. vt_start_job runs from top to bottom: checks
 * that return before anything is sent, the filling of the lists, the sending, then the sorting of
 * the outcome into not sent, unknown or the central manager's answer. Failures are put into words
 * through add_error, and vt_start_job_cause supplies the text for a refusal. The error chain
 * belongs to the caller.
 */
#include "client/VtStartJob.h"

#include <string>

#include "client/VtRequestCommands.h"
#include "log/VtError.h"
#include "model/CmdParms.h"
#include "client/CmFile.h"
#include "core/string.h"

namespace {

// Falls back to a fixed name when MyName is null or empty, so that messages always start with a
// name.
const char* command_name() { return MyName && *MyName ? MyName : "vtapi"; }

// Allocates nothing when the caller passed no place for errors. Otherwise the new error becomes
// the head of an empty chain or is appended to the present one, and the chain's owner has to
// delete it.
void add_error(VtError** chain, const std::string& text) {
  if (!chain) return;
  VtError* e = new VtError(VtError::ERROR, text);
  if (*chain)
    (*chain)->append(e);
  else
    *chain = e;
}

class VtStartJobCommand : public VtRequestCommand {
 public:
  VtStartJobCommand() : VtRequestCommand(command_name(), 84) {}
};

}  // namespace

// Returns string literals, which must not be freed. Any code without a case gets the general text,
// so the result is never null.
const char* vt_start_job_cause(int answer) {
  switch (answer) {
    case 0: return "the step was started or resumed";
    case -1: return "the protocols of a task's adapter entries do not match";
    case -5: return "the step is not known to the central manager, or a preempted step is not waiting to be resumed";
    case -6: return "the connection proved no user";
    case -7: return "the requester is not a Vantrel administrator";
    case -9: return "the step is not idle and queued, or preempted";
    case -10: return "a machine is unknown, not available or has no free starter";
    case -11: return "a machine has no free initiator of the step's class";
    case -12: return "a machine does not meet the step's requirements, or its adapters cannot serve it";
    case -13: return "the machine list does not fit the step's tasks";
    case -14: return "the central manager does not run the external scheduler (SCHEDULER_TYPE = API)";
    case -15: return "the machines are not in the order of the step's tasks";
    case -20: return "no network id was found for an sn_single requirement";
    case -21: return "a device named is not an adapter of its machine";
    case -22: return "the adapter lists do not match the machine list or one another";
    case -23: return "a protocol is used over both IP and user space";
    case -24: return "a protocol is not MPI, TIRP, MPI_TIRP or PVM";
    case -25: return "MPI_TIRP or PVM is combined with another protocol";
    case -26: return "a subsystem is not ip or us";
    case -45: return "the network usages do not match the step's adapter requirements";
    case -46: return "the network usage of a parallel step without adapter requirements is not over IP";
    case -47: return "a network usage names a network this cluster does not have";
    case -48: return "a network type is not switch, multilink or ethernet";
    default: return "the central manager refused the start";
  }
}

int vt_start_job(int version, VtError** error, const VtStartJobInfo* info) {
  // Overwrites the pointer without deleting what it led to; a caller that reuses the variable must
  // first release the account of the earlier call.
  if (error) *error = nullptr;
  const std::string me = command_name();
  if (version != VT_API_VERSION) {
    add_error(error, me + ": The interface version " + std::to_string(version) + " is not known; nothing was sent.\n");
    return VT_START_NOT_SENT;
  }
  if (!info || !info->step_id || !*info->step_id) {
    add_error(error, me + ": No step was named; nothing was sent.\n");
    return VT_START_NOT_SENT;
  }
  StartParms parms;
  parms.step = info->step_id;
  // Runs before the usage loop, so a negative or too large count never gets there. The conditions
  // stop at the first failure, which leaves parms partly filled, but it is then dropped unsent.
  if (parms.step.length() > CmdParms::MAX_NAME || info->network_usage_count < 0 || info->network_usage_count > CmdParms::MAX_NAMES ||
      CmdParms::fill_list(parms.machines, info->machines) || CmdParms::fill_list(parms.devices, info->devices) ||
      CmdParms::fill_list(parms.protocols, info->protocols) ||
      CmdParms::fill_list(parms.subsystems, info->subsystems)) {
    add_error(error, me + ": A list of the start request is longer than " + std::to_string(CmdParms::MAX_NAMES) +
                         " entries, or a name longer than " + std::to_string(CmdParms::MAX_NAME) +
                         " bytes; nothing was sent.\n");
    return VT_START_NOT_SENT;
  }
  // Every usage puts one value into each of the lists, with a null string stored as an empty one,
  // so the lists grow in step. The protocols and subsystems lists are the same ones that the
  // adapter usage form fills. With a count of 0 network_usages is not touched.
  for (int i = 0; i < info->network_usage_count; ++i) {
    const VtStartNetworkUsage& u = info->network_usages[i];
    parms.network_ids.insert(static_cast<int64_t>(u.network_id));
    parms.network_types.insert(string(u.network_type ? u.network_type : ""));
    parms.protocols.insert(string(u.protocol ? u.protocol : ""));
    parms.subsystems.insert(string(u.subsystem ? u.subsystem : ""));
    parms.windows_per_instance.insert(u.windows_per_instance);
    parms.instances_per_task.insert(u.instances_per_task);
    parms.exclusive.insert(u.exclusive);
  }
  VtStartJobCommand command;
  const int sent = command.sendTransaction(&parms, 2);
  // Tested before the answer is read, as there is no answer to go by. The error text is put into a
  // new VtError because command ends with this function.
  if (sent == VtRequestCommand::UNKNOWN) {
    if (VtError* e = command.lastError()) add_error(error, e->text());
    return VT_START_UNKNOWN;
  }
  const int32_t answer = command.answer();
  // Both conditions must hold. A NOT_SENT result with another answer goes on below and is reported
  // by that answer.
  if (sent == VtRequestCommand::NOT_SENT && answer == -100) {
    if (VtError* e = command.lastError()) add_error(error, e->text());
    return VT_START_NOT_SENT;
  }
  if (answer == 0) return 0;
  // For answer -7 and step node1.5.0 the text reads "vtapi: Step node1.5.0 was not started: the
  // requester is not a Vantrel administrator (-7)." when MyName is empty.
  add_error(error, me + ": Step " + info->step_id + " was not started: " + vt_start_job_cause(answer) + " (" +
                       std::to_string(answer) + ").\n");
  return answer;
}
