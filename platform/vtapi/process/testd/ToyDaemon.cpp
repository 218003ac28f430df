// A small daemon on the process framework, started by the framework's tests. Settings come
// from the environment: VT_TOYD_PORT (stream port, default 0 = any free port),
// VT_TOYD_PORTFILE (where the bound port is written once the listeners run), VT_TOYD_LOG
// (log file), VT_TOYD_ALLOW (the one machine a TCP peer's credential may name, default
// localhost), VT_TOYD_MUNGE (the munged socket), VT_TOYD_HOLD (config writes "<file>.in",
// then waits at most 20 s for <file> to exist), VT_TOYD_BUSY (a thread locks a global
// mutex without end, also while the process exits).
// With -c directory it also listens on directory/toyd.sock.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "log/Printer.h"
#include "net/PeerCredential.h"
#include "net/PeerDirectory.h"
#include "net/PeerIdentity.h"
#include "net/TransActionCounter.h"
#include "process/VtNetProcess.h"
#include "process/testd/ToyTransactions.h"
#include "sync/Mutex.h"

namespace {

Mutex g_busy_lock;
std::string g_busy_text VT_GUARDED_BY(g_busy_lock);

const char* env(const char* name, const char* dflt) {
  const char* v = getenv(name);
  return (v && *v) ? v : dflt;
}

class ToyDaemon : public VtNetProcess, public PeerDirectory {
 public:
  const char* myName() override { return "toyd"; }
  int transactionOrigin() override { return 7; }

  void initialize(int argc, char** argv) override {
    VtNetProcess::initialize(argc, argv);
    commandTable().set(toy::ECHO_CODE, "Echo", &toy::Driver<toy::EchoTransaction>::run);
    commandTable().set(toy::THROW_CODE, "Throw", &toy::Driver<toy::ThrowTransaction>::run);
    commandTable().set(toy::WHO_CODE, "Who", &toy::Driver<toy::WhoTransaction>::run);
    setPeerDirectory(this);
    PeerCredential::configure(env("VT_TOYD_MUNGE", ""), "toyd");
  }
  int netprocessStreamPort() override { return atoi(env("VT_TOYD_PORT", "0")); }
  const char* netprocessUnixPath() override {
    if (commDirectory().empty()) return nullptr;
    if (_unix_path.empty()) _unix_path = commDirectory() + "/toyd.sock";
    return _unix_path.c_str();
  }
  // Holds the start inside config, before set_sigs, for as long as the test wants.
  void config() override {
    const char* hold = env("VT_TOYD_HOLD", "");
    if (!*hold) return;
    string in = string(hold) + ".in";
    if (FILE* f = fopen(in.c_str(), "w")) fclose(f);
    for (int i = 0; i < 2000 && access(hold, F_OK) != 0; ++i) usleep(10000);
  }
  void form_logfilename(string& name) override { name = env("VT_TOYD_LOG", ""); }
  void set_sigs() override {
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
  }
  void handleSighup() override { dprintfx(D_ALWAYS, "toyd: SIGHUP received\n"); }
  void startThreads() override {
    VtNetProcess::startThreads();
    if (startFailed()) return;
    if (*env("VT_TOYD_BUSY", "")) {
      std::thread([] {
        for (unsigned long n = 0;; ++n) {
          MutexGuard g(g_busy_lock);
          g_busy_text = std::to_string(n);
        }
      }).detach();
    }
    const char* file = env("VT_TOYD_PORTFILE", "");
    if (!*file) return;
    string tmp = string(file) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return;
    fprintf(f, "%d\n", streamListenInfo().port());
    fclose(f);
    rename(tmp.c_str(), file);
  }

  int identifyPeer(PeerIdentity& peer) override {
    if (peer.kind() == PeerIdentity::LOCAL
            ? !peer.has_credentials()
            : !(peer.machine_name() == env("VT_TOYD_ALLOW", "localhost"))) {
      peer.refusal = "not the allowed machine";
      return 0;
    }
    peer.roles = ROLE_ALL;
    peer.machine = reinterpret_cast<Machine*>(&_machine_stand_in);
    peer.counter = &_counter;
    return 1;
  }
  void releasePeer(PeerIdentity& peer) override { peer.machine = nullptr; }

 private:
  string _unix_path;
  int _machine_stand_in = 0;   // never read: the toy handlers do not look at the machine
  TransActionCounter _counter;
};

}  // namespace

int main(int argc, char** argv) {
  NetProcess::blockStartSignals();
  ToyDaemon* d = new ToyDaemon;
  d->main(argc, argv);
  delete d;
  return 0;
}
