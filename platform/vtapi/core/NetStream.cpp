/*
 * Routes typed values through one XDR handle and wraps the socket calls on one descriptor. The
 * handle's x_op picks the direction, so the same route call writes or reads, and it must be set
 * before routing. Strings and buffers carry a size limit in both directions, checked before a
 * write and enforced by XDR during a read. Without a handle routing fails with 0, and without a
 * descriptor the socket calls return -1.
 */
#include "core/NetStream.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/string.h"
#include "log/Printer.h"

bool_t vt_linux_xdr_int64_t(XDR* xdrs, int64_t* v) { return xdr_int64_t(xdrs, v); }

NetStream::NetStream() = default;

NetStream::~NetStream() = default;

int NetStream::read(void* buf, int len) {
  if (_fd < 0) return -1;
  return static_cast<int>(::read(_fd, buf, len));
}

int NetStream::recvfrom(void* buf, int len) {
  if (_fd < 0) return -1;
  // recvfrom takes this length as the room available and overwrites it with the sender's address
  // length; at 0 no address would be stored.
  if (_peer_addr_len == 0) _peer_addr_len = sizeof _peer_addr;
  return static_cast<int>(
      ::recvfrom(_fd, buf, len, 0, reinterpret_cast<struct sockaddr*>(&_peer_addr), &_peer_addr_len));
}

int NetStream::write(const void* buf, int len) {
  if (_fd < 0) return -1;
  return static_cast<int>(::write(_fd, buf, len));
}

int NetStream::send(const void* buf, int len) {
  if (_fd < 0) return -1;
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
  // could end the process.
  return static_cast<int>(::send(_fd, buf, len, MSG_NOSIGNAL));
}

int NetStream::sendto(const void* buf, int len) {
  if (_fd < 0) return -1;
  return static_cast<int>(::sendto(_fd, buf, len, MSG_NOSIGNAL,
                                   reinterpret_cast<struct sockaddr*>(&_peer_addr), _peer_addr_len));
}

void NetStream::set_peer_address(const struct sockaddr* addr, socklen_t len) {
  // A null or oversized address clears the stored one, so peer_address() then returns null.
  if (!addr || len > sizeof _peer_addr) {
    _peer_addr_len = 0;
    return;
  }
  memcpy(&_peer_addr, addr, len);
  _peer_addr_len = len;
}

const struct sockaddr* NetStream::peer_address() const {
  return _peer_addr_len ? reinterpret_cast<const struct sockaddr*>(&_peer_addr) : nullptr;
}

bool_t NetStream::endofrecord(bool_t flush) {
  if (!_xdr) return FALSE;
  bool_t rc = xdrrec_endofrecord(_xdr, flush);
  dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
  return rc;
}

bool_t NetStream::skiprecord() {
  if (!_xdr) return FALSE;
  dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
  return xdrrec_skiprecord(_xdr);
}

int NetStream::route(int& v) { return _xdr && xdr_int(_xdr, &v); }

int NetStream::route(unsigned int& v) { return _xdr && xdr_u_int(_xdr, &v); }

int NetStream::route(int64_t& v) { return _xdr && vt_linux_xdr_int64_t(_xdr, &v); }

int NetStream::route(uint64_t& v) { return _xdr && xdr_uint64_t(_xdr, &v); }

int NetStream::route(double& v) { return _xdr && xdr_double(_xdr, &v); }

// Both forms are XDR's own with a maximum size; a writer checks the size first, so that
// nothing is written for a value that is refused.
int NetStream::route(string& s) {
  if (!_xdr) return 0;
  if (encoding()) {
    // The limit is 1 << 20, so a text of 1048576 bytes passes and one byte more is refused.
    if (static_cast<u_int>(s.length()) > VT_MAX_STRING) return 0;
    // An XDR string ends at its first NUL: a text holding one cannot be written whole.
    if (strlen(s.c_str()) != static_cast<size_t>(s.length())) {
      dprintfx(D_ALWAYS, "%s: String with a NUL byte inside refused.\n", dprintf_command());
      return 0;
    }
    char* p = const_cast<char*>(s.c_str());
    return xdr_string(_xdr, &p, VT_MAX_STRING);
  }
  if (!decoding()) return 1;
  // A null pointer makes xdr_string allocate the text, which is copied into s and then freed.
  char* p = nullptr;
  if (!xdr_string(_xdr, &p, VT_MAX_STRING)) {
    dprintfx(D_ALWAYS, "%s: String refused: longer than %u bytes or cut short.\n",
             dprintf_command(), VT_MAX_STRING);
    return 0;
  }
  s = p;
  free(p);   // the XDR layer allocates with malloc
  return 1;
}

int NetStream::route(datum& d) {
  if (!_xdr) return 0;
  if (encoding()) {
    // The sign is tested before the cast, since a negative size would turn into a huge unsigned
    // one.
    if (d.dsize < 0 || static_cast<u_int>(d.dsize) > VT_MAX_DATUM) return 0;
    u_int len = static_cast<u_int>(d.dsize);
    char* p = d.dptr;
    return xdr_bytes(_xdr, &p, &len, VT_MAX_DATUM);
  }
  if (!decoding()) return 1;
  char* p = nullptr;   // never read into a buffer the caller passed in
  u_int len = 0;
  if (!xdr_bytes(_xdr, &p, &len, VT_MAX_DATUM)) {
    dprintfx(D_ALWAYS, "%s: Buffer refused: longer than %u bytes or cut short.\n",
             dprintf_command(), VT_MAX_DATUM);
    return 0;
  }
  // The old pointer is overwritten, not freed: a buffer d held before the read stays the caller's
  // to release.
  d.dptr = p;
  d.dsize = static_cast<int>(len);
  return 1;
}

void datum_free(datum& d) {
  // free accepts null, and resetting the fields makes a second call do nothing.
  free(d.dptr);
  d.dptr = nullptr;
  d.dsize = 0;
}
