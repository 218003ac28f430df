/*
 * Reads the record's end from the stream; _status becomes 1 on success, 0 on failure or without a
 * stream.
 */
#include "status/VerifyJobsOutboundTransaction.h"

#include "net/VtStream.h"

void VerifyJobsOutboundTransaction::do_command() {
  VtStream* s = stream();
  _status = s && s->endofrecord(1) ? 1 : 0;
}
