// The bridge message log thread's body: the bridge writes its messages to the write end
// of a pipe (setSayMessageParams), and one thread of the daemon copies each line arriving
// at the read end into the log (categories 0x20002), in order among the daemon's own. A
// run of 4095 bytes without a newline is logged as one piece.
//
// End of data or a read error ends it: the read end is closed (a writer blocked on the
// full pipe then fails instead of waiting for ever), then streamOff runs, which switches
// the bridge's message stream off, so no message waits on a pipe nobody reads.
#pragma once

#include <functional>

class cmKtManager;

// Copies lines from fd until end of data or a read error; fd is closed on return.
void kt_copy_bridge_log(int fd, const std::function<void()>& streamOff);

// The daemon's thread body for manager's bridge: kt_copy_bridge_log with the bridge's
// stream switched off (setSayMessageParams(null, 0)) at its end. Runs without the
// run-control token and without the configuration lock.
void kt_bridge_log_thread(cmKtManager* manager, int readFd);
