/*
 * Carries job control requests to the central manager and turns its one-int answer into a result
 * code plus a text for the user. Command objects pass through deliver and the C calls through
 * c_request; both first make sure a configuration is in force, then meet in CmRequest::send, which
 * wraps the record in a RequestExchange and runs it over a QueryConnection. Failures before the
 * request is written are kept apart from a missing or unreadable answer, since only the latter
 * leaves the outcome open. Failure texts go to the caller's error object and also to one
 * process-wide string that vt_error falls back on.
 */
#include "client/VtRequestCommands.h"

#include "client/ClusterList.h"
#include "client/RemoteCluster.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "client/ArgList.h"
#include "client/CmFile.h"
#include "client/QueryConnection.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/VtError.h"
#include "model/CmdParms.h"
#include "process/ApiProcess.h"
#include "process/PeerCheck.h"
#include "sync/SemaphoreConfig.h"

// Shared by the whole process and read at each exchange, so a change takes effect with the next
// request.
int CmRequest::answer_seconds = QueryConnection::ANSWER_S;

namespace {

// The request record out; with an answer, its one int in.
class RequestExchange : public QueryExchange {
 public:
  // Keeps a reference to the record, not a copy: the record must outlive the exchange.
  RequestExchange(int code, Element& record, bool answered)
      : QueryExchange(code), _record(record), _answered(answered) {}
  void do_command() override {
    if (_answered) return QueryExchange::do_command();
    // An order the central manager answers nothing to: done once it is written.
    _status = writeRequest(*_stream) && _stream->endofrecord(1) ? 1 : 0;
  }
  int32_t answer() const { return _answer; }

 protected:
  int writeRequest(VtStream& s) override { return s.route(_record); }
  int readAnswer(VtStream& s) override {
    if (s.route(_answer)) return 1;
    setWhy("its answer does not read");
    return 0;
  }

 private:
  Element& _record;
  bool _answered;
  int32_t _answer = 0;
};

// The account of the last failure of a request of this process, for vt_error without an
// error object.
std::mutex last_mutex;
// Guarded by last_mutex. A later success does not clear it, so it holds the latest failure, not
// the state of the latest request.
std::string last_failure;

void remember(const std::string& text) {
  std::lock_guard<std::mutex> l(last_mutex);
  last_failure = text;
}

// The real uid decides, not the effective one. An account entry that does not fit in buf makes
// getpwuid_r fail, and the uid in decimal is used as for a missing account: uid 1001 gives "1001".
std::string login_name() {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res) return pw.pw_name;
  return std::to_string(getuid());
}

// Whether a configuration is in force; when none is, the command's process object is
// started and reads it.
bool have_config() {
  const char* const who = "bool have_config()";
  {
    // The guard's block ends before the process object is started, so the configuration is not
    // read in while this thread still holds its read guard.
    ConfigReadGuard g(who);
    if (VtConfig::current() && VtConfig::this_cluster) return true;
  }
  ApiProcess* p = ApiProcess::create(1);
  return p && p->haveConfig();
}

// The command name of the C calls' messages.
const char* command_name() { return MyName && *MyName ? MyName : "vtapi"; }

}  // namespace

int CmRequest::send(int code, Element& record, bool answered, int32_t* answer, std::string& why) {
  RequestExchange* tx = new RequestExchange(code, record, answered);
  // This reference keeps tx alive across the exchange. The answer is copied out before rel_ref,
  // after which tx must not be touched. *answer is written on ANSWERED only, so callers preset it.
  tx->get_ref("CmRequest::send");
  const int rc = exchange(*tx, why);
  if (rc == ANSWERED && answer) *answer = tx->answer();
  tx->rel_ref("CmRequest::send");
  return rc;
}

int CmRequest::exchange(QueryExchange& tx, std::string& why) {
  QueryConnection::Destination d;
  int rc = QueryConnection::find(QueryConnection::CENTRAL_MANAGER, nullptr, d, why, true);
  if (rc != QueryConnection::OK) return NOT_SENT;
  d.answer_s = answer_seconds;
  rc = QueryConnection::exchange(d, tx, why);
  switch (rc) {
    case QueryConnection::OK: return ANSWERED;
    // The request may already have been acted on here, so this must not become NOT_SENT: a caller
    // could take that as leave to send it again.
    case QueryConnection::BAD_ANSWER:
      why += " (no answer within " + std::to_string(answer_seconds) +
             " seconds, or the connection closed): whether the request was carried out is not "
             "known";
      return UNKNOWN;
    default: return NOT_SENT;
  }
}

