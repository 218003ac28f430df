#include "config/VtShmConfig.h"

#include <errno.h>
#include <pwd.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "config/ConfigBuffers.h"
#include "config/MasterConfig.h"
#include "config/VtConfig.h"

constexpr char VtShmConfig::MAGIC[8];

namespace {

// The segment's header, in this host's byte order (a segment never leaves its host).
struct BufferEntry {
  int32_t type;
  uint32_t reserved;
  uint64_t offset;   // from the start of the segment
  uint64_t length;
};

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t header_size;
  uint64_t generation;   // odd while a writer writes
  uint64_t image_size;   // bytes after the header in use
  uint64_t stats_offset;
  uint64_t stats_length;
  uint32_t buffer_count;
  uint32_t reserved;
  BufferEntry buffers[VtShmConfig::BUFFER_COUNT];
  uint64_t checksum;     // FNV-1a over the header (generation and checksum 0) and the body
};

constexpr size_t GENERATION_AT = offsetof(Header, generation);

uint64_t fnv1a(uint64_t h, const void* data, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < len; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

uint64_t checksum_of(const Header& h, const char* body, size_t len) {
  Header c = h;
  c.generation = 0;
  c.checksum = 0;
  uint64_t sum = fnv1a(0xcbf29ce484222325ULL, &c, sizeof c);
  return fnv1a(sum, body, len);
}

std::string key_text(key_t key) {
  char t[16];
  snprintf(t, sizeof t, "0x%08x", static_cast<unsigned>(key));
  return t;
}

std::string sys_fault(key_t key, const char* call) {
  int e = errno;
  return "configuration segment " + key_text(key) + ": " + call + " failed: " + strerror(e);
}

size_t page_round(size_t n) {
  long page = sysconf(_SC_PAGESIZE);
  size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  return (n + p - 1) / p * p;
}

}  // namespace

ShmImage::~ShmImage() { clear(); }

void ShmImage::clear() {
  for (datum& d : buffers) datum_free(d);
  buffers.clear();
  types.clear();
  stats = VtConfigStats();
}

VtShmConfig::VtShmConfig(key_t key, int attach_type, uid_t admin_uid)
    : _key(key), _attach_type(attach_type), _admin_uid(admin_uid) {}

VtShmConfig::~VtShmConfig() {
  detachShm();
  if (_locked) {
    try {
      unlock();
    } catch (const VtShmError&) {
    }
  }
}

std::string VtShmConfig::checkOwner(const struct ipc_perm& perm, uid_t admin_uid) {
  auto trusted = [&](uid_t u) { return u == 0 || (admin_uid != static_cast<uid_t>(-1) && u == admin_uid); };
  if (!trusted(perm.cuid))
    return "its creator (uid " + std::to_string(perm.cuid) + ") is neither root nor the administrator";
  if (!trusted(perm.uid))
    return "its owner (uid " + std::to_string(perm.uid) + ") is neither root nor the administrator";
  if (perm.mode & 022) {
    char m[8];
    snprintf(m, sizeof m, "%04o", static_cast<unsigned>(perm.mode & 0777));
    return std::string("it is writable by group or others (bits ") + m + ")";
  }
  return std::string();
}

uid_t VtShmConfig::adminUid(const MasterConfig& master) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwnam_r(master.userid().c_str(), &pw, buf, sizeof buf, &res) != 0 || !res)
    return static_cast<uid_t>(-1);
  return pw.pw_uid;
}

key_t VtShmConfig::firstKey(const MasterConfig& master, bool use_environment) {
  if (master.source_flags() & MasterConfig::SOURCE_SHM_KEY) {
    if (master.shm_key() != 0) return master.shm_key();
    if (use_environment) {
      const char* env = getenv("VANTREL_SHM_KEY");
      if (env && *env) {
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(env, &end, 0);
        if (errno == 0 && *end == '\0' && v != 0 && v >= INT32_MIN && v <= static_cast<long long>(UINT32_MAX))
          return static_cast<key_t>(static_cast<int32_t>(static_cast<uint32_t>(v)));
      }
    }
  }
  return VtConfig::generateShmKey(1, master.path());
}

