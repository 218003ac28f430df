/*
 * Takes a reservation request from a command, passes it to the central manager and returns the
 * result. The inbound handler completes the record from the connection's identity, takes a number
 * from the store, queues an outbound transaction and sleeps until that transaction reports. Both
 * sides share the record and an Outcome through shared pointers, so either may go away first. The
 * Outcome's lock guards its flags, and done is what ends the handler's wait. Steps of a submitted
 * job are prepared apart from this, by takeSubmittedReservationFields.
 */
#include "peers/schedd/ScheddReservationRequests.h"

#include <grp.h>
#include <pwd.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>

#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/ReservationRc.h"
#include "model/ReservationRequests.h"
#include "model/Step.h"
#include "net/PeerIdentity.h"
#include "peers/schedd/Schedd.h"
#include "peers/schedd/ScheddReservations.h"
#include "process/CommandDriver.h"
#include "process/CommandTable.h"
#include "sync/Mutex.h"
#include "sync/Thread.h"

namespace {

// Gives false when the uid has no entry or the lookup itself fails, which includes an entry too
// long for buf. The names are copied into the strings because pw and gr point into the local
// buffers.
bool account_of(uid_t uid, std::string& name, std::string& group) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) != 0 || !res) return false;
  name = pw.pw_name;
  struct group gr, *gres = nullptr;
  char gbuf[16384];
  // A primary group without a readable entry does not fail the lookup: the number stands in for
  // the name, so gid 1500 gives "1500".
  if (getgrgid_r(pw.pw_gid, &gr, gbuf, sizeof gbuf, &gres) == 0 && gres)
    group = gr.gr_name;
  else
    group = std::to_string(pw.pw_gid);
  return true;
}

}  // namespace

void ScheddReservationRequests::fill(CommandTable& t) {
  t.set(VT_RESERVATION_MAKE, "MakeReservation", CommandDriver<MakeReservationRequestCommand>::run,
        ROLE_COMMAND | ROLE_ADMINISTRATOR);
  t.set_user_command(VT_RESERVATION_MAKE);
}

// Both refusals come before the first write to r, so a refused record is left as it was received.
// After them the fields are overwritten whatever the command sent; only vt_group keeps a value the
// command gave.
int ScheddReservationRequests::fillFromRequester(VtMakeReservationParms& r, const PeerIdentity& peer,
                                                 const std::string& schedd_host, int32_t number,
                                                 std::string& why) {
  // Credentials alone are not enough: they must come from the local socket or from MUNGE, and any
  // other source is refused.
  if (!peer.has_credentials() ||
      (peer.source() != PeerIdentity::SOURCE_LOCAL && peer.source() != PeerIdentity::SOURCE_MUNGE)) {
    why = "the connection proves no user";
    return RESERVATION_NO_PERMISSION;
  }
  std::string owner, group;
  if (!account_of(peer.uid(), owner, group)) {
    why = "uid " + std::to_string(peer.uid()) + " has no account on " + schedd_host;
    return RESERVATION_NO_PERMISSION;
  }
  r.owner = owner.c_str();
  r.is_administrator = peer.hasRole(ROLE_ADMINISTRATOR) ? 1 : 0;
  if (r.vt_group.length() == 0) r.vt_group = group.c_str();
  r.schedd_host = schedd_host.c_str();
  std::string submit = schedd_host;
  // A local command was submitted on this host. For a MUNGE peer it is the peer's machine name, or
  // its address text when it has no name.
  if (peer.source() == PeerIdentity::SOURCE_MUNGE)
    submit = peer.machine_name().length() ? peer.machine_name().c_str() : peer.address_text().c_str();
  r.submit_host = submit.c_str();
  r.reservation_number = number;
  return 0;
}

// Needs two passes, because the last step may be the one that asks for MAKERES and the answer
// applies to the steps before it too. With steps asking for "a.5.r" and MAKERES, both end up
// asking for MAKERES; without the second step, the first keeps "a.5.r".
bool ScheddReservationRequests::takeSubmittedReservationFields(Job& job) {
  const string makeres(MAKERES);
  bool for_reservation = false;
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = job.getFirstStep(cur); s; s = job.getNextStep(cur))
    for_reservation = for_reservation || s->requestedResId() == makeres;
  // The cursor goes back to null so that the second pass starts at the first step again.
  cur = nullptr;
  for (Step* s = job.getFirstStep(cur); s; s = job.getNextStep(cur)) {
    s->set_reservationIds(string(""), for_reservation ? makeres : s->requestedResId());
    s->set_reservationBindingMethod(Step::BIND_NONE);
  }
  return for_reservation;
}

