/*
 * Carries a user's checkpoint request to the startd on the step's first machine and reports the
 * outcome back. A request is checked against the held jobs, entered in a map by step id, ordered
 * through a queued transaction, and then waits on a condition variable. The transaction's end and
 * the startd's updates come in separately, find the same record and fill in its state under one
 * lock. After a good checkpoint the update handler also holds and vacates, or removes, the step if
 * the request's type asks for it. The record must be in the map before the order is queued, or its
 * answer would find nothing.
 */
#include "peers/schedd/ScheddCkpt.h"

#include <pwd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>

#include "client/VtCkpt.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/CmdParms.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "net/PeerIdentity.h"
#include "peers/schedd/Schedd.h"
#include "peers/schedd/ScheddSpool.h"
#include "process/CommandDriver.h"
#include "process/CommandTable.h"
#include "sync/Mutex.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

// One checkpoint under way, from the request until its end is reported.
struct Pending {
  // Tells this checkpoint from a later one of the same step: an order that ends after its record
  // was replaced finds no match and changes nothing.
  uint64_t serial = 0;
  std::string step;
  int32_t type = 0;
  std::string machine;      // the step's first machine: its startd was ordered
  std::string requester;    // the requester's account, for the log and the follow-up
  int64_t since = 0;
  bool ordered = false;     // the startd took the order
  bool done = false;        // the outcome is known
  bool waiting = true;      // a request waits for it (it erases the record when done)
  int32_t result = CkptRequestRecord::FAILED;
  int32_t ckpt_result = 0;
  std::string text;
};

// Guards the map, the serial counter and the changing fields of each record. The fields from
// serial to since are set before a record enters the map and stay as they are, so a holder of the
// pointer may read them without the lock.
Mutex g_lock;
// The _any variant, because waiting is done on the project's own Mutex and not on a std::mutex.
std::condition_variable_any g_changed;
std::map<std::string, std::shared_ptr<Pending>> g_pending;   // by step id
uint64_t g_serial = 0;

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

// The name is copied out of the local buffer on return. An unknown uid, or an entry too large for
// the buffer, gives a text such as "uid 1234", so messages have a requester to name either way.
std::string account_of(uid_t uid) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return pw.pw_name;
  return "uid " + std::to_string(uid);
}

// The caller holds g_lock. Null means the record was erased or a newer request for the step took
// its place.
std::shared_ptr<Pending> find_serial(uint64_t serial) {
  for (auto& [id, p] : g_pending)
    if (p->serial == serial) return p;
  return nullptr;
}

// Ends the checkpoint: the waiting request is answered with it.
void finish(Pending& p, int32_t result, int32_t ckpt_result, const std::string& text) {
  // The first outcome wins; later ones are dropped, so the order's end, an update, the timeout and
  // the step's stop may race. The caller holds g_lock, and notifies g_changed itself if another
  // thread may be waiting.
  if (p.done) return;
  p.done = true;
  p.result = result;
  p.ckpt_result = ckpt_result;
  p.text = text;
}

// What the schedd knows of a step for a checkpoint.
struct Target {
  // A copy taken at one moment: it points at nothing in the job list, but it can be out of date as
  // soon as it is returned, which is why the waiting loop takes a new one each round.
  bool found = false;
  int32_t owner_uid = -1;
  std::string owner;
  bool running = false;
  bool ending = false;
  bool suspended = false;
  std::string machine;
  int32_t dispatch_time = 0;
};

// Without a schedd, or when no held job has the step, found stays false and the other fields keep
// their defaults.
Target target_of(const std::string& id) {
  Target t;
  Schedd* sd = Schedd::theSchedd;
  if (!sd) return t;
  sd->withHeldJobs([&](const std::vector<SpooledJob*>& held) {
    for (SpooledJob* j : held) {
      JobStepList::cursor_t cur = nullptr;
      for (Step* s = j->job->getFirstStep(cur); s; s = j->job->getNextStep(cur)) {
        if (id != s->id().c_str()) continue;
        t.found = true;
        t.owner_uid = j->uid;
        t.owner = j->owner;
        // A step without a run entry is still found but not running, so the requester hears that
        // it is not running and not that it is unknown.
        if (SpooledStep* run = j->step(id)) {
          // Running also demands a machine, so a step that passes this test has a startd to send
          // the order to.
          t.running = run->state == SpooledStep::RUNNING && !run->machines.empty();
          t.ending = run->terminate_mode != SpooledStep::NO_TERMINATE;
          t.suspended = run->suspended != 0;
          if (!run->machines.empty()) t.machine = run->machines.front().name;
          t.dispatch_time = run->dispatch_time;
        }
        // Leaves only the lambda, which ends the walk over the jobs; target_of then returns t.
        return;
      }
    }
  });
  return t;
}