std::string CmRequest::loginName() { return login_name(); }

bool CmRequest::haveConfig() { return have_config(); }

// The result of loading the configuration is dropped here; deliver asks again, so a failure shows
// at the first send and not at construction.
VtRequestCommand::VtRequestCommand(const char* name, int code)
    : _name(name ? name : ""), _code(code) {
  have_config();
}

VtRequestCommand::~VtRequestCommand() = default;

int VtRequestCommand::verifyConfig() { return have_config() ? 0 : -1; }

void VtRequestCommand::fail(const std::string& text) {
  _error = std::make_unique<VtError>(VtError::ERROR, text);
  remember(text);
}

// Clears what the previous request left, then maps the outcome. An answer of 0 gives SENT, -1 or
// -7 gives NOT_ALLOWED, and another value such as -4 gives NOT_SENT with the number in the text.
// answer() still returns the raw value, or -100 when none was read.
int VtRequestCommand::deliver(int code, Element& record, bool answered) {
  _error.reset();
  _answer = -100;
  if (verifyConfig() != 0) {
    _error = std::make_unique<VtError>(VtError::ERROR, 1, 16,
                                       "%1$s: 2512-023 Could not obtain configuration data.\n",
                                       _name.c_str());
    remember(_error->text());
    return NOT_SENT;
  }
  std::string why;
  int32_t answer = 0;
  switch (CmRequest::send(code, record, answered, &answer, why)) {
    case CmRequest::NOT_SENT: fail(_name + ": " + why + ".\n"); return NOT_SENT;
    case CmRequest::UNKNOWN: fail(_name + ": " + why + ".\n"); return UNKNOWN;
    default: break;
  }
  // An unanswered request counts as answered 0, so it is SENT as soon as it is written.
  _answer = answered ? answer : 0;
  if (_answer == 0) return SENT;
  if (_answer == -1 || _answer == -7) {
    fail(_name + ": The central manager refused the request of user " + login_name() + ".\n");
    return NOT_ALLOWED;
  }
  fail(_name + ": The central manager answered " + std::to_string(_answer) +
       "; the request was not carried out.\n");
  return NOT_SENT;
}

int VtRequestCommand::sendTransaction(CmdParms* parms, int daemon, void*) {
  if (!parms || daemon != QueryConnection::CENTRAL_MANAGER) {
    fail(_name + ": The request goes to the central manager (daemon 2) only; it was not sent.\n");
    return NOT_SENT;
  }
  // The caller's record itself is changed: a name already there is kept, but the origin is
  // overwritten in any case.
  if (parms->user_name.length() == 0) parms->user_name = login_name().c_str();
  parms->origin = CmdParms::ORIGIN_USER;
  return deliver(_code, *parms, true);
}

int VtRequestCommand::sendRemoteCommand(CmdParms* parms, const char* cluster) {
  _error.reset();
  _answer = -100;
  std::string target, why;
  // Only REMOTE_ONE, with target filled in, goes on. An empty why on another result is reported as
  // the name of this cluster.
  if (!cluster || remoteClusterTarget(cluster, LocalMClusterName(), target, why) != REMOTE_ONE) {
    fail(_name + ": The request for cluster \"" + (cluster ? cluster : "") + "\" was not sent: " +
         (why.empty() ? std::string("it is this cluster") : why) + ".\n");
    return NOT_SENT;
  }
  // The core library's road to that cluster: VT_CLUSTER_LIST names it for this request.
  const char* before = getenv("VT_CLUSTER_LIST");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = before ? before : "";
  setenv("VT_CLUSTER_LIST", target.c_str(), 1);
  const int rc = sendTransaction(parms, QueryConnection::CENTRAL_MANAGER);
  // A variable that was set but empty is put back as empty; one that was not set is removed again.
  // The environment belongs to the whole process, so the target must not outlast this request.
  if (before)
    setenv("VT_CLUSTER_LIST", saved.c_str(), 1);
  else
    unsetenv("VT_CLUSTER_LIST");
  return rc;
}

