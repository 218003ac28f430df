/*
 * Carries out a checkpoint order for a job step: checks who sent it, reads its parameters, settles
 * the account the program runs under and reports progress to the startd. do_command decides what
 * can be decided at once and queues the first update; runCkptProcess does the slow part on its own
 * thread, starting the program, waiting for its end and queueing the last update. Both halves
 * share _parms, _owner, _change_user, _requester and _order_time, which are filled before the
 * thread starts. A counted reference keeps the transaction alive until the thread is done.
 */
#include "master/MasterCkptOrderInboundTransaction.h"

#include <errno.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "log/Printer.h"
#include "master/Master.h"
#include "master/MasterUserProcess.h"
#include "model/CkptUpdateData.h"
#include "model/VtMachine.h"
#include "net/PeerIdentity.h"
#include "sync/Thread.h"

namespace {

constexpr const char* kSource = "MasterCkptOrderInboundTransaction.cpp";

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // vsnprintf counts the terminating zero in the buffer's size, so a message is cut after 4095
  // bytes instead of overrunning the buffer.
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

const char* command_name() {
  // Null and the empty string both fall back to the fixed name, so the %s in the messages gets a
  // usable string.
  const char* c = dprintf_command();
  return c && *c ? c : "Vantrel_master";
}

// The line is a parameter because __LINE__ must be expanded at the call; in here it would be the
// same for all failures.
std::string internal_error(const std::string& step, const char* reason, int line) {
  return format("%s: 2512-753 Checkpoint of job step %s failed due to an internal error "
                "(\"%s\", File: %s, Line: %d).\n",
                command_name(), step.empty() ? "<unknown>" : step.c_str(), reason, kSource, line);
}

int32_t now() { return static_cast<int32_t>(::time(nullptr)); }

}  // namespace

MasterCkptOrderInboundTransaction::~MasterCkptOrderInboundTransaction() {
  // Pairs with the reference do_command takes when it sets _requester. It is held this long
  // because the checkpoint thread still queues its last update to that startd.
  if (_requester) _requester->rel_ref("MasterCkptOrderInboundTransaction");
}

void MasterCkptOrderInboundTransaction::set_thread_control() { Thread::loseControl(); }

std::string MasterCkptOrderInboundTransaction::programPath(const std::string& starter) {
  // "/opt/vt/bin/starter" gives "/opt/vt/bin/vt_qndl-checkpoint". "/starter" leaves an empty
  // directory, which becomes "/" and gets no second slash. A bare "starter" gives an empty string,
  // which runCkptProcess reports as an error.
  size_t slash = starter.rfind('/');
  if (slash == std::string::npos) return std::string();
  std::string dir = starter.substr(0, slash);
  if (dir.empty()) dir = "/";
  return (dir == "/" ? dir : dir + "/") + PROGRAM;
}

std::vector<std::string> MasterCkptOrderInboundTransaction::commandLine(
    const std::string& program, const QuindleCkptParms& parms, int current_tag) {
  // The file is the one the current tag does not name, so the program is not pointed at the
  // current checkpoint: job "j7" with tag 0 gives "j7/ckpt_1", with tag 1 "j7/ckpt_0". The order's
  // argument is passed even when empty, which keeps the file in third place.
  std::vector<std::string> args = {program, parms.argument.c_str(),
                                   std::string(parms.job_id.c_str()) + "/ckpt_" +
                                       (current_tag == 0 ? "1" : "0")};
  if (parms.action != 0 && parms.action != 1) args.push_back("-k");
  return args;
}

