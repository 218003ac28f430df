// status/CmCkptUpdateInboundTransaction.h: the checkpoint report (93) of a running step.
// While a checkpoint runs the step makes no progress: its start takes the step out of the
// wall clock queues, its end moves the step's ends later by the checkpoint's duration and
// files the step again. Taken only from one of the step's machines; nothing is answered.
#pragma once

#include "model/CkptUpdateData.h"

class cmMachine;
class cmStep;

class CmCkptUpdateData : public CkptUpdateData {
 public:
  int processCkptStart(Step* step) override;
  int processCkptEnd(Step* step) override;
};

class CmCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
 public:
  using CkptUpdateInboundTransaction::CkptUpdateInboundTransaction;
  // A transaction without a peer machine is abandoned; an unfenced peer that runs a
  // schedd is marked up.
  void log_trans_start() override;
  void do_command() override;

  // Whether the peer is one of the step's machines; logs a refusal.
  static bool fromStepMachine(cmStep* step, cmMachine* peer);

 private:
  bool _abandoned = false;
};
