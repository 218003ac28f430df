// orders/SendAllJobsCommand.h: the orders a schedd gets when it (re)connects, queued on its
// schedd queue by cmMachine::schedd_reset:
//   SendAllReservationsOutboundTransaction (131)  exchange of the reservation lists
//   SendAllJobsCommand (25)                       send all your jobs; the reply carries them
//   EnableNegotiatorQueueOutboundTransaction (118) you may send to the central manager again
// Each holds a reference on the schedd machine. A failed attempt is retried, with a
// growing pause, while the schedd is up and at most RETRY_LIMIT times.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "net/OutboundTransAction.h"

class VtStream;
class cmMachine;

class ScheddResetOrder : public OutboundTransAction {
 public:
  static constexpr int RETRY_LIMIT = 5;
  static constexpr int MAX_RETRY_DELAY_MS = 60000;

  ScheddResetOrder(int code, cmMachine* schedd);
  ~ScheddResetOrder() override;

  int retryDelayMs(int attempt, int queue_delay_ms) override;
  cmMachine* schedd() const { return _schedd; }
  int retryCount() const { return _retry_count; }

 protected:
  // Counts a failed attempt: true while another one is allowed (logged when not).
  bool retryAllowed(const char* name);
  const char* scheddName() const;

  cmMachine* _schedd;
  int32_t _retry_count = 0;
};

class SendAllJobsCommand : public ScheddResetOrder {
 public:
  static constexpr int CODE = 25;
  static constexpr int REMOTE_CODE = 181;   // after a remote schedd reset

  explicit SendAllJobsCommand(cmMachine* schedd, int code = CODE);
  void do_command() override;
  // Schedd still up: its steps are marked for verification again and 1 is answered.
  int reInit(int attempt) override;
  // Given up: the send-all is no longer in flight, so that the schedd's next reset sends
  // the order again.
  void dropped() override;

 private:
  // The refetch order (116) to the same schedd naming the active scale-across clusters;
  // not queued when there is none.
  void queueRefetch();
};

class EnableNegotiatorQueueOutboundTransaction : public ScheddResetOrder {
 public:
  static constexpr int CODE = 118;
  static constexpr int REMOTE_CODE = 182;

  explicit EnableNegotiatorQueueOutboundTransaction(cmMachine* schedd, int code = CODE);
  void do_command() override;
  int reInit(int attempt) override;
};

// The exchange of reservation lists. The reservation layer installs the exchange
// (installExchange); without one the schedd's list is read and dropped, and the answer is
// the empty list. A schedd of protocol 132 or lower is only prompted.
class SendAllReservationsOutboundTransaction : public ScheddResetOrder {
 public:
  static constexpr int CODE = 131;
  static constexpr int FULL_EXCHANGE_VERSION = 133;
  // Receives the schedd's list and sends the answer on the stream (decoding when called),
  // the record's end left to the caller: 1 done, 0 a stream failure.
  using Exchange = int (*)(VtStream& stream, const string& schedd_host);
  static void installExchange(Exchange exchange);
  static Exchange installedExchange();

  explicit SendAllReservationsOutboundTransaction(cmMachine* schedd);
  void do_command() override;
  int reInit(int attempt) override;
  // Reservations received from the schedd and dropped by the last attempt.
  int dropped_reservations() const { return _dropped; }

 private:
  int32_t _dropped = 0;
  bool _refused = false;
};