std::string MasterCkptOrderInboundTransaction::takeOwner() {
  // The first check that fails gives the reason. The texts are fragments without a full stop
  // because do_command puts them into a longer sentence.
  if (_parms.user.empty()) return "the order names no owner";
  if (_owner.initialize(_parms.user.c_str()) != 0)
    return format("the owner %s has no account here", _parms.user.c_str());
  // The name alone does not settle the owner: if the order says uid 501 and the account of that
  // name has 502 here, the program would run as someone other than the step's owner.
  if (static_cast<int32_t>(_owner.uid()) != _parms.uid)
    return format("the account %s does not have the step's uid %d", _parms.user.c_str(),
                  _parms.uid);
  // The program comes from the job's side of the host: never root.
  if (_owner.uid() == 0) return "checkpoint programs are not run as root";
  if (geteuid() == 0) {
    // Only root can switch to another account, so the child is told to change user in this case
    // alone.
    _change_user = true;
    return std::string();
  }
  // Without root the master can only run it as itself.
  if (_owner.uid() != geteuid())
    return format("the master does not run as root and cannot run it as %s",
                  _parms.user.c_str());
  // Owner and master are the same account here, say both uid 500, so the child keeps the identity
  // it inherits.
  _change_user = false;
  return std::string();
}

void MasterCkptOrderInboundTransaction::sendUpdate(CkptUpdateData* update,
                                                   const std::string& error) {
  CkptUpdateOutboundTransaction* tx = new CkptUpdateOutboundTransaction(update);
  const char* where = _requester ? _requester->name().c_str() : "";
  // The error only chooses the log level and text; callers put it into the update's _error_text
  // themselves.
  if (error.empty())
    dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n",
             CkptUpdateData::eventName(update->_event), where);
  else
    dprintfx(D_ALWAYS, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. "
             "Error is:\n%s", CkptUpdateData::eventName(update->_event), where, error.c_str());
  if (_requester)
    _requester->queueStartd(tx);
  else {
    // With no startd to queue to, taking and dropping a reference lets the counting dispose of the
    // new transaction.
    tx->get_ref("MasterCkptOrderInboundTransaction::sendUpdate");
    tx->rel_ref("MasterCkptOrderInboundTransaction::sendUpdate");
  }
}

