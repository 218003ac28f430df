// The installed entry of machines into the reservations that name them.
#include "cm/model/MachineReservationEntry.h"

#include <atomic>

namespace {
std::atomic<MachineReservationEntry*> installed{nullptr};
}  // namespace

MachineReservationEntry* machine_reservation_entry() { return installed.load(); }
void installMachineReservationEntry(MachineReservationEntry* entry) { installed.store(entry); }
