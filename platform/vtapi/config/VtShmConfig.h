// VtShmConfig: the host's configuration segment (System V shared memory) and its lock (a
// System V semaphore set of the same key).
//
// The configurator is the only writer: it takes the lock, attaches with ATTACH_CREATE (a
// new segment has the bits 0700), writes the whole image (writeImage), sets 0744 and lets
// go. Readers take no lock: they attach with ATTACH_EXISTING, copy the whole segment into
// private memory and check the copy (readImage): magic, version, bounded lengths, the
// generation word (even and unchanged across the copy) and the checksum. A segment or
// semaphore set whose creator or owner is neither root nor the administrator
// (VantrelUserid), or that is writable by group or others, is refused, naming the key and
// the cause. The layout is in docs/config.md, "The configuration segment".
#pragma once

#include <sys/ipc.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/VtConfigStats.h"
#include "core/NetStream.h"

class MasterConfig;

// A failure of a segment operation; the text names the key and the cause.
class VtShmError : public std::runtime_error {
 public:
  explicit VtShmError(const std::string& what) : std::runtime_error(what) {}
};

// The content of a segment, as a reader gets it: its own copy, checked.
struct ShmImage {
  VtConfigStats stats;
  std::vector<int32_t> types;   // VT_Type of each buffer
  std::vector<datum> buffers;   // owned: freed by the destructor (datum_free)
  ShmImage() = default;
  ~ShmImage();
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  void clear();
};

class VtShmConfig {
 public:
  enum AttachType {
    ATTACH_EXISTING = 0,   // attach a segment that exists, read only (readers, removal)
    ATTACH_CREATE = 1,     // create (0700) or attach, read and write (the configurator)
  };

  static constexpr char MAGIC[8] = {'V', 'T', 'C', 'F', 'G', 'S', 'E', 'G'};
  static constexpr uint32_t VERSION = 1;
  static constexpr size_t BUFFER_COUNT = 6;
  static constexpr size_t MAX_SEGMENT = 256u << 20;   // bytes of one segment
  static constexpr size_t MIN_SEGMENT = 64u << 10;    // a new segment's least size

  // admin_uid: the uid of VantrelUserid ((uid_t)-1: root alone is trusted).
  VtShmConfig(key_t key, int attach_type, uid_t admin_uid);
  // Detaches and releases the lock when held.
  ~VtShmConfig();
  VtShmConfig(const VtShmConfig&) = delete;
  VtShmConfig& operator=(const VtShmConfig&) = delete;

  key_t key() const { return _key; }
  int attachType() const { return _attach_type; }
  int shmId() const { return _shmid; }
  bool attached() const { return _addr != nullptr; }

  // The semaphore set of the key (created 0600 when missing with ATTACH_CREATE): lock
  // waits until no one holds it, then holds it (released by the system when the process
  // dies). Both throw VtShmError on a failure or a badly owned set.
  void lock();
  void unlock();
  bool locked() const { return _locked; }

  // Creates or attaches the segment by the attach type; throws VtShmError (no such
  // segment with ATTACH_EXISTING, a system call failure, a bad owner or mode).
  void attachShm();
  // Nonzero when the attached segment is a configuration segment of this system: trusted
  // owner and mode, and a header with the magic and version (a new, still empty segment of
  // the bits 0700 that this process created counts). why gets the cause otherwise.
  int verifyShm(std::string* why = nullptr);
  // The segment's ipc_perm; 0, or -1 (errno) when it cannot be read.
  int getShmPerm(struct ipc_perm& perm);
  // The permission bits (0700 while building, 0744 complete); 0 or -1.
  int setShmMode(mode_t mode);
  void detachShm();

  // Writes statistics and the six buffers as one image; the caller holds the lock.
  // Sets 0700 first; a segment too small for the image is replaced by a new one of the
  // same key (the old one removed; attached readers keep their copy). The caller sets 0744
  // after. Throws VtShmError.
  void writeImage(const VtConfigStats& stats, const std::vector<int32_t>& types,
                  const std::vector<datum>& buffers);

  // A reader's copy of the whole segment, checked (bits 0744, owner, layout, checksum,
  // generation); a copy torn by a concurrent writer is taken again a few times. True, or
  // false with the cause (naming the key) in why.
  bool readImage(ShmImage& out, std::string& why);
  // Checks and decodes a segment's bytes (the reader's copy): the same checks of layout
  // and checksum. Used by readImage and the fuzz target.
  static bool parseImage(const void* data, size_t len, ShmImage& out, std::string& why);
  // The bytes of an image as writeImage lays them out (generation 0).
  static std::string buildImage(const VtConfigStats& stats, const std::vector<int32_t>& types,
                                const std::vector<datum>& buffers);

  // The trust rule for one ipc_perm: empty when trusted, else the cause.
  static std::string checkOwner(const struct ipc_perm& perm, uid_t admin_uid);
  // The uid of the master record's VantrelUserid, or (uid_t)-1 when it names no user.
  static uid_t adminUid(const MasterConfig& master);
  // The first key of a master record: VantrelConfigShmKey when set and not 0; else, when
  // that keyword is present, VANTREL_SHM_KEY when it holds a number other than 0 (the
  // environment only when use_environment); else VtConfig::generateShmKey(1, its path).
  static key_t firstKey(const MasterConfig& master, bool use_environment = true);

 private:
  void attach_id(int id, bool readonly);

  key_t _key;
  int _attach_type;
  uid_t _admin_uid;
  int _shmid = -1;
  int _semid = -1;
  bool _locked = false;
  bool _created = false;
  void* _addr = nullptr;
  size_t _size = 0;
};
