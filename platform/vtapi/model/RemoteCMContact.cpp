/*
 * Carries out one contact with another cluster's central manager: it sends the contact record,
 * reads the answer on the same stream and flags the target's record when the contact is taken. A
 * failed send or missing answer leaves status 0 and calls no hook here, while a refusal ends with
 * status 1 and calls it at once. _failed_reported then keeps purge from reporting the same failure
 * again.
 */
#include "model/RemoteCMContact.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "sync/Thread.h"

void (*RemoteCMContactOutboundTransaction::_failedFcn)(VtMCluster*) = nullptr;

RemoteOutboundTransaction::RemoteOutboundTransaction(int code, int socket_type, VtMCluster* target,
                                                     const VtMClusterUsage& usage)
    : OutboundTransAction(code, socket_type), _target(target), _usage(usage) {
  // The reference keeps the target's record alive as long as the transaction; the destructor gives
  // it back under the same null test.
  if (_target) _target->get_ref("RemoteOutboundTransaction::RemoteOutboundTransaction");
}

RemoteOutboundTransaction::~RemoteOutboundTransaction() {
  if (_target) _target->rel_ref("RemoteOutboundTransaction::~RemoteOutboundTransaction");
}

RemoteCMContactOutboundTransaction::RemoteCMContactOutboundTransaction(VtMCluster* target,
                                                                       const VtMClusterUsage& usage,
                                                                       const string& from)
    : RemoteOutboundTransaction(CODE, VT_STREAM_SOCKET, target, usage), _from(from) {}

void RemoteCMContactOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void RemoteCMContactOutboundTransaction::do_command() {
  static const char* const who = "virtual void RemoteCMContactOutboundTransaction::do_command()";
  VtStream* s = stream();
  const char* name = target() ? target()->name().c_str() : "";
  int32_t kind = CONTACT_KIND, reserved = CONTACT_RESERVED;
  if (!s || !s->route(_from) || !s->route(_reserved) || !s->route(kind) || !s->route(reserved) ||
      !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Cannot send the contact to the central manager of cluster %s.\n", who, name);
    _status = 0;
    return;
  }
  // The stream turns to reading for the answer and, once that has come, back to writing.
  s->decode();
  int32_t answer = 0;
  if (!s->skiprecord() || !s->route(answer)) {
    dprintfx(D_ALWAYS, "%s: No answer to the contact from the central manager of cluster %s.\n", who, name);
    _status = 0;
    return;
  }
  s->encode();
  // Only 1 counts as taken; any other answer is a refusal.
  _taken = answer == 1;
  if (_taken) {
    if (target()) target()->set_flag(CLUSTER_CM_CONTACT);
    dprintfx(D_MUSTER, "%s: Contact with the central manager of cluster %s is established.\n", who, name);
  } else {
    dprintfx(D_ALWAYS, "%s: The central manager of cluster %s refused the contact (answer %d).\n", who, name,
             answer);
    _failed_reported = true;
    transactionFailed();
  }
  _status = 1;
}

void RemoteCMContactOutboundTransaction::purge() {
  if (_failed_reported) return;
  _failed_reported = true;
  transactionFailed();
}

void RemoteCMContactOutboundTransaction::transactionFailed() {
  if (_failedFcn && target()) _failedFcn(target());
}
