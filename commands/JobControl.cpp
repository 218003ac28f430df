#include "commands/JobControl.h"

#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <limits.h>
#include <vector>

#include "client/ArgList.h"
#include "client/ClusterList.h"
#include "config/VtCluster.h"
#include "client/CmFile.h"
#include "client/VtRequestCommands.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/CmdParms.h"
#include "process/ApiProcess.h"
#include "sync/SemaphoreConfig.h"

std::string LocalClusterName() {
  std::string name = LocalMClusterName();
  if (!name.empty()) return name;
  ConfigReadGuard g("std::string LocalClusterName()");
  return VtConfig::this_cluster ? VtConfig::this_cluster->name().c_str() : "";
}

bool isThisMyLocalCluster(const std::string& name) {
  const std::string local = LocalClusterName();
  return !local.empty() && local == name;
}

int getpwuid_vt(unsigned uid, std::string& name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 1024);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_name)
    return -1;
  name = found->pw_name;
  return 0;
}

std::string OfficialHostname() { return LocalMachineName(); }

OwnedList::~OwnedList() { reset(); }

void OwnedList::reset(char** list) {
  if (_list && _list != list) free_strings(_list);
  _list = list;
}

void OwnedList::single(const std::string& word) {
  char** list = static_cast<char**>(calloc(2, sizeof(char*)));
  if (!list) return reset();
  list[0] = strdup(word.c_str());
  reset(list);
}

int send_request(VtRequestCommand& cmd, CmdParms& parms, const std::string* cluster) {
  const int rc = cluster && !isThisMyLocalCluster(*cluster) ? cmd.sendRemoteCommand(&parms, cluster->c_str())
                                                            : cmd.sendTransaction(&parms, 2);
  if (rc != VtRequestCommand::SENT && rc != VtRequestCommand::NOT_ALLOWED && cmd.lastError())
    cmd.lastError()->explain(1);
  return rc;
}
