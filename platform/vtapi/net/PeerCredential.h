// PeerCredential: the MUNGE credential that opens every TCP connection between the
// system's programs. The sender has the local munged make a credential whose payload is
// the machine name it speaks for; the receiver has its munged check it (valid, not
// replayed, not expired) and learns the sender's uid and gid from it. The credential
// travels as the connection's first XDR record: the word OPENING_MAGIC, then the
// credential as an XDR string of at most MAX_CREDENTIAL bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

class PeerCredential {
 public:
  static constexpr uint32_t OPENING_MAGIC = 0x56544D43;   // "VTMC"
  static constexpr uint32_t MAX_CREDENTIAL = 4096;
  // Bytes of the whole opening record: mark, magic, length, credential, padding.
  static constexpr uint32_t MAX_OPENING = MAX_CREDENTIAL + 16;
  // Longest machine name a credential may carry.
  static constexpr uint32_t MAX_PAYLOAD = 255;

  // What the receiver learned; valid only when check returned 0.
  struct Identity {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::string machine;   // empty: the sender speaks for no machine
  };

  // The munged socket of this process (empty: libmunge's default) and the machine name
  // its credentials carry. Process-wide: one process speaks for one machine.
  static void configure(const std::string& socket_path, const std::string& machine);
  static std::string socketPath();
  static std::string machineName();

  // A new credential carrying payload, made by the munged at socket_path (empty: default).
  // 0, or -1 with the reason in err.
  static int make(const std::string& socket_path, const std::string& payload,
                  std::string& credential, std::string& err, int ttl_seconds = 0);
  // Checks a credential with the munged at socket_path: 0 with the identity, or -1 with
  // the reason in err ("credential replayed", "credential expired", ...).
  static int check(const std::string& socket_path, const std::string& credential, Identity& who,
                   std::string& err);

  // The opening record for credential, record-marked, ready to be written.
  static std::string openingRecord(const std::string& credential);
  // Makes a credential for this process's machine and writes the opening record on fd
  // (a blocking socket). 0, or -1 with the reason in err.
  static int sendOpening(int fd, std::string& err);
  // The two halves of sendOpening: the opening record of a new credential ("MUNGE: ..."
  // in err when munged cannot make one), made before connecting so that the peer's short
  // wait for it does not include munged's time; and its write on fd.
  static int makeOpening(std::string& record, std::string& err);
  static int writeOpening(int fd, const std::string& record, std::string& err);

  // Incremental reader of an opening record on a non-blocking socket: reads exactly the
  // record, never a byte of what follows it.
  class Reader {
   public:
    enum Result { MORE = 0, DONE = 1, FAILED = 2 };
    // Reads what fd has. DONE with the credential in credential(); FAILED with the reason
    // in error(); MORE when the record is not complete yet.
    Result readFrom(int fd);
    const std::string& credential() const { return _credential; }
    const std::string& error() const { return _error; }
    // FAILED because the peer closed before it sent a single byte.
    bool closedSilently() const { return _silent; }

   private:
    Result parse();
    std::string _buf;   // fragment bodies read so far
    std::string _credential;
    std::string _error;
    char _head[4];
    uint32_t _head_have = 0;
    uint32_t _frag_left = 0;
    bool _in_fragment = false;
    bool _last = false;
    bool _silent = false;
  };
};
