// The opening record of a TCP connection as the stream listener reads it: bytes arriving in
// pieces on a non-blocking socket. Settings byte: bits 0 to 3 + 1 are the size of each piece
// (1 to 16 bytes). The reader never reads past the record and never keeps more than its bound.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz/FuzzSupport.h"
#include "net/PeerCredential.h"

namespace {

// The payload of the record at the start of bytes: its fragments' data, up to and with the
// last fragment (or as far as the bytes go).
std::string joined_payload(const std::string& bytes) {
  std::string out;
  size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const unsigned char* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const uint32_t mark = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
    const size_t len = mark & 0x7fffffffu;
    at += 4;
    out.append(bytes, at, len);
    at += len;
    if (mark & 0x80000000u) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = (data[0] & 15) + 1;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (input.size() > 2 * PeerCredential::MAX_OPENING) input.resize(2 * PeerCredential::MAX_OPENING);
  int fd[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return 0;
  fcntl(fd[1], F_SETFL, O_NONBLOCK);
  PeerCredential::Reader reader;
  PeerCredential::Reader::Result r = PeerCredential::Reader::MORE;
  size_t sent = 0;
  while (sent < input.size() && r == PeerCredential::Reader::MORE) {
    size_t n = input.size() - sent < piece ? input.size() - sent : piece;
    if (write(fd[0], input.data() + sent, n) != static_cast<ssize_t>(n)) abort();
    sent += n;
    r = reader.readFrom(fd[1]);
  }
  if (r == PeerCredential::Reader::MORE) {
    shutdown(fd[0], SHUT_WR);
    r = reader.readFrom(fd[1]);
  }
  if (r == PeerCredential::Reader::MORE) abort();   // the peer has closed: an answer is due
  if (r == PeerCredential::Reader::DONE) {
    const std::string& c = reader.credential();
    if (c.empty() || c.size() > PeerCredential::MAX_CREDENTIAL) abort();
    // Exactly the record was read: what follows it is still on the socket.
    std::string record = PeerCredential::openingRecord(c);
    if (input.compare(0, record.size(), record) != 0) {
      // A record in several fragments has another marking; its payload, the fragments
      // joined, must still hold the credential.
      if (joined_payload(input).find(c) == std::string::npos) abort();
    } else {
      char rest[64];
      ssize_t left = read(fd[1], rest, sizeof rest);
      size_t want = sent - record.size();
      if (want > 0 && (left <= 0 || static_cast<size_t>(left) != (want < 64 ? want : 64))) abort();
    }
  } else if (reader.error().empty()) {
    abort();
  }
  close(fd[0]);
  close(fd[1]);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (int piece : {0, 3, 15}) {
    seeds.add("opening-" + std::to_string(piece + 1), static_cast<uint8_t>(piece), [](VtStream& s) {
      unsigned magic = PeerCredential::OPENING_MAGIC;
      string cred("MUNGE:AwQFAAC0aGVsbG8gd29ybGQ=:");
      return xdr_u_int(s.xdr(), &magic) && s.route(cred);
    });
  }
  // The opening, then a transaction header on the same connection.
  seeds.add("opening-then-header", 7, [](VtStream& s) {
    unsigned magic = PeerCredential::OPENING_MAGIC;
    string cred("MUNGE:x:");
    return xdr_u_int(s.xdr(), &magic) && s.route(cred) && s.endofrecord(TRUE) &&
           vtfuzz::write_header(s, 7);
  });
  seeds.add("no-opening", 1, [](VtStream& s) { return vtfuzz::write_header(s, 7); });
}
