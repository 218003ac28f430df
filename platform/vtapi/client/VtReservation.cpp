/*
 * Turns the C records of the reservation commands into request records and sends them. Each public
 * call checks the version and record, lets its build_ function convert and validate the input
 * without sending anything, and then sends: the make request over the schedd's local stream
 * socket, the change, remove and bind requests through cm_request. A job command file is submitted
 * before the request is built, because the request names the first step of the resulting job.
 * Failures travel as a result code plus a text: the builders leave theirs in why, and the calls
 * add it to the caller's VtError chain.
 */
#include "client/VtReservation.h"

#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <thread>
#include <vector>

#include "client/ArgList.h"
#include "client/JobManagement.h"
#include "client/VtRequestCommands.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/Job.h"
#include "model/RecurringSchedule.h"
#include "model/Reservation.h"
#include "model/ReservationRc.h"
#include "model/ReservationRequests.h"
#include "net/OutboundTransAction.h"
#include "net/Socket.h"
#include "sync/SemaphoreConfig.h"

namespace {

// Seconds the schedd has to answer a make request (it waits for the central manager).
constexpr int MAKE_ANSWER_S = 120;
// A change from a job command file waits for its job's steps to reach the central manager
// for this long at most, asking again after each pause.
constexpr int kJobArrivalS = 30;
// With a pause of 500 ms inside 30 s, a change is repeated at most about 60 times, fewer when the
// requests themselves take time.
constexpr int kJobArrivalPauseMs = 500;

// Takes ownership of e: it becomes the head of an empty chain, is appended to an existing one, or
// is deleted when the caller passed no chain. Callers must not touch e afterwards.
void add_error(VtError** chain, VtError* e) {
  if (!chain) {
    delete e;
    return;
  }
  if (*chain)
    (*chain)->append(e);
  else
    *chain = e;
}

// The command name goes in front and the newline behind, so callers pass the bare reason only.
void add_text(VtError** chain, const std::string& text) {
  add_error(chain, new VtError(VtError::ERROR, std::string(dprintf_command()) + ": " + text + "\n"));
}

// Zero or a negative value selects the current time; a positive one is used as given, which lets a
// caller fix the clock.
int64_t clock_now(int64_t now) { return now > 0 ? now : static_cast<int64_t>(time(nullptr)); }

// A list within the record's bounds; false (why set) otherwise.
bool fill(SimpleVector<string>& into, char** names, const char* what, std::string& why) {
  // A fill_list result other than 0 is reported as one reason, so the text names both possible
  // causes; what says which list it was.
  if (CmdParms::fill_list(into, names) == 0) return true;
  why = std::string("the ") + what + " list is too long or holds a name too long";
  return false;
}

// minutes into seconds, within 32 bits.
bool minutes(int64_t m, int32_t& seconds, const char* what, std::string& why) {
  // The product is formed in 64 bits, so the range test sees the true value: 35791394 minutes give
  // 2147483640 seconds and pass, 35791395 give 2147483700 and are refused. Negative minutes within
  // range pass too, and seconds is untouched on failure.
  const int64_t s = m * 60;
  if (s > INT32_MAX || s < INT32_MIN) {
    why = std::string("the ") + what + " of " + std::to_string(m) + " minutes is too large";
    return false;
  }
  seconds = static_cast<int32_t>(s);
  return true;
}

// A null text is treated like an unreadable one, so a required time that is missing gets the same
// refusal. out is written only on success.
bool time_text(const char* text, int64_t now, int64_t& out, const char* what, std::string& why) {
  const int64_t t = text ? cvt_time_text(text, now) : -1;
  if (t < 0) {
    why = std::string("the ") + what + " \"" + (text ? text : "") +
          "\" is not a time of the form [mm/dd[/[cc]yy] ]HH:MM";
    return false;
  }
  out = t;
  return true;
}

// "[host.]jobid.stepid" into "host.jobid.stepid".
bool full_step(const char* text, string& out, std::string& why) {
  // proc starts at -1 and must end at 0 or above, so a text that names a job without a step is
  // refused here; build_bind_request accepts that form. The host string belongs to this function
  // and is freed on both paths, where freeing null does nothing.
  PROC_ID id{0, -1, nullptr};
  if (!text || !ConvertToProcId(text, &id) || id.proc < 0) {
    free(id.host);
    why = std::string("\"") + (text ? text : "") + "\" is not a job step of the form [host.]jobid.stepid";
    return false;
  }
  out = string(id.host) + "." + string(std::to_string(id.cluster).c_str()) + "." +
        string(std::to_string(id.proc).c_str());
  free(id.host);
  return true;
}

// formFullRid rewrites its argument in place, so it works on a local copy and out changes only
// when the id was accepted.
bool full_reservation_id(const char* text, string& out, std::string& why) {
  string id(text ? text : "");
  if (!text || formFullRid(id) < 0) {
    why = std::string("\"") + (text ? text : "") + "\" is not a reservation id of the form [host.]rid[.r[.oid]]";
    return false;
  }
  out = id;
  return true;
}

// The name points into buf and is copied into the returned string before buf goes away. If the
// lookup fails, finds no entry or needs more than 4096 bytes, the numeric user id stands in as
// text.
std::string login_user() {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res) return pw.pw_name;
  return std::to_string(getuid());
}