void VtShmConfig::lock() {
  if (_locked) return;
  int id = semget(_key, 1, 0);
  if (id < 0 && errno == ENOENT) {
    id = semget(_key, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0 && errno == EEXIST) id = semget(_key, 1, 0);
  }
  if (id < 0) throw VtShmError(sys_fault(_key, "semget"));
  struct semid_ds ds {};
  union semun {
    int val;
    struct semid_ds* buf;
  } arg;
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0) throw VtShmError(sys_fault(_key, "semctl"));
  std::string bad = checkOwner(ds.sem_perm, _admin_uid);
  if (!bad.empty())
    throw VtShmError("semaphore set " + key_text(_key) + " refused: " + bad);
  // Wait for 0, then take it; SEM_UNDO gives it back if this process dies holding it.
  struct sembuf ops[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
  while (semop(id, ops, 2) != 0) {
    if (errno == EINTR) continue;
    throw VtShmError(sys_fault(_key, "semop"));
  }
  _semid = id;
  _locked = true;
}

void VtShmConfig::unlock() {
  if (!_locked) return;
  _locked = false;
  struct sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
  while (semop(_semid, &op, 1) != 0) {
    if (errno == EINTR) continue;
    throw VtShmError(sys_fault(_key, "semop"));
  }
}

void VtShmConfig::attach_id(int id, bool readonly) {
  struct shmid_ds ds {};
  if (shmctl(id, IPC_STAT, &ds) != 0) throw VtShmError(sys_fault(_key, "shmctl"));
  std::string bad = checkOwner(ds.shm_perm, _admin_uid);
  if (!bad.empty()) throw VtShmError("configuration segment " + key_text(_key) + " refused: " + bad);
  void* addr = shmat(id, nullptr, readonly ? SHM_RDONLY : 0);
  if (addr == reinterpret_cast<void*>(-1)) throw VtShmError(sys_fault(_key, "shmat"));
  _shmid = id;
  _addr = addr;
  _size = ds.shm_segsz;
}

void VtShmConfig::attachShm() {
  if (_addr) return;
  if (_attach_type == ATTACH_EXISTING) {
    int id = shmget(_key, 0, 0);
    if (id < 0) {
      if (errno == ENOENT)
        throw VtShmError("configuration segment " + key_text(_key) + ": there is no such segment");
      throw VtShmError(sys_fault(_key, "shmget"));
    }
    attach_id(id, true);
    return;
  }
  int id = shmget(_key, MIN_SEGMENT, IPC_CREAT | IPC_EXCL | 0700);
  if (id >= 0) {
    _created = true;
  } else if (errno == EEXIST) {
    id = shmget(_key, 0, 0);
  }
  if (id < 0) throw VtShmError(sys_fault(_key, "shmget"));
  attach_id(id, false);
}

int VtShmConfig::verifyShm(std::string* why) {
  auto no = [&](const std::string& cause) {
    if (why) *why = "configuration segment " + key_text(_key) + " refused: " + cause;
    return 0;
  };
  if (!_addr) return no("it is not attached");
  struct ipc_perm perm;
  if (getShmPerm(perm) != 0) return no(std::string("shmctl failed: ") + strerror(errno));
  std::string bad = checkOwner(perm, _admin_uid);
  if (!bad.empty()) return no(bad);
  if (_size < sizeof(Header)) return no("it is smaller than a segment header");
  Header h;
  memcpy(&h, _addr, sizeof h);
  static const Header zero{};
  if ((perm.mode & 0777) == 0700 && memcmp(&h, &zero, sizeof h) == 0) return 1;   // new
  if (memcmp(h.magic, MAGIC, sizeof h.magic) != 0) return no("it is not a configuration segment (magic)");
  if (h.version != VERSION)
    return no("its layout version is " + std::to_string(h.version) + ", not " + std::to_string(VERSION));
  if (h.header_size != sizeof(Header) || h.image_size > _size - sizeof(Header) ||
      h.buffer_count != BUFFER_COUNT)
    return no("its header gives lengths outside the segment");
  return 1;
}

int VtShmConfig::getShmPerm(struct ipc_perm& perm) {
  struct shmid_ds ds {};
  if (_shmid < 0) {
    errno = EINVAL;
    return -1;
  }
  if (shmctl(_shmid, IPC_STAT, &ds) != 0) return -1;
  perm = ds.shm_perm;
  return 0;
}

int VtShmConfig::setShmMode(mode_t mode) {
  struct shmid_ds ds {};
  if (_shmid < 0 || shmctl(_shmid, IPC_STAT, &ds) != 0) return -1;
  ds.shm_perm.mode = (ds.shm_perm.mode & ~0777) | (mode & 0777);
  return shmctl(_shmid, IPC_SET, &ds) == 0 ? 0 : -1;
}

