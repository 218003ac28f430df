// orders/JobNotRunCommand.h: the job-not-run order (65) to a step's schedd: the step id
// and the step's message text (why it cannot run), copied when the order is built. The
// schedd answers 1.
#pragma once

#include "core/string.h"
#include "net/OutboundTransAction.h"

class cmStep;

class JobNotRunCommand : public OutboundTransAction {
 public:
  static constexpr int CODE = 65;
  explicit JobNotRunCommand(cmStep* step);
  void do_command() override;

  const string& stepId() const { return _step_id; }
  const string& text() const { return _text; }

 private:
  string _step_id;
  string _text;
  string _schedd_name;   // for messages
};
