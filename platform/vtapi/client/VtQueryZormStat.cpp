#include "client/VtQueryZormStat.h"

#include <unistd.h>

#include "config/StanzaTrees.h"
#include "config/StanzaType.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "core/string.h"
#include "net/MachineQueue.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "sync/SemaphoreConfig.h"

namespace {

int route_text(VtStream& s, std::string& v, uint32_t max) {
  string t(v.c_str());
  if (!s.route(t) || static_cast<uint32_t>(t.length()) > max) return 0;
  v = t.c_str();
  return 1;
}

// Where the startd of a machine listens, and the munged this process asks.
struct StartdAddress {
  std::string host;
  int port = 0;
  std::string munge_socket;
};

// The machine's `address` (its name without one) and its `startd_stream_port` (else
// STARTD_STREAM_PORT): false with why when the configuration has no such machine.
bool startd_address(const char* machine, StartdAddress& a, std::string& why) {
  ConfigReadGuard g("bool startd_address(const char*, StartdAddress&, std::string&)");
  const StanzaTrees* trees = VtConfig::current();
  VtCluster* cluster = trees ? trees->local_cluster() : nullptr;
  if (!trees || !cluster) {
    why = "no configuration is in force";
    return false;
  }
  VtConfig* stanza = trees->find(machine, VT_MACHINE_STANZA);
  if (!stanza || stanza->is_default()) {
    why = std::string("machine ") + machine + " is not a machine of the configuration";
    return false;
  }
  a.host = stanza->own_address();
  if (a.host.empty()) a.host = machine;
  a.port = stanza->get_int("startd_stream_port");
  if (a.port <= 0) a.port = cluster->get_int("STARTD_STREAM_PORT");
  a.munge_socket = cluster->get_string("MUNGE_SOCKET", "");
  return true;
}

}  // namespace

int ZormStat::route(VtStream& s) {
  return route_text(s, step_id, VtQueryZormStat::MAX_STEP_ID) && s.route(cpu_snapshot) &&
         s.route(cpu_total) && s.route(real_memory_snapshot) && s.route(real_memory_high_water) &&
         s.route(virtual_memory_snapshot) && s.route(virtual_memory_high_water) &&
         s.route(large_page_snapshot);
}

VtQueryZormStat::~VtQueryZormStat() { freeObjs(); }

int VtQueryZormStat::setRequest(int flags, char** list, int, int) {
  _have_request = false;
  _step.clear();
  if (flags != QUERY_STEP || !list || !list[0] || list[1] || !list[0][0]) return -1;
  std::string id = list[0];
  if (id.size() > MAX_STEP_ID) return -1;
  _step = id;
  _have_request = true;
  return 0;
}

void VtQueryZormStat::freeObjs() {
  delete _answer;
  _answer = nullptr;
}

int VtQueryZormStat::writeReply(VtStream& s, int32_t result, ZormStat* stat) {
  s.encode();
  if (!s.route(result)) return 0;
  if (result == OK && (!stat || !stat->route(s))) return 0;
  return s.endofrecord(1);
}

int VtQueryZormStat::readReply(VtStream& s, int32_t& result, ZormStat& stat) {
  if (!s.route(result)) return 0;
  if (result == OK) return stat.route(s);
  return result == NOT_RUNNING || result == NOT_ENFORCED || result == REFUSED;
}

void ZormStatTransaction::do_command() {
  VtStream& s = *_stream;
  int32_t flags = VtQueryZormStat::QUERY_STEP;
  string id(_step.c_str());
  _status = 0;
  if (!s.route(flags) || !s.route(id) || !s.endofrecord(1)) return;
  s.decode();
  int32_t result = 0;
  if (!s.skiprecord() || !VtQueryZormStat::readReply(s, result, _stat)) return;
  _result = result;
  _status = 1;
}

ZormStat* VtQueryZormStat::getObjs(int daemon, const char* host, int* count, int* error) {
  freeObjs();
  _failure.clear();
  int dummy_count = 0, dummy_error = 0;
  if (!count) count = &dummy_count;
  if (!error) error = &dummy_error;
  *count = 0;
  *error = BAD_REQUEST;
  if (daemon != STARTD || !host || !*host || !_have_request) {
    _failure = "the query names no step, no host or another daemon than the startd";
    return nullptr;
  }
  StartdAddress a;
  if (!startd_address(host, a, _failure)) return nullptr;
  *error = NO_ANSWER;
  // The command speaks for no machine: the startd takes it as a user, the credential's uid.
  std::string credential, err;
  if (PeerCredential::make(a.munge_socket, "", credential, err) < 0) {
    _failure = "MUNGE: " + err;
    return nullptr;
  }
  string cerr;
  int fd = Socket::connectInet(a.host.c_str(), a.port,
                               StreamMachineQueue::DEFAULT_CONNECT_TIMEOUT_MS, cerr);
  if (fd < 0) {
    _failure = cerr.c_str();
    return nullptr;
  }
  Socket::setTimeout(fd, StreamMachineQueue::DEFAULT_IO_TIMEOUT_S);
  if (PeerCredential::writeOpening(fd, PeerCredential::openingRecord(credential), err) < 0) {
    ::close(fd);
    _failure = err;
    return nullptr;
  }
  VtStream stream(fd, true);
  ZormStatTransaction* t = new ZormStatTransaction(_step);
  t->get_ref("VtQueryZormStat::getObjs");
  if (!t->executeCommand(&stream)) {
    _failure = "the startd on " + std::string(host) + " gave no valid answer";
  } else if (t->result() == OK) {
    _answer = new ZormStat(t->stat());
    *count = 1;
    *error = OK;
  } else {
    *error = t->result();
    if (t->result() == REFUSED)
      _failure = "the startd on " + std::string(host) + " refused the request";
  }
  t->rel_ref("VtQueryZormStat::getObjs");
  return _answer;
}
