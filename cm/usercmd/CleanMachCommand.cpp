/*
 * Takes a list of machine names from an administrator, marks each known machine down and tells the
 * schedds of the steps that ran there. do_command() decodes the whole list and checks the sender
 * before clean_machines() touches the model, so a refused request leaves no partial change.
 * clean_machines() goes through three loops: it marks machines and collects their steps, then
 * queues one order per step, then, with Update Queues released, runs the server path updates. The
 * steps' down_machine_names lists carry the names from the first loop to the second, which empties
 * them again.
 */
#include "cm/usercmd/CleanMachCommand.h"

#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include <cstdlib>
#include <cstring>

#include "core/ValueElement.h"
#include "model/CmdParms.h"
#include "net/PeerIdentity.h"
#include "process/PeerCheck.h"
#include "sync/SemaphoreConfig.h"

#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/orders/OutboundStepTransAction.h"

namespace {
constexpr uint64_t D_FULLDEBUG = 1ULL << 17;
constexpr uint64_t D_USER_REQUEST = 1ULL << 41;
const char* const who = "CleanMachCommand";
// The body: one string array element of machine names, its count bounded before any name
// is read and each name's length before its bytes are taken (the bounds of the requests'
// lists, CmdParms).
bool read_names(VtStream& s, SimpleVector<string>& out) {
  int32_t type = 0, element_type = 0, n = 0;
  // The tests run left to right, so each integer is read from the stream only after the one before
  // it was accepted.
  if (!xdr_int(s.xdr(), &type) || type != VT_TYPE_ARRAY || !xdr_int(s.xdr(), &element_type) ||
      element_type != VT_TYPE_STRING || !xdr_int(s.xdr(), &n))
    return false;
  // A count of zero passes and gives an empty list, for which clean_machines() marks nothing.
  if (n < 0 || n > CmdParms::MAX_NAMES) return false;
  int64_t text = 0;
  for (int32_t i = 0; i < n; ++i) {
    char* p = nullptr;
    // With p null, xdr_string allocates the buffer itself, so each turn of the loop has to free
    // it.
    if (!xdr_string(s.xdr(), &p, static_cast<u_int>(CmdParms::MAX_NAME))) return false;
    text += static_cast<int64_t>(strlen(p));
    // The total is tested twice so that the buffer is freed on both paths. With a MAX_TEXT of 10,
    // names of 6 and 5 bytes would make 11: the second is not inserted, is still freed, and the
    // whole list is refused.
    if (text <= CmdParms::MAX_TEXT) out.insert(string(p));
    free(p);
    if (text > CmdParms::MAX_TEXT) return false;
  }
  return true;
}

}  // namespace

CleanMachCommand::~CleanMachCommand() {
  // Runs whenever the command is destroyed, so the negotiator thread is tapped after a refused
  // request as well as after one that was carried out.
  if (cmModel::themodel) cmModel::themodel->tapNegotiatorThread();
}

void CleanMachCommand::do_command() {
  VtStream& s = inbound_stream();
  dprintfx(D_ALWAYS, "Got CleanMach command\n");
  dprintfx(D_USER_REQUEST, "@@@ CleanMachCmd\n");
  SimpleVector<string> names(0, 5);
  s.decode();
  if (!read_names(s, names)) {
    dprintfx(D_ALWAYS, "CleanMachCommand: routing error\n");
    _status = 0;
    return;
  }
  const PeerIdentity* p = peer();
  bool administrator = false;
  if (p && p->has_credentials()) {
    // The configuration is held for reading only during this check; the guard is gone before
    // clean_machines() takes the model's locks.
    ConfigReadGuard g("virtual void CleanMachCommand::do_command()");
    administrator = PeerCheck::isAdministrator(p->uid(), VtConfig::current());
  }
  if (!administrator) {
    dprintfx(D_ALWAYS, "CleanMachCommand: the sender (uid %d) is not a Vantrel administrator; nothing is changed.\n",
             p && p->has_credentials() ? static_cast<int>(p->uid()) : -1);
    _status = 0;
    return;
  }
  clean_machines(names);
}