void MasterCkptOrderInboundTransaction::do_command() {
  static const char* const who = "virtual void MasterCkptOrderInboundTransaction::do_command()";
  dprintfx(D_CKPT, "CKPT: Received CkptOrder.\n");
  dprintfx(D_TRANSACTION, "@@@ CkptOrder\n");
  Master* master = Master::theMaster;
  // Only the startd of this host orders checkpoints: the connection proved its machine.
  const PeerIdentity* p = peer();
  // self stays null when there is no master, so the test below also covers the later uses of
  // master in this method.
  VtMachine* self = master ? master->ownMachine() : nullptr;
  if (!self || !p || !p->machine ||
      Machine::nameCompare(p->machine->name().c_str(), self->name().c_str()) != 0) {
    dprintfx(D_ALWAYS, "CKPT: CkptOrder from %s refused: only the startd of %s orders "
             "checkpoints here.\n", p ? p->describe() : "an unknown peer",
             self ? self->name().c_str() : "this host");
    _status = 0;
    return;
  }
  // Taken once on receipt and copied into the updates for this order, so "order taken" and "ended"
  // carry the same time.
  _order_time = now();
  std::string error;
  bool known_step = false;
  if (receiveData(_parms) != 0) {
    error = internal_error("", "Unable to receive CkptParms object.", __LINE__);
  } else if (_parms.step_id.empty()) {
    error = internal_error("", "Unable to receive job step id.", __LINE__);
  } else {
    // Set only when a step id was read. It keeps an order that could not be received from being
    // taken for an abort.
    known_step = true;
    // The order names the machine whose startd sent it: this one.
    Machine* m = Machine::find_machine(_parms.machine.c_str());
    if (m && m->nameCompare(self->name()) == 0) {
      // The reference goes on self, not on m, whose own reference from the lookup is dropped just
      // below.
      _requester = self;
      _requester->get_ref(who);
    }
    if (m) m->rel_ref(who);
    if (!_requester)
      error = internal_error(_parms.step_id.c_str(), "Unable to receive requesting machine.",
                             __LINE__);
    else if (_parms.job_id.empty())
      error = internal_error(_parms.step_id.c_str(), "Unable to receive Quindle jobid.",
                             __LINE__);
  }
  if (error.empty())
    dprintfx(D_CKPT, "CKPT: CkptOrder: step=%s, startd=%s.\n", _parms.step_id.c_str(),
             _requester->name().c_str());
  // Handled before takeOwner, since an abort starts no program and needs no account.
  if (_parms.action == QuindleCkptParms::ABORT && known_step) {
    // No update follows an abort, good or bad.
    if (!error.empty())
      dprintfx(D_ALWAYS, "CKPT: CkptOrder: the abort is not carried out. Error is:\n%s",
               error.c_str());
    else if (!master->abortCkptProcess(_parms.step_id.c_str(), _parms.limit_exceeded != 0))
      dprintfx(D_ALWAYS, "CKPT: ABORT checkpoint for step %s: no checkpoint program runs for "
               "it.\n", _parms.step_id.c_str());
    return;
  }
  if (error.empty()) {
    std::string why = takeOwner();
    if (!why.empty())
      error = format("%s: Checkpoint of job step %s is not run: %s.\n", command_name(),
                     _parms.step_id.c_str(), why.c_str());
  }
  CkptUpdateData* update = new CkptUpdateData();
  update->get_ref(who);
  update->_step_id = _parms.step_id;
  update->_order_time = _order_time;
  if (!error.empty()) {
    // No requester means the order was unreadable or named another machine, so the log is the only
    // place for the error. A missing job id is found after the requester is set and does reach the
    // startd.
    if (!_requester) {
      dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s",
               error.c_str());
    } else {
      update->_event = CkptUpdateData::CANNOT_START;
      update->_error_text += error.c_str();
      sendUpdate(update, error);
    }
    update->rel_ref(who);
    return;
  }
  update->_event = CkptUpdateData::ORDER_TAKEN;
  // Queued before the thread starts; otherwise a program that ends quickly could have its end
  // queued ahead of "order taken".
  sendUpdate(update, std::string());
  update->rel_ref(who);
  // Taken on the thread's behalf before it exists, because the thread may finish and release it
  // before Thread::start returns here.
  get_ref("MasterCkptOrderInboundTransaction::ckptProcessThread");
  int rc = Thread::start(Thread::default_attrs, &ckptProcessThread, this, 0,
                         "MasterCkptOrderInboundTransaction::ckptProcessThread");
  if (rc < 0) {
    // A negative rc is read as a negated errno, so -12 shows strerror(12); -99 is the exception
    // and shows the text of EAGAIN.
    std::string text = format("%s: Unable to allocate thread, running thread count = %d.  "
                              "Reason is %s\n", who, Thread::active_thread_count(),
                              strerror(rc == -99 ? EAGAIN : -rc));
    dprintfx(D_ALWAYS, "%s", text.c_str());
    // The startd learns that the order it was told was taken has ended unrun.
    CkptUpdateData* end = new CkptUpdateData();
    end->get_ref(who);
    end->_event = CkptUpdateData::ENDED;
    end->_step_id = _parms.step_id;
    end->_order_time = _order_time;
    end->_end_time = now();
    end->_result = -1;
    end->_error_text = text.c_str();
    sendUpdate(end, text);
    end->rel_ref(who);
    // No thread will run to give this reference back, so it is released here.
    rel_ref("MasterCkptOrderInboundTransaction::ckptProcessThread");
  }
}

void MasterCkptOrderInboundTransaction::ckptProcessThread(void* order) {
  MasterCkptOrderInboundTransaction* t = static_cast<MasterCkptOrderInboundTransaction*>(order);
  t->runCkptProcess();
  // Logged before the release with the count worked out in advance, because t may be gone once the
  // reference is dropped.
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n",
           __PRETTY_FUNCTION__, static_cast<void*>(t), t->display_ref() - 1);
  t->rel_ref("MasterCkptOrderInboundTransaction::ckptProcessThread");
}

