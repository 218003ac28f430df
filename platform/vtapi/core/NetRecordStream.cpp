/*
 * Runs XDR records over a descriptor or over memory buffers. xdrrec calls read_cb and write_cb
 * with the stream as its handle, and _memory decides whether they use _in and _out or the virtual
 * socket operations. put_record joins the two kinds: it copies a finished memory record into the
 * record another stream is writing.
 */
#include "core/NetRecordStream.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>

NetRecordStream::NetRecordStream(int fd, bool owns_fd) {
  _fd = fd;
  _owns_fd = owns_fd;
  create();
}

NetRecordStream::NetRecordStream() : _memory(true) {
  create();
  encode();
}

NetRecordStream::NetRecordStream(const void* data, size_t len) : _memory(true) {
  const char* p = static_cast<const char*>(data);
  if (p && len) _in.assign(p, p + len);
  create();
  decode();
}

NetRecordStream::~NetRecordStream() {
  if (_xdr) {
    xdr_destroy(_xdr);
    delete _xdr;
    _xdr = nullptr;
  }
  if (_owns_fd && _fd >= 0) ::close(_fd);
}

void NetRecordStream::create() {
  // The XDR starts zeroed and xdrrec_create leaves x_op to its caller, so a descriptor stream
  // encodes until decode() is called.
  _xdr = new XDR();
  xdrrec_create(_xdr, 0, 0, this, &NetRecordStream::read_cb, &NetRecordStream::write_cb);
}

void NetRecordStream::take_buffer(char*& data, int& len) {
  len = static_cast<int>(_out.size());
  data = len ? new char[len] : nullptr;
  if (len) memcpy(data, _out.data(), len);
  _out.clear();
}

int NetRecordStream::put_record(NetRecordStream& encoded) {
  if (!encoded._memory || !_xdr || !encoded._xdr) return 0;
  // Ending the record pushes the bytes xdrrec still buffers through write_cb; before this, _out
  // may lack the tail or the final mark.
  if (!xdrrec_endofrecord(encoded._xdr, 1)) return 0;
  std::vector<char> bytes;
  bytes.swap(encoded._out);
  size_t pos = 0;
  while (pos + 4 <= bytes.size()) {
    const unsigned char* h = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    // Each fragment starts with a big-endian mark: the top bit flags the last fragment, the other
    // 31 bits give its length. 80 00 00 08 is a last fragment of 8 bytes.
    uint32_t mark = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
    uint32_t len = mark & 0x7fffffffu;
    pos += 4;
    if (len > bytes.size() - pos) return 0;
    if (len && !XDR_PUTBYTES(_xdr, bytes.data() + pos, len)) return 0;
    pos += len;
  }
  return pos == bytes.size() ? 1 : 0;
}

// xdrrec's reader: the bytes read, or -1 at the end of the data or on an error (0 would
// make xdrrec ask again for ever).
int NetRecordStream::read_cb(void* self, void* buf, int len) {
  NetRecordStream* s = static_cast<NetRecordStream*>(self);
  if (s->_memory) {
    size_t left = s->_in.size() - s->_in_pos;
    if (left == 0 || len <= 0) return -1;
    size_t n = left < static_cast<size_t>(len) ? left : static_cast<size_t>(len);
    memcpy(buf, s->_in.data() + s->_in_pos, n);
    s->_in_pos += n;
    return static_cast<int>(n);
  }
  for (;;) {
    int n = s->read(buf, len);
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

int NetRecordStream::write_cb(void* self, void* buf, int len) {
  NetRecordStream* s = static_cast<NetRecordStream*>(self);
  const char* p = static_cast<const char*>(buf);
  if (s->_memory) {
    s->_out.insert(s->_out.end(), p, p + len);
    return len;
  }
  int done = 0;
  // One call may take only part of the bytes, so each pass resumes at done; xdrrec is told either
  // the full len or -1.
  while (done < len) {
    // send() keeps a closed peer from raising SIGPIPE; other descriptors take write().
    int n = s->send(p + done, len - done);
    if (n < 0 && errno == ENOTSOCK) n = s->write(p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += n;
  }
  return len;
}
