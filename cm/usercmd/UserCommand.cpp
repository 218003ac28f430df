#include "cm/usercmd/UserCommand.h"

#include <pwd.h>

#include <vector>

#include "config/VtConfig.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "net/PeerIdentity.h"
#include "process/PeerCheck.h"
#include "sync/SemaphoreConfig.h"

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"

namespace {

string account_of(uid_t uid) {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(4096);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) return string(pw.pw_name);
  string s("uid ");
  s += static_cast<int>(uid);
  return s;
}

}  // namespace

UserCommand::UserCommand(VtStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}

UserCommand::~UserCommand() = default;

void UserCommand::proveRequester() {
  _requester = "";
  _administrator = false;
  const PeerIdentity* p = peer();
  if (!p || !p->has_credentials()) return;
  _requester = account_of(p->uid());
  ConfigReadGuard g("void UserCommand::proveRequester()");
  _administrator = PeerCheck::isAdministrator(p->uid(), VtConfig::current());
}

void UserCommand::send_ending_integer() {
  VtStream& s = inbound_stream();
  s.encode();
  Element* e = Element::allocate_int(_administrator ? 1 : 0);
  int ok = s.route(*e);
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

void UserCommand::release_refs(Vector<cmStep*>* steps) {
  for (int i = 0; i < steps->size(); ++i)
    (*steps)[i]->rel_ref("void UserCommand::release_refs(Vector<cmStep*>*)");
}