void VtShmConfig::detachShm() {
  if (_addr) shmdt(_addr);
  _addr = nullptr;
  _size = 0;
}

std::string VtShmConfig::buildImage(const VtConfigStats& stats, const std::vector<int32_t>& types,
                                    const std::vector<datum>& buffers) {
  if (types.size() != BUFFER_COUNT || buffers.size() != BUFFER_COUNT) return std::string();
  std::string s = stats.toBytes();
  if (s.empty()) return std::string();
  size_t total = sizeof(Header) + s.size();
  for (const datum& d : buffers) {
    if (d.dsize < 0) return std::string();
    total += static_cast<size_t>(d.dsize);
  }
  std::string image(total, '\0');
  Header h{};
  memcpy(h.magic, MAGIC, sizeof h.magic);
  h.version = VERSION;
  h.header_size = sizeof(Header);
  h.image_size = total - sizeof(Header);
  h.buffer_count = BUFFER_COUNT;
  size_t at = sizeof(Header);
  h.stats_offset = at;
  h.stats_length = s.size();
  memcpy(&image[at], s.data(), s.size());
  at += s.size();
  for (size_t i = 0; i < BUFFER_COUNT; ++i) {
    h.buffers[i].type = types[i];
    h.buffers[i].offset = at;
    h.buffers[i].length = static_cast<uint64_t>(buffers[i].dsize);
    if (buffers[i].dsize) memcpy(&image[at], buffers[i].dptr, buffers[i].dsize);
    at += buffers[i].dsize;
  }
  h.checksum = checksum_of(h, image.data() + sizeof(Header), h.image_size);
  memcpy(&image[0], &h, sizeof h);
  return image;
}

void VtShmConfig::writeImage(const VtConfigStats& stats, const std::vector<int32_t>& types,
                             const std::vector<datum>& buffers) {
  if (!_locked) throw VtShmError("configuration segment " + key_text(_key) + ": written without its lock");
  if (!_addr || _attach_type != ATTACH_CREATE)
    throw VtShmError("configuration segment " + key_text(_key) + ": not attached for writing");
  std::string image = buildImage(stats, types, buffers);
  if (image.empty())
    throw VtShmError("configuration segment " + key_text(_key) + ": the statistics or buffers cannot be laid out");
  if (image.size() > MAX_SEGMENT)
    throw VtShmError("configuration segment " + key_text(_key) + ": the configuration needs " +
                     std::to_string(image.size()) + " bytes, more than " + std::to_string(MAX_SEGMENT));
  if (setShmMode(0700) != 0) throw VtShmError(sys_fault(_key, "shmctl"));
  if (image.size() > _size) {
    // Outgrown: a new segment of the same key (readers attached to the old one keep it
    // until they detach; the system frees it then).
    size_t size = page_round(std::max(MIN_SEGMENT, image.size() + image.size() / 2));
    if (size > MAX_SEGMENT) size = MAX_SEGMENT;
    int old = _shmid;
    detachShm();
    if (shmctl(old, IPC_RMID, nullptr) != 0) throw VtShmError(sys_fault(_key, "shmctl(IPC_RMID)"));
    _shmid = -1;
    int id = shmget(_key, size, IPC_CREAT | IPC_EXCL | 0700);
    if (id < 0) throw VtShmError(sys_fault(_key, "shmget"));
    _created = true;
    attach_id(id, false);
  }
  char* base = static_cast<char*>(_addr);
  uint64_t* gen = reinterpret_cast<uint64_t*>(base + GENERATION_AT);
  uint64_t g = __atomic_load_n(gen, __ATOMIC_ACQUIRE);
  __atomic_store_n(gen, (g | 1) + 2, __ATOMIC_RELEASE);   // odd: being written
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  memcpy(base, image.data(), GENERATION_AT);
  memcpy(base + GENERATION_AT + sizeof(uint64_t), image.data() + GENERATION_AT + sizeof(uint64_t),
         image.size() - GENERATION_AT - sizeof(uint64_t));
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  __atomic_store_n(gen, (g | 1) + 3, __ATOMIC_RELEASE);   // even: complete
}

