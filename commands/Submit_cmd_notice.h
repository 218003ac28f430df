// Who may send vtsubmit -s its step notices.
#pragma once

#include <sys/socket.h>

#include <string>

// Whether a step notice from peer counts: from a loopback address, or from an address of
// the schedd's host (the one that ran the job's notification program).
bool allowed_notifier(const struct sockaddr_storage& peer, const std::string& schedd_host);