// Call it without g_lock: when nothing is queued it calls dequeued() on this thread, and for a
// checkpoint order that takes g_lock.
bool queue_startd(const std::string& machine, OutboundTransAction* tx) {
  static const char* const who = "bool queue_startd(const std::string&, OutboundTransAction*)";
  // A reference of its own keeps tx alive through the dequeued() call below, whatever the queue
  // does with its own.
  tx->get_ref(who);
  int queued = 0;
  {
    ConfigReadGuard g(who);
    Machine* m = Machine::find_machine(machine.c_str());
    // An unknown machine gives a null m, the cast then gives null too, and queued stays 0.
    if (VtMachine* vm = dynamic_cast<VtMachine*>(m)) queued = vm->queueStartd(tx);
    if (m) m->rel_ref(who);
  }
  if (!queued) tx->dequeued();
  tx->rel_ref(who);
  return queued != 0;
}

}  // namespace

void ScheddCkpt::fill(CommandTable& t) {
  // Any proven user asks, as the uid the connection proves.
  t.set(CKPT_REQUEST, "CkptRequest", CommandDriver<CkptRequestCommand>::run,
        ROLE_COMMAND | ROLE_ADMINISTRATOR);
  t.set_user_command(CKPT_REQUEST);
  // The startd role alone is not enough for an update to count: the handler also compares the
  // sender's machine with the one that was ordered.
  t.set(CKPT_UPDATE, "CkptUpdate", CommandDriver<ScheddCkptUpdateCommand>::run, ROLE_STARTD);
}

// ---- 257 ----

void CkptRequestCommand::set_thread_control() { Thread::loseControl(); }

