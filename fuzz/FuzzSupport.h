// FuzzSupport: what the fuzz targets share: the settings byte of an input, the peer machine
// of the calling thread, the seed corpus written by the encoders, sample records, and the
// reading of an input as a connection's records, each run by an inbound transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/VtStream.h"
#include "model/Machine.h"
#include "model/QueryParms.h"
#include "net/TransAction.h"
#include "sync/Thread.h"

class Job;

namespace vtfuzz {

// Most inputs are a settings byte, then XDR records with their record marking. Bits 0 and 1
// of the settings choose the peer's protocol version; the target gives the others a meaning.
constexpr int PEER_VERSIONS[4] = {0, 99, 150, VT_PROTOCOL_VERSION};
inline int peer_version(uint8_t settings) { return PEER_VERSIONS[settings & 3]; }
// The settings byte of a peer version (an entry of PEER_VERSIONS) and the target's bits.
uint8_t settings(int peer_version, int target_bits);

// The peer machine of the calling thread's transaction now has this version (0: no peer).
Machine* set_peer(int version);

// The seed corpus of a target, written by its vt_fuzz_seeds through the encoders.
class Seeds {
 public:
  using Writer = std::function<int(VtStream&)>;
  explicit Seeds(std::string dir) : _dir(std::move(dir)) {}

  // A seed of the settings byte, then the records write puts on an encoding stream at the
  // settings' peer version. The last record is ended here.
  void add(const std::string& name, uint8_t settings, const Writer& write);
  // A seed of records only, written at the peer version given.
  void add_records(const std::string& name, int peer_version, const Writer& write);
  int failures() const { return _failures; }

 private:
  void store(const std::string& name, int with_settings, uint8_t settings, int peer_version,
             const Writer& write);
  std::string _dir;
  int _failures = 0;
};

// A job "<id>" of `steps` steps "<id>.<n>", each with two nodes and its step variables.
Job* sample_job(const char* id, int steps);
// Names of the shared cluster records filed at start-up, and of a cluster nobody files.
constexpr const char* SHARED_CLUSTERS[2] = {"alpha", "beta"};
constexpr const char* LOCAL_CLUSTER = "gamma";

// A read, done or failed, leaves no nesting and no pending type code behind on the stream,
// which goes on with the connection's next record; abort() otherwise.
void check_stream(VtStream& s);

// Writes a transaction header: the code, this build's version, the central manager's origin.
int write_header(VtStream& s, int code, int version = VT_PROTOCOL_VERSION);

// Writes a QueryParms request of user "erin", as a command writes it: the flags, the names
// of each list, the field codes.
int write_query(VtStream& s, int32_t flags,
                std::initializer_list<std::pair<QueryParms::List, const char*>> names = {},
                std::initializer_list<int32_t> fields = {});

// Reads the input as a connection's records: for each, the header (the peer machine takes
// the version it states), then a transaction T(stream, machine) runs as the command table runs it.
// Stops at the end of the input, after a failed transaction or after max_records. A daemon's
// target passes the machine record its transactions expect as the peer, and the connection's
// PeerIdentity where its transactions look at who is talking.
template <class T>
void serve_records(const uint8_t* data, size_t size, int max_records = 16, Machine* peer = nullptr,
                   void* listener_arg = nullptr) {
  Machine* machine = set_peer(VT_PROTOCOL_VERSION);
  if (peer) machine = peer;
  VtStream s(data, size);
  for (int n = 0; n < max_records; ++n) {
    s.decode();
    if (!s.skiprecord()) break;
    TransActionHeader h;
    if (!h.route(s)) break;
    s.set_route_flag(h.route_word);
    s.set_peer_version(h.version);
    machine->setLastKnownVersion(h.version);
    T* trans = new T(s, machine);
    trans->set_listener_arg(listener_arg);
    trans->get_ref(nullptr);
    while (trans->reExecute() == 0) {
    }
    Thread::loseControl();
    int ok = trans->status() != 0;
    trans->rel_ref(nullptr);
    check_stream(s);
    if (!ok) break;
  }
  set_peer(0);
}

}  // namespace vtfuzz

// Each target writes its seed corpus (its program run with --write-seeds <dir>).
void vt_fuzz_seeds(vtfuzz::Seeds& seeds);
