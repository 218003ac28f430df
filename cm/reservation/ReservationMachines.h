// reservation/ReservationMachines.h: the machines a reservation may hold for a window: the
// candidates gathered into RESserverpath (ReservationPaths) in RESmachine_prio_compare
// order, and the selections over them (by count, by host list, by count with names, by
// job step). Every vector returned is new and the caller's; none means no selection. The
// callers (the make and change transactions) hold "Update Queues" and have set the
// backfill model's current virtual-space range to the window before they gather.
#pragma once

#include "cm/model/cmMachine.h"
#include "core/SimpleVector.h"
#include "core/string.h"
#include "util/BTreeManager.h"

class cmReservation;
class cmStep;

// Empties RESserverpath and enters each machine of index (skipping those that miss the
// machine type, when one is given) whose level for [begin, end) is at least
// who_can_reserve. Answers the number of candidates.
int gatherMachinesAvailableForReservation(int32_t begin, int32_t end, cmReservation* existing,
                                          cmMachine::RESPrio who_can_reserve,
                                          BTreeManager<cmMachine, cmMachine>& index, const string& machine_type);
// The first n candidates of the last gathering.
SimpleVector<cmMachine*>* selectMachinesForReservation(int n);
// The machines of a host list ("all" or "free" alone: every candidate of a gathering over
// index); rc is set to -11 (unknown host), -12 (reservations not permitted) or -13 (not
// available) on a failure; unavailable hosts up to allowed are tolerated.
SimpleVector<cmMachine*>* selectMachinesForReservation(const SimpleVector<string>& hosts, int& rc, int32_t begin,
                                                       int32_t end, cmReservation* existing,
                                                       cmMachine::RESPrio who_can_reserve, int allowed,
                                                       BTreeManager<cmMachine, cmMachine>& index,
                                                       const string& machine_type);
// Exactly n candidates of the last gathering: mode below 1 without the named hosts,
// mode 1 or more with all of them first.
SimpleVector<cmMachine*>* selectMachinesForReservation(int n, const SimpleVector<string>& hosts, int mode);
// The machines the step could run on in the window the caller prepared; none for a Ketra
// step or without the backfill scheduler.
SimpleVector<cmMachine*>* selectMachinesForReservation(cmStep* step);

class ReservationIndex;
// The reservation layer's answers to the model; the frame installs it
// (installReservationIndex) before any thread reads it.
ReservationIndex* cmReservationIndexInstance();