// Refusals come in a fixed order: unproven user, checkpoints disabled, unknown step, foreign
// owner, then the step's state. Someone who is neither owner nor administrator therefore learns
// nothing of whether the step is running.
void CkptRequestCommand::do_command() {
  VtStream& s = *_stream;
  const PeerIdentity* peer_id = peer();
  CkptRequestRecord r;
  if (!r.route(s)) {
    dprintfx(D_ALWAYS, "CkptRequest: the request of %s cannot be read.\n",
             peer_id ? peer_id->describe() : "an unknown peer");
    _status = 0;
    return;
  }
  // Once the request has been read, each path answers through here exactly once. The texts can
  // contain the step id as the client sent it, so they are escaped for the log; a success has no
  // text and logs nothing here.
  auto answer = [&](int32_t result, int32_t ckpt_result, const std::string& text) {
    if (!text.empty())
      dprintfx(D_ALWAYS, "CkptRequest for step %s: %s\n", log_escaped(r.step_id.c_str()).c_str(),
               log_escaped(text.c_str()).c_str());
    _status = CkptRequestRecord::writeAnswer(s, result, ckpt_result, text);
  };
  if (!peer_id || !peer_id->has_credentials() ||
      (peer_id->source() != PeerIdentity::SOURCE_LOCAL && peer_id->source() != PeerIdentity::SOURCE_MUNGE))
    return answer(CkptRequestRecord::FAILED, 0, "The request is refused: the connection proves no user.");
  Schedd* sd = Schedd::theSchedd;
  std::string host = sd ? sd->hostName() : std::string();
  {
    // The guard ends with this block, so the configuration is not held locked during the long wait
    // further down.
    ConfigReadGuard g("void CkptRequestCommand::do_command()");
    if (!VtConfig::this_cluster || !VtConfig::this_cluster->quindle_enablement())
      return answer(CkptRequestRecord::FAILED, 0,
                    "Checkpoints are not enabled on the schedd's machine " + host +
                        ": QUINDLE_ENABLEMENT is false.");
  }
  const std::string requester = account_of(peer_id->uid());
  Target t = target_of(r.step_id);
  if (!t.found) return answer(CkptRequestRecord::FAILED, 0, "Job step " + r.step_id + " is not known to the schedd on " + host + ".");
  if (static_cast<int32_t>(peer_id->uid()) != t.owner_uid && !peer_id->hasRole(ROLE_ADMINISTRATOR))
    return answer(CkptRequestRecord::FAILED, 0,
                  requester + " may not checkpoint job step " + r.step_id + " of " + t.owner +
                      ": only its owner or an administrator may.");
  if (!t.running) return answer(CkptRequestRecord::FAILED, 0, "Job step " + r.step_id + " is not running.");
  if (t.ending) return answer(CkptRequestRecord::FAILED, 0, "Job step " + r.step_id + " is being ended.");
  if (t.suspended) return answer(CkptRequestRecord::FAILED, 0, "Job step " + r.step_id + " is suspended.");

  auto p = std::make_shared<Pending>();
  bool busy = false;
  {
    MutexGuard g(g_lock);
    // A record that is done but not yet erased does not count as busy and is replaced. Its own
    // request still holds the shared pointer and reads its outcome from there.
    auto it = g_pending.find(r.step_id);
    // A checkpoint whose end never came (the startd or master went away) is given up after
    // the longest wait.
    busy = it != g_pending.end() && !it->second->done &&
           now() - it->second->since < CkptRequestRecord::WAIT_S;
    p->serial = ++g_serial;
    p->step = r.step_id;
    p->type = r.type;
    p->machine = t.machine;
    p->requester = requester;
    p->since = now();
    if (!busy) g_pending[r.step_id] = p;
  }
  if (busy)
    return answer(CkptRequestRecord::FAILED, 0, "A checkpoint of job step " + r.step_id + " is already in progress.");
  dprintfx(D_ALWAYS, "CkptRequest: %s asks for a checkpoint of step %s (type %d%s); ordered from %s.\n",
           requester.c_str(), r.step_id.c_str(), static_cast<int>(r.type), r.wait ? ", waiting" : "",
           t.machine.c_str());
  CkptStepOrder order;
  order.step_id = r.step_id;
  order.type = r.type;
  order.dispatch_time = t.dispatch_time;
  // The transaction gets the serial and not the record, so it can outlast this request without
  // keeping the record alive.
  if (!queue_startd(t.machine, new CkptStepOutboundTransaction(order, t.machine, p->serial))) {
    MutexGuard g(g_lock);
    finish(*p, CkptRequestRecord::FAILED, 0, "The startd on " + t.machine + " cannot be ordered.");
  }
  // The order's answer, then (waiting) the end, or a run that ended meanwhile.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(CkptRequestRecord::WAIT_S);
  // Ends on an outcome, on the order being taken if the client does not wait, or at the time
  // bound. The bound uses the steady clock, so a change of the system time neither shortens nor
  // stretches the wait.
  for (;;) {
    {
      MutexGuard g(g_lock);
      if (p->done || (!r.wait && p->ordered)) break;
      if (std::chrono::steady_clock::now() >= bound) {
        finish(*p, CkptRequestRecord::FAILED, 0,
               "No outcome of the checkpoint of job step " + r.step_id + " came within " +
                   std::to_string(CkptRequestRecord::WAIT_S) + " seconds.");
        break;
      }
      // Gives up g_lock while sleeping. The one-second limit lets the check of the step below run
      // even when nobody notifies.
      g_changed.wait_for(g_lock, std::chrono::seconds(1));
      // Tested again before looking at the step: an order that was just taken should answer a
      // client that does not wait, even if the step stops right afterwards.
      if (p->done || (!r.wait && p->ordered)) break;
    }
    // The jobs are looked up with g_lock released. An outcome that arrives in between stands,
    // since finish() ignores a second one.
    if (!target_of(r.step_id).running) {
      MutexGuard g(g_lock);
      finish(*p, CkptRequestRecord::FAILED, 0,
             "Job step " + r.step_id + " stopped running before its checkpoint ended.");
    }
  }
  int32_t result, ckpt_result;
  std::string text;
  {
    MutexGuard g(g_lock);
    // Not done here means the order was taken and the client does not wait: it gets OK, 0 and no
    // text while the checkpoint goes on.
    result = p->done ? p->result : CkptRequestRecord::OK;
    ckpt_result = p->done ? p->ckpt_result : 0;
    text = p->done ? p->text : std::string();
    // Set under the same lock as the test of done, so exactly one side erases the record: this
    // request if the end is already known, otherwise the update that brings the end. The pointer
    // comparison spares a newer record of the same step.
    p->waiting = false;
    auto it = g_pending.find(r.step_id);
    if (p->done && it != g_pending.end() && it->second == p) g_pending.erase(it);
  }
  answer(result, ckpt_result, text);
}

