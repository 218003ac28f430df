#include "peers/startd/StartdCkpt.h"

#include <ctime>

#include "core/Credential.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/Machine.h"
#include "model/VtMachine.h"
#include "net/PeerIdentity.h"
#include "peers/startd/CkptStepOrder.h"
#include "peers/startd/Startd.h"
#include "peers/startd/StepRunner.h"
#include "process/CommandDriver.h"
#include "process/CommandTable.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

void StartdCkpt::fill(CommandTable& t) {
  t.set(CKPT_STEP, "CkptStep", CommandDriver<CkptStepCommand>::run, ROLE_SCHEDD);
  t.set(CKPT_UPDATE, "CkptUpdate", CommandDriver<StartdCkptUpdateCommand>::run, ROLE_MASTER);
}

// ---- Startd's part ----

bool Startd::ckptOrderFor(const std::string& id, int32_t dispatch_time, QuindleCkptParms& order,
                          std::string& schedd, std::string& why) {
  StepOrder o;
  pid_t group = 0;
  {
    MutexGuard g(_steps_lock);
    auto it = _steps.find(id);
    StepRunner* r = it == _steps.end() ? nullptr : it->second;
    if (!r || r->report().state != StepReport::RUNNING || r->pid() <= 0) {
      why = "Job step " + id + " does not run on " + _machine_name + ".";
      return false;
    }
    if (r->dispatchTime() != dispatch_time) {
      why = "Job step " + id + " runs on " + _machine_name + " from another start (dispatched at " +
            std::to_string(r->dispatchTime()) + ").";
      return false;
    }
    o = r->order();
    group = r->pid();
    schedd = r->scheddMachine();
  }
  // The checkpoint files are kept beside the step's work: its initial directory, else the
  // owner's home directory.
  std::string dir = o.initial_dir;
  if (dir.empty()) {
    Credential owner;
    if (owner.initialize(o.owner.c_str()) == 0) dir = owner.home();
  }
  if (dir.empty() || dir[0] != '/') {
    why = "Job step " + id + " has no directory for its checkpoint files on " + _machine_name + ".";
    return false;
  }
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  order.step_id = id.c_str();
  order.machine = _machine_name.c_str();
  order.job_id = (dir + "/" + id + ".ckpt").c_str();
  // The program checkpoints and the step goes on; the schedd ends or holds it afterwards.
  order.action = 0;
  order.argument = std::to_string(group).c_str();
  order.user = o.owner.c_str();
  order.uid = o.uid;
  return true;
}

void Startd::passCkptUpdate(CkptUpdateData* data) {
  static const char* const who = "void Startd::passCkptUpdate(CkptUpdateData*)";
  const std::string id = data->_step_id.c_str();
  std::string schedd;
  {
    MutexGuard g(_steps_lock);
    auto it = _steps.find(id);
    if (it != _steps.end()) schedd = it->second->scheddMachine();
  }
  queueCentralManager(new CkptUpdateOutboundTransaction(data));
  if (schedd.empty()) {
    dprintfx(D_ALWAYS, "CkptUpdate for step %s: no schedd ordered the step here; only the central "
             "manager hears of it.\n", log_escaped(id.c_str()).c_str());
    return;
  }
  ConfigReadGuard g(who);
  Machine* m = Machine::find_machine(schedd.c_str());
  if (VtMachine* vm = dynamic_cast<VtMachine*>(m))
    vm->queueSchedd(new CkptUpdateOutboundTransaction(data));
  else
    dprintfx(D_ALWAYS, "CkptUpdate for step %s: machine %s of its schedd is not a machine of the "
             "configuration.\n", id.c_str(), schedd.c_str());
  if (m) m->rel_ref(who);
}

// ---- 258 ----

void CkptStepCommand::set_thread_control() { Thread::loseControl(); }

