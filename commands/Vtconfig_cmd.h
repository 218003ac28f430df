// vtconfig: the administrator's command for the configuration database: -i sets it up from
// configuration files, -d shows keywords' values and -c changes them. Not set-user-id: it
// reaches the database with the caller's rights (odbc.ini and the database file decide).
#pragma once

#include <string>
#include <vector>

class CommandContext;
struct VtConfigError;

// Reports a nonzero return code of vt_config (the error's messages, then the code's own).
void vtconfig_report(int rc, VtConfigError* error);
// -i: returns the exit status.
int vtconfig_init(CommandContext& ctx, bool quiet, const std::vector<std::string>& files,
                  const std::string& topology);
// Removes the temporary files of -t (also from the signal handler: async-signal-safe).
void atexit_cleanup_tmp_config();
