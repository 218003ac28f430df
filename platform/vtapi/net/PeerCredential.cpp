/*
 * Makes, frames, sends, reads and checks the MUNGE credential that opens a connection. On the
 * sending side makeOpening takes the process-wide settings, has make encode the machine name and
 * wraps the result with openingRecord, and writeOpening puts it on the socket. On the receiving
 * side a Reader gathers the record over as many readFrom calls as it needs and extracts the
 * credential in the form check takes. Failures return a code, with the reason as text.
 */
#include "net/PeerCredential.h"

#include <errno.h>
#include <munge.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace {

// Never destroyed: queue threads may still open connections while exit() runs the static
// destructors.
struct Settings {
  // Guards both strings, which configure replaces together.
  std::mutex lock;
  std::string socket;
  std::string machine;
};

Settings& settings() {
  static Settings* s = new Settings;
  return *s;
}

struct CtxFree {
  void operator()(munge_ctx_t c) const { munge_ctx_destroy(c); }
};
using Ctx = std::unique_ptr<struct munge_ctx, CtxFree>;

Ctx make_ctx(const std::string& socket_path, std::string& err) {
  Ctx ctx(munge_ctx_create());
  if (!ctx) {
    err = "cannot create a context";
    return nullptr;
  }
  if (!socket_path.empty() &&
      munge_ctx_set(ctx.get(), MUNGE_OPT_SOCKET, socket_path.c_str()) != EMUNGE_SUCCESS) {
    err = std::string("cannot use socket ") + socket_path;
    return nullptr;
  }
  return ctx;
}

// Prefers the context's message, which is more specific, and falls back to the general text for
// the code.
std::string ctx_error(munge_ctx_t ctx, munge_err_t e) {
  const char* t = ctx ? munge_ctx_strerror(ctx) : nullptr;
  return (t && *t) ? t : munge_strerror(e);
}

void put_word(std::string& s, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  s.append(b, 4);
}

uint32_t get_word(const char* p) {
  // Unsigned bytes, or one of 0x80 and above would be sign-extended over the higher bits.
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) << 24 | static_cast<uint32_t>(u[1]) << 16 |
         static_cast<uint32_t>(u[2]) << 8 | u[3];
}

}   // namespace

void PeerCredential::configure(const std::string& socket_path, const std::string& machine) {
  Settings& set = settings();
  std::lock_guard<std::mutex> g(set.lock);
  set.socket = socket_path;
  set.machine = machine;
}

std::string PeerCredential::socketPath() {
  Settings& set = settings();
  std::lock_guard<std::mutex> g(set.lock);
  return set.socket;
}

std::string PeerCredential::machineName() {
  Settings& set = settings();
  std::lock_guard<std::mutex> g(set.lock);
  return set.machine;
}

int PeerCredential::make(const std::string& socket_path, const std::string& payload,
                         std::string& credential, std::string& err, int ttl_seconds) {
  Ctx ctx = make_ctx(socket_path, err);
  if (!ctx) return -1;
  // Zero or less keeps libmunge's default lifetime.
  if (ttl_seconds > 0) munge_ctx_set(ctx.get(), MUNGE_OPT_TTL, ttl_seconds);
  char* cred = nullptr;
  munge_err_t e = munge_encode(&cred, ctx.get(), payload.data(), static_cast<int>(payload.size()));
  if (e != EMUNGE_SUCCESS) {
    err = ctx_error(ctx.get(), e);
    free(cred);
    return -1;
  }
  credential = cred;
  free(cred);
  if (credential.size() > MAX_CREDENTIAL) {
    err = "credential longer than " + std::to_string(MAX_CREDENTIAL) + " bytes";
    return -1;
  }
  return 0;
}

// Fills who only on success; on a failure the caller's identity is left as it was.
int PeerCredential::check(const std::string& socket_path, const std::string& credential,
                          Identity& who, std::string& err) {
  Ctx ctx = make_ctx(socket_path, err);
  if (!ctx) return -1;
  void* payload = nullptr;
  int len = 0;
  uid_t uid;
  gid_t gid;
  munge_err_t e = munge_decode(credential.c_str(), ctx.get(), &payload, &len, &uid, &gid);
  std::string text;
  // libmunge can hand back a payload even for an expired, rewound or replayed credential, so it is
  // copied and freed before the switch, and used only past EMUNGE_SUCCESS.
  if (payload && len > 0) text.assign(static_cast<const char*>(payload), len);
  free(payload);
  switch (e) {
    case EMUNGE_SUCCESS:
      break;
    case EMUNGE_CRED_REPLAYED:
      err = "credential replayed";
      return -1;
    case EMUNGE_CRED_EXPIRED:
      err = "credential expired";
      return -1;
    case EMUNGE_CRED_REWOUND:
      err = "credential made in the future";
      return -1;
    case EMUNGE_SOCKET:
      err = "MUNGE: " + ctx_error(ctx.get(), e);
      return -1;
    default:
      err = "credential refused: " + ctx_error(ctx.get(), e);
      return -1;
  }
  // An empty payload passes: it stands for a sender that speaks for no machine.
  if (text.size() > MAX_PAYLOAD || text.find('\0') != std::string::npos) {
    err = "credential names no valid machine";
    return -1;
  }
  who.uid = uid;
  who.gid = gid;
  who.machine = text;
  return 0;
}

