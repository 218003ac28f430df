/*
 * Splits the byte stream of a pipe into lines and hands each to the daemon's log, until the pipe
 * ends or fails. What follows the last newline waits at the front of one buffer for later reads to
 * complete it.
 */
#include "cm/ketra/cmKtBridgeLog.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "cm/ketra/cmKtManager.h"
#include "log/Printer.h"
#include "sync/Thread.h"

namespace {

constexpr uint64_t D_BRIDGE_LOG = 0x20002;
constexpr size_t kBuffer = 4096;
const char* const kWho = "void kt_copy_bridge_log(int, const std::function<void()>&)";

}  // namespace

void kt_copy_bridge_log(int fd, const std::function<void()>& streamOff) {
  char buf[kBuffer];
  size_t fill = 0;
  ssize_t n;
  int error = 0;
  for (;;) {
    n = read(fd, buf + fill, kBuffer - 1 - fill);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved here because close and streamOff below may change errno.
      error = n < 0 ? errno : 0;
      break;
    }
    fill += static_cast<size_t>(n);
    buf[fill] = '\0';
    while (char* nl = static_cast<char*>(memchr(buf, '\n', fill))) {
      *nl = '\0';
      dprintfx(D_BRIDGE_LOG, "%s\n", buf);
      const size_t used = static_cast<size_t>(nl - buf) + 1;
      // The + 1 moves the terminating NUL along with the rest.
      memmove(buf, nl + 1, fill - used + 1);
      fill -= used;
    }
    // Without this flush the next read would ask for 0 bytes, get 0 back and pass for the end of
    // data. 5000 bytes with no newline come out as 4095 and 905.
    if (fill == kBuffer - 1) {
      dprintfx(D_BRIDGE_LOG, "%s\n", buf);
      fill = 0;
    }
  }
  if (fill > 0) dprintfx(D_BRIDGE_LOG, "%s\n", buf);
  close(fd);
  if (streamOff) streamOff();
  if (error != 0) {
    char text[128] = "";
    const char* why = strerror_r(error, text, sizeof text);
    dprintfx(D_ALWAYS, "%s: read of bridge API messages failed, errno=%d [%s]\n", kWho, error, why);
  } else {
    dprintfx(D_ALWAYS, "%s: the bridge API message pipe was closed; bridge messages are off\n", kWho);
  }
}

void kt_bridge_log_thread(cmKtManager* manager, int readFd) {
  Thread::loseControl();
  kt_copy_bridge_log(readFd, [manager] {
    if (manager && manager->bridge().setSayMessageParams_p) manager->bridge().setSayMessageParams_p(nullptr, 0);
  });
}
