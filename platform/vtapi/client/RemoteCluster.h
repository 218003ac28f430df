// The road of a request to another cluster of a multicluster installation: the cluster
// VT_CLUSTER_LIST names, and the requester's own MUNGE credential that travels with a
// request through this cluster's outbound schedd to the other cluster's inbound schedd,
// which checks it with its own munged (docs/wire.md "Requests to another cluster").
#pragma once

#include <string>

// What a cluster list (VT_CLUSTER_LIST: names, each followed by a blank) asks, against the
// local cluster's name: LOCAL for an empty list or one naming only the local cluster,
// REMOTE with target set for one other cluster, REFUSED with why for several names or the
// reserved word any (the choice among clusters is not available in this build).
enum RemoteTarget : int { REMOTE_REFUSED = -1, REMOTE_LOCAL = 0, REMOTE_ONE = 1 };
int remoteClusterTarget(const std::string& list, const std::string& local, std::string& target,
                        std::string& why);

// The payload of a requester credential for the named cluster: a credential made for one
// cluster is refused by every other.
std::string remoteRequestPayload(const std::string& cluster);

// A new MUNGE credential of the calling user for a request to cluster, made by the
// cluster's munged (MUNGE_SOCKET of the configuration in force). 0, or -1 with why.
int makeRequesterCredential(const std::string& cluster, std::string& credential, std::string& why);
