// The master of this host, found by the lock file it holds in its communication directory
// ("Vantrel_master.lock", see VtNetProcess::lockInstance), and the signal -u sends it.
#pragma once

#include <sys/types.h>

#include <string>

// The pid that holds the lock of <comm_dir>/Vantrel_master.lock, when that process runs the
// master program (its executable is named Vantrel_master); 0 when no master runs there (no
// file, a file nobody locks, or a holder that is another program: why says which).
pid_t findMasterPid(const std::string& comm_dir, std::string& why);
// The base name of the executable pid runs ("" when it cannot be read).
std::string executableName(pid_t pid);
// The signal of an update operation (ConfiguratorOptions::OP_*); 0 for none.
int updateSignal(int update_op);
