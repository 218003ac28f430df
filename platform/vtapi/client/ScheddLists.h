// The schedds a multicluster query asks (vtstatus -C): those of the local cluster that send
// to other clusters, and those of another cluster that take its requests.
#pragma once

#include "core/SimpleVector.h"
#include "core/string.h"

// Appends the outbound_hosts of the multicluster stanza of clusterName to list, in order.
// 0 when it named any; 1 when it names none (or there is no such stanza), for the caller
// to ask this machine's schedd instead. Reads the configuration in force.
int getLocalOutboundScheddList(const string& clusterName, SimpleVector<string>& list);
// Appends the inbound_hosts of the named cluster's multicluster stanza (every configuration
// holds the stanzas of all clusters) to list, in order; 0 when it named any. 1, list
// untouched and text saying why, when the cluster is not configured or names none.
int getRemoteInboundScheddList(const string& clusterName, SimpleVector<string>& list, string& text);
