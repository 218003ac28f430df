// backfill/ReservationAllocation.h: a reservation window in the backfill model's time line.
// The allocation holds a reference on its reservation and on each reserved machine; it
// starts at the reservation's (or the occurrence's) start less the reservation's setup
// lead, so that its claim covers the set-up too, and ends at start + duration.
#pragma once

#include <vector>

#include "cm/backfill/ResourceConsumers.h"

class cmKtPartition;
class cmMachine;
class cmReservation;

class ReservationAllocation : public ResourceAllocation {
 public:
  // start: the reservation's start, or its occurrence's; occurrence -1 for a one-time one.
  ReservationAllocation(cmReservation* reservation, long start, int32_t occurrence);
  ~ReservationAllocation() override;

  // start + the reservation's duration, 2147483647 on overflow.
  long expectedEndTime() override;
  // The start less the reservation's setup lead (its start less its setup time).
  long getStartTime() override;
  // A consumer that does not own the allocation, with its end at this moment.
  ResourceUpdatingContainer* createResourceUpdatingContainer() override;
  // The reservation id.
  const char* name() override;

  cmReservation* reservation;
  std::vector<cmMachine*> machines;   // one reference each
  cmKtPartition* partition = nullptr;
  int32_t occurrence;
  bool kept = false;   // lasts across passes (set by the reservations' lifecycle)
};

// A reservation's hold on its machines in the model's counters (each machine's reservation
// counter held at 1): over the current range of virtual spaces (virtual forms), or in the
// real amounts with V0 up to the range's last (real forms). Each takes the machines' write
// locks in the vector's order. A Ketra partition's hold is not counted (no Ketra model).
namespace ReservationResources {
void decreaseVirtualResourcesWithLockingBy(ReservationAllocation* allocation);
void increaseVirtualResourcesWithLockingBy(ReservationAllocation* allocation);
void decreaseRealResourcesWithLockingBy(cmReservation* reservation);
void increaseRealResourcesWithLockingBy(cmReservation* reservation);
}  // namespace ReservationResources