// ---- 93 ----

void ScheddCkptUpdateCommand::set_thread_control() { Thread::loseControl(); }

// Matches a startd's report to the checkpoint under way. It counts only if the step has an
// unfinished record and the sender is the machine that was ordered; a late report, or one from
// another machine of the step, is logged and dropped.
void ScheddCkptUpdateCommand::do_command() {
  static const char* const who = "void ScheddCkptUpdateCommand::do_command()";
  const PeerIdentity* peer_id = peer();
  const std::string from = peer_id ? peer_id->machine_name().c_str() : "";
  CkptUpdateData* data = new CkptUpdateData();
  data->get_ref(who);
  if (receiveData(*data) != 0) {
    dprintfx(D_ALWAYS, "CkptUpdate from %s: the checkpoint record cannot be read.\n",
             peer_id ? peer_id->describe() : "an unknown peer");
    data->rel_ref(who);
    _status = 0;
    return;
  }
  const std::string id = data->_step_id.c_str();
  std::shared_ptr<Pending> p;
  {
    MutexGuard g(g_lock);
    auto it = g_pending.find(id);
    if (it != g_pending.end() && !it->second->done &&
        Machine::nameCompare(it->second->machine.c_str(), from.c_str()) == 0)
      p = it->second;
  }
  if (!p) {
    dprintfx(D_ALWAYS, "CkptUpdate(%s) for step %s from %s: no checkpoint of the step was ordered "
             "from that machine; ignored.\n", CkptUpdateData::eventName(data->_event),
             log_escaped(id.c_str()).c_str(), from.empty() ? "an unknown machine" : from.c_str());
    data->rel_ref(who);
    return;
  }
  dprintfx(D_ALWAYS, "CkptUpdate(%s) for step %s from %s: result %d.\n",
           CkptUpdateData::eventName(data->_event), id.c_str(), from.c_str(),
           static_cast<int>(data->_result));
  // Copied out because data may be gone once the reference is released.
  const int32_t event = data->_event;
  const int32_t rc = data->_result;
  const std::string text = data->_error_text.c_str();
  data->rel_ref(who);
  // Either this update or the order's own answer may come first; both set the same flag, and
  // neither ends the checkpoint.
  if (event == CkptUpdateData::ORDER_TAKEN) {
    MutexGuard g(g_lock);
    p->ordered = true;
    g_changed.notify_all();
    return;
  }
  if (event != CkptUpdateData::ENDED && event != CkptUpdateData::CANNOT_START) return;
  bool good = event == CkptUpdateData::ENDED && rc == 0;
  std::string outcome = text;
  // Runs without g_lock, as it calls into the schedd and its queues. A hold or terminate that is
  // refused is only logged; the checkpoint itself is still reported as good.
  if (good && p->type != CkptRequestRecord::CONTINUE) {
    Schedd* sd = Schedd::theSchedd;
    std::string why;
    std::string by = "vtckpt of " + p->requester;
    if (p->type == CkptRequestRecord::HOLD) {
      // The hold reaches the central manager before the vacate's report: one queue.
      if (!sd || !sd->queueNegotiator(new CkptHoldOutboundTransaction(id, p->requester)))
        dprintfx(D_ALWAYS, "Step %s: the user hold after its checkpoint cannot be sent to the central "
                 "manager.\n", id.c_str());
    }
    if (!sd || !sd->terminateStep(id, by, p->type == CkptRequestRecord::HOLD ? 1 : 0, why))
      dprintfx(D_ALWAYS, "Step %s: %s after its checkpoint is refused: %s\n", id.c_str(),
               p->type == CkptRequestRecord::HOLD ? "the vacate" : "the remove", why.c_str());
  }
  MutexGuard g(g_lock);
  // An end with a nonzero result still answers OK, as the request was carried out, and passes the
  // program's result along: ENDED with 3 and no text gives OK, 3 and "The checkpoint program ended
  // with 3." Only CANNOT_START answers FAILED.
  if (good)
    finish(*p, CkptRequestRecord::OK, 0, std::string());
  else if (event == CkptUpdateData::CANNOT_START)
    finish(*p, CkptRequestRecord::FAILED, 0, outcome.empty() ? "The checkpoint cannot be carried out." : outcome);
  else
    finish(*p, CkptRequestRecord::OK, rc == 0 ? -1 : rc,
           outcome.empty() ? "The checkpoint program ended with " + std::to_string(rc) + "." : outcome);
  // A request answered before the end (-r) waits no more: the record goes now.
  auto it = g_pending.find(id);
  if (!p->waiting && it != g_pending.end() && it->second == p) g_pending.erase(it);
  g_changed.notify_all();
}

