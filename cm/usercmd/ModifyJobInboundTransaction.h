// usercmd/ModifyJobInboundTransaction.h: the modify command (35 "ModifyJob", vtmodify).
// One request changes one attribute of one step: its consumable CPUs or memory, its wall
// clock limits, its class, account, SYSPRIO, preemptability or start date, its Ketra
// partition attributes, its resource statements or its cluster option.
//
// Answered once: 0 when the change was accepted, else -1 and a second record with the
// per-step codes, the step identifiers and (for a peer above version 149) the messages.
// A request whose security initialisation fails, or whose type lies outside 1 to 21, is
// logged and gets no answer. The requester is the connection's proven user; the record's
// user name is only logged.
//
// Locks: the step index's read lock during the look-up alone; then "Update Queues"
// (write) and inside it the step's write lock; a class change takes "classpath" inside
// both. An accepted change goes on to the step's schedd (the request record with its
// change flags, ModifyJobOutboundTransaction) once both locks are released.
//
// The frame (ModifyJobInboundTransaction.cpp) decodes, looks the step up, runs the checks
// common to every type and calls the type's own work, which runs under both locks and
// answers through a ModifyOutcome; the frame releases the locks, replies and forwards.
// The types' work lies in ModifyJobWallClock.cpp (3, 21), ModifyJobQueues.cpp (4 to 7,
// 20), ModifyJobResources.cpp (1, 2, 14, 15, 17), ModifyJobKetra.cpp (8 to 13, 18, 19)
// and ModifyJobClusterOption.cpp (16).
#pragma once

#include <cstdint>

#include "core/string.h"
#include "util/Vector.h"

#include "cm/usercmd/UserCommand.h"

class Element;
class VtModifyParms;
class cmJob;
class cmStep;

// What one type's work decided. code 0: accepted (a success reply); any other code: the
// per-step code of the acknowledgement vector, with the identifier (the step's unless
// ident is set) and, when message is not empty, the message. forward: whether the request
// goes on to the schedd (a refusal forwards only where its type says so, as the modify
// hold of a resource change does).
struct ModifyOutcome {
  int32_t code = 0;
  bool forward = true;
  string ident;
  string message;

  static ModifyOutcome accepted(bool forward = true) {
    ModifyOutcome o;
    o.forward = forward;
    return o;
  }
  static ModifyOutcome refused(int32_t code, const string& message = string(),
                               const string& ident = string()) {
    ModifyOutcome o;
    o.code = code;
    o.forward = false;
    o.message = message;
    o.ident = ident;
    return o;
  }
};

class ModifyJobInboundTransaction : public UserCommand {
 public:
  // Per-step codes of the acknowledgement vector.
  enum : int32_t {
    NOT_IDLE = -12, NOT_ADMINISTRATOR = -13, NOT_OWNER = -14, NO_STEP = -15,
    NOT_RUNNING_OR_IDLE = -16, CLASS_USER = -17, CLASS_GROUP = -18, RESERVATION_OVERLAP = -19,
    TERMINATING = -20, NOT_NON_PREEMPTABLE = -21, BAD_KT_SHAPE = -22, NOT_KETRA = -23,
    BAD_KT_SIZE = -24, BAD_KT_CONNECTION = -25, EMPTY_KT_PARTITION = -26,
    KT_PARTITION_SET = -27, BAD_RESOURCES = -28, MODIFY_HOLD = -29, BAD_CLUSTER_OPTION = -30,
    SCALE_ACROSS_ATTRIBUTE = -31, SCALE_ACROSS_TOP_DOG = -32, DATA_STAGE_CLASS = -33,
    NOT_PREEMPTABLE = -34, LIMIT_NOT_ABOVE = -35,
    // An empty KT_REQUIREMENTS or KT_USER_LIST value: refused, so that each identifier of
    // the acknowledgement vector has its code.
    EMPTY_KT_VALUE = -36,
  };

  using UserCommand::UserCommand;
  ~ModifyJobInboundTransaction() override;

  void do_command() override;
  // The answer to a request whose peer's role may not send it: the record is read and
  // refused with -14 for the step it names; nothing changes.
  void refuse_for_role();
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

