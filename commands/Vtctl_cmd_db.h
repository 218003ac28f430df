// What vtctl takes from the master file and the configuration database: the configurator's
// path and the hosts registered in the database.
#pragma once

#include <string>
#include <vector>

namespace vtctl {

// The configurator program: the master file's VantrelConfigurator.
std::string configurator_program();
// The host names registered in the configuration database into hosts: their count, or -1
// with why when the database cannot be read.
int registered_host_names(std::vector<std::string>& hosts, std::string& why);

}  // namespace vtctl
