#include "commands/Vtfavorjob_cmd_twin.h"

#include <stdlib.h>

#include <vector>

#include "client/ArgList.h"
#include "client/CmFile.h"
#include "client/VtGetOpt.h"
#include "client/VtRequestCommands.h"
#include "commands/CommandFrame.h"
#include "commands/JobControl.h"
#include "log/Printer.h"
#include "model/CmdParms.h"
#include "process/ApiProcess.h"

namespace {

// Sends the favour request: 1 sent, -1 not allowed, else not sent; 2 when the request
// cannot be made of the names (out of bounds).
int send_favor(const FavorTwin& twin, int type, char** steps, char** jobs, char** users) {
  if (twin.jobs) {
    VtFavorjobCommand cmd(MyName);
    cmd.verifyConfig();
    VtFavorjobParms parms;
    if (parms.setVtFavorjobParms(type, steps, jobs) != 0) return 2;
    return send_request(cmd, parms, nullptr);
  }
  VtFavoruserCommand cmd(MyName);
  cmd.verifyConfig();
  VtFavoruserParms parms;
  if (parms.setVtFavoruserParms(type, users) != 0) return 2;
  return send_request(cmd, parms, nullptr);
}

// Appends the names of users (a heap list, taken) to into.
void append(std::vector<char*>& into, char** users) {
  for (char** p = users; p && *p; ++p) into.push_back(*p);
  free(users);
}

}  // namespace

int favor_run(const FavorTwin& twin, CommandContext& ctx) {
  if (!user_is_vt_administrator(ApiProcess::theApiProcess)) {
    dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n",
             MyName);
    return 1;
  }
  bool quiet = false;
  int type = 0;
  std::vector<PROC_ID> ids;
  std::vector<char*> users;
  struct Free {
    std::vector<PROC_ID>& ids;
    std::vector<char*>& users;
    ~Free() {
      for (PROC_ID& id : ids) free(id.host);
      for (char* u : users) free(u);
    }
  } owned{ids, users};

  VtGetOpt g(ctx.argc(), ctx.argv(), "qu");
  g.check_valid_optlist();
  for (int letter; (letter = g.next()) != -1;) {
    switch (letter) {
      case 'q': quiet = true; break;
      case 'u': type = 1; break;
      case VtGetOpt::PLAIN: {
        char** words = g.list();
        char** cur = words;
        if (twin.jobs) {
          PROC_ID* read = nullptr;
          const int ok = words ? GetProcs(&cur, &read) : 1;
          VtGetOpt::freelist(words);
          if (!ok) return 1;
          for (PROC_ID* p = read; p && p->cluster != 0; ++p) ids.push_back(*p);
          free(read);   // the hosts now belong to ids
        } else {
          append(users, words ? GetStrings(&cur) : nullptr);
          VtGetOpt::freelist(words);
        }
        break;
      }
      default:
        ctx.usage();
        return 1;
    }
  }
  // A request that names nothing changes nothing: refused as the usage.
  if (twin.jobs ? ids.empty() : users.empty()) {
    ctx.usage();
    return 1;
  }
  char** steps = nullptr;
  char** jobs = nullptr;
  OwnedList step_list, job_list;
  if (twin.jobs) {
    ids.push_back(PROC_ID{0, 0, nullptr});
    CreateSteplistJoblist(&steps, &jobs, ids.data());
    step_list.reset(steps);
    job_list.reset(jobs);
  }
  users.push_back(nullptr);
  const int sent = send_favor(twin, type, steps, jobs, twin.jobs ? nullptr : users.data());
  users.pop_back();
  if (sent == 2) {
    ctx.usage();
    return 1;
  }
  if (sent == 1) {
    if (!quiet) dprintfx(0x83, twin.set, 3, twin.sent, MyName);
    return 0;
  }
  if (sent == -1)
    dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n",
             MyName);
  if (!quiet) dprintfx(0x83, twin.set, 4, twin.not_sent, MyName);
  return 1;
}
