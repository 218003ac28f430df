// QuindleCkptParms: a startd's order to checkpoint one of its steps (94) as it travels;
// CkptOrderInboundTransaction, the base of the transaction that reads it; and
// getQuindleCkptTag, the tag of a job's current checkpoint file.
#pragma once

#include <cstdint>
#include <string>

#include "core/string.h"
#include "net/InboundTransAction.h"

class NetStream;

class QuindleCkptParms {
 public:
  // Order types: 0 and 1 checkpoint and let the step go on; 6 aborts the checkpoint
  // program running for the step; any other type also ends the step (-k).
  enum : int32_t { ABORT = 6 };

  // Reads or writes the fields in the stream's direction: 1, or 0 on failure.
  int route(NetStream& s);

  string step_id;
  string machine;            // the requesting startd's machine
  string job_id;             // the job's checkpoint directory
  int32_t action = 0;
  string argument;           // the text argument of the checkpoint program
  string user;               // the step's owner
  int32_t uid = -1;          // the owner's uid, as the startd knows it
  int32_t limit_exceeded = 0;
  string limit_name;
  int64_t soft_limit = -1;
  int64_t hard_limit = -1;
};

class CkptOrderInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  // Reads one order from the stream: 0 when read, -1 when not.
  int receiveData(QuindleCkptParms& parms);
};

// The tag of the job's current checkpoint: 0 or 1 for the newer (by modification time) of
// "<job_id>/ckpt_0" and "<job_id>/ckpt_1", the one that exists when only one does, -1 when
// neither exists. A checkpoint is written to the other file, so the current one stays whole
// until the next has been written.
int getQuindleCkptTag(const std::string& job_id);