  // The refusal reply from the three lists; the outcome goes to the status.
  void send_ack_vector();
  // Adds the refusal to the three lists (the identifier is the outcome's, else step_id) and
  // sends them.
  void refuse(const ModifyOutcome& outcome, const string& step_id);
  // The tests every type passes before its own work, in order, with the step locked: the
  // data-stage keywords, a scale-across top dog, permission, a terminating state, the
  // state by type, the scale-across attributes, a Ketra type for a step of another kind,
  // then the values the type reads (-28 naming the value).
  ModifyOutcome frame_checks(cmStep* step);
  ModifyOutcome check_values() const;
  // The type's own work (the methods below).
  ModifyOutcome type_work(cmStep* step);
  // The accepted change on to the step's schedd: the request itself, or for a scale-across
  // job distributed from the main cluster, a local scale-across cluster's job map. The
  // caller holds no lock and a reference on the step and the job.
  void forward(cmStep* step, cmJob* job);
  // Idle, Hold, Deferred, Not Queued; Pending, Starting, Running, Preempted, Preempt
  // Pending, Resume Pending.
  static bool idle_like(int state);
  static bool running_like(int state);

  // The types' own work, each under "Update Queues" and the step's write lock.
  ModifyOutcome modify_wall_clock(cmStep* step);          // 3, 21
  ModifyOutcome modify_class(cmStep* step);               // 4
  ModifyOutcome modify_account(cmStep* step);             // 5
  ModifyOutcome modify_preemptable(cmStep* step);         // 6
  ModifyOutcome modify_sysprio(cmStep* step);             // 7
  ModifyOutcome modify_startdate(cmStep* step);           // 20
  ModifyOutcome modify_consumable(cmStep* step);          // 1, 2
  ModifyOutcome modify_resource_statement(cmStep* step);  // 14, 15, 17
  ModifyOutcome modify_ketra(cmStep* step);               // 8 to 13, 18, 19
  ModifyOutcome modify_cluster_option(cmStep* step);      // 16
  // Why the step cannot become a scale-across step (the catalog text), empty when it can;
  // configured: the configuration supports scale-across scheduling.
  static string scale_across_refusal(cmStep* step, bool configured);

  // The wall clock arithmetic: a limit above 2147483647 gives -1; a sum below the limit
  // (a negative increment, an overflow) or above 2147483647 gives 2147483647; a negative
  // sum is returned unchanged.
  static int64_t extend_wall_clock_limit(int64_t limit, int64_t increment);
  int extend_hard_wall_clock_limit(cmStep* step, int64_t increment, int external);
  int extend_soft_wall_clock_limit(cmStep* step, int64_t increment, int external);

  // The enforcement test of a resource change: 0 for every input (a step is never held
  // by it).
  int checkConsumableResourceReq(int, int, int, int, int, int, int, int) { return 0; }

  // Takes the step out of its class records' queued or not-queued paths (and clears the
  // step flags 0xe0 for the latter); a step missing from one is fatal.
  static void remove_from_class_queues(cmStep* step);
  // Takes the step out of the queues of its state and out of its class records, to be put
  // back (add_to_user, enqueue_step) with a new value. Its counts there leave with it when
  // they would be counted again: always for a step waiting on its dependency (counted as
  // queued and dependent), and with new_records (a class change) for a queued one too.
  static void take_out_of_queues(cmStep* step, bool new_records);

  // Value i of the request as an int, a 64-bit int or a text: false when the list is
  // shorter or the value is of another kind (the type's refusal is then -28).
  bool value_int(int i, int32_t& out) const;
  bool value_int64(int i, int64_t& out) const;
  bool value_string(int i, string& out) const;

  // The request (owned until it is forwarded or the command ends).
  VtModifyParms* record = nullptr;
  // The acknowledgement vector's three lists.
  Vector<int> return_codes{0, 5};
  Vector<string> step_ids{0, 5};
  Vector<string> error_messages{0, 5};
};

// Debug category of the Ketra changes and of the BF traces.
constexpr uint64_t D_MODIFY_KETRA = 0x100000;
// Debug category of the modify request's detail lines (with D_USERCMD_FLOW); the bit the
// step intake's lines use too.
constexpr uint64_t D_MODIFY_DETAIL = 0x8000;
// The job type of a Ketra job, and the step variable flag of a scale-across job that the
// main cluster distributed.
constexpr int32_t KETRA_JOB = 4;
constexpr uint32_t SCALE_ACROSS_DISTRIBUTED = 0x2000;
