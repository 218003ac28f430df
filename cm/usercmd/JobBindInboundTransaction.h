// usercmd/JobBindInboundTransaction.h: the bind request (126) of vtbind: bind the named jobs
// and steps to one reservation with a binding method, or unbind them from whatever
// reservation they are bound to or ask for. The reservation and the requester are checked
// and one int answered (0, or a reservation result code); each step is then checked on its
// own, rebound and queued again, and its schedd told (126 out).
#pragma once

#include <cstdint>

#include "core/string.h"

#include "cm/usercmd/UserCommand.h"

class cmReservation;
class VtBindParms;

class JobBindInboundTransaction : public UserCommand {
 public:
  JobBindInboundTransaction(VtStream& stream, Machine* machine);
  // Releases the reservation and taps the negotiator.
  ~JobBindInboundTransaction() override;

  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

  // The request once read and the requester proven: the checks and the answer (false:
  // refused, the answer sent), for tests.
  bool accept(const VtBindParms& parms);
  void perform();

  int32_t unbind = 0;
  string reservation_id;
  int32_t binding_method = 0;
  cmReservation* reservation = nullptr;   // one reference while set

 private:
  // The answer of the request's checks: 0, -17, -19 or -21.
  int32_t checkReservation();
};
