// vt_ckpt: a command's checkpoint request for one running step (257 "CkptRequest") to the
// schedd that holds the step (the host of its identifier), through QueryConnection; and
// the request's and answer's wire form, which the schedd reads and writes with the same
// class (docs/wire.md, "Checkpoints").
#pragma once

#include <cstdint>
#include <string>

class VtStream;

// What a failed request tells: its first field a heap text (null until set), which the
// caller frees with free().
struct VtCkptError {
  char* text = nullptr;
  int32_t reserved[8] = {};
};

// The command's request record.
struct CheckpointRequest {
  int32_t version = 0;          // VT_API_VERSION (410)
  char* step_id = nullptr;      // host.jobid.stepid (host: this machine when left out)
  int32_t ckpt_type = 0;        // what follows a successful checkpoint: 0 the step goes on,
                                // 1 it is removed, 2 it is put on user hold and vacated
  int32_t wait = 1;             // 1: wait for the outcome
  int32_t constant = 2;         // passed unchanged
  VtCkptError* error = nullptr; // where the text of a failure goes (may be null)
  int32_t ckpt_result = 0;      // after a waited request: nonzero when the checkpoint failed
  int32_t reserved[2] = {};
};

// 0: accepted (and when waiting, done; ckpt_result tells success); any other value: failed,
// with the text in the error record. Never 1: every outcome carries its status.
int vt_ckpt(CheckpointRequest* request);
// Nonzero when running on Norix: never here.
int vt_is_Norix();

// The request and the answer of 257.
class CkptRequestRecord {
 public:
  static constexpr int CODE = 257;
  static constexpr uint32_t MAX_STEP_ID = 1024;
  static constexpr uint32_t MAX_TEXT = 4096;
  enum Type : int32_t { CONTINUE = 0, TERMINATE = 1, HOLD = 2 };
  // The schedd's answer: 0 done (or, without wait, under way), -1 refused or failed.
  enum Result : int32_t { OK = 0, FAILED = -1 };
  // Seconds the schedd waits for a waited checkpoint's end; the command waits a little
  // longer for its answer.
  static constexpr int WAIT_S = 3600;
  static constexpr int ANSWER_S = WAIT_S + 60;

  // The request in the stream's direction: step id, type, wait. A step id past its bound,
  // a type outside 0 to 2 or a wait other than 0 and 1 fails the read: 1, or 0.
  int route(VtStream& s);
  // The answer as its own record (ended): result, checkpoint result, text (cut to MAX_TEXT).
  static int writeAnswer(VtStream& s, int32_t result, int32_t ckpt_result, const std::string& text);
  // Reads the answer (the record's mark already skipped): 1, or 0 for one that does not read
  // (a result other than 0 and -1, a text past its bound).
  static int readAnswer(VtStream& s, int32_t& result, int32_t& ckpt_result, std::string& text);

  std::string step_id;
  int32_t type = CONTINUE;
  int32_t wait = 1;
};
