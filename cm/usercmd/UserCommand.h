// usercmd/UserCommand.h: UserCommand, the frame of the requests that users and
// administrators send to the central manager: the requester, the names a request selects
// steps by, the selections of steps and the query's ending integer.
//
// The requester is the connection's proven user (the local peer's kernel credentials or
// the TCP peer's MUNGE credential), never a name the request carries. A selected step is
// held by one reference in the command's own list until the command releases it.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "net/InboundTransAction.h"
#include "util/Vector.h"

#include "cm/queues/ScanSteps.h"

class cmStep;

class UserCommand : public InboundTransAction, public ScanSteps {
 public:
  UserCommand(VtStream& stream, Machine* machine);
  ~UserCommand() override;

  // The connection's proven user: its account name ("uid <n>" for a uid without an
  // account), empty when the connection proved none.
  const string& requester() const { return _requester; }
  // Whether the proven user is in the administrator list (VANTREL_ADMIN).
  bool requesterIsAdministrator() const { return _administrator; }

  // Closes a query's answer: one int element, 1 when the requester is an administrator,
  // else 0, then the end of the record. The result of the writes goes to the status.
  void send_ending_integer();

  // The steps of each job of the job list, then each step of the step list, that
  // check_step accepts, appended with one reference each; a missing name is logged.
  void scan_cmdjoblist(Vector<cmStep*>* steps);
  void scan_cmdsteplist(Vector<cmStep*>* steps);
  // Releases the reference of every step in the list (the list keeps its entries).
  static void release_refs(Vector<cmStep*>* steps);

  // The name lists of the request.
  Vector<string> user_list{0, 5};
  Vector<string> host_list{0, 5};
  Vector<string> step_list{0, 5};
  Vector<string> job_list{0, 5};
  Vector<string> group_list{0, 5};
  Vector<string> class_list{0, 5};
  Vector<string> reservation_list{0, 5};
  int32_t command_type = 0;
  // Set by check_step when a step reaches it; the job-list scan reports a job that never
  // set it.
  int32_t step_found = 0;

 protected:
  // Establishes the requester from the connection (call before anything is read).
  void proveRequester();

 private:
  string _requester;
  bool _administrator = false;
};
