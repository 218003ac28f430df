// The requests that change a queued job: vtmodify's modify request (35) and vtmovejob's
// move request (143), on the road of the job control requests (client/VtRequestCommands.h).
//
// vt_modify builds one VtModifyParms from one modification and one step identifier. The
// value travels in the kind the central manager reads for its type: an int, a 64-bit int
// (CONSUMABLE_MEMORY), a text; STARTDATE (the job command file's date form) as an int time
// and WALL_CLOCK_LIMIT (the job command file's "hard[,soft]") as two 64-bit ints, both
// converted here by the job file's own parsers. The central manager answers 0, or -1 and a
// second record with one code per refusal, the identifiers and the messages: each code
// becomes one line of the error object naming the cause, followed by the messages.
#pragma once

#include <cstdint>
#include <string>

class VtError;

// One modification: a VtModifyParms::ModifyType and its value, as vtmodify gives it: an
// int for CONSUMABLE_CPUS, WCLIMIT_ADD_MIN, PREEMPTABLE, SYSPRIO, KT_SIZE, KT_CONNECTION,
// KT_ROTATE and KT_PARTITION_TYPE, an int64_t for CONSUMABLE_MEMORY, a C string for all
// the others (STARTDATE and WALL_CLOCK_LIMIT as typed).
struct ModifyRecord {
  int type;
  void* value;
};

// vt_modify's results besides 0 (sent and accepted) and the VT_REQUEST_NOT_SENT and
// VT_REQUEST_UNKNOWN of the other requests: the central manager refused the change (-1),
// or carried it out and placed the step in system hold (-29: sent, with messages).
enum : int { VT_MODIFY_REFUSED = -1, VT_MODIFY_SENT_WITH_MESSAGES = -29 };

// 35 for the first modification of the NULL-terminated array and the first step of the
// NULL-terminated list; the account of anything but 0 in *error.
int vt_modify(int version, VtError** error, ModifyRecord** modifications, char** steps);

// The cause of a per-step code of the modify reply for a modification of type, as
// vt_modify prints it. ident is the reply's identifier (a user or group name for -17 and
// -18, else the step), value the modification's value as the command typed it (empty when
// it is no text).
std::string modify_refusal_cause(int32_t code, int type, const std::string& ident, const std::string& value);

// One move: the target cluster (-C) and the job identifier (-j).
struct MoveJobRecord {
  char* cluster_name;
  char* job_id;
};

// The central manager's answers to 143 besides 0: the requester is not an administrator,
// no job has the identifier, no cluster of a multicluster installation takes the job.
enum : int32_t { VT_MOVE_NOT_ADMINISTRATOR = -1, VT_MOVE_NO_JOB = -2, VT_MOVE_NOT_AVAILABLE = -3 };

// 143 for the first record of the NULL-terminated array: 0 accepted; the central manager's
// refusal (above); VT_REQUEST_NOT_SENT or VT_REQUEST_UNKNOWN; the account in *error.
int vt_move_job(int version, VtError** error, MoveJobRecord** records);
