// status/StepReportCommands.h: the schedd's step reports. do_command reads a report on the
// listener thread, checks it and records a pending status update; the static do_work
// applies it on the negotiation thread, which holds "serverpath" and "Update Queues"
// (and "JobStartPreemptCollection" under the backfill kind); do_work adds the step lock.
// The remote codes 174..179 use the class of their local twin.
#pragma once

#include "cm/status/InboundScheddTransAction.h"

class JobStartingInboundTransaction : public InboundScheddTransAction {   // 114, 179
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
  static void do_work(cmStep* step);
};

class JobStartedCommand : public InboundScheddTransAction {   // 9, 175
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
  static void do_work(cmStep* step);
};

class JobCompletedCommand : public InboundScheddTransAction {   // 10, 178
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
  static void do_work(cmStep* step);
};

class JobRemovedCommand : public InboundScheddTransAction {   // 8, 176
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
  static void do_work(cmStep* step);
};

class JobVacatedCommand : public InboundScheddTransAction {   // 12, 177
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
  static void do_work(cmStep* step);
};

class JobRejectedCommand : public InboundScheddTransAction {   // 11, 174
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
  static void do_work(cmStep* step);
};

class JobPreemptedInboundTransaction : public InboundScheddTransAction {   // 98
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
  static void do_work(cmStep* step);
};

class JobResumedInboundTransaction : public InboundScheddTransAction {   // 99
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
  static void do_work(cmStep* step);
};
