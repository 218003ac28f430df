// The make request of vtmkres through this schedd (docs/wire.md, "The schedd's
// reservations"): a command of this host sends its VtMakeReservationParms (123) on the local
// socket or, with a MUNGE credential, over TCP. The schedd fills the owner and the
// administrator flag from the credential that proves the requester (never from the record),
// the owning group when the command gave none (the requester's primary group), its own host
// as schedd host, the submitting host, and the next reservation number, which is on disk
// before the request goes on. It then forwards the record to the central manager (123) and
// answers the command with the central manager's result and the reservation id.
//
// A forward whose answer is lost (the connection failed after the record was sent, or
// before) is sent again, up to MAX_ATTEMPTS: the central manager answers a request it has
// already made with 0. A forward given up, or not answered within WAIT_S, answers -5 (the
// outcome cannot be told).
//
// A request from a job command file (vtmkres -f: job_command_file names it) that the central
// manager refuses because it does not know the step yet is sent again every
// JOB_ARRIVAL_PAUSE_MS for JOB_ARRIVAL_S at most: the job was handed over just before the
// request, and the central manager takes in new jobs apart from the hand-over's answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"
#include "sync/Mutex.h"

class CommandTable;
class Job;
class PeerIdentity;
class VtMakeReservationParms;

namespace ScheddReservationRequests {
constexpr int MAX_ATTEMPTS = 5;
constexpr int WAIT_S = 100;
constexpr int JOB_ARRIVAL_S = 30;
constexpr int JOB_ARRIVAL_PAUSE_MS = 500;
// Writes the entry of 123 (any proven user, as the uid the connection proves).
void fill(CommandTable& table);
// Fills what the schedd vouches for: owner, administrator flag, owning group when empty,
// schedd host, submit host, reservation number. 0, or a reservation result code (why).
int fillFromRequester(VtMakeReservationParms& r, const PeerIdentity& peer,
                      const std::string& schedd_host, int32_t number, std::string& why);

// The reservation a step asks for while the request that makes it is on its way.
constexpr const char* MAKERES = "MAKERES";
// The reservation fields of a submission: no step comes bound (its reservation id and
// binding method are cleared; the central manager binds a step that asks for a reservation
// once its owner may use it). The job command file of a reservation request (vtmkres -f,
// vtchres -f) comes with its steps asking for MAKERES: then every step of the job asks for
// it, and the make binds them all. True for such a job; another keeps its steps' requests.
bool takeSubmittedReservationFields(Job& job);
}  // namespace ScheddReservationRequests

// 123 from a command: one routed VtMakeReservationParms; answered with the result and the
// reservation id (send_make_reservation_answer).
class MakeReservationRequestCommand : public InboundTransAction {
 public:
  MakeReservationRequestCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 123 to the central manager: the record, then the end of the record; the central
// manager answers one int (0 made or made already, else a negative result code).
class MakeReservationOutboundTransaction : public OutboundTransAction {
 public:
  // What the waiting request learns.
  struct Outcome {
    Mutex lock;
    std::condition_variable_any changed;
    bool answered VT_GUARDED_BY(lock) = false;   // the central manager answered
    bool done VT_GUARDED_BY(lock) = false;       // the forward is over, answered or not
    int32_t result VT_GUARDED_BY(lock) = -5;     // the answer (else: outcome unknown)
  };

  MakeReservationOutboundTransaction(std::shared_ptr<VtMakeReservationParms> request,
                                     std::shared_ptr<Outcome> outcome);
  ~MakeReservationOutboundTransaction() override;
  void do_command() override;
  void set_thread_control() override;
  // Another attempt while no answer was read.
  int reInit(int attempt) override;
  void dequeued() override;

 private:
  std::shared_ptr<VtMakeReservationParms> _request;
  std::shared_ptr<Outcome> _outcome;
};