int VtCancelCommand::sendTransaction(SimpleVector<string>* hosts) {
  if (!hosts || hosts->size() == 0) {
    fail(name() + ": No machine was named; the request was not sent.\n");
    return NOT_SENT;
  }
  // The bounds are inclusive: exactly MAX_NAMES machines, or a name of exactly MAX_NAME bytes,
  // still goes out. One name too long stops the whole request, so no partial list is sent.
  if (hosts->size() > CmdParms::MAX_NAMES) {
    fail(name() + ": More than " + std::to_string(CmdParms::MAX_NAMES) +
         " machines were named; the request was not sent.\n");
    return NOT_SENT;
  }
  for (int i = 0; i < hosts->size(); ++i)
    if ((*hosts)[i].length() > CmdParms::MAX_NAME) {
      fail(name() + ": A machine name of more than " + std::to_string(CmdParms::MAX_NAME) +
           " bytes; the request was not sent.\n");
      return NOT_SENT;
    }
  ElementArray names(*hosts);
  // Sends 21 in place of the object's own code() of 39. With no answer read, SENT says only that
  // the record was written.
  return deliver(21, names, false);
}

// The guard must stay in place while trees is used. No configuration is loaded here: when none is
// in force the result is 0, even for an administrator.
int user_is_vt_administrator(VtNetProcess*) {
  ConfigReadGuard g("int user_is_vt_administrator(VtNetProcess*)");
  const StanzaTrees* trees = VtConfig::current();
  return trees && PeerCheck::isAdministrator(getuid(), trees) ? 1 : 0;
}

namespace {

// Appends to the chain or starts it, so *chain must be null or a live object. The text is
// remembered even when the caller passed no place for an error.
void add_error(VtError** chain, const std::string& text) {
  remember(text);
  if (!chain) return;
  VtError* e = new VtError(VtError::ERROR, text);
  if (*chain)
    (*chain)->append(e);
  else
    *chain = e;
}

// Sends a C call's record: 0, the central manager's refusal, or the not-sent and unknown
// results, with the account in *error.
int c_request(int code, CmdParms& parms, VtError** error,
              const std::string& (*refusal)(int32_t)) {
  if (!have_config()) {
    std::string t = std::string(command_name()) + ": 2512-023 Could not obtain configuration data.\n";
    // With an error object, t becomes that object's own text, so what is remembered matches what
    // the caller prints; without one, the plain text above is used.
    if (error) {
      VtError* e = new VtError(VtError::ERROR, 1, 16,
                               "%1$s: 2512-023 Could not obtain configuration data.\n",
                               command_name());
      t = e->text();
      if (*error) (*error)->append(e); else *error = e;
    }
    remember(t);
    return VT_REQUEST_NOT_SENT;
  }
  // Unlike VtRequestCommand::sendTransaction, this replaces the name without looking at it, as the
  // C calls build the record themselves.
  parms.user_name = login_name().c_str();
  parms.origin = CmdParms::ORIGIN_USER;
  std::string why;
  int32_t answer = 0;
  switch (CmRequest::send(code, parms, true, &answer, why)) {
    case CmRequest::NOT_SENT:
      add_error(error, std::string(command_name()) + ": " + why + ".\n");
      return VT_REQUEST_NOT_SENT;
    case CmRequest::UNKNOWN:
      add_error(error, std::string(command_name()) + ": " + why + ".\n");
      return VT_REQUEST_UNKNOWN;
    default: break;
  }
  if (answer == 0) return 0;
  add_error(error, std::string(command_name()) + ": " + refusal(answer));
  // A negative answer is handed back as it is, so -4 stays -4; a positive one becomes
  // VT_REQUEST_NOT_SENT, which keeps results other than 0 negative.
  return answer < 0 ? answer : VT_REQUEST_NOT_SENT;
}

// The texts are static because a reference is returned; c_request uses it after this function has
// ended.
const std::string& preempt_refusal(int32_t answer) {
  static const std::string admin =
      "The central manager refused the request: only a Vantrel administrator may preempt or "
      "resume job steps.\n";
  static const std::string other = "The central manager did not take the request.\n";
  return answer == -1 || answer == -7 ? admin : other;
}

const std::string& run_scheduler_refusal(int32_t answer) {
  static const std::string admin =
      "The central manager refused the request: only a Vantrel administrator may run the "
      "scheduler.\n";
  static const std::string delay =
      "The central manager refused the request: MAX_CM_CYCLE_DELAY is not 0, so its scheduler "
      "runs on its own interval.\n";
  static const std::string other = "The central manager did not take the request.\n";
  return answer == -7 || answer == -1 ? admin : answer == -4 ? delay : other;
}

// Only an exact match passes: with VT_API_VERSION 410, both 409 and 411 are refused.
bool version_ok(int version, VtError** error) {
  if (version == VT_API_VERSION) return true;
  add_error(error, std::string(command_name()) + ": The interface version " +
                       std::to_string(version) + " is not served (" +
                       std::to_string(VT_API_VERSION) + " is).\n");
  return false;
}

}  // namespace

