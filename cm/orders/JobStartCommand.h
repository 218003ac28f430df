// orders/JobStartCommand.h: the job start order to a step's schedd: 3 for an ordinary
// step, 109 and 110 for a scale-across step off and on the main cluster. An acknowledged
// plain start moves a Pending step to Starting; a refused start, a start whose launch data
// could not be filled and a start given up after its bounded retries return the step to
// Idle with the reason in its messages.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "cm/orders/OutboundStepTransAction.h"
#include "core/SimpleVector.h"

class JobStartCommand : public OutboundStepTransAction {
 public:
  static constexpr int CODE = 3;
  static constexpr int SCALE_ACROSS_CODE = 109;        // off the main cluster
  static constexpr int SCALE_ACROSS_MAIN_CODE = 110;   // on the main cluster
  static constexpr int RETRY_LIMIT = 5;
  // Pause after a failed attempt: the queue's pause doubled per attempt, at most this.
  static constexpr int MAX_RETRY_DELAY_MS = 60000;

  // distributed_copy: the step is a scale-across step another cluster's central manager
  // handed to this one. Route-word versions 3/2.
  JobStartCommand(int code, cmStep* step, bool distributed_copy = false);
  ~JobStartCommand() override;

  void do_command() override;
  // 1 to try again (schedd up or copy below its limit), 0 to give up.
  int reInit(int attempt) override;
  // The queue gave the order up: a Pending step returns to Idle.
  void dropped() override;
  int retryDelayMs(int attempt, int queue_delay_ms) override;

  const string& name() const { return _name; }
  int retryCount() const { return _retry_count; }
  int retryLimit() const { return _retry_limit; }
  // Clusters of a code-110 order; the order owns the list.
  void setRunClusters(SimpleVector<string>* clusters);

 private:
  // Puts a Pending step back to Idle, once: "Update Queues", then the step lock.
  void giveUp(const string& reason);

  string _name;
  int32_t _retry_count = 0;
  int32_t _retry_limit = RETRY_LIMIT;
  SimpleVector<string>* _run_clusters = nullptr;
  bool _distributed_copy;
  bool _given_up = false;
};