// ---- 123 from a command ----

void MakeReservationRequestCommand::set_thread_control() { Thread::loseControl(); }

void MakeReservationRequestCommand::do_command() {
  VtStream& s = *_stream;
  const PeerIdentity* peer_id = peer();
  const std::string who = peer_id ? peer_id->describe() : "an unknown peer";
  s.decode();
  // Shared rather than owned here: after a timeout this handler returns while an outbound
  // transaction may still hold the record.
  std::shared_ptr<VtMakeReservationParms> request(
      receive_reservation_request<VtMakeReservationParms>(s));
  // Each way out of do_command calls this once. It turns the stream from reading to writing, and
  // the outcome of the send becomes the status of the command.
  auto answer = [&](int32_t result, const std::string& id) {
    s.encode();
    _status = send_make_reservation_answer(s, result, id);
  };
  if (!request) {
    dprintfx(D_ALWAYS, "RES: MakeReservation: the request of %s cannot be read.\n", who.c_str());
    return answer(RESERVATION_UNKNOWN_OUTCOME, "");
  }
  Schedd* sd = Schedd::theSchedd;
  ScheddReservations* store = sd ? sd->reservations() : nullptr;
  if (!store) return answer(RESERVATION_NO_SCHEDD, "");
  std::string why;
  // The requester first: a number is given only to a request that goes on.
  int rc = peer_id ? ScheddReservationRequests::fillFromRequester(*request, *peer_id,
                                                                  sd->hostName(), 0, why)
                   : RESERVATION_NO_PERMISSION;
  // The reason is empty only when there was no peer to look at, since fillFromRequester sets one
  // with each refusal.
  if (rc != 0) {
    dprintfx(D_ALWAYS, "RES: MakeReservation from %s refused: %s.\n", who.c_str(),
             why.empty() ? "no peer" : why.c_str());
    return answer(rc, "");
  }
  int32_t number = store->takeNumber(why);
  if (number == 0) {
    dprintfx(D_ALWAYS, "RES: MakeReservation from %s refused: %s.\n", who.c_str(), why.c_str());
    return answer(RESERVATION_CREATE_FAILED, "");
  }
  // The number goes into the record before the id is taken from it. Later forwards send this same
  // record, so a resend carries the same number and the central manager can recognise a
  // reservation it has already made.
  request->reservation_number = number;
  const std::string id = request->reservation_id();
  dprintfx(D_ALWAYS, "RES: MakeReservation: request %s of %s goes to the central manager.\n",
           id.c_str(), log_escaped(request->owner.c_str()).c_str());

  // One forward: the central manager's answer, RESERVATION_UNKNOWN_OUTCOME without one;
  // none when there is no central manager to send it to.
  auto forward = [&]() -> std::optional<int32_t> {
    // Each forward gets an Outcome of its own. With a shared one, done left over from the forward
    // before would end the next wait at once, and a late destructor of the old transaction could
    // do the same.
    auto outcome = std::make_shared<MakeReservationOutboundTransaction::Outcome>();
    auto* tx = new MakeReservationOutboundTransaction(request, outcome);
    // Our reference keeps tx alive across the queue call, whatever the queue does with it. After
    // rel_ref tx may be gone, so only outcome is used from there on.
    tx->get_ref("MakeReservationRequestCommand");
    const bool queued = sd->queueNegotiator(tx) != 0;
    tx->rel_ref("MakeReservationRequestCommand");
    if (!queued) return std::nullopt;
    // Taken only after rel_ref: if that drops the last reference, the destructor runs on this
    // thread and takes the same lock.
    MutexGuard g(outcome->lock);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(ScheddReservationRequests::WAIT_S);
    // The deadline is fixed once, so early wakeups do not lengthen the wait. If the transaction
    // ended before we got the lock, done is already set and there is no wait at all.
    while (!outcome->done && std::chrono::steady_clock::now() < until)
      outcome->changed.wait_until(outcome->lock, until);
    return outcome->answered ? outcome->result : RESERVATION_UNKNOWN_OUTCOME;
  };
  std::optional<int32_t> sent = forward();
  // The job of a job command file was handed over just before; the central manager may not
  // have taken its steps in yet. Refused for that (nothing made), the request goes again.
  const auto arrival_end =
      std::chrono::steady_clock::now() + std::chrono::seconds(ScheddReservationRequests::JOB_ARRIVAL_S);
  // An empty sent compares unequal to the code, so a missing central manager ends the loop too.
  // With 30 s and a pause of 500 ms there are at most 60 resends, fewer as each forward takes time
  // itself. The deadline is tested before a resend, so one begun just in time may still wait its
  // full WAIT_S.
  while (sent == RESERVATION_STEP_NOT_EXIST && request->job_command_file.length() > 0 &&
         std::chrono::steady_clock::now() < arrival_end) {
    dprintfx(D_ALWAYS, "RES: MakeReservation: step %s of request %s is not known to the central manager yet; "
             "the request is sent again.\n", request->job_step.c_str(), id.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(ScheddReservationRequests::JOB_ARRIVAL_PAUSE_MS));
    sent = forward();
  }
  if (!sent) {
    dprintfx(D_ALWAYS, "RES: MakeReservation: request %s cannot be sent: no central manager.\n",
             id.c_str());
    return answer(RESERVATION_NO_SCHEDD, "");
  }
  const int32_t result = *sent;
  if (result == 0)
    dprintfx(D_ALWAYS, "RES: MakeReservation: reservation %s is made.\n", id.c_str());
  else
    dprintfx(D_ALWAYS, "RES: MakeReservation: reservation %s is not made: %d (%s).\n", id.c_str(),
             result, reservation_rc(result));
  answer(result, result == 0 ? id : std::string());
}

