// reservation/ReservationOrders.h: the central manager's orders to a reservation's schedd
// (the machine its schedd host names): 124 the whole reservation after a change of
// substance, 125 the end or cancellation of a reservation or of some of its occurrences
// (docs/wire.md, "Reservation orders to schedds"). Each holds one reference on its
// reservation until it is destroyed, so an order sent after the reservation left the
// indexes still carries it whole; its fields are read when the order is sent.
#pragma once

#include "net/OutboundTransAction.h"

class Reservation;
class cmReservation;

class ChangeReservationOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 124;
  explicit ChangeReservationOutboundTransaction(cmReservation* reservation);
  ~ChangeReservationOutboundTransaction() override;
  // Sent without the run-control token: a schedd that is slow to answer holds up no one.
  void set_thread_control() override;
  void do_command() override;
  cmReservation* reservation() const { return _reservation; }

 private:
  cmReservation* _reservation;
};

class RemoveReservationOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 125;
  explicit RemoveReservationOutboundTransaction(Reservation* reservation);
  ~RemoveReservationOutboundTransaction() override;
  void set_thread_control() override;
  void do_command() override;
  Reservation* reservation() const { return _reservation; }

 private:
  Reservation* _reservation;
};

// Build the order, set its delivery settings (3, 2) and queue it to the reservation's
// schedd; 1 queued, 0 when the schedd host names no machine (logged).
int sendReservationDataOrder(cmReservation* reservation);
int sendReservationRemoveOrderTo(Reservation* reservation);

// Installs the two orders as ReservationPaths' send_data and send_remove_order.
void installReservationOrders();
