/*
 * Sends an empty record; status 0 means no stream or a failed write.
 */
#include "cm/orders/VerifyJobsOutboundTransaction.h"

#include "core/VtStream.h"

void VerifyJobsOutboundTransaction::do_command() {
  VtStream* s = stream();
  _status = s && s->endofrecord(1) ? 1 : 0;
}
