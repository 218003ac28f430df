// status/MoveSpoolJobsInboundTransaction.h: a schedd that took over the spool of a fenced
// schedd announces each moved job (156): job id, original schedd host, new schedd host.
// The job's steps become steps of the new schedd. Taken only from the new schedd.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "cm/status/InboundScheddTransAction.h"

class MoveSpoolJobsInboundTransaction : public InboundScheddTransAction {
 public:
  // Answers.
  enum : int32_t {
    MOVED = 1,
    NO_SUCH_JOB = 2,
    NEW_SCHEDD_UNKNOWN = 3,
    ORIGINAL_NOT_FENCED = 4,
    NEW_SCHEDD_FENCED = 5,
    NOT_FROM_NEW_SCHEDD = 6,   // the sender is not the new schedd
  };

  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;

 private:
  // Moves the job's steps to the new schedd; the answer.
  int32_t moveJob(cmMachine* to);
  // Writes the answer and ends the record.
  void answer(int32_t code);

  string _job_id;
  string _orig_schedd_host;
  string _schedd_host;
};
