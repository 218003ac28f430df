// usercmd/MakeReservationInboundTransaction.h: MakeReservation (123), a new advance
// reservation. Only a schedd sends it (ROLE_SCHEDD), for a requester whose identity it
// proved; the request's schedd host must be the sending machine, and its owner, owning
// group and administrator flag are the schedd's, filled from that requester's credential.
// Answer: one int (0 the reservation exists, also for a repeated request; otherwise a
// negative reservation result code, reservation_rc) and the end of the record.
//
// The frame takes "Cloudserverpath" (read), "serverpath" (read), "Update Queues" (write)
// and "JobStartPreemptCollection" (write), with the backfill pass's fast-path interruption
// off, runs the checks, the limits, the resource selection (ReservationResourceSelection)
// and the creation, each while everything before it answered 0, removes what the selection
// added to the backfill model, and releases the locks in the reverse order. A new
// reservation is admitted before the answer: a failed admission takes it away again (its
// units released, its machines freed) and answers -3.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "util/Vector.h"

#include "cm/usercmd/ReservationResourceSelection.h"
#include "cm/usercmd/UserCommand.h"

class GroupRec;
class RecurringSchedule;
class UserRec;
class cmReservation;
class cmStep;

class MakeReservationInboundTransaction : public UserCommand {
 public:
  MakeReservationInboundTransaction(VtStream& stream, Machine* machine);
  ~MakeReservationInboundTransaction() override;

  void do_command() override;

  // The request read (0) or not (-1); a request whose schedd host is not the sending
  // machine is refused here as well (-1, logged).
  int receiveRequestfromSchedd();
  // The request's fields against the clock and the configuration; 0 or a result code.
  int checkRequest();
  // The cluster's, the owner's and the owning group's limits; completes the expiration of
  // a recurring request. 0 or a result code.
  int checkLimits();
  // The resource selection (ReservationResourceSelection): 0 or a result code.
  int prepareResourceSpaceForSelectResources();
  int selectMachines();
  int selectKetraResources();
  // Creates, counts and admits the reservation, binds the steps of a request by job step
  // and sends the reply 0; -3 (nothing left behind) when it cannot be created or admitted.
  int makeReservation();

  // The clock the checks read (seconds since the epoch); tests set it.
  static int64_t (*now)();
  // The admission of a new reservation (enqueue_reservation of the reservations'
  // lifecycle); tests set it.
  static bool (*admit)(cmReservation* r, bool restart, bool* failed);

  // ---- the request ----
  int64_t start_time = 0;
  int64_t duration = 0;
  int32_t node_kind = 0;
  int32_t number_of_nodes = 0;
  int32_t number_of_kt_cnodes = 0;
  Vector<string> node_list{0, 5};
  string job_step;
  int32_t mode = 0;
  Vector<string> users{0, 5};
  Vector<string> groups{0, 5};
  string owner;
  string vt_group;
  int32_t administrator = 0;
  string schedd_host;
  string submit_host;
  int32_t reservation_number = 0;
  RecurringSchedule* recurrence = nullptr;   // owned; null for a one-time reservation
  int64_t expiration = 0;
  int32_t provision_flag = 0;
  string machine_type;

  // ---- the transaction ----
  string reservation_id;   // schedd host + "." + number + ".r"
  int32_t rc = 0;
  bool duplicate_request = false;
  bool ketra_request = false;
  UserRec* user_rec = nullptr;
  GroupRec* group_rec = nullptr;
  cmStep* step = nullptr;   // the step of a request by job step (one reference)
  cmReservation* reservation = nullptr;   // the new reservation, once made
  ReservationResourceSelection selection;

 private:
  bool recurring() const { return recurrence != nullptr; }
  // Binds the steps of a request by job step to the new reservation.
  void bindSteps();
  void bindStep(cmStep* s, bool unbind_first);
  // One int and the end of the record.
  void reply(int32_t value);
  bool _replied = false;
};