// ---- 123 to the central manager ----

MakeReservationOutboundTransaction::MakeReservationOutboundTransaction(
    std::shared_ptr<VtMakeReservationParms> request, std::shared_ptr<Outcome> outcome)
    : OutboundTransAction(VT_RESERVATION_MAKE, VT_STREAM_SOCKET),
      _request(std::move(request)),
      _outcome(std::move(outcome)) {}

MakeReservationOutboundTransaction::~MakeReservationOutboundTransaction() {
  // Never delivered: the waiting request learns it at once.
  MutexGuard g(_outcome->lock);
  // Harmless after an answer: answered and result are left alone, so the waiting side still reads
  // what the central manager said.
  _outcome->done = true;
  _outcome->changed.notify_all();
}

void MakeReservationOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void MakeReservationOutboundTransaction::do_command() {
  VtStream* s = stream();
  // Stays 0 on each early return, and done is not set there either: the handler goes on waiting
  // while reInit decides about another attempt.
  _status = 0;
  if (!s) return;
  s->encode();
  Element* e = _request.get();
  if (!s->route(e) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "RES: MakeReservation: request %s cannot be sent to the central manager.\n",
             _request->reservation_id().c_str());
    return;
  }
  s->decode();
  int32_t result = RESERVATION_UNKNOWN_OUTCOME;
  if (!s->skiprecord() || !s->route(result)) {
    dprintfx(D_ALWAYS, "RES: MakeReservation: the central manager gave no answer for request "
             "%s.\n", _request->reservation_id().c_str());
    return;
  }
  _status = 1;
  // The answer and done change under one hold of the lock, so the waiting side cannot see done
  // without the result that belongs to it.
  MutexGuard g(_outcome->lock);
  _outcome->answered = true;
  _outcome->result = result;
  _outcome->done = true;
  _outcome->changed.notify_all();
}

// Returns 1 to send again and 0 to give up. With MAX_ATTEMPTS at 5, attempt 4 still leads to a
// fifth one and attempt 5 ends it.
int MakeReservationOutboundTransaction::reInit(int attempt) {
  MutexGuard g(_outcome->lock);
  if (_outcome->answered) return 0;
  if (attempt >= ScheddReservationRequests::MAX_ATTEMPTS) return 0;
  dprintfx(D_ALWAYS, "RES: MakeReservation: request %s is sent again (attempt %d).\n",
           _request->reservation_id().c_str(), attempt + 1);
  return 1;
}

// The lock is released before the base class runs, in case that ends in our destructor, which
// takes the same lock.
void MakeReservationOutboundTransaction::dequeued() {
  {
    MutexGuard g(_outcome->lock);
    _outcome->done = true;
    _outcome->changed.notify_all();
  }
  OutboundTransAction::dequeued();
}
