// vtfavorjob and vtfavoruser, the twin administrator commands: one favours job steps, the
// other users, so that the central manager orders their waiting steps ahead of all others;
// -u takes the mark away. Each program is its Twin row over favor_run.
#pragma once

class CommandContext;

struct FavorTwin {
  bool jobs;               // vtfavorjob: the plain arguments are job or step identifiers
  int set;                 // the catalog set of its own messages
  const char* sent;        // id 3
  const char* not_sent;    // id 4
};

// The command's work after start-up: the administrator test, the options, the request.
int favor_run(const FavorTwin& twin, CommandContext& ctx);
