// Connections per second on one host: a TCP connection that opens with a MUNGE credential,
// checked by a daemon's stream listener before it serves one echo transaction, against the
// same connection and echo on a listener that checks nothing. And the credential alone
// (made by munged, then checked by it).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/PrivateMunged.h"
#include "core/VtStream.h"
#include "net/InboundTransAction.h"
#include "net/PeerCredential.h"
#include "net/PeerDirectory.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "process/VtNetProcess.h"
#include "sync/Thread.h"

namespace {

// The client writes this number into route_word and BenchDaemon registers run_echo under the same
// number, so the two uses must stay equal.
constexpr int ECHO = 1;

class Echo : public InboundTransAction {
 public:
  Echo(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  // Reads one int and answers it plus one: 41 comes back as 42. The && chain stops at the first
  // failure, so when the read fails no reply value is written and the record is not ended.
  void do_command() override {
    int v = 0;
    _status = xdr_int(_stream->xdr(), &v);
    _stream->encode();
    v += 1;
    _status = _status && xdr_int(_stream->xdr(), &v) && _stream->endofrecord(1);
  }
};

int run_echo(VtStream& s, Machine* m, void* arg) {
  Echo* t = new Echo(s, m);
  t->get_ref(nullptr);
  t->set_listener_arg(arg);
  // One call may not finish the transaction, so it is repeated until reExecute returns nonzero.
  while (!t->reExecute()) {
  }
  Thread::loseControl();
  // The status is copied out before rel_ref gives up the reference taken above, because t may not
  // be used after that.
  int rc = t->status() ? 1 : 0;
  t->rel_ref(nullptr);
  return rc;
}

class BenchDaemon : public VtNetProcess, public PeerDirectory {
 public:
  BenchDaemon() {
    commandTable().set(ECHO, "Echo", &run_echo, ROLE_ALL);
    setPeerDirectory(this);
    setMaxConnections(1024);
  }
  // The daemon is its own peer directory, so connections are stopped here, while identifyPeer and
  // releasePeer can still be called on a whole object.
  ~BenchDaemon() override { stopConnections(); }
  const char* myName() override { return "benchd"; }
  // Every peer is accepted with the same roles that the Echo command is registered for.
  int identifyPeer(PeerIdentity& peer) override {
    peer.machine = reinterpret_cast<Machine*>(&_stand_in);
    peer.roles = ROLE_ALL;
    return 1;
  }
  void releasePeer(PeerIdentity& peer) override { peer.machine = nullptr; }

 private:
  int _stand_in = 0;
};

// One connection, one echo transaction; with_opening sends the credential first.
bool echo_on(int fd, bool with_opening);

// A failed connect arrives in echo_on as a negative descriptor and counts as a failed connection;
// the error text is dropped.
bool one_connection(int port, bool with_opening) {
  string err;
  return echo_on(Socket::connectInet("127.0.0.1", port, 5000, err), with_opening);
}

bool echo_on(int fd, bool with_opening) {
  if (fd < 0) return false;
  std::string cerr;
  if (with_opening && PeerCredential::sendOpening(fd, cerr) < 0) {
    // No VtStream has been built on fd yet, so this path closes it by hand.
    close(fd);
    return false;
  }
  VtStream s(fd, true);
  s.encode();
  TransActionHeader h;
  h.route_word = ECHO;
  h.version = VT_PROTOCOL_VERSION;
  int v = 41;
  // Header and value travel in one record. route follows the stream's direction: it writes here
  // after encode, and the same call reads the header in PlainServer after decode.
  if (!h.route(s) || !xdr_int(s.xdr(), &v) || !s.endofrecord(1)) return false;
  s.decode();
  // The reply holds only the int, with no header before it, and must be 41 + 1 = 42 to count as a
  // success.
  return s.skiprecord() && xdr_int(s.xdr(), &v) && v == 42;
}

// A listener that checks nothing: a thread per connection reads records and answers echoes.
class PlainServer {
 public:
  PlainServer() {
    string err;
    // Port 0 lets the system pick a free port, which port() reports. _sock has to be set before
    // the thread starts, since the thread accepts on it.
    _sock = Socket::listenInet(0, err);
    _thread = std::thread([this] {
      for (;;) {
        struct sockaddr_storage a;
        socklen_t len;
        int fd = _sock->accept(a, len);
        if (fd < 0) return;
        // The lambda copies fd, so a connection's thread does not depend on the accept loop's
        // variable, which changes with the next connection.
        std::thread([fd] {
          VtStream s(fd, true);
          for (;;) {
            s.decode();
            TransActionHeader h;
            int v = 0;
            // The connection is served until a read fails, as it does once the client has closed.
            // The route word is not looked at: each record is taken as an echo.
            if (!s.skiprecord() || !h.route(s) || !xdr_int(s.xdr(), &v)) break;
            s.encode();
            v += 1;
            if (!xdr_int(s.xdr(), &v) || !s.endofrecord(1)) break;
          }
        }).detach();
      }
    });
  }
  ~PlainServer() {
    // The accept loop returns only on a negative descriptor, so the socket is closed before the
    // join; it is deleted last because the thread uses it until then.
    _sock->close();
    _thread.join();
    delete _sock;
  }
  int port() const { return _sock->localPort(); }

