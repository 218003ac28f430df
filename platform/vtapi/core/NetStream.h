// NetStream: an XDR handle and the typed routing on it; the direction is the handle's
// x_op (XDR_ENCODE 0, XDR_DECODE 1, XDR_FREE 2).
#pragma once

#include <rpc/rpc.h>
#include <sys/socket.h>

#include <cstdint>

class string;

// Limits on what a peer may announce.
constexpr uint32_t VT_MAX_STRING = 1u << 20;    // bytes of one string
constexpr uint32_t VT_MAX_DATUM = 64u << 20;    // bytes of one opaque buffer

// A byte buffer (pointer and length). A read allocates it (the XDR layer's malloc; null for
// an empty one); the reader owns it and frees it with datum_free.
struct datum {
  char* dptr = nullptr;
  int dsize = 0;
};
void datum_free(datum& d);

// 64-bit XDR integer (8 bytes, big-endian).
bool_t vt_linux_xdr_int64_t(XDR* xdrs, int64_t* v);

class NetStream {
 public:
  NetStream();
  virtual ~NetStream();
  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;

  virtual void post_ready() {}
  // The socket's descriptor; -1 without a socket.
  virtual int get_fd() { return _fd; }
  // The socket's operations; -1 without a socket.
  virtual int read(void* buf, int len);
  virtual int recvfrom(void* buf, int len);
  virtual int write(const void* buf, int len);
  virtual int send(const void* buf, int len);
  virtual int sendto(const void* buf, int len);

  XDR* xdr() { return _xdr; }
  int op() const { return _xdr ? static_cast<int>(_xdr->x_op) : XDR_FREE; }
  bool encoding() const { return op() == XDR_ENCODE; }
  bool decoding() const { return op() == XDR_DECODE; }
  void encode() { if (_xdr) _xdr->x_op = XDR_ENCODE; }
  void decode() { if (_xdr) _xdr->x_op = XDR_DECODE; }

  // Ends the current record (flushing when asked); traced under D_STREAM.
  bool_t endofrecord(bool_t flush);
  // Skips to the next record; a reader calls it before each record. Traced under D_STREAM.
  bool_t skiprecord();

  // Typed routing in the stream's direction: 1 success, 0 failure.
  int route(int& v);
  int route(unsigned int& v);
  int route(int64_t& v);       // 8 bytes
  int route(uint64_t& v);      // 8 bytes
  int route(double& v);
  int route(string& s);        // xdr_string, at most VT_MAX_STRING bytes, no NUL inside
  int route(datum& d);         // xdr_bytes, at most VT_MAX_DATUM bytes

  // Peer address for the datagram operations.
  void set_peer_address(const struct sockaddr* addr, socklen_t len);
  const struct sockaddr* peer_address() const;

 protected:
  XDR* _xdr = nullptr;
  int _fd = -1;
  struct sockaddr_storage _peer_addr {};
  socklen_t _peer_addr_len = 0;
};
