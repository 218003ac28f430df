// backfill/HardReservationScheduling.h: the backfill scheduler's side of what the
// reservations ask of it (reservation/ReservationScheduling.h), installed while a Hard
// scheduler lives.
#pragma once

#include "cm/reservation/ReservationScheduling.h"

class Hard;

class HardReservationScheduling : public ReservationScheduling {
 public:
  explicit HardReservationScheduling(Hard* hard) : _hard(hard) {}

  int change_reserved_machine_status(cmReservation* r, int status) override;
  int cancel_reservation(cmReservation* r) override;
  string preemptInvadingSteps(cmReservation* r) override;
  bool allocationResources(cmReservation* r, int64_t start, SimpleVector<string>& hosts,
                           cmKtPartition*& partition) override;
  bool keepAlternate(cmReservation* r, int64_t start, int32_t occurrence, const SimpleVector<string>& hosts) override;
  string reservationInVirtualSpace(int vspace) override;
  int machinesForStep(cmStep* step, SimpleVector<cmMachine*>& machines) override;

 private:
  Hard* _hard;
};