void CleanMachCommand::clean_machines(const SimpleVector<string>& names) {
  cmModel* c = cmModel::themodel;
  dprintfx(D_FULLDEBUG, "CleanMachCommand: number of machines to check = %d\n", names.size());
  if (!c) return;
  SemaphoreGuard queues = c->lockUpdateQueues(who);
  // The steps met, in the order first met, each with a reference.
  SimpleVector<cmStep*> steps(0, 5);
  // The machines declared down, each with its look-up's reference, whose server path
  // update runs once no lock is held.
  SimpleVector<cmMachine*> downed(0, 5);
  for (int i = 0; i < names.size(); ++i) {
    // The look-up hands back a reference. A machine that passes the cast keeps it until the last
    // loop; anything else has to give it back at once.
    Machine* found = Machine::find_machine(names[i].c_str(), 1);
    cmMachine* m = dynamic_cast<cmMachine*>(found);
    if (!m) {
      dprintfx(D_ALWAYS, "Machine %s not found\n", log_escaped(names[i].c_str()).c_str());
      if (found) found->rel_ref(who);
      continue;
    }
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", who, m->name().c_str());
    m->writeLock(who);
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", who, m->name().c_str());
    dprintfx(D_FULLDEBUG, "CleanMachCommand: checking machine =%s with %d steps running\n", m->name().c_str(),
             m->running_steppath.count());
    // The flag and the running steps are read before machine_down() changes the machine's state.
    if (m->flag_is_set(cmMachine::STARTD_UP)) {
      for (void* o = m->running_steppath.first(); o; o = m->running_steppath.next()) {
        cmStep* step = static_cast<cmStep*>(o);
        step->down_machine_names.insert(m->name());
        if (step->_schedd_machine && step->_schedd_machine->flag_is_set(cmMachine::SCHEDD_UP))
          m->set_flag(cmMachine::STARTD_VERIFY_WANTED);
        // A size of 1 means this is the first named machine met for the step, so it is collected
        // once. For a step on A and B with both named, A makes the size 1 and collects it, B makes
        // it 2 and only adds its name. This relies on the list being empty at the start of every
        // command.
        if (step->down_machine_names.size() == 1) {
          step->get_ref(who);
          steps.insert(step);
          dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", step->id().c_str(),
                   step->jobType());
        }
      }
    }
    m->machine_down();
    m->unlock(who);
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", who, m->name().c_str());
    // A name given twice puts the machine here twice, each entry with its own reference, so the
    // releases below still balance.
    downed.insert(m);
  }
  for (int i = 0; i < steps.size(); ++i) {
    cmStep* step = steps[i];
    cmMachine* schedd = step->_schedd_machine;
    // Tested only after every named machine has been marked, so a schedd whose own machine was in
    // the request is seen in its new state. A step without a live schedd gets no order but is
    // still cleaned up below.
    if (schedd && schedd->flag_is_set(cmMachine::SCHEDD_UP)) {
      if (schedd->queueSchedd(new MachineDownCommand(step, step->down_machine_names)))
        dprintfx(D_ALWAYS, "Queued MachineDownCommand for step %s to %s\n", step->id().c_str(),
                 schedd->name().c_str());
      else
        dprintfx(D_ALWAYS, "MachineDownCommand for step %s could not be queued to %s\n", step->id().c_str(),
                 schedd->name().c_str());
    }
    // Cleared whether or not an order was queued; a leftover name would defeat the size test above
    // in the next command.
    step->down_machine_names.clear();
    step->rel_ref(who);
  }
  queues.release();
  for (int i = 0; i < downed.size(); ++i) {
    downed[i]->run_due_serverpath_update();
    downed[i]->rel_ref(who);
  }
}
