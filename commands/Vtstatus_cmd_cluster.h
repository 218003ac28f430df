// vtstatus -C: the multicluster records of the configuration as the schedds answer them
// (the C query of kind 8), one block of lines per record.
#pragma once

// Asks the schedds for their multicluster records and prints them. hosts: the -h names
// (NULL-terminated; null or empty: the local cluster's outbound schedds, else this
// machine's). Prints "No multicluster environment found." when the configuration marks no
// multicluster installation. A schedd that cannot be asked prints 2512-302 and sets the
// exit code to 1 (set_rc); the next host is still asked.
void ProcessClusterInfo(char** hosts);