 private:
  Socket* _sock;
  std::thread _thread;
};

// On false the benchmark is already marked as skipped, and the caller must return before its
// timing loop.
bool munged_ready(benchmark::State& state) {
  vt_test::PrivateMunged& m = vt_test::PrivateMunged::shared();
  if (!m.running()) {
    state.SkipWithError(m.why().c_str());
    return false;
  }
  PeerCredential::configure(m.socket(), "localhost");
  return true;
}

void BM_ConnectionWithCredentialCheck(benchmark::State& state) {
  if (!munged_ready(state)) return;
  BenchDaemon d;
  d.streamListenInfo().set_port(0);
  if (d.startStreamConnectionThread(&d.streamListenInfo()) != 0) {
    state.SkipWithError("no listener");
    return;
  }
  // The port is read back after the start because port 0 was asked for.
  int port = d.streamListenInfo().port();
  for (auto _ : state)
    if (!one_connection(port, true)) state.SkipWithError("connection failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_ConnectionWithoutCredentialCheck(benchmark::State& state) {
  PlainServer server;
  for (auto _ : state)
    if (!one_connection(server.port(), false)) state.SkipWithError("connection failed");
  state.SetItemsProcessed(state.iterations());
}

// The daemon's own frame without a credential: its local socket (kernel credentials).
void BM_LocalConnectionSameDaemon(benchmark::State& state) {
  // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/vt_bench.XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string path = std::string(dir) + "/benchd.sock";
  {
    // The inner block ends the daemon before rmdir, which removes only an empty directory.
    BenchDaemon d;
    d.unixListenInfo().set_path(path.c_str());
    if (d.startUnixConnectionThread(&d.unixListenInfo()) != 0) {
      state.SkipWithError("no listener");
      return;
    }
    for (auto _ : state) {
      string err;
      if (!echo_on(Socket::connectUnix(path.c_str(), err), false))
        state.SkipWithError("connection failed");
    }
  }
  rmdir(dir);
  state.SetItemsProcessed(state.iterations());
}

void BM_CredentialMakeAndCheck(benchmark::State& state) {
  if (!munged_ready(state)) return;
  std::string sock = PeerCredential::socketPath();
  for (auto _ : state) {
    std::string cred, err;
    PeerCredential::Identity who;
    // A new credential is made in each iteration because munged reports one that it has already
    // decoded as replayed.
    if (PeerCredential::make(sock, "localhost", cred, err) < 0 ||
        PeerCredential::check(sock, cred, who, err) < 0)
      state.SkipWithError(err.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Much of the work happens in the listener's threads and in munged, which the benchmark thread's
// CPU time would miss, so the rates are taken from wall time.
BENCHMARK(BM_ConnectionWithCredentialCheck)->UseRealTime();
BENCHMARK(BM_ConnectionWithoutCredentialCheck)->UseRealTime();
BENCHMARK(BM_LocalConnectionSameDaemon)->UseRealTime();
BENCHMARK(BM_CredentialMakeAndCheck)->UseRealTime();

}   // namespace
