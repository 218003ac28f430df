// NetRecordStream: XDR records (xdrrec) on a socket descriptor or on a memory buffer.
#pragma once

#include <cstddef>
#include <vector>

#include "core/NetStream.h"

class NetRecordStream : public NetStream {
 public:
  // Records on a socket; the stream closes it when owns_fd is set.
  explicit NetRecordStream(int fd, bool owns_fd = false);
  // Records written to a growing memory buffer (encoding).
  NetRecordStream();
  // Records read from a copy of the given bytes (decoding); call skiprecord() first.
  NetRecordStream(const void* data, size_t len);
  ~NetRecordStream() override;

  bool is_memory() const { return _memory; }
  // Bytes written so far (complete records after endofrecord(1)).
  const std::vector<char>& buffer() const { return _out; }
  // Hands the written bytes over (new[] array) and empties the buffer.
  void take_buffer(char*& data, int& len);
  // Ends the record being written on the memory stream `encoded` and writes its content
  // (without its record marks) into the record this stream is writing, as if it had been
  // routed here; encoded's buffer is emptied. So a writer routes under its locks into
  // memory and sends with none held. 1, or 0 when a write fails.
  int put_record(NetRecordStream& encoded);

 private:
  static int read_cb(void* self, void* buf, int len);
  static int write_cb(void* self, void* buf, int len);
  void create();

  bool _memory = false;
  bool _owns_fd = false;
  std::vector<char> _out;     // memory, writing
  std::vector<char> _in;      // memory, reading
  size_t _in_pos = 0;
};