void CkptStepCommand::do_command() {
  static const char* const who = "void CkptStepCommand::do_command()";
  VtStream& s = *_stream;
  const PeerIdentity* p = peer();
  CkptStepOrder order;
  if (!order.route(s)) {
    dprintfx(D_ALWAYS, "CkptStep: the order of %s cannot be read.\n", p ? p->describe() : "an unknown peer");
    _status = 0;
    return;
  }
  Startd* sd = Startd::theStartd;
  QuindleCkptParms parms;
  std::string schedd, why;
  int32_t answer = CkptStepOrder::ORDERED;
  if (!sd || !sd->ckptOrderFor(order.step_id, order.dispatch_time, parms, schedd, why)) {
    answer = CkptStepOrder::NOT_RUNNING;
    if (why.empty()) why = "Job step " + order.step_id + " does not run here.";
  } else if (!p || (p->kind() != PeerIdentity::LOCAL &&
                    Machine::nameCompare(p->machine_name().c_str(), schedd.c_str()) != 0)) {
    // Only the schedd that ordered the step asks for its checkpoint.
    answer = CkptStepOrder::NOT_RUNNING;
    why = "Job step " + order.step_id + " was not started here by the schedd of " +
          (p ? std::string(p->machine_name().c_str()) : std::string("an unknown machine")) + ".";
  } else {
    int queued = 0;
    {
      ConfigReadGuard g(who);
      Machine* m = Machine::find_machine(sd->machineName().c_str());
      if (VtMachine* vm = dynamic_cast<VtMachine*>(m)) queued = vm->queueStreamMaster(new CkptOrderOutboundTransaction(parms));
      if (m) m->rel_ref(who);
    }
    if (!queued) {
      answer = CkptStepOrder::CANNOT_ORDER;
      why = "The master of " + sd->machineName() + " cannot be ordered to checkpoint job step " +
            order.step_id + ".";
    }
  }
  dprintfx(D_ALWAYS, "CkptStep: step %s: %s\n", log_escaped(order.step_id.c_str()).c_str(),
           answer == CkptStepOrder::ORDERED ? "the checkpoint is ordered from the master." : why.c_str());
  _status = CkptStepOrder::writeAnswer(s, answer, why);
}

// ---- 93 ----

void StartdCkptUpdateCommand::set_thread_control() { Thread::loseControl(); }

void StartdCkptUpdateCommand::do_command() {
  static const char* const who = "void StartdCkptUpdateCommand::do_command()";
  const PeerIdentity* p = peer();
  Startd* sd = Startd::theStartd;
  CkptUpdateData* data = new CkptUpdateData();
  data->get_ref(who);
  if (receiveData(*data) != 0) {
    dprintfx(D_ALWAYS, "CkptUpdate from %s: the checkpoint record cannot be read.\n",
             p ? p->describe() : "an unknown peer");
    data->rel_ref(who);
    _status = 0;
    return;
  }
  if (!sd || !p || !sd->isOwnMaster(*p)) {
    dprintfx(D_ALWAYS, "CkptUpdate from %s refused: only the master of machine %s reports "
             "checkpoints here.\n", p ? p->describe() : "an unknown peer",
             sd ? sd->machineName().c_str() : "");
  } else {
    dprintfx(D_ALWAYS, "CkptUpdate(%s) for step %s: result %d; passed on.\n",
             CkptUpdateData::eventName(data->_event), log_escaped(data->_step_id.c_str()).c_str(),
             static_cast<int>(data->_result));
    sd->passCkptUpdate(data);
  }
  data->rel_ref(who);
}

// ---- 94 ----

void CkptOrderOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void CkptOrderOutboundTransaction::do_command() {
  VtStream* s = stream();
  _status = s && _parms.route(*s) && s->endofrecord(1) ? 1 : 0;
  if (_status) _sent = true;
  dprintfx(D_ALWAYS, "CkptOrder: step %s %s.\n", _parms.step_id.c_str(),
           _status ? "ordered from the master" : "could not be ordered from the master");
}

void CkptOrderOutboundTransaction::dequeued() {
  static const char* const who = "void CkptOrderOutboundTransaction::dequeued()";
  OutboundTransAction::dequeued();
  if (_told || _sent) return;
  _told = true;
  Startd* sd = Startd::theStartd;
  if (!sd) return;
  CkptUpdateData* data = new CkptUpdateData();
  data->get_ref(who);
  data->_event = CkptUpdateData::CANNOT_START;
  data->_step_id = _parms.step_id;
  data->_order_time = static_cast<int32_t>(::time(nullptr));
  data->_result = -1;
  data->_error_text = ("The master of " + sd->machineName() + " cannot be reached to checkpoint job step " +
                       std::string(_parms.step_id.c_str()) + ".").c_str();
  sd->passCkptUpdate(data);
  data->rel_ref(who);
}
