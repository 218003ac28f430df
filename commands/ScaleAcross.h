// The main cluster of a scale-across installation, where some commands are not served.
#pragma once

// The local cluster is the main cluster of a scale-across installation.
bool main_scale_across_cluster();

// On the main scale-across cluster: prints 2512-722 for the command name and returns true.
bool refused_on_main_scale_across(const char* name);
