// reservation/cmReservation.h: the central manager's advance reservation: the core
// library's Reservation with what scheduling adds (the bound steps' indexes, the reserved
// machines' index and bit map, the owner's user and group records whose reservation
// counters it occupies). A recurring reservation runs through the timer queues as its
// first occurrence, an occurrence copy (a second cmReservation).
//
// Lock order: "Update Queues", "global_reservation_path.lock", the reservation's lock
// (Reservation::lock), then "reswaitpath.lock" or "resrunningstepspath.lock", step and
// machine locks; a step's write lock is never taken while the reservation's lock is held.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/BitArray.h"
#include "core/SimpleVector.h"
#include "core/string.h"
#include "model/Reservation.h"
#include "util/BTreeManager.h"

class GroupRec;
class UserRec;
class cmKtPartition;
class cmMachine;
class cmStep;

class cmReservation : public Reservation {
 public:
  // Reservations that are not occurrence copies and hold their counter units (from
  // initializeCM until they enter CANCEL or COMPLETE).
  static int32_t cur_total_reservations;

  // Logs "RES: A new cmReservation object has been created.\n".
  cmReservation();
  // The same with the base data copied from a received reservation.
  explicit cmReservation(const Reservation& received);
  // An empty reservation with the id (tests and the timeline's own records).
  explicit cmReservation(const char* id);

  using Reservation::to_string;
  // The base text, then "\t RES: reservation_bitmap = ...", "\t RES: resnodespath.count() =
  // ...", "\t RES: reswaitpath.count() = ...", "\t RES: resrunningstepspath.count() = ...".
  string& to_string(string& out) override;
  // Base data from other, then user and group records cleared, include-first-occurrence set;
  // logs "RES: set cmReservation date from %s\n".
  void setData(Reservation* other) override;

  // Takes the reservation into the counters: looks up the schedd machine, keeps the records
  // (null: the central manager's records of the owner and group, created when unknown) and
  // adds 1 to the user's, the group's and the cluster's cur_total_reservations. Never for
  // an occurrence copy.
  void initializeCM(UserRec* user, GroupRec* group);
  // Gives the counter units back (the reservation enters CANCEL or COMPLETE); once, and
  // only for a reservation that took them.
  void releaseCounters(const char* label);
  bool holdsCounters() const { return _counted; }
  // Moves the reservation to a new owner and/or group (empty: unchanged); the counter unit
  // moves with it when the reservation holds a record.
  void changeReservationOwnerGroup(const string& new_owner, UserRec* user, const string& new_group, GroupRec* group);
  // Takes shared provisioning machines off the server list (called on entering SETUP; the
  // caller holds "serverpath" for write before "Update Queues").
  void updateProvisionNode();
  // Writes every reservation's text of global_reservation_path (index order, each followed
  // by an empty line) to the file, only when the dump category (D_DUMP) is on.
  static void print_cmReservation(const char* file);
  // The same texts to an open file, whatever the category.
  static void writeReservations(FILE* f);

  // The current occurrence copy of a recurring reservation, null when none.
  cmReservation* current_occurrence() const;
  // Replaces the first occurrence by a new occurrence copy with the occurrence id (-1:
  // none); 0, or -1 when the copy could not be created.
  int createFirstOccurrence(int occurrence_id);

  static const char* stateName(int s) { return reservation_state(s); }
  bool isKtReservation() const { return kt_reservation; }
  bool occurrenceAffected(int occurrence_id) const;

  // ---- the lifecycle (ReservationQueues.cpp, ReservationSetup.cpp; callers hold "Update
  // Queues") ----
  // Stores the state and applies its side effects: reserved machines (SETUP, ACTIVE), the
  // set-up, the machines freed (ACTIVE_SHARED, COMPLETE), counter units given back and the
  // model's hold freed (CANCEL); an unknown state is stored and logged.
  void setReservationStatus(int new_state) override;
  // Checks the reserved machines (one cmMachine::RESAvailability verdict per reserved node
  // name), preempts the invading steps and queues the set-up mail when anything stands in
  // the way.
  void setupReservation();
  // The ids of the nonpreemptable steps that would run into the window, each followed by
  // "\n"; the preemptable ones are preempted.
  string preemptInvadingSteps();
  // Queue the mails 2544-800/801 (machines, Ketra text, invading steps) and 2544-808/809;
  // the caller holds the reservation's read lock. Sent once "Update Queues" is released.
  using Reservation::setupErrorMail;
  virtual void setupErrorMail(SimpleVector<int32_t>& availability, const string& invading, const string& kt);
  void modeResetMail(int old_mode) override;

  // ---- bound steps (step binding; callers hold "Update Queues") ----
  void bind_step(cmStep* step);
  void enqueue_step(cmStep* step);
  void dequeue_step(cmStep* step);
  void unbind_step(cmStep* step);
  void unbind_all_steps();

  // ---- reserved machines (machine selection; under the reservation's write lock) ----
  // Adds the machine: its name to reserved_nodes, the machine to resnodespath (one
  // reference) and its bit to reservation_bitmap.
  void addMachine(cmMachine* machine);
  void addMachines(const SimpleVector<string>& names);
  void addMachines(const SimpleVector<cmMachine*>& machines);
  void removeMachine(cmMachine* machine, bool keep_name);
  void removeMachines(const SimpleVector<cmMachine*>& machines);
  void removeAllMachines();
  void replaceMachines(const SimpleVector<cmMachine*>& machines);
  // The reserved machines in resnodespath order (no references taken).
  SimpleVector<cmMachine*> machineList();
  int checkKtResources();

  // ---- data ----
  BTreeManager<cmStep, cmStep> reswaitpath;            // bound idle-like steps, step_prio_compare
  BTreeManager<cmStep, cmStep> resrunningstepspath;    // bound starting or running steps, step_compare
  BTreeManager<cmMachine, cmMachine> resnodespath;     // reserved machines, machine_index_compare
  BitArray reservation_bitmap;                         // one bit per reserved machine index
  UserRec* user_rec = nullptr;
  GroupRec* group_rec = nullptr;
  cmMachine* schedd_machine = nullptr;
  bool include_first_occurrence = true;
  bool kt_reservation = false;
  cmKtPartition* kt_partition = nullptr;               // null: no Ketra partition reserved
  SimpleVector<int32_t> affected_occurrences{0, 5};    // the occurrences a cancellation hits

 protected:
  ~cmReservation() override;

 private:
  void init_indexes();
  bool _counted = false;   // holds its counter units
};
