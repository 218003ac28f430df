// The reservation requests of the commands: vt_make_reservation (vtmkres, to the local
// schedd), vt_change_reservation (vtchres), vt_remove_reservation_xtnd (vtrmres) and
// vt_bind (vtbind), the last three to the central manager on the road of CmRequest
// (client/VtRequestCommands.h). Each turns the command's C record into its request record
// (model/ReservationRequests.h): time texts into seconds, minutes into seconds, a host file
// into its host list, a job command file into the first step of the job it submits,
// identifiers into their full form. Each answers 0 or a reservation result code
// (model/ReservationRc.h: reservation_rc gives its text) and leaves the account of a
// failure, and any notices, in *error (the caller prints it with vt_error and deletes it).
#pragma once

#include <cstdint>
#include <string>

class VtError;
class VtMakeReservationParms;
class VtChangeReservationParms;
class VtRemoveReservationParms;
class VtBindParms;
struct VT_crontab_time;

// The make request as vtmkres fills it. data is the address of an int (kinds 4 and 21), a
// NULL-terminated host list (6) or a text (9 job step, 10 job command file, 22 host file).
struct VT_reservation_param {
  char** ids;              // out: the reservation made, NULL-terminated (the caller frees)
  char* start_time;        // one-time: "[mm/dd[/[cc]yy] ]HH:MM"; recurring: first occurrence or NULL
  int duration;            // minutes
  int data_type;           // a ReservationDataKind
  void* data;
  int mode;                // SHARED 1, REMOVE_ON_IDLE 2, firm 4, soft 8
  char** user_list;
  char** group_list;
  char* group;             // the owning group; NULL: the owner's default
  int reserved;            // never set by the command
  char* expiration;        // NULL: none
  VT_crontab_time* recurrence;   // NULL: one-time (the caller owns it)
  int provision_flag;
  char* machine_type;
};

// One change of vtchres: a ReservationDataKind and its value (the address of an int, a
// text, or a NULL-terminated list of texts, as the kind needs).
struct VT_reservation_change {
  int kind;
  void* value;
};

// The removal request of vtrmres; every list NULL-terminated, NULL when not given.
struct VT_remove_reservation_param {
  char** reservation_ids;
  char** users;
  char** groups;
  char** hosts;
  char** base_partitions;
  char* begin_time;        // "[mm/dd[/[cc]yy] ]HH:MM", NULL when not given
  char* end_time;
};

// The bind request of vtbind.
struct VT_bind_param {
  char** job_steps;        // "[host.]jobid[.stepid]" as typed, NULL-terminated
  char* reservation_id;    // NULL for an unbind
  int unbind;
  int binding_method;      // 0 not given, 4 firm, 8 soft
};

// Every field empty or 0 (mode 0); 0, or -18 for an unknown version or no record.
int vt_init_reservation_param(int version, VtError** error, VT_reservation_param* param);
// 123 to the schedd of this host; with 0, param->ids holds the new reservation's id.
int vt_make_reservation(int version, VtError** error, VT_reservation_param* param);
// 124: the change list ends at its first NULL entry; the command does not bound it.
int vt_change_reservation(int version, VtError** error, char** reservation,
                          VT_reservation_change** changes);
void vt_init_remove_reservation_param(int version, VT_remove_reservation_param* param);
// 125: 0 once the central manager took the request (it acts afterwards).
int vt_remove_reservation_xtnd(int version, VtError** error, VT_remove_reservation_param* param);
// 126: 0 once the central manager took the request.
int vt_bind(int version, VtError** error, VT_bind_param** param);

// The conversions of the calls, without sending (what the tests look at): 0 with the
// request filled, or a result code with the reason in why. now is the clock the times
// are read against (0: the current time). A job command file is not submitted here: kind
// 10 is answered -18 (the calls submit it first).
int build_make_request(const VT_reservation_param& param, VtMakeReservationParms& out,
                       std::string& why, int64_t now = 0);
int build_change_request(const char* reservation, VT_reservation_change** changes,
                         VtChangeReservationParms& out, std::string& why, int64_t now = 0);
int build_remove_request(const VT_remove_reservation_param& param, VtRemoveReservationParms& out,
                         std::string& why);
int build_bind_request(const VT_bind_param& param, VtBindParms& out, std::string& why);
// The host names of a host file: one a line, blank lines and lines beginning with '#'
// skipped, surrounding blanks stripped. 0, or -1 with why (not readable, no host).
int read_host_file(const char* path, char*** hosts, std::string& why);
