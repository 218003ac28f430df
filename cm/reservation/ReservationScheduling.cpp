// The installed implementation of what the reservations ask of the backfill scheduler.
#include "cm/reservation/ReservationScheduling.h"

#include <atomic>

namespace {
std::atomic<ReservationScheduling*> installed{nullptr};
}  // namespace

void installReservationScheduling(ReservationScheduling* s) { installed.store(s); }

void uninstallReservationScheduling(ReservationScheduling* s) {
  ReservationScheduling* expected = s;
  installed.compare_exchange_strong(expected, nullptr);
}

ReservationScheduling* reservationScheduling() { return installed.load(); }
