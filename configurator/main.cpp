// Vantrel_configurator: installed owned by root with its set-user-id bit set.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "config/MasterConfig.h"
#include "configurator/Configurator.h"
#include "configurator/ConfiguratorPrivilege.h"
#include "log/NorixErrorLog.h"

int main(int argc, char** argv) {
  bool raised = false;
  int root = ConfiguratorPrivilege::becomeRoot(raised);
  // A caller raised by the set-user-id bit hands on nothing that picks files or libraries.
  if (raised) ConfiguratorPrivilege::scrubEnvironment();
  if (root != 0) {
    // Without root the configurator serves only the account the master file names.
    MasterConfig master;
    std::vector<std::string> errors;
    bool ok = master.read(ConfiguratorPrivilege::masterFilePath(false), errors) &&
              ConfiguratorPrivilege::mayRunWithoutRoot(getuid(), master.userid());
    if (!ok) {
      fprintf(stderr, "The %s binary must be owned by root and have its set-user-id bit set.\n",
              "Vantrel_configurator");
      fflush(stderr);
      NorixErrorLog(0x7E329831, "Configurator", 510,
                    "%s owner must be root, and set-user-id bit set. Exiting.",
                    argc > 0 && argv[0] ? argv[0] : "Vantrel_configurator");
      return Configurator::EXIT_ROOT;
    }
  }
  Configurator* process = new Configurator(raised);
  int status = process->run(argc, argv);
  delete process;
  return status;
}
