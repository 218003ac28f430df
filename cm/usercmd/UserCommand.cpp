/*
 * Gives a user request its common steps: prove who sent it from the connection, decode the record,
 * select the steps it names, and write an integer back. The proven requester and administrator
 * flag are set first, because the permission test depends on them. The selection scans read the
 * request's name lists, pass candidates through check_step, and append accepted steps to the
 * caller's list with one reference each. That list must later be given to release_refs. Results of
 * writes end up in _status.
 */
#include "cm/usercmd/UserCommand.h"

#include <pwd.h>

#include <vector>

#include "config/VtConfig.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/CmdParms.h"
#include "net/PeerIdentity.h"
#include "process/PeerCheck.h"
#include "sync/SemaphoreConfig.h"

#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"

namespace {

// getpwuid_r also returns 0 when the uid has no entry, leaving res null, so both are tested. Any
// failure, including an entry too big for the buffer, yields text such as "uid 1234".
string account_of(uid_t uid) {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(4096);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) return string(pw.pw_name);
  string s("uid ");
  s += static_cast<int>(uid);
  return s;
}

// The 64-bit result leaves room for -1 beside every 32-bit uid, so a failed lookup cannot be
// mistaken for an account.
int64_t uid_of(const char* name) {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(4096);
  if (getpwnam_r(name, &pw, buf.data(), buf.size(), &res) == 0 && res) return static_cast<int64_t>(pw.pw_uid);
  return -1;
}

}  // namespace

UserCommand::UserCommand(VtStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}

UserCommand::~UserCommand() = default;

void UserCommand::proveRequester() {
  // Cleared first, so a connection without credentials ends with an empty requester, which
  // check_permission refuses.
  _requester = "";
  _administrator = false;
  const PeerIdentity* p = peer();
  if (!p || !p->has_credentials()) return;
  _requester = account_of(p->uid());
  // Held to the end of the function, so the configuration is read under its lock.
  ConfigReadGuard g("void UserCommand::proveRequester()");
  _administrator = PeerCheck::isAdministrator(p->uid(), VtConfig::current());
}

void UserCommand::send_ending_integer() {
  VtStream& s = inbound_stream();
  s.encode();
  Element* e = Element::allocate_int(_administrator ? 1 : 0);
  int ok = s.route(*e);
  // Released before the result is tested, so the failure path does not leak the element.
  e->deallocate();
  if (!ok) {
    dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    _status = 0;
    return;
  }
  _status = s.endofrecord(1) ? 1 : 0;
  if (!_status) dprintfx(D_ALWAYS, "Cannot send end of record\n");
}

void UserCommand::scan_cmdjoblist(Vector<cmStep*>* steps) {
  if (job_list.size() == 0) {
    dprintfx(D_ALWAYS, "No jobs in the joblist\n");
    return;
  }
  cmModel* c = cmModel::themodel;
  for (int i = 0; i < job_list.size(); ++i) {
    // Reset for each job, so a step found for one job cannot hide that the next is missing. A job
    // whose steps reach check_step but are all rejected is not reported.
    step_found = 0;
    if (c) c->scan_steps(steps, &job_list[i], this);
    if (!step_found) dprintfx(D_ALWAYS, "Job %s does not exist\n", log_escaped(job_list[i].c_str()).c_str());
  }
}

void UserCommand::scan_cmdsteplist(Vector<cmStep*>* steps) {
  static const char* const who = "void UserCommand::scan_cmdsteplist(Vector<cmStep*>*)";
  if (step_list.size() == 0) {
    dprintfx(D_ALWAYS, "No steps in the steplist\n");
    return;
  }
  cmModel* c = cmModel::themodel;
  for (int i = 0; i < step_list.size(); ++i) {
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", who);
    cmStep* step = c ? c->global_steppath.find_r(&step_list[i]) : nullptr;
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", who);
    if (!step) {
      dprintfx(D_ALWAYS, "Step %s does not exist\n", log_escaped(step_list[i].c_str()).c_str());
      continue;
    }
    if (check_step(step))
      steps->insert(step);   // keeps the look-up's reference
    else
      step->rel_ref(who);
  }
}

// The entries stay in the list after their references are gone, so they must not be used or
// released again through it.
void UserCommand::release_refs(Vector<cmStep*>* steps) {
  for (int i = 0; i < steps->size(); ++i)
    (*steps)[i]->rel_ref("void UserCommand::release_refs(Vector<cmStep*>*)");
}

bool UserCommand::initialize_for_usercommand(const char* command, const string& named_user) {
  proveRequester();
  if (_requester.empty()) return false;
  // A differing name does not fail the request; the proven account is used regardless.
  if (named_user.length() > 0 && named_user != _requester)
    dprintfx(D_ALWAYS, "%s request names the user %s; it acts as %s, whom the connection from %s proves.\n",
             command, log_escaped(named_user.c_str()).c_str(), log_escaped(_requester.c_str()).c_str(),
             _machine ? _machine->name().c_str() : "");
  return true;
}

bool UserCommand::decode_request(CmdParms& parms, const char* command) {
  VtStream& s = inbound_stream();
  s.decode();
  Element* record = &parms;
  // Success also requires record to still point at parms, because callers read the request from
  // parms.
  if (Element::route_decode(s, record) && record == &parms) return true;
  const PeerIdentity* p = peer();
  dprintfx(D_ALWAYS, "%s request from %s cannot be read; nothing is changed and its connection is closed.\n", command,
           p ? p->describe() : (_machine ? _machine->name().c_str() : ""));
  _status = 0;
  return false;
}