void MasterCkptOrderInboundTransaction::runCkptProcess() {
  static const char* const who = "void MasterCkptOrderInboundTransaction::runCkptProcess()";
  Master* master = Master::theMaster;
  std::string job = _parms.job_id.c_str();
  int tag = getQuindleCkptTag(job);
  std::string program = programPath(master ? master->starterProgram() : std::string());
  CkptUpdateData* update = new CkptUpdateData();
  update->get_ref(who);
  update->_event = CkptUpdateData::ENDED;
  update->_step_id = _parms.step_id;
  update->_order_time = _order_time;
  std::string error;
  if (program.empty()) {
    // The startd has already been told that the order was taken, so this failure too is reported
    // as an end, with result -1.
    update->_end_time = now();
    update->_result = -1;
    error = format("%s: the checkpoint program of step %s cannot be named: neither STARTER nor "
                   "STARTD names a directory.\n", command_name(), _parms.step_id.c_str());
    update->_error_text += error.c_str();
    sendUpdate(update, error);
    update->rel_ref(who);
    return;
  }
  std::vector<std::string> args = commandLine(program, _parms, tag);
  std::string shown;
  for (const std::string& a : args) shown += (shown.empty() ? "" : " ") + a;
  dprintfx(D_CKPT, "CKPT: Invoking \"%s\".\n", shown.c_str());

  MasterUserQndlCheckpointProcess* proc =
      new MasterUserQndlCheckpointProcess(_owner, _change_user, PROGRAM, _parms.step_id.c_str());
  proc->get_ref(who);
  if (Printer::enabled(D_CKPT) && master) proc->setLogDirectory(master->logDirectory());
  int rc = proc->open(program, args);
  if (rc != 0) {
    update->_end_time = now();
    // A failed open gives an errno value, which becomes the result as it is and supplies the
    // message text.
    update->_result = rc;
    error = format("%s: 2512-905 Cannot fork process for %s. errno=%ld [%s]\n", command_name(),
                   PROGRAM, static_cast<long>(rc), strerror(rc));
    update->_error_text += error.c_str();
  } else {
    // Registered for as long as the program runs, so that the master can find it while this thread
    // blocks in waitForEnd. It is removed before the reference is dropped.
    if (master) master->addUserProcess(proc);
    dprintfx(D_CKPT, "CKPT: %s (pid %d) runs for step %s.\n", PROGRAM,
             static_cast<int>(proc->pid()), _parms.step_id.c_str());
    int status = proc->waitForEnd();
    if (master) master->removeUserProcess(proc);
    update->_end_time = now();
    // Splits the wait status by hand: 0x0100 gives code 1, signal 0, core 0, while 0x008b gives
    // code 0, signal 11 and core 128, so the logged core value is 0 or 128.
    int code = (status >> 8) & 0xff;
    int sig = status & 0x7f;
    int core = status & 0x80;
    dprintfx(D_CKPT, "CKPT: vt_qndl-checkpoint exits with rc=%d, termsig=%d, coredump=%d.\n",
             code, sig, core);
    if (WIFSIGNALED(status)) {
      // A program killed by a signal has no exit code of its own; -1 cannot be mistaken for one,
      // as those run from 0 to 255.
      update->_result = -1;
      error = format("%s: 2512-841 Checkpoint operation failed because the process initiating "
                     "the checkpoint terminated abnormally (exit code = %d signal = %d).\n",
                     command_name(), code, sig);
    } else {
      update->_result = code;
      // Exit code 1 counts as a limit failure only if the process object was also marked so.
      // Otherwise error is handed to reportStdErr.
      if (code == 1 && proc->limitExceeded())
        error = format("%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                       command_name(), _parms.limit_name.c_str(),
                       static_cast<long long>(_parms.soft_limit),
                       static_cast<long long>(_parms.hard_limit));
      else
        proc->reportStdErr(error);
    }
    update->_error_text += error.c_str();
  }
  proc->rel_ref(who);
  sendUpdate(update, std::string());
  update->rel_ref(who);
}