bool VtShmConfig::parseImage(const void* data, size_t len, ShmImage& out, std::string& why) {
  out.clear();
  if (!data || len < sizeof(Header)) {
    why = "it is smaller than a segment header";
    return false;
  }
  Header h;
  memcpy(&h, data, sizeof h);
  const char* base = static_cast<const char*>(data);
  if (memcmp(h.magic, MAGIC, sizeof h.magic) != 0) {
    why = "it is not a configuration segment (magic)";
    return false;
  }
  if (h.version != VERSION) {
    why = "its layout version is " + std::to_string(h.version) + ", not " + std::to_string(VERSION);
    return false;
  }
  if (h.header_size != sizeof(Header) || h.image_size > len - sizeof(Header) ||
      h.buffer_count != BUFFER_COUNT) {
    why = "its header gives lengths outside the segment";
    return false;
  }
  uint64_t end = sizeof(Header) + h.image_size;
  auto inside = [&](uint64_t off, uint64_t n) {
    return off >= sizeof(Header) && off <= end && n <= end - off && n <= static_cast<uint64_t>(INT_MAX);
  };
  if (!inside(h.stats_offset, h.stats_length)) {
    why = "its statistics lie outside the segment";
    return false;
  }
  for (size_t i = 0; i < BUFFER_COUNT; ++i) {
    if (!inside(h.buffers[i].offset, h.buffers[i].length)) {
      why = "buffer " + std::to_string(i) + " lies outside the segment";
      return false;
    }
    if (h.buffers[i].type != ConfigBuffers::SHM_TYPES[i]) {
      why = "buffer " + std::to_string(i) + " has type " + std::to_string(h.buffers[i].type) +
            ", not " + std::to_string(ConfigBuffers::SHM_TYPES[i]);
      return false;
    }
  }
  if (checksum_of(h, base + sizeof(Header), h.image_size) != h.checksum) {
    why = "its checksum does not match its content";
    return false;
  }
  if (!out.stats.fromBytes(base + h.stats_offset, h.stats_length)) {
    why = "its statistics cannot be read";
    return false;
  }
  for (size_t i = 0; i < BUFFER_COUNT; ++i) {
    datum d;
    d.dsize = static_cast<int>(h.buffers[i].length);
    d.dptr = static_cast<char*>(malloc(d.dsize ? d.dsize : 1));
    if (!d.dptr) {
      out.clear();
      why = "out of memory";
      return false;
    }
    if (d.dsize) memcpy(d.dptr, base + h.buffers[i].offset, d.dsize);
    out.types.push_back(h.buffers[i].type);
    out.buffers.push_back(d);
  }
  return true;
}

bool VtShmConfig::readImage(ShmImage& out, std::string& why) {
  std::string prefix = "configuration segment " + key_text(_key) + " refused: ";
  if (!_addr) {
    why = prefix + "it is not attached";
    return false;
  }
  struct ipc_perm perm;
  if (getShmPerm(perm) != 0) {
    why = sys_fault(_key, "shmctl");
    return false;
  }
  std::string bad = checkOwner(perm, _admin_uid);
  if (!bad.empty()) {
    why = prefix + bad;
    return false;
  }
  if ((perm.mode & 0777) != 0744) {
    char m[8];
    snprintf(m, sizeof m, "%04o", static_cast<unsigned>(perm.mode & 0777));
    why = "configuration segment " + key_text(_key) + " is not complete (bits " + m + ")";
    return false;
  }
  if (_size < sizeof(Header)) {
    why = prefix + "it is smaller than a segment header";
    return false;
  }
  const char* base = static_cast<const char*>(_addr);
  const uint64_t* gen = reinterpret_cast<const uint64_t*>(base + GENERATION_AT);
  std::string copy;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt) usleep(1000 * attempt);
    uint64_t g1 = __atomic_load_n(gen, __ATOMIC_ACQUIRE);
    if (g1 & 1) continue;
    Header h;
    memcpy(&h, base, sizeof h);
    size_t n = sizeof(Header);
    if (h.image_size <= _size - sizeof(Header)) n += h.image_size;
    copy.assign(base, n);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint64_t g2 = __atomic_load_n(gen, __ATOMIC_ACQUIRE);
    if (g1 != g2) continue;
    if (parseImage(copy.data(), copy.size(), out, why)) return true;
    why = prefix + why;
    return false;
  }
  why = prefix + "it was being rewritten while it was read";
  return false;
}
