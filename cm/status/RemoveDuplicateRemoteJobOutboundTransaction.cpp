/*
 * Sends a schedd one job id and succeeds only on an ack of 1; a failed send, an unreadable ack or
 * another value sets _status to 0. reInit limits the retries by a count alone, without asking
 * whether the schedd is up. A machine reference is held for the object's lifetime.
 */
#include "status/RemoveDuplicateRemoteJobOutboundTransaction.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/cmMachine.h"

RemoveDuplicateRemoteJobOutboundTransaction::RemoveDuplicateRemoteJobOutboundTransaction(cmMachine* schedd,
                                                                                         const string& job_id)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET), _schedd(schedd), _job_id(job_id) {
  if (_schedd) _schedd->get_ref("RemoveDuplicateRemoteJobOutboundTransaction");
}

RemoveDuplicateRemoteJobOutboundTransaction::~RemoveDuplicateRemoteJobOutboundTransaction() {
  if (_schedd) _schedd->rel_ref("RemoveDuplicateRemoteJobOutboundTransaction");
}

void RemoveDuplicateRemoteJobOutboundTransaction::do_command() {
  static const char* const who = "virtual void RemoveDuplicateRemoteJobOutboundTransaction::do_command()";
  VtStream* s = stream();
  const char* host = _schedd ? _schedd->name().c_str() : "";
  if (!s) {
    _status = 0;
    return;
  }
  s->encode();
  if (!s->route(_job_id) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", who, host);
    _status = 0;
    return;
  }
  int32_t ack = -1;
  s->decode();
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", who, host);
    _status = 0;
    return;
  }
  // A readable answer is not enough: an ack of 0, for example, is logged and fails the transaction
  // as a broken exchange does.
  if (ack != 1) {
    dprintfx(D_ALWAYS, "%s: The schedd on %s answered %d for job %s.\n", who, host, ack, _job_id.c_str());
    _status = 0;
  }
}

int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int) {
  static const char* const who = "virtual int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int)";
  // The count rises before the comparison, so the call that brings _attempts to ATTEMPT_LIMIT
  // still returns 1, and the next one logs and returns 0.
  if (++_attempts <= ATTEMPT_LIMIT) return 1;
  dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n", who, _job_id.c_str(),
           _schedd ? _schedd->name().c_str() : "");
  return 0;
}