// The top bit of the mark says that this is the last fragment; the rest is the length after the
// mark. A credential of 5 bytes gets 3 of padding, so the mark is 0x80000010 (8 + 5 + 3 = 16) and
// the record 20 bytes long.
std::string PeerCredential::openingRecord(const std::string& credential) {
  uint32_t n = static_cast<uint32_t>(credential.size());
  uint32_t pad = (4 - n % 4) % 4;
  std::string r;
  put_word(r, 0x80000000u | (8 + n + pad));
  put_word(r, OPENING_MAGIC);
  put_word(r, n);
  r += credential;
  r.append(pad, '\0');
  return r;
}

int PeerCredential::makeOpening(std::string& record, std::string& err) {
  std::string cred;
  std::string sock;
  std::string machine;
  {
    Settings& set = settings();
    // Held just for the copies, so configure and other senders do not wait while munged works.
    std::lock_guard<std::mutex> g(set.lock);
    sock = set.socket;
    machine = set.machine;
  }
  if (make(sock, machine, cred, err) < 0) {
    err = "MUNGE: " + err;
    return -1;
  }
  record = openingRecord(cred);
  return 0;
}

// Continues after short writes and interrupts. On a non-blocking socket a full buffer would count
// as a failure, hence the need for a blocking one.
int PeerCredential::writeOpening(int fd, const std::string& rec, std::string& err) {
  size_t done = 0;
  while (done < rec.size()) {
    ssize_t w = ::write(fd, rec.data() + done, rec.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      char buf[128];
      err = std::string("cannot send the credential: ") + strerror_r(errno, buf, sizeof buf);
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  return 0;
}

int PeerCredential::sendOpening(int fd, std::string& err) {
  std::string rec;
  if (makeOpening(rec, err) < 0) return -1;
  return writeOpening(fd, rec, err);
}

// Alternates between a 4-byte mark and the fragment it announces, keeping its position in members
// so that MORE can resume anywhere, even inside a mark. It asks for no more than the current piece
// still lacks, which leaves later bytes in the socket. A Reader serves one record, as _buf is not
// emptied afterwards.
PeerCredential::Reader::Result PeerCredential::Reader::readFrom(int fd) {
  for (;;) {
    char* dst;
    size_t want;
    if (!_in_fragment) {
      dst = _head + _head_have;
      want = 4 - _head_have;
    } else {
      size_t at = _buf.size();
      _buf.resize(at + _frag_left);
      dst = _buf.data() + at;
      want = _frag_left;
    }
    ssize_t r = ::read(fd, dst, want);
    // Trims the buffer to what arrived, before any return: with 100 bytes wanted and 40 read, 60
    // go again; on an error all 100 do.
    if (_in_fragment) _buf.resize(_buf.size() - want + (r > 0 ? static_cast<size_t>(r) : 0));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return MORE;
    if (r < 0) {
      char buf[128];
      _error = std::string("read failed: ") + strerror_r(errno, buf, sizeof buf);
      return FAILED;
    }
    if (r == 0) {
      _silent = _head_have == 0 && _buf.empty() && !_in_fragment;
      _error = _silent ? "closed without a credential" : "closed in the middle of its credential";
      return FAILED;
    }
    if (!_in_fragment) {
      _head_have += static_cast<uint32_t>(r);
      if (_head_have < 4) continue;
      uint32_t h = get_word(_head);
      _head_have = 0;
      _last = (h & 0x80000000u) != 0;
      _frag_left = h & 0x7FFFFFFFu;
      // Checked before the buffer grows, so an announced length cannot cause a huge allocation.
      if (_buf.size() + _frag_left > MAX_OPENING) {
        _error = "no credential: the first record is too long";
        return FAILED;
      }
      _in_fragment = true;
    } else {
      _frag_left -= static_cast<uint32_t>(r);
    }
    // Also catches an empty fragment at once; a read of zero bytes would return 0 and look like a
    // closed connection.
    if (_in_fragment && _frag_left == 0) {
      _in_fragment = false;
      if (_last) return parse();
    }
  }
}

PeerCredential::Reader::Result PeerCredential::Reader::parse() {
  if (_buf.size() < 4 || get_word(_buf.data()) != OPENING_MAGIC) {
    _error = "no credential: the first record is not an opening record";
    return FAILED;
  }
  if (_buf.size() < 8) {
    _error = "garbled credential record";
    return FAILED;
  }
  uint32_t n = get_word(_buf.data() + 4);
  uint32_t pad = (4 - n % 4) % 4;
  // The size must match exactly: n = 5 needs 16 bytes, and one more or less is refused.
  if (n == 0 || n > MAX_CREDENTIAL || _buf.size() != 8 + static_cast<size_t>(n) + pad) {
    _error = "garbled credential record";
    return FAILED;
  }
  _credential.assign(_buf.data() + 8, n);
  // check passes the credential on as a C string, which a zero byte would cut short.
  if (_credential.find('\0') != std::string::npos) {
    _error = "garbled credential record";
    return FAILED;
  }
  return DONE;
}
