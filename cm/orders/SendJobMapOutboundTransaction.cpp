/*
 * Sends a schedd the job map and credential map of one job and waits for its acknowledgement. The
 * order owns both buffers from construction to destruction, so a repeated attempt can route them
 * again. do_command writes the fields in a fixed order through routeBuffer and reports success
 * only once the answer has arrived; reInit limits the repeats.
 */
#include "cm/orders/SendJobMapOutboundTransaction.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "cm/model/cmMachine.h"

namespace {

const char* const WHO = "virtual void SendJobMapOutboundTransaction::do_command()";

// Frees the contents first and then the datum itself, so the datum must have come from new. Null
// is accepted, and the caller's pointer is cleared.
void free_map(datum*& d) {
  if (!d) return;
  datum_free(*d);
  delete d;
  d = nullptr;
}

}  // namespace

SendJobMapOutboundTransaction::SendJobMapOutboundTransaction(cmMachine* schedd, datum* job_map, datum* cred_map,
                                                             const string& cluster, const string& job_id)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET),
      _schedd(schedd),
      _job_map(job_map),
      _cred_map(cred_map),
      _cluster(cluster),
      _job_id(job_id) {
  if (_schedd) _schedd->get_ref("SendJobMapOutboundTransaction");
}

SendJobMapOutboundTransaction::~SendJobMapOutboundTransaction() {
  free_map(_job_map);
  free_map(_cred_map);
  if (_schedd) _schedd->rel_ref("SendJobMapOutboundTransaction");
}

// The flag goes first so that the receiver knows whether a buffer follows. A null buffer sends
// only 0 and counts as success. Both message arguments are printf formats that must take three
// strings: WHO, the host and the job id.
bool SendJobMapOutboundTransaction::routeBuffer(VtStream& s, datum* buffer, const char* flag_failure,
                                                const char* buffer_failure) {
  const char* host = _schedd ? _schedd->name().c_str() : "";
  int32_t flag = buffer ? 1 : 0;
  if (!s.route(flag)) {
    dprintfx(D_ALWAYS, flag_failure, WHO, host, _job_id.c_str());
    return false;
  }
  if (buffer && !s.route(*buffer)) {
    dprintfx(D_ALWAYS, buffer_failure, WHO, host, _job_id.c_str());
    return false;
  }
  return true;
}

void SendJobMapOutboundTransaction::do_command() {
  VtStream* s = stream();
  const char* host = _schedd ? _schedd->name().c_str() : "";
  // Failure is assumed from the start, so each early return below reports it without setting the
  // status again.
  _status = 0;
  if (!s) return;
  s->encode();
  if (!s->route(_cluster)) {
    dprintfx(D_ALWAYS, "%s: SA: Failed to route cluster name, %s, to Schedd on %s for job %s.\n", WHO,
             _cluster.c_str(), host, _job_id.c_str());
    return;
  }
  if (!s->route(_job_id)) {
    dprintfx(D_ALWAYS, "%s: SA: Failed to route job id to Schedd on %s for job %s.\n", WHO, host, _job_id.c_str());
    return;
  }
  // The job map must go before the credential map, and a failure in the first keeps the second
  // from being sent.
  if (!routeBuffer(*s, _job_map, "%s: SA: Failed to route job map flag to Schedd on %s for job %s.\n",
                   "%s: SA: Failed to route job map buffer to Schedd on %s for job %s.\n") ||
      !routeBuffer(*s, _cred_map, "%s: SA: Failed to route cred map flag to Schedd on %s for job %s.\n",
                   "%s: SA: Failed to route cred map buffer to Schedd on %s for job %s.\n"))
    return;
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: SA: Failed to route to Schedd on %s for job %s.\n", WHO, host, _job_id.c_str());
    return;
  }
  int32_t ack = -1;
  s->decode();
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS, "%s: SA: Failed to receive ack from Schedd on %s for job %s.\n", WHO, host, _job_id.c_str());
    return;
  }
  _status = 1;
}

// With ATTEMPT_LIMIT at 3, the first three failures return 1 and the fourth returns 0, which makes
// four sends in all. Whether the schedd is up is not checked.
int SendJobMapOutboundTransaction::reInit(int) {
  static const char* const who = "virtual int SendJobMapOutboundTransaction::reInit(int)";
  const char* host = _schedd ? _schedd->name().c_str() : "";
  if (++_attempts <= ATTEMPT_LIMIT) {
    dprintfx(D_ALWAYS, "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, will retry. Retry "
                       "count = %d.\n", who, host, _job_id.c_str(), _attempts);
    return 1;
  }
  dprintfx(D_ALWAYS, "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, %d times, Giving up.\n",
           who, host, _job_id.c_str(), _attempts);
  return 0;
}
