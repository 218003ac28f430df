/*
 * Sends a schedd a list of clusters, or only a flag when there are none, and waits for its ack.
 * After a failure reInit grants another try only while the schedd is marked up. The object holds a
 * reference on the machine from construction to destruction, so the pointer stays usable across
 * retries.
 */
#include "status/RefetchJobsOutboundTx.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/cmMachine.h"

RefetchJobsOutboundTx::RefetchJobsOutboundTx(cmMachine* schedd)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET), _schedd(schedd) {
  if (_schedd) _schedd->get_ref("RefetchJobsOutboundTx");
}

RefetchJobsOutboundTx::~RefetchJobsOutboundTx() {
  if (_schedd) _schedd->rel_ref("RefetchJobsOutboundTx");
}

void RefetchJobsOutboundTx::do_command() {
  static const char* const who = "virtual void RefetchJobsOutboundTx::do_command()";
  VtStream* s = stream();
  const char* host = _schedd ? _schedd->name().c_str() : "";
  if (!s) {
    _status = 0;
    return;
  }
  s->encode();
  // With two clusters the record is flag 1 followed by the list; with none it is flag 0 alone, so
  // the flag tells the receiver whether a list follows.
  int32_t flag = _clusters.size() > 0 ? 1 : 0;
  if (!s->route(flag) || (flag && !_clusters.route(*s)) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", who, host);
    _status = 0;
    return;
  }
  int32_t ack = -1;
  s->decode();
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", who, host);
    _status = 0;
  }
}

int RefetchJobsOutboundTx::reInit(int) {
  static const char* const who = "virtual int RefetchJobsOutboundTx::reInit(int)";
  const char* host = _schedd ? _schedd->name().c_str() : "";
  dprintfx(D_ALWAYS, "%s: Failed to send tranaaction to schedd on %s.\n", who, host);
  if (!_schedd) return 0;
  dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", who, host);
  _schedd->readLock(who);
  dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", who, host);
  // Copied under the read lock, so the lock is gone before the result is logged and returned.
  bool up = _schedd->flag_is_set(cmMachine::SCHEDD_UP);
  _schedd->unlock(who);
  dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", who, host);
  if (!up) {
    dprintfx(D_ALWAYS, "%s: Schedd on %s is down. transaction will not be retried.\n", who, host);
    return 0;
  }
  return 1;
}