int vt_preempt_jobs(int version, VtError** error, PreemptRecord** records) {
  // Cleared before the first check, since add_error would otherwise append to whatever the
  // caller's variable held. An object still there is not deleted.
  if (error) *error = nullptr;
  if (!version_ok(version, error)) return VT_REQUEST_NOT_SENT;
  PreemptRecord* r = records ? records[0] : nullptr;
  if (!r) {
    add_error(error, std::string(command_name()) + ": No preempt request was given.\n");
    return VT_REQUEST_NOT_SENT;
  }
  // The configuration first: an identifier without a host names this one.
  have_config();
  VtPreemptParms parms;
  parms.preempt_type = r->operation;
  parms.method = r->method;
  // A nonzero return from fill_list means a list out of bounds.
  if (CmdParms::fill_list(parms.users, r->user_list) ||
      CmdParms::fill_list(parms.hosts, r->host_list)) {
    add_error(error, std::string(command_name()) + ": A user or host list is longer than " +
                         std::to_string(CmdParms::MAX_NAMES) + " names, or a name longer than " +
                         std::to_string(CmdParms::MAX_NAME) + " bytes; nothing was sent.\n");
    return VT_REQUEST_NOT_SENT;
  }
  int n = 0;
  for (char** w = r->job_list; w && *w; ++w) ++n;
  // Without job words the step and job lists stay empty, and the request carries just the users
  // and hosts.
  if (n > 0) {
    // The extra zeroed entry ends the array, as the calls below get no count: two words take three
    // entries. It also lets free_procs run after a word fails halfway, when the later entries are
    // still zero.
    PROC_ID* ids = static_cast<PROC_ID*>(calloc(static_cast<size_t>(n) + 1, sizeof(PROC_ID)));
    for (int i = 0; i < n; ++i)
      if (!ConvertToProcId(r->job_list[i], &ids[i])) {
        add_error(error, std::string(command_name()) + ": 2512-232 The format of character "
                             "string specified \"" + r->job_list[i] +
                             "\" is not valid for a Vantrel job or job step.\n");
        free_procs(ids);
        return VT_REQUEST_NOT_SENT;
      }
    char** steps = nullptr;
    char** jobs = nullptr;
    // Sorts the identifiers by kind: "cm1.12" goes to the jobs and "cm1.13.1" to the steps.
    CreateSteplistJoblist(&steps, &jobs, ids);
    free_procs(ids);
    // The result is kept rather than returned at once, so that both string lists are freed on
    // either path.
    int bad = CmdParms::fill_list(parms.steps, steps) || CmdParms::fill_list(parms.jobs, jobs);
    free_strings(steps);
    free_strings(jobs);
    if (bad) {
      add_error(error, std::string(command_name()) + ": More than " +
                           std::to_string(CmdParms::MAX_NAMES) +
                           " job or step identifiers, or one too long; nothing was sent.\n");
      return VT_REQUEST_NOT_SENT;
    }
  }
  return c_request(95, parms, error, &preempt_refusal);
}

int vt_run_scheduler(int version, VtError** error) {
  if (error) *error = nullptr;
  if (!version_ok(version, error)) return VT_REQUEST_NOT_SENT;
  CmdParms parms(0);
  return c_request(134, parms, error, &run_scheduler_refusal);
}

void vt_error(VtError* error, int flag) {
  if (error) return error->explain(flag);
  std::string text;
  {
    // The text is copied under the lock and printed after its release, so printing does not hold
    // up a thread that is recording a failure.
    std::lock_guard<std::mutex> l(last_mutex);
    text = last_failure;
  }
  if (!text.empty()) VtError(VtError::ERROR, text).explain(flag);
}

// A null error and a null *error both lead to the remembered failure.
void vt_error(VtError** error, int flag) { vt_error(error ? *error : nullptr, flag); }
