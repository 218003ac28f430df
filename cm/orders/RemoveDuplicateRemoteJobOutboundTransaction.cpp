/*
 * Sends a cancel order for one job id and bounds its retries. sendAndReadAck does the exchange,
 * do_command also clears _status when the answer is not 1, and reInit keeps its own count instead
 * of using the attempt number passed in.
 */
#include "cm/orders/RemoveDuplicateRemoteJobOutboundTransaction.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "cm/model/cmMachine.h"

RemoveDuplicateRemoteJobOutboundTransaction::RemoveDuplicateRemoteJobOutboundTransaction(cmMachine* schedd,
                                                                                         const string& job_id)
    : ScheddAckOutboundTransaction(CODE, schedd, "RemoveDuplicateRemoteJobOutboundTransaction"), _job_id(job_id) {}

void RemoveDuplicateRemoteJobOutboundTransaction::do_command() {
  static const char* const who = "virtual void RemoveDuplicateRemoteJobOutboundTransaction::do_command()";
  const char* host = scheddName();
  int32_t ack = -1;
  if (!sendAndReadAck(who, ack)) return;
  if (ack != 1) {
    dprintfx(D_ALWAYS, "%s: The schedd on %s answered %d for job %s.\n", who, host, ack, _job_id.c_str());
    _status = 0;
  }
}

int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int) {
  static const char* const who = "virtual int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int)";
  // Counted before the test: failures one to five return 1, the sixth makes 6 and returns 0, so at
  // most six sends.
  if (++_attempts <= ATTEMPT_LIMIT) return 1;
  dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n", who, _job_id.c_str(),
           scheddName());
  return 0;
}
