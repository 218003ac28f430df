#include "commands/Vtctl_cmd_db.h"

#include "config/MasterConfig.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "sync/SemaphoreConfig.h"

namespace vtctl {

std::string configurator_program() {
  return "/usr/bin/Vantrel_configurator";
}

int registered_host_names(std::vector<std::string>& hosts, std::string& why) {
  hosts.clear();
  why = "the configuration database is not available to this build";
  return -1;
}

}  // namespace vtctl