void UserCommand::answer(int32_t value) {
  VtStream& s = inbound_stream();
  s.encode();
  int v = value;
  _status = s.route(v) ? (s.endofrecord(1) ? 1 : 0) : 0;
}

bool UserCommand::completed_or_removed(int state) {
  return state == Step::REMOVE_PENDING || state == Step::COMPLETED || state == Step::REMOVED ||
         state == Step::CANCELED || state == Step::NOT_RUN;
}

bool UserCommand::requesterIsDaemon() const {
  const PeerIdentity* p = peer();
  return p && p->has_credentials() && !p->user_only() && p->hasRole(ROLE_DAEMON);
}

bool UserCommand::check_permission(cmStep* step) {
  if (_requester.empty()) return false;
  if (_administrator) return true;
  const PeerIdentity* p = peer();
  Job* job = step->job();
  if (!p || !job) return false;
  const std::string owner = job->owner().c_str();
  auto it = _owner_uids.find(owner);
  // Failed lookups are stored too, so an unknown owner of many steps costs one account lookup per
  // command.
  if (it == _owner_uids.end()) it = _owner_uids.emplace(owner, uid_of(owner.c_str())).first;
  // The sign test must come before the cast: -1 cast to uid_t becomes 4294967295, which would then
  // be compared as a real uid.
  return it->second >= 0 && static_cast<uid_t>(it->second) == p->uid();
}

bool UserCommand::host_listed(cmStep* step) {
  Job* job = step->job();
  if (!job) return false;
  // An empty name ends the list: with "a", "", "b" only "a" is compared.
  for (int i = 0; i < host_list.size() && host_list[i].length() > 0; ++i)
    if (host_list[i] == job->scheddHost()) return true;
  return false;
}

bool UserCommand::copy_names(Vector<string>& into, const SimpleVector<string>& from) {
  // Both limits are inclusive, and the loop stops at the first name that is too long. Checking
  // everything before the assignment leaves the target untouched on refusal.
  bool ok = from.size() <= CmdParms::MAX_NAMES;
  for (int i = 0; ok && i < from.size(); ++i) ok = from[i].length() <= CmdParms::MAX_NAME;
  if (!ok) {
    dprintfx(D_ALWAYS, "A request names more than %d names or a name longer than %d bytes; nothing is changed.\n",
             CmdParms::MAX_NAMES, CmdParms::MAX_NAME);
    return false;
  }
  static_cast<SimpleVector<string>&>(into) = from;
  return true;
}

void UserCommand::scan_userlist(Vector<cmStep*>* steps) {
  static const char* const who = "void UserCommand::scan_userlist(Vector<cmStep*>*)";
  if (user_list.size() == 0) {
    dprintfx(D_ALWAYS, "No users in the userlist\n");
    return;
  }
  cmModel* c = cmModel::themodel;
  if (!c) return;
  // Steps are gathered first and tested later, so check_step runs without the global_steppath
  // lock. The reference taken on each step during the walk keeps it valid once the lock is
  // dropped.
  Vector<cmStep*> all(0, 5);
  {
    SemaphoreGuard g(who, c->global_steppath, "global_steppath", SemaphoreGuard::Read);
    BT_Path::path_t path(0, 5);
    auto& index = c->global_steppath.bt_path();
    for (void* o = index.locate_first(path); o != nullptr; o = index.locate_next(path)) {
      cmStep* s = static_cast<cmStep*>(o);
      s->get_ref(who);
      all.insert(s);
    }
  }
  for (int i = 0; i < all.size(); ++i) {
    cmStep* s = all[i];
    Job* job = s->job();
    for (int u = 0; job && u < user_list.size(); ++u) {
      if (!(job->owner() == user_list[u])) continue;
      if (check_step(s)) {
        // This reference belongs to the caller's list; the one from the walk is dropped below
        // whether or not the step was accepted. A user listed twice adds the step twice, with two
        // references.
        s->get_ref(who);
        steps->insert(s);
      }
    }
    s->rel_ref(who);
  }
}

// Users take precedence: when any are named, the job and step lists are ignored. The filter is set
// before each scan because check_step depends on it. A result of 1 means only that the request
// named something; the list may still be empty.
int UserCommand::select_steps(Vector<cmStep*>* steps) {
  host_filter = 0;
  step_found = 0;
  if (user_list.size() > 0) {
    host_filter = host_list.size() > 0;
    scan_userlist(steps);
  } else if (job_list.size() > 0 || step_list.size() > 0) {
    host_filter = host_list.size() > 0;
    if (job_list.size() > 0) scan_cmdjoblist(steps);
    if (step_list.size() > 0) scan_cmdsteplist(steps);
  } else if (host_list.size() > 0) {
    // host_filter stays 0 here, since the hosts themselves drive the selection.
    scan_hostlist(steps);
  } else {
    return 0;
  }
  return 1;
}

void UserCommand::scan_hostlist(Vector<cmStep*>* steps) {
  static const char* const who = "void UserCommand::scan_hostlist(Vector<cmStep*>*)";
  if (host_list.size() == 0 || host_list[0].length() == 0) {
    dprintfx(D_ALWAYS, "No hosts in the hostlist\n");
    return;
  }
  cmModel* c = cmModel::themodel;
  if (!c) return;
  for (int i = 0; i < host_list.size() && host_list[i].length() > 0; ++i) {
    Machine* m = Machine::find_machine(host_list[i].c_str(), 1);
    if (!m) continue;
    // A machine of another type contributes no steps, but its reference from the lookup is still
    // released below.
    if (cmMachine* cm_machine = dynamic_cast<cmMachine*>(m)) c->scan_steps(steps, cm_machine, this);
    m->rel_ref(who);
  }
}
