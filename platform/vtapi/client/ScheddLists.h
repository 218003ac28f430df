// The schedds a multicluster query asks (vtstatus -C): those of the local cluster that send
// to other clusters, and those of another cluster that take its requests.
#pragma once

#include "core/SimpleVector.h"
#include "core/string.h"

// Appends the outbound_hosts of the multicluster stanza of clusterName to list, in order.
// 0 when it named any; 1 when it names none (or there is no such stanza), for the caller
// to ask this machine's schedd instead. Reads the configuration in force.
int getLocalOutboundScheddList(const string& clusterName, SimpleVector<string>& list);
// The inbound schedds of another cluster. Not available until clusters exchange their
// configurations: list stays empty, text says so, and the result is 1 (0 would be success).
int getRemoteInboundScheddList(const string& clusterName, SimpleVector<string>& list, string& text);
