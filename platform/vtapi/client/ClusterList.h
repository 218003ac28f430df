// GetClusters: the cluster names of -X, distinct, in the order first given.
#pragma once

#include <string>

#include "core/string.h"
#include "core/SimpleVector.h"

class VtCluster;

// Takes the words from *cursor up to the end or the next option, each stripped of
// surrounding blanks, and appends the ones not yet in names. "all" stands for the local
// cluster's multicluster record and every other cluster of its list whose stanza names both
// outbound and inbound schedds (in name order), and adds nothing when the cluster has no
// multicluster configuration; "any" is refused
// (message, exit status 1). The caller holds the configuration lock for read.
void GetClusters(char*** cursor, VtCluster* cluster, SimpleVector<string>& names);

// The name of the local cluster's multicluster record (VtCluster::getMCluster); empty
// without a configuration or record. Takes the configuration lock for read.
std::string LocalMClusterName();
