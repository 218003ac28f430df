// usercmd/UserCommand.h: UserCommand, the frame of the requests that users and
// administrators send to the central manager: the requester, the names a request selects
// steps by, the selections of steps and the query's ending integer.
//
// The requester is the connection's proven user (the local peer's kernel credentials or
// the TCP peer's MUNGE credential), never a name the request carries. A selected step is
// held by one reference in the command's own list until the command releases it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "core/SimpleVector.h"
#include "core/string.h"
#include "net/InboundTransAction.h"
#include "util/Vector.h"

#include "cm/queues/ScanSteps.h"

class CmdParms;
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
  // Every step whose job's owner is a listed user (once per listing of that user), and
  // every step of the schedd index of each listed host up to the first empty name, that
  // check_step accepts, with one reference each.
  void scan_userlist(Vector<cmStep*>* steps);
  void scan_hostlist(Vector<cmStep*>* steps);
  // The selection of cancel and hold: the users (with hosts as their filter), else the jobs
  // and steps (likewise), else the hosts alone. 0 when the request names none of them.
  int select_steps(Vector<cmStep*>* steps);

  // With the host filter on: whether the step's job came through one of the listed
  // schedd hosts (up to the first empty name).
  bool host_listed(cmStep* step);
  // Owner test: the requester is an administrator, or the proven uid is the uid of the
  // step's job owner on this host.
  bool check_permission(cmStep* step);
  // States in which a step is completed, removed, or on its way there (no command acts
  // on it).
  static bool completed_or_removed(int state);
  // The connection is a daemon of a configured machine (not a user's connection).
  bool requesterIsDaemon() const;

  // Copies a request's name list within the request records' bounds (their decoder has
  // held them already): false, logged and nothing copied, past them.
  static bool copy_names(Vector<string>& into, const SimpleVector<string>& from);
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
  // 1 when hosts are named together with users, jobs or steps: check_step then takes only
  // the steps whose job's schedd host is listed.
  int32_t host_filter = 0;

 protected:
  // Establishes the requester from the connection (call before anything is read).
  void proveRequester();
  // The security initialisation of a step command: the requester proven by the
  // connection; false when the connection proves nobody. The user name the request
  // carries is only logged.
  bool initialize_for_usercommand(const char* command, const string& named_user);
  // Reads the request's record into parms: false (logged, the connection to be closed)
  // when it cannot be read.
  bool decode_request(CmdParms& parms, const char* command);
  // One int answer and the end of the record; the result goes to the status.
  void answer(int32_t value);

 private:
  string _requester;
  bool _administrator = false;
  // Owners' uids on this host by name, looked up once per command (-1: no such user).
  std::map<std::string, int64_t> _owner_uids;
};

// Debug categories of the user commands: the flow of a request and the arrival line of
// every request.
constexpr uint64_t D_USERCMD_FLOW = 0x20000;
constexpr uint64_t D_USER_REQUEST_ARRIVAL = 1ULL << 41;
