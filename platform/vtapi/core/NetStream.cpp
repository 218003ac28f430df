#include "core/NetStream.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <vector>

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
  return static_cast<int>(::send(_fd, buf, len, MSG_NOSIGNAL));
}

int NetStream::sendto(const void* buf, int len) {
  if (_fd < 0) return -1;
  return static_cast<int>(::sendto(_fd, buf, len, MSG_NOSIGNAL,
                                   reinterpret_cast<struct sockaddr*>(&_peer_addr), _peer_addr_len));
}

void NetStream::set_peer_address(const struct sockaddr* addr, socklen_t len) {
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

int NetStream::route(string& s) {
  if (!_xdr) return 0;
  if (encoding()) {
    u_int len = static_cast<u_int>(s.length());
    if (len > VT_MAX_STRING) return 0;
    return xdr_u_int(_xdr, &len) && xdr_opaque(_xdr, const_cast<char*>(s.data()), len);
  }
  if (!decoding()) return 1;
  u_int len = 0;
  if (!xdr_u_int(_xdr, &len)) return 0;
  if (len > VT_MAX_STRING) {
    dprintfx(D_ALWAYS, "%s: String of %u bytes refused (limit %u).\n", dprintf_command(), len,
             VT_MAX_STRING);
    return 0;
  }
  if (len == 0) {
    s.clear();
    return 1;
  }
  std::vector<char> buf(len);
  if (!xdr_opaque(_xdr, buf.data(), len)) return 0;
  s.assign(buf.data(), static_cast<int>(len));
  return 1;
}

int NetStream::route(datum& d) {
  if (!_xdr) return 0;
  if (encoding()) {
    if (d.dsize < 0 || static_cast<u_int>(d.dsize) > VT_MAX_DATUM) return 0;
    u_int len = static_cast<u_int>(d.dsize);
    return xdr_u_int(_xdr, &len) && (len == 0 || xdr_opaque(_xdr, d.dptr, len));
  }
  if (!decoding()) return 1;
  u_int len = 0;
  if (!xdr_u_int(_xdr, &len)) return 0;
  if (len > VT_MAX_DATUM) {
    dprintfx(D_ALWAYS, "%s: Buffer of %u bytes refused (limit %u).\n", dprintf_command(), len,
             VT_MAX_DATUM);
    return 0;
  }
  char* p = len ? new char[len] : nullptr;
  if (len && !xdr_opaque(_xdr, p, len)) {
    delete[] p;
    return 0;
  }
  d.dptr = p;
  d.dsize = static_cast<int>(len);
  return 1;
}