// ---- 258 ----

CkptStepOutboundTransaction::CkptStepOutboundTransaction(const CkptStepOrder& order,
                                                         std::string machine, uint64_t serial)
    : OutboundTransAction(CkptStepOrder::CODE, VT_STREAM_SOCKET),
      _order(order),
      _machine(std::move(machine)),
      _serial(serial) {}

void CkptStepOutboundTransaction::set_thread_control() { Thread::loseControl(); }

// Status 1 and _answered mean that an answer was read, not that the startd agreed: a refusal
// counts too, and dequeued() tells the two apart.
void CkptStepOutboundTransaction::do_command() {
  VtStream* s = stream();
  _status = 0;
  if (!s || !_order.route(*s) || !s->endofrecord(1)) return;
  s->decode();
  if (!s->skiprecord() || !CkptStepOrder::readAnswer(*s, _answer, _why)) return;
  _answered = true;
  _status = 1;
}

// Turns the end of the transaction into the record's state, whether it ran, failed or was never
// queued. _told makes a repeated call harmless.
void CkptStepOutboundTransaction::dequeued() {
  OutboundTransAction::dequeued();
  if (_told) return;
  _told = true;
  MutexGuard g(g_lock);
  // Looked up by serial and not by step id, so an old order cannot end a newer checkpoint of the
  // same step.
  std::shared_ptr<Pending> p = find_serial(_serial);
  if (!p) return;
  if (!_answered)
    finish(*p, CkptRequestRecord::FAILED, 0, "The startd on " + _machine + " did not answer the checkpoint order.");
  else if (_answer != CkptStepOrder::ORDERED)
    finish(*p, CkptRequestRecord::FAILED, 0,
           _why.empty() ? "The startd on " + _machine + " refused the checkpoint order." : _why);
  else
    p->ordered = true;
  g_changed.notify_all();
}

// ---- 40 ----

CkptHoldOutboundTransaction::CkptHoldOutboundTransaction(std::string step_id, std::string requester)
    : OutboundTransAction(ScheddCkpt::HOLD, VT_STREAM_SOCKET),
      _step_id(std::move(step_id)),
      _requester(std::move(requester)) {}

void CkptHoldOutboundTransaction::set_thread_control() { Thread::loseControl(); }

// Status 1 means an answer came back; its value is only logged.
void CkptHoldOutboundTransaction::do_command() {
  VtStream* s = stream();
  _status = 0;
  VtHoldParms* h = new VtHoldParms();
  h->get_ref("CkptHoldOutboundTransaction");
  h->origin = CmdParms::ORIGIN_DAEMON;
  h->user_name = _requester.c_str();
  h->hold_type = VtHoldParms::HOLD_USER;
  h->steps.insert(string(_step_id.c_str()));
  // Stays in the log line as -100 when no answer could be read.
  int32_t answer = -100;
  if (s && s->route(static_cast<Element&>(*h)) && s->endofrecord(1)) {
    s->decode();
    if (s->skiprecord() && s->route(answer)) _status = 1;
  }
  h->rel_ref("CkptHoldOutboundTransaction");
  dprintfx(D_ALWAYS, "Step %s: user hold after its checkpoint %s (answer %d).\n", _step_id.c_str(),
           _status ? "sent to the central manager" : "could not be sent to the central manager",
           static_cast<int>(answer));
}