std::string host_name() {
  char host[256] = {0};
  // One byte less than the zeroed buffer is offered, so the name ends in a null byte even when it
  // is cut short. A failure gives an empty name.
  if (gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

// Submits the job command file, every step asking for the reservation being made, and
// names its first step ("host.job.0"): 0, or a result code with the submission's account in
// *error.
int submit_job_file(const char* file, string& step, VtError** error) {
  JobManagement* jm = nullptr;
  Job* job = nullptr;
  VtError* e = nullptr;
  const int rc = vt_submit_for_reservation(file, &jm, &job, &e);
  // Messages are passed on before the result is looked at, since a successful submission can carry
  // them as well.
  if (e) add_error(error, e);
  if (rc != 0 || !jm) {
    delete jm;
    // A result of 0 without a JobManagement object also lands in the last case,
    // RESERVATION_CREATE_FAILED.
    return rc == -1 ? RESERVATION_NO_SCHEDD
           : rc == -2 ? RESERVATION_REQUEST_DATA_NOT_VALID
           : rc == -3 ? RESERVATION_NO_SCHEDD : RESERVATION_CREATE_FAILED;
  }
  // Host node1 and job number 42 give "node1.42.0". The text is built before jm is deleted,
  // because host and number are read from it.
  step = string(jm->scheddHost().c_str()) + "." + string(std::to_string(jm->jobNumber()).c_str()) + ".0";
  add_error(error, new VtError(VtError::INFO, std::string(dprintf_command()) + ": The job \"" +
                                                  jm->scheddHost() + "." +
                                                  std::to_string(jm->jobNumber()) +
                                                  "\" has been submitted.\n"));
  delete jm;
  delete job;
  return 0;
}

// The make request on the schedd's local socket: the record out, the answer in.
class MakeReservationExchange : public OutboundTransAction {
 public:
  // Only a reference to the record is kept, so the record must outlive the exchange.
  explicit MakeReservationExchange(VtMakeReservationParms& r)
      : OutboundTransAction(VT_RESERVATION_MAKE, VT_STREAM_SOCKET), _record(r) {}
  void do_command() override {
    VtStream& s = *_stream;
    if (!s.route(static_cast<Element&>(_record)) || !s.endofrecord(1)) {
      _status = 0;
      return;
    }
    // Set between sending and reading: a failure before this point means the record did not go out
    // whole, a failure after it leaves open what the schedd did. vt_make_reservation picks its
    // result code by this flag.
    _written = true;
    // The status says only that an answer could be read; a refusal by the schedd is still 1 here,
    // with its code in _result.
    _status = read_make_reservation_answer(s, _result, _id) ? 1 : 0;
  }
  bool written() const { return _written; }
  int32_t result() const { return _result; }
  const std::string& id() const { return _id; }

 private:
  VtMakeReservationParms& _record;
  bool _written = false;
  // Stays in force until an answer replaces it, so an exchange without one cannot look like
  // success.
  int32_t _result = RESERVATION_UNKNOWN_OUTCOME;
  std::string _id;
};

// The second, zeroed slot ends the list. Either allocation can fail, so the caller tests both the
// array and its first entry.
char** one_id(const std::string& id) {
  char** ids = static_cast<char**>(calloc(2, sizeof(char*)));
  if (ids) ids[0] = strdup(id.c_str());
  return ids;
}

// Sends a record to the central manager and folds transport and answer into one result code. A
// user name already set by a builder is kept; the origin is overwritten in either case.
int cm_request(int code, CmdParms& record, VtError** error) {
  if (record.user_name.length() == 0) record.user_name = string(login_user().c_str());
  record.origin = CmdParms::ORIGIN_USER;
  int32_t answer = 0;
  std::string why;
  const int rc = CmRequest::send(code, record, true, &answer, why);
  // An answer is returned as it came, refusals included, and adds no text to the chain. Only a
  // failed exchange adds a reason: not sent means nothing was requested, anything else leaves the
  // outcome unknown.
  if (rc == CmRequest::ANSWERED) return answer;
  add_text(error, why);
  return rc == CmRequest::NOT_SENT ? RESERVATION_NO_SCHEDD : RESERVATION_UNKNOWN_OUTCOME;
}

}  // namespace

int vt_init_reservation_param(int version, VtError** error, VT_reservation_param* param) {
  if (version != VT_API_VERSION || !param) {
    add_text(error, "vt_init_reservation_param: unknown interface version or no record");
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  // Null pointers and zeros are what build_make_request reads as not given, so a caller sets only
  // the fields it needs. A record that skips this step would hand over stray pointers.
  memset(param, 0, sizeof *param);
  return 0;
}

int build_make_request(const VT_reservation_param& p, VtMakeReservationParms& out,
                       std::string& why, int64_t now) {
  const int bad = RESERVATION_REQUEST_DATA_NOT_VALID;
  // The clock is fixed once, so start time, expiration and schedule are all measured from the same
  // moment.
  now = clock_now(now);
  if (p.recurrence) {
    out.recurrence = crontab_to_string(p.recurrence);
    if (p.start_time) {
      if (!time_text(p.start_time, now, out.start_time, "first occurrence", why)) return bad;
    } else {
      // Without a first occurrence in the record, the schedule supplies it: index 0 counted from
      // now. An invalid schedule gives -1 and shares the refusal of one that yields no time.
      RecurringSchedule schedule(out.recurrence, now);
      out.start_time = schedule.valid() ? schedule.timeAtIndex(0) : -1;
      if (out.start_time < 0) {
        why = "the schedule \"" + std::string(out.recurrence.c_str()) + "\" has no occurrence";
        return bad;
      }
    }
    if (p.expiration && !time_text(p.expiration, now, out.expiration, "expiration", why)) return bad;
  } else {
    // An expiration belongs to a recurring reservation only, so it is refused here rather than
    // dropped silently.
    if (p.expiration) {
      why = "an expiration is given for a one-time reservation";
      return bad;
    }
    if (!time_text(p.start_time, now, out.start_time, "start time", why)) return bad;
  }
  // A duration of 90 minutes becomes 5400 seconds in the request.
  if (!minutes(p.duration, out.duration, "duration", why)) return bad;
  out.data_type = p.data_type;
  switch (p.data_type) {
    case RESERVATION_BY_NODE:
    case RESERVATION_BY_KT_CNODE:
      // Both kinds carry the address of an int; the kind then selects which of the two count
      // fields receives it.
      if (!p.data) {
        why = "no count is given";
        return bad;
      }
      (p.data_type == RESERVATION_BY_NODE ? out.number_of_nodes : out.number_of_kt_cnodes) =
          *static_cast<int*>(p.data);
      break;
    case RESERVATION_BY_HOSTLIST:
      if (!fill(out.node_list, static_cast<char**>(p.data), "host", why)) return bad;
      break;
    case RESERVATION_BY_HOSTFILE: {
      char** hosts = nullptr;
      if (read_host_file(static_cast<const char*>(p.data), &hosts, why) != 0) return bad;
      const bool ok = fill(out.node_list, hosts, "host", why);
      // The temporary list is freed before ok is tested, so a refused list is released too.
      free_strings(hosts);
      if (!ok) return bad;
      // The request carries the host names, not the file, so its kind must change to match; p
      // keeps the original kind.
      out.data_type = RESERVATION_BY_HOSTLIST;
      break;
    }
    case RESERVATION_BY_JOBSTEP:
      if (!full_step(static_cast<const char*>(p.data), out.job_step, why)) return bad;
      break;
    // vt_make_reservation has already turned this kind into a job step, so it arrives here only
    // when the builder is called directly.
    case RESERVATION_BY_JCF:
      why = "a job command file is submitted before the request is built";
      return bad;
    default:
      why = "the reservation data kind " + std::to_string(p.data_type) + " is not a method of reserving nodes";
      return bad;
  }
  out.mode = p.mode;
  if (!fill(out.user_list, p.user_list, "user", why) ||
      !fill(out.group_list, p.group_list, "group", why))
    return bad;
  out.vt_group = string(p.group ? p.group : "");
  out.provision_flag = p.provision_flag;
  out.machine_type = string(p.machine_type ? p.machine_type : "");
  out.submit_host = string(host_name().c_str());
  out.user_name = string(login_user().c_str());
  out.origin = CmdParms::ORIGIN_USER;
  return 0;
}

int vt_make_reservation(int version, VtError** error, VT_reservation_param* param) {
  if (version != VT_API_VERSION || !param) {
    add_text(error, "vt_make_reservation: unknown interface version or no record");
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  // Cleared before anything can fail, so an early return leaves no stale list for the caller to
  // free.
  param->ids = nullptr;
  VtMakeReservationParms request;
  std::string why;
  // The kind and data of a job command file are replaced in this copy, which leaves the caller's
  // record as it was. step is declared outside the branch because p.data points into it until the
  // request is built.
  VT_reservation_param p = *param;
  string step;
  if (p.data_type == RESERVATION_BY_JCF) {
    // A job command file: the job is submitted, its first step names the resources.
    if (!p.data) {
      add_text(error, "no job command file is given");
      return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    const int rc = submit_job_file(static_cast<const char*>(p.data), step, error);
    if (rc != 0) return rc;
    request.job_command_file = string(static_cast<const char*>(p.data));
    p.data_type = RESERVATION_BY_JOBSTEP;
    p.data = const_cast<char*>(step.c_str());
  }
  int rc = build_make_request(p, request, why);
  if (rc != 0) {
    add_text(error, why);
    return rc;
  }
  if (!CmRequest::haveConfig()) {
    add_text(error, "no configuration could be read");
    return RESERVATION_NO_SCHEDD;
  }
  // The configuration is read between pr and v. comm is a copy of the directory name, so the path
  // can be built after the lock is released.
  configuration_lock().pr("vt_make_reservation");
  const StanzaTrees* trees = VtConfig::current();
  const std::string comm = trees ? trees->comm_directory(trees->local_machine_name()) : "";
  configuration_lock().v("vt_make_reservation");
  if (comm.empty()) {
    add_text(error, "the configuration names no communication directory (COMM), so the schedd "
                    "of this host cannot be reached");
    return RESERVATION_NO_SCHEDD;
  }
  const std::string path = comm + "/" + ScheddUnixStreamFileName;
  string err;
  const int fd = Socket::connectUnix(path.c_str(), err);
  if (fd < 0) {
    add_text(error, "the schedd of this host cannot be reached at " + path + ": " + err.c_str());
    return RESERVATION_NO_SCHEDD;
  }
  // Bounds the wait for the answer; without it a silent schedd could hold the command
  // indefinitely.
  Socket::setTimeout(fd, MAKE_ANSWER_S);
  VtStream stream(fd, true);
  auto* t = new MakeReservationExchange(request);
  // The exchange is held by reference count from here to rel_ref. written, result and id must be
  // read before that release, which may end its life.
  t->get_ref("vt_make_reservation");
  if (!t->executeCommand(&stream)) {
    // After a complete write the schedd may have made the reservation, so the caller must not take
    // this as a plain failure and simply repeat the request.
    rc = t->written() ? RESERVATION_UNKNOWN_OUTCOME : RESERVATION_NO_SCHEDD;
    add_text(error, t->written() ? "the schedd at " + path + " gave no answer; whether the "
                                   "reservation was made is not known"
                                 : "the request could not be written to the schedd at " + path);
  } else {
    rc = t->result();
    if (rc == 0) {
      param->ids = one_id(t->id());
      // A result of 0 counts as success only with an id to hand back; otherwise the reservation
      // may exist but cannot be named.
      if (!param->ids || !param->ids[0] || t->id().empty()) {
        add_text(error, "the schedd answered without a reservation id");
        rc = RESERVATION_UNKNOWN_OUTCOME;
      }
    }
  }
  t->rel_ref("vt_make_reservation");
  return rc;
}

// Walks the change list once and gathers it into a single request. Kinds that share a field do not
// add up: after RESERVATION_BY_NODE 4 and RESERVATION_ADD_NUM_NODE 2, node_kind is the second and
// the count is 2. On failure out may be partly filled and must not be sent.
int build_change_request(const char* reservation, VT_reservation_change** changes,
                         VtChangeReservationParms& out, std::string& why, int64_t now) {
  const int bad = RESERVATION_REQUEST_DATA_NOT_VALID;
  now = clock_now(now);
  if (!full_reservation_id(reservation, out.reservation_id, why)) return bad;
  for (VT_reservation_change** c = changes; c && *c; ++c) {
    const int kind = (*c)->kind;
    void* v = (*c)->value;
    const int n = v ? *static_cast<int*>(v) : 0;
    const char* text = static_cast<const char*>(v);
    char** list = static_cast<char**>(v);
    // RESERVATION_OCCURRENCE is a bare switch; the other kinds are refused without a value before
    // the cases below use it.
    bool needs_value = kind != RESERVATION_OCCURRENCE;
    if (needs_value && !v) {
      why = std::string("the change ") + reservation_data_kind_name(kind) + " has no value";
      return bad;
    }
    switch (kind) {
      case RESERVATION_START_TIME:
        // Kind 0 marks start_time as a point in time, kind 1 as a shift in seconds.
        out.start_time_kind = 0;
        if (!time_text(text, now, out.start_time, "start time", why)) return bad;
        break;
      case RESERVATION_ADD_START_TIME:
        out.start_time_kind = 1;
        // A shift of -30 minutes becomes -1800. The product of an int and 60 fits in 64 bits, so
        // this case needs no range check.
        out.start_time = static_cast<int64_t>(n) * 60;
        break;
      case RESERVATION_DURATION:
      case RESERVATION_ADD_DURATION:
        // Setting and adding share the duration field; duration_kind carries the difference.
        out.duration_kind = kind;
        if (!minutes(n, out.duration, "duration", why)) return bad;
        break;
      case RESERVATION_BY_NODE:
      case RESERVATION_ADD_NUM_NODE:
        out.node_kind = kind;
        out.number_of_nodes = n;
        break;
      case RESERVATION_BY_KT_CNODE:
        out.node_kind = kind;
        out.number_of_kt_cnodes = n;
        break;
      case RESERVATION_BY_HOSTLIST:
      case RESERVATION_ADD_HOSTS:
      case RESERVATION_DEL_HOSTS:
        out.node_kind = kind;
        if (!fill(out.node_list_input, list, "host", why)) return bad;
        break;
      case RESERVATION_BY_HOSTFILE: {
        char** hosts = nullptr;
        if (read_host_file(text, &hosts, why) != 0) return bad;
        const bool ok = fill(out.node_list_input, hosts, "host", why);
        free_strings(hosts);
        if (!ok) return bad;
        // As in the make request, the file is replaced by its names, so the record shows a host
        // list.
        out.node_kind = RESERVATION_BY_HOSTLIST;
        break;
      }
      case RESERVATION_BY_JOBSTEP:
        out.node_kind = kind;
        if (!full_step(text, out.job_step, why)) return bad;
        break;
      case RESERVATION_BY_JCF:
        why = "a job command file is submitted before the request is built";
        return bad;
      case RESERVATION_USERLIST:
      case RESERVATION_ADD_USERS:
      case RESERVATION_DEL_USERS:
        out.user_list_kind = kind;
        if (!fill(out.user_list, list, "user", why)) return bad;
        break;
      case RESERVATION_GROUPLIST:
      case RESERVATION_ADD_GROUPS:
      case RESERVATION_DEL_GROUPS:
        out.group_list_kind = kind;
        if (!fill(out.group_list, list, "group", why)) return bad;
        break;
      case RESERVATION_MODE_SHARED: out.shared = n ? 1 : 0; break;
      case RESERVATION_MODE_REMOVE_ON_IDLE: out.remove_on_idle = n ? 1 : 0; break;
      case RESERVATION_OWNER:
        // The flag marks the change apart from the text, so an empty name still counts as one that
        // was given.
        out.owner_change = 1;
        out.new_owner = string(text);
        break;
      case RESERVATION_GROUP:
        out.group_change = 1;
        out.new_group = string(text);
        break;
      case RESERVATION_BINDING_METHOD:
        // Unlike in a bind request, 0 is refused here: whoever lists this change has to choose a
        // method.
        if (n != RESERVATION_BIND_FIRM && n != RESERVATION_BIND_SOFT) {
          why = "the binding method " + std::to_string(n) + " is neither firm (4) nor soft (8)";
          return bad;
        }
        out.binding_method = n;
        break;
      case RESERVATION_EXPIRATION:
        if (!time_text(text, now, out.expiration, "expiration", why)) return bad;
        break;
      case RESERVATION_RECURRENCE: {
        int err = 0;
        // The text is parsed and written back, so the request holds the form crontab_to_string
        // produces, not the one typed. The parsed schedule is freed on both paths.
        VT_crontab_time* cron = cvt_string_to_crontab(text, err);
        if (err || !cron) {
          free_crontab(cron);
          why = std::string("the schedule \"") + text + "\" is not in the crontab form";
          return bad;
        }
        out.recurrence = crontab_to_string(cron);
        free_crontab(cron);
        break;
      }
      case RESERVATION_OCCURRENCE: out.single_occurrence = 1; break;
      default:
        why = "the change kind " + std::to_string(kind) + " is not known";
        return bad;
    }
  }
  out.user_name = string(login_user().c_str());
  out.origin = CmdParms::ORIGIN_USER;
  return 0;
}

int vt_change_reservation(int version, VtError** error, char** reservation,
                          VT_reservation_change** changes) {
  if (version != VT_API_VERSION || !reservation) {
    add_text(error, "vt_change_reservation: unknown interface version or no reservation");
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  // A job command file is submitted first; its first step stands for it.
  std::vector<VT_reservation_change> copies;
  // Holds pointers into copies, and the copies point into the texts of steps. Both vectors are
  // therefore filled completely first and the pointers taken in a later loop; growing either one
  // afterwards could leave them dangling.
  std::vector<VT_reservation_change*> list;
  std::vector<string> steps;
  string file;
  for (VT_reservation_change** c = changes; c && *c; ++c) copies.push_back(**c);
  for (VT_reservation_change& c : copies) {
    if (c.kind != RESERVATION_BY_JCF) continue;
    if (!c.value) {
      add_text(error, "no job command file is given");
      return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    string step;
    const int rc = submit_job_file(static_cast<const char*>(c.value), step, error);
    if (rc != 0) return rc;
    // With several job command files in one change list, the last one is the name the request
    // carries.
    file = string(static_cast<const char*>(c.value));
    steps.push_back(step);
  }
  // The steps were stored in the order of their entries, so counting through them pairs each job
  // command file with its own job.
  size_t next_step = 0;
  for (VT_reservation_change& c : copies) {
    if (c.kind == RESERVATION_BY_JCF) {
      c.kind = RESERVATION_BY_JOBSTEP;
      c.value = const_cast<char*>(steps[next_step++].c_str());
    }
    list.push_back(&c);
  }
  // build_change_request stops at the null entry, so the rebuilt list needs one as well.
  list.push_back(nullptr);
  VtChangeReservationParms request;
  std::string why;
  // Only the first reservation of the array is used. If it is null, the builder refuses it as an
  // invalid id.
  const int rc = build_change_request(*reservation, list.data(), request, why);
  if (rc != 0) {
    add_text(error, why);
    return rc;
  }
  request.job_command_file = file;
  // The job just submitted reaches the central manager through the schedd a moment later:
  // until its steps are known there the change is refused with nothing changed, and goes
  // again, as the schedd does for a make from a job command file.
  const auto arrival_end = std::chrono::steady_clock::now() + std::chrono::seconds(kJobArrivalS);
  int result = cm_request(VT_RESERVATION_CHANGE, request, error);
  // Repeating is limited to this one refusal and to changes that submitted a job; a step the user
  // named and that does not exist is reported at once. The refused tries add nothing to the error
  // chain, because cm_request adds text only when no answer came.
  while (result == RESERVATION_STEP_NOT_EXIST && file.length() > 0 &&
         std::chrono::steady_clock::now() < arrival_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kJobArrivalPauseMs));
    result = cm_request(VT_RESERVATION_CHANGE, request, error);
  }
  return result;
}

// The version is not looked at, and a null record is ignored, since there is no result to report
// either with.
void vt_init_remove_reservation_param(int, VT_remove_reservation_param* param) {
  if (param) memset(param, 0, sizeof *param);
}

int build_remove_request(const VT_remove_reservation_param& p, VtRemoveReservationParms& out,
                         std::string& why) {
  const int bad = RESERVATION_REQUEST_DATA_NOT_VALID;
  SimpleVector<string> ids(0, 5);
  for (char** r = p.reservation_ids; r && *r; ++r) {
    string id;
    // The word "all" is special only as the sole entry. Beside other ids it goes through the
    // normal id check like any text.
    if (r == p.reservation_ids && !r[1] && strcmp(*r, "all") == 0)
      id = string("all");
    else if (!full_reservation_id(*r, id, why))
      return bad;
    ids.insert(id);
  }
  // The ids do not pass through fill, so their number is checked here against the record's limit.
  if (ids.size() > CmdParms::MAX_NAMES) {
    why = "the reservation list is too long";
    return bad;
  }
  out.reservation_ids = ids;
  if (!fill(out.users, p.users, "user", why) || !fill(out.groups, p.groups, "group", why) ||
      !fill(out.hosts, p.hosts, "host", why) ||
      !fill(out.base_partitions, p.base_partitions, "base partition", why))
    return bad;
  // Zero stands for a bound that was not given; a negative conversion result is refused below, so
  // it cannot be mistaken for one.
  out.begin_time = out.end_time = 0;
  if (p.begin_time) {
    out.begin_time = cvt_dateTime_to_utc(p.begin_time, dprintf_command());
    if (out.begin_time < 0) {
      why = std::string("the begin time \"") + p.begin_time + "\" is not a time";
      return bad;
    }
  }
  if (p.end_time) {
    out.end_time = cvt_dateTime_to_utc(p.end_time, dprintf_command());
    if (out.end_time < 0) {
      why = std::string("the end time \"") + p.end_time + "\" is not a time";
      return bad;
    }
  }
  out.user_name = string(login_user().c_str());
  out.origin = CmdParms::ORIGIN_USER;
  return 0;
}

int vt_remove_reservation_xtnd(int version, VtError** error, VT_remove_reservation_param* param) {
  if (version != VT_API_VERSION || !param) {
    add_text(error, "vt_remove_reservation: unknown interface version or no record");
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  VtRemoveReservationParms request;
  std::string why;
  const int rc = build_remove_request(*param, request, why);
  if (rc != 0) {
    add_text(error, why);
    return rc;
  }
  return cm_request(VT_RESERVATION_REMOVE, request, error);
}

// Sorts the typed names into whole jobs and single steps, both with the host in front: on host
// node1, job 42 goes to jobs as "node1.42" and its step 3 to steps as "node1.42.3".
int build_bind_request(const VT_bind_param& p, VtBindParms& out, std::string& why) {
  const int bad = RESERVATION_REQUEST_DATA_NOT_VALID;
  SimpleVector<string> jobs(0, 5), steps(0, 5);
  for (char** w = p.job_steps; w && *w; ++w) {
    PROC_ID id{0, -1, nullptr};
    if (!ConvertToProcId(*w, &id)) {
      free(id.host);
      why = std::string("\"") + *w + "\" is not a job step of the form [host.]jobid[.stepid]";
      return bad;
    }
    string job = string(id.host) + "." + string(std::to_string(id.cluster).c_str());
    if (id.proc >= 0)
      steps.insert(job + "." + string(std::to_string(id.proc).c_str()));
    else
      jobs.insert(job);
    free(id.host);
    // The limit applies to both lists together and is tested after each insertion, so an overlong
    // list is refused as soon as it exceeds it.
    if (jobs.size() + steps.size() > CmdParms::MAX_NAMES) {
      why = "the job step list is too long";
      return bad;
    }
  }
  // Covers a null list as well as an empty one.
  if (jobs.size() + steps.size() == 0) {
    why = "no job step is given";
    return bad;
  }
  out.jobs = jobs;
  out.steps = steps;
  out.unbind = p.unbind ? 1 : 0;
  if (!out.unbind) {
    if (!full_reservation_id(p.reservation_id, out.reservation_id, why)) return bad;
  } else {
    // An unbind names no reservation, so an id left in the caller's record is dropped without
    // being checked.
    out.reservation_id = string("");
  }
  // Zero means not given and is passed on as it is; it is checked for an unbind too.
  if (p.binding_method != 0 && p.binding_method != RESERVATION_BIND_FIRM &&
      p.binding_method != RESERVATION_BIND_SOFT) {
    why = "the binding method " + std::to_string(p.binding_method) + " is neither firm (4) nor soft (8)";
    return bad;
  }
  out.binding_method = p.binding_method;
  out.user_name = string(login_user().c_str());
  out.origin = CmdParms::ORIGIN_USER;
  return 0;
}

// Only the first record behind param is read.
int vt_bind(int version, VtError** error, VT_bind_param** param) {
  if (version != VT_API_VERSION || !param || !*param) {
    add_text(error, "vt_bind: unknown interface version or no record");
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  VtBindParms request;
  std::string why;
  const int rc = build_bind_request(**param, request, why);
  if (rc != 0) {
    add_text(error, why);
    return rc;
  }
  return cm_request(VT_RESERVATION_BIND, request, error);
}

// On success the caller owns the list and its strings and releases them with free_strings; on
// failure *hosts is null and there is nothing to free.
int read_host_file(const char* path, char*** hosts, std::string& why) {
  *hosts = nullptr;
  std::ifstream in(path ? path : "");
  if (!path || !in) {
    why = std::string("the host file \"") + (path ? path : "") + "\" cannot be read";
    return -1;
  }
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    // The carriage return counts as blank, so files with CRLF line ends give clean names and their
    // empty lines are skipped.
    const size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    const size_t e = line.find_last_not_of(" \t\r");
    // For two blanks, "node1", a blank and a carriage return, b is 2 and e is 6, which gives the 5
    // characters of the name.
    names.push_back(line.substr(b, e - b + 1));
    // Tested while reading, so a huge file is given up at the first name beyond the limit instead
    // of being loaded whole.
    if (names.size() > static_cast<size_t>(CmdParms::MAX_NAMES)) {
      why = std::string("the host file \"") + path + "\" names too many hosts";
      return -1;
    }
  }
  if (names.empty()) {
    why = std::string("the host file \"") + path + "\" names no host";
    return -1;
  }
  // The extra zeroed slot is the null entry that ends the list.
  char** l = static_cast<char**>(calloc(names.size() + 1, sizeof(char*)));
  if (!l) {
    why = "no memory for the host list";
    return -1;
  }
  for (size_t i = 0; i < names.size(); ++i) l[i] = strdup(names[i].c_str());
  *hosts = l;
  return 0;
}
