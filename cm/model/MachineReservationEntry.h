// model/MachineReservationEntry.h: what a machine's first startd report asks of the
// reservations (kept in the reservation layer): the reservations that name the machine
// take it among their machines. The reservation layer installs its one implementation;
// without one no reservation exists and nothing is entered.
#pragma once

#include <vector>

class cmMachine;
class cmReservation;

class MachineReservationEntry {
 public:
  virtual ~MachineReservationEntry() = default;
  // The reservations whose reserved node names hold the machine's name, a reference each.
  // The caller holds the machine's lock.
  virtual std::vector<cmReservation*> reservationsNaming(cmMachine* m) = 0;
  // The reservation takes the machine among its machines, then its reference is released.
  // The caller holds no machine or reservation lock.
  virtual void enterMachine(cmReservation* r, cmMachine* m) = 0;
};

MachineReservationEntry* machine_reservation_entry();
void installMachineReservationEntry(MachineReservationEntry* entry);
