/*
 * Asks a schedd to send jobs again, for named clusters if there are some. routeOrder writes the
 * body, do_command leaves the exchange to sendAndReadAck and ignores the value of the answer, and
 * reInit decides on a retry from the schedd's up flag.
 */
#include "cm/orders/RefetchJobsOutboundTx.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "cm/model/cmMachine.h"

RefetchJobsOutboundTx::RefetchJobsOutboundTx(cmMachine* schedd)
    : ScheddAckOutboundTransaction(CODE, schedd, "RefetchJobsOutboundTx") {}

bool RefetchJobsOutboundTx::routeOrder(VtStream& s) {
  // Tells the reader whether a list follows: two clusters give 1 and then the list, none gives a
  // lone 0.
  int32_t flag = _clusters.size() > 0 ? 1 : 0;
  return s.route(flag) && (!flag || _clusters.route(s));
}

void RefetchJobsOutboundTx::do_command() {
  int32_t ack = -1;
  sendAndReadAck("virtual void RefetchJobsOutboundTx::do_command()", ack);
}

int RefetchJobsOutboundTx::reInit(int) {
  static const char* const who = "virtual int RefetchJobsOutboundTx::reInit(int)";
  const char* host = scheddName();
  dprintfx(D_ALWAYS, "%s: Failed to send tranaaction to schedd on %s.\n", who, host);
  // Without a machine there is no flag to read, so the order is not retried.
  if (!_schedd) return 0;
  dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", who, host);
  _schedd->readLock(who);
  dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", who, host);
  bool up = _schedd->flag_is_set(cmMachine::SCHEDD_UP);
  _schedd->unlock(who);
  dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", who, host);
  if (!up) {
    dprintfx(D_ALWAYS, "%s: Schedd on %s is down. transaction will not be retried.\n", who, host);
    return 0;
  }
  return 1;
}
