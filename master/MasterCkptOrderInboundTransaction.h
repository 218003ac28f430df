// MasterCkptOrderInboundTransaction: the checkpoint order (94) of this host's startd. An
// abort (type 6) interrupts the checkpoint program running for the step; any other order
// is answered at once with "order taken" (93, event 1) and then run on a thread of its own:
// the program vt_qndl-checkpoint from the starter's directory, run directly (no shell) as
// the step's owner, never as root; its end goes to the startd as 93 with event 3.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Credential.h"
#include "model/CkptOrder.h"

class CkptUpdateData;
class VtMachine;

class MasterCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
 public:
  static constexpr const char* PROGRAM = "vt_qndl-checkpoint";

  MasterCkptOrderInboundTransaction(VtStream& s, Machine* m) : CkptOrderInboundTransaction(s, m) {}
  ~MasterCkptOrderInboundTransaction() override;
  void do_command() override;
  void set_thread_control() override;

  // Thread body: runCkptProcess, then the thread's reference is released.
  static void ckptProcessThread(void* order);
  void runCkptProcess();

  // The checkpoint program's arguments: program, the order's text argument, the new
  // checkpoint file ("<job>/ckpt_1" when the current tag is 0, else "<job>/ckpt_0"), and
  // "-k" for a type other than 0 and 1.
  static std::vector<std::string> commandLine(const std::string& program,
                                              const QuindleCkptParms& parms, int current_tag);
  // The checkpoint program beside the starter; empty when the starter's path names no
  // directory.
  static std::string programPath(const std::string& starter);

 private:
  // Why the step's owner cannot run the program; empty when it can (the credential and
  // whether the child changes to it are then set).
  std::string takeOwner();
  // Queues the update to the requesting startd; the log names the event.
  void sendUpdate(CkptUpdateData* update, const std::string& error);

  QuindleCkptParms _parms;
  int32_t _order_time = 0;
  VtMachine* _requester = nullptr;   // a reference is held
  Credential _owner;
  bool _change_user = false;
};
