/*
 * Builds, refreshes and removes the shared-memory segment that holds this host's configuration,
 * and signals the master. read() takes a locked segment, tests whether it is current, and
 * otherwise loads the trees from the database, files or a configuration host and writes them.
 * Permission bits carry a segment's state between runs: 0700 means unfinished or being removed,
 * 0744 complete. deleteShm() clears segments of the same master file, and updateShm() signals a
 * running master or, without one, has the segments deleted. _buffers carries a configuration
 * host's raw answer until it has been turned into trees.
 */
#include "configurator/VtConfigToShm.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "config/ConfigBuffers.h"
#include "config/StanzaTrees.h"
#include "config/VtConfigDB.h"
#include "config/VtConfigStats.h"
#include "config/VtShmConfig.h"
#include "configurator/Configurator.h"
#include "configurator/ConfiguratorError.h"
#include "configurator/MasterSignal.h"
#include "configurator/SaveShmKey.h"
#include "configurator/ShmListing.h"
#include "configurator/VtConfigOutboundTx.h"
#include "log/Printer.h"
#include "log/PrinterToFile.h"

namespace {

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  // A path that cannot be resolved is compared as it was given.
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string joined(const std::vector<std::string>& errors) {
  std::string out;
  for (const std::string& e : errors) out += e + "\n";
  return out;
}

// The database's change facts as the segment's statistics keep them.
std::string database_part(const VtConfigDBTimes& t) {
  // Built here for both the stored value and the fresh one, because the two are compared as text:
  // changed 5 and serial 7 give "5 7".
  return std::to_string(t.changed) + " " + std::to_string(t.serial);
}

// A default printer on standard output while the object lives.
class StdoutPrinterScope {
 public:
  StdoutPrinterScope() : _before(Printer::defPrinter()) { Printer::setDefPrinter(&_out); }
  // The former printer is restored before _out is destroyed, since members outlive the
  // destructor's body; the default is thus not left pointing at a dead object.
  ~StdoutPrinterScope() {
    fflush(stdout);
    Printer::setDefPrinter(_before);
  }

 private:
  Printer* _before;
  PrinterToStdout _out;
};

}  // namespace

VtConfigToShm::VtConfigToShm(Configurator& process) : _process(process) {}

VtConfigToShm::~VtConfigToShm() { freeBuffers(); }

void VtConfigToShm::freeBuffers() {
  for (datum& d : _buffers) datum_free(d);
  _buffers.clear();
}

int32_t VtConfigToShm::firstKey() const {
  return VtShmConfig::firstKey(_process.masterConfig(), !_process.raised());
}

// Covers the keys read() can settle on: the first one and the generated ones. deleteShm() needs
// this for a segment whose image cannot be read and so names no file.
bool VtConfigToShm::isOwnKey(int32_t key) const {
  if (key == firstKey()) return true;
  const std::string& path = _process.masterConfig().path();
  for (int attempt = 1; attempt <= MAX_KEY_ATTEMPTS; ++attempt)
    if (VtConfig::generateShmKey(attempt, path) == key) return true;
  return false;
}

std::string VtConfigToShm::localMachineName() const {
  // A raised caller's environment was scrubbed: the host's own name.
  if (const char* m = getenv("VANTREL_MACHINE"); m && *m) return m;
  // Zeroed, with one byte held back from gethostname, so that even a cut name is terminated. An
  // empty result means the call failed.
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) return std::string();
  return host;
}

// read() ignores the result, so a master file that cannot be rewritten does not stop the segment
// from being filled.
int VtConfigToShm::saveShmKey(int32_t key, const std::string& file) {
  std::string why;
  if (saveShmKeyFile(key, file, why) != 0) {
    dprintfx(D_ALWAYS, "%s: the segment key 0x%08x was not written into %s: %s\n",
             Configurator_cmdName, static_cast<uint32_t>(key), file.c_str(), why.c_str());
    return -1;
  }
  dprintfx(D_CONFIG, "%s: the segment key 0x%08x was written into %s.\n", Configurator_cmdName,
           static_cast<uint32_t>(key), file.c_str());
  return 0;
}

// After the key loop seg is locked and attached; from the currency test on, a null seg means there
// is nothing to write. For a current segment the mode decides how far this goes: without MODE_RAW
// and MODE_PROCEED it returns before a source is read, with MODE_RAW alone it returns after
// sending the raw buffers, and with MODE_PROCEED it also reaches the registration step. A database
// pool that cannot be opened ends the process instead of throwing.
int VtConfigToShm::read() {
  const char* who = "virtual int VtConfigToShm::read()";
  if (!_process.haveMasterConfig())
    throwConfiguratorErrorf("%s: Unable to obtain master configuration data.\n",
                            Configurator_cmdName);
  const MasterConfig& master = _process.masterConfig();
  const int mode = _process.mode();
  const bool raw = mode & ConfiguratorOptions::MODE_RAW;
  const bool proceed = mode & ConfiguratorOptions::MODE_PROCEED;
  const bool reg = mode & ConfiguratorOptions::MODE_REGISTER;
  const uid_t admin = VtShmConfig::adminUid(master);

  // The key: the first one, then the generated ones of attempts 2 to 254.
  int32_t key = firstKey();
  int attempt = 1;
  bool key_changed = false;
  std::unique_ptr<VtShmConfig> seg;
  for (;;) {
    std::string why;
    try {
      seg = std::make_unique<VtShmConfig>(key, VtShmConfig::ATTACH_CREATE, admin);
      // Locked before it is attached and verified, so that another configurator working on the
      // same key is not halfway through writing it.
      seg->lock();
      seg->attachShm();
      if (seg->verifyShm(&why)) break;
      dprintfx(D_ALWAYS, "%s: the segment of key 0x%08x is refused: %s\n", Configurator_cmdName,
               static_cast<uint32_t>(key), why.c_str());
    } catch (const VtShmError& e) {
      dprintfx(D_ALWAYS, "%s: %s\n", Configurator_cmdName, e.what());
    }
    // The refused segment is let go before the next key is tried, so at most one is held.
    seg.reset();
    // attempt is 1 for the first key and is raised before use: the first generated key is that of
    // attempt 2, the last that of MAX_KEY_ATTEMPTS, and a refusal of that one throws.
    if (++attempt >= MAX_KEY_ATTEMPTS + 1) {
      fprintf(stderr, "Reach the max retry count of generate shm key!\n");
      throwConfiguratorErrorf("%s: Reach the max retry count of generate shm key!", who);
    }
    key = VtConfig::generateShmKey(attempt, master.path());
    key_changed = true;
  }
  dprintfx(D_CONFIG, "%s: the configuration segment has the key 0x%08x.\n", Configurator_cmdName,
           static_cast<uint32_t>(key));

  // A new or never completed segment: the stale segments of this master file go.
  struct ipc_perm perm {};
  // perm starts zeroed, so if getShmPerm fails its mode is neither 0700 nor 0744: nothing is
  // deleted here and the segment is written anew. The key just taken is spared, and with
  // VANTREL_CONFIG set this cleanup is skipped.
  if (seg->getShmPerm(perm) == 0 && (perm.mode & 0777) == 0700 && !getenv("VANTREL_CONFIG"))
    deleteShm(key, nullptr, nullptr);

  const int flags = master.source_flags();
  if (flags & MasterConfig::SOURCE_DB) {
    std::string err;
    if (!VtConfigDB::initDBConnectionPool(master.db(), 10, 20, &err)) {
      dprintfx(D_ALWAYS, "%s: %s\n", Configurator_cmdName, err.c_str());
      // ::exit does not destroy local objects, so the segment has to be released by hand.
      seg.reset();
      ::exit(Configurator::EXIT_ROOT);
    }
  }

  // A segment that already holds what the sources hold now is left alone.
  bool current = false;
  // Only a completed segment can be current. It must also name this master file, since the same
  // key may hold another file's configuration. If the database's change facts cannot be read,
  // current stays false and the configuration is loaded again.
  if ((perm.mode & 0777) == 0744) {
    ShmImage image;
    std::string why;
    if (seg->readImage(image, why) && real_path(image.stats.masterFile()) == real_path(master.path())) {
      if (flags & MasterConfig::SOURCE_DB) {
        VtConfigDBTimes times;
        std::string now;
        if (VtConfigDB::getDBTimes(times) == 0) {
          now = database_part(times);
          current = image.stats.isUpToDate(&now) != 0;
        }
      } else {
        current = image.stats.isUpToDate() != 0;
      }
    }
  }
  if (current) {
    dprintfx(D_CONFIG, "%s: the segment of key 0x%08x is current.\n", Configurator_cmdName,
             static_cast<uint32_t>(key));
    // A key found at a later attempt is published even when nothing else is written.
    if (key_changed) saveShmKey(key, master.path());
    // From here the null pointer says that no write is needed; raw and proceed still need the
    // trees.
    seg.reset();
    if (!raw && !proceed) return 0;
  }

  // The configuration from its source: database, files or a configuration host.
  std::unique_ptr<StanzaTrees> trees;
  std::vector<std::string> errors;
  VtConfigDBTimes db_times;
  // If several source flags are set, the database goes before files and files before hosts.
  // deregisterLocalHost() tests them in the same order.
  if (flags & MasterConfig::SOURCE_DB) {
    std::string err;
    if (VtConfigDB::verifyDBVersion(&err) < 0)
      throw new VtError(VtError::ERROR, 59, 19,
                        "%1$s: 2544-019 The Vantrel database schema is not current. Run the "
                        "vtdbupdate command to install the current schema.\n",
                        Configurator_cmdName);
    // db_times comes from the same call as the trees, so the segment records the state that was
    // read. A later change to the database then shows as a difference on the next run.
    trees = VtConfigDB::getRawConfigFromDB(0, errors, &db_times);
  } else if (flags & MasterConfig::SOURCE_FILES) {
    trees = StanzaTrees::load(master, errors);
  } else if (flags & MasterConfig::SOURCE_HOSTS) {
    trees = getRawConfigFromServer();
  } else {
    throwConfiguratorErrorf("%s: Wrong source type.\n", who);
  }
  // getRawConfigFromServer() throws rather than return null, so this concerns the database and the
  // files.
  if (!trees)
    throwConfiguratorErrorf("%s: The configuration cannot be read:\n%s", Configurator_cmdName,
                            joined(errors).c_str());

  if (raw) {
    ConfigBuffers raw_buffers;
    std::string why;
    if (!raw_buffers.prepareRawConfigBuffers(*trees, why))
      throwConfiguratorErrorf("%s: %s\n", Configurator_cmdName, why.c_str());
    _process.sendRawConfigBuffs(raw_buffers.buffers());
  }

  if (!seg && !proceed) return 0;

  // The host registers itself with the database it read.
  if ((flags & MasterConfig::SOURCE_DB) && reg) {
    std::string host = localMachineName(), err;
    // A failed registration is only logged; the segment is still written.
    if (VtConfigDB::registerHost(host, host, &err) < 0)
      dprintfx(D_ALWAYS, "%s: %s was not registered: %s\n", Configurator_cmdName, host.c_str(),
               err.c_str());
  }
  if (!seg) return 0;

  // A key that had to change is published first, so that the statistics stored hold the
  // master file as it stays.
  if (key_changed) saveShmKey(key, master.path());
  VtConfigStats stats = VtConfigStats::collect(master);
  if (flags & MasterConfig::SOURCE_DB) stats.setDatabasePart(database_part(db_times));
  ConfigBuffers shm_buffers;
  std::string why;
  // All buffers are prepared before writeImage, so a configuration that cannot be encoded throws
  // before the segment's contents are replaced.
  if (!shm_buffers.prepareShmBuffers(*trees, ConfigBuffers::SHM_COMMAND, why))
    throwConfiguratorErrorf("%s: %s\n", Configurator_cmdName, why.c_str());
  std::vector<int32_t> types(ConfigBuffers::SHM_TYPES,
                             ConfigBuffers::SHM_TYPES + ConfigBuffers::SHM_COUNT);
  seg->writeImage(stats, types, shm_buffers.buffers());
  // Done last, as the mark of completion. A new segment abandoned before this point stays at 0700,
  // and the next run does not take it for current.
  if (seg->setShmMode(0744) != 0)
    throwConfiguratorErrorf("%s: the segment of key 0x%08x cannot be completed: %s\n",
                            Configurator_cmdName, static_cast<uint32_t>(key), strerror(errno));
  seg.reset();
  return 0;
}

// Narrows the host's segments to those of this master file by key, by verification, and by a
// second verification once locked. It is best effort: failures are logged and the result is 0 on
// every path, so only the counters tell what was removed. Either counter may be null.
int VtConfigToShm::deleteShm(int32_t spared, int* semaphores, int* segments) {
  const char* who = "int VtConfigToShm::deleteShm(int, int*, int*)";
  if (semaphores) *semaphores = 0;
  if (segments) *segments = 0;
  if (!_process.haveMasterConfig()) return 0;
  const MasterConfig& master = _process.masterConfig();
  const std::string own_master = real_path(master.path());
  const uid_t admin = VtShmConfig::adminUid(master);
  std::vector<ShmEntry> all;
  std::string why;
  if (!listShmSegments(all, why)) {
    dprintfx(D_CONFIG, "%s: %s\n", who, why.c_str());
    return 0;
  }
  for (const ShmEntry& e : removalCandidates(all, static_cast<uint32_t>(spared))) {
    const key_t key = static_cast<key_t>(e.key);
    // Without IPC_CREAT this only looks the set up. ENOENT and EINVAL leave semid negative, and
    // the segment is still examined, but without a lock.
    int semid = semget(key, 0, 0);
    if (semid < 0 && errno != ENOENT && errno != EINVAL) {
      int err = errno;
      dprintfx(D_CONFIG, "%s: Error occurs while invoking semget! errno = %d [%s].\n", who, err,
               strerror(err));
      continue;
    }
    dprintfx(D_CONFIG, "key: 0x%08x, sem_id = %d, shm_id = %d\n", e.key, semid, e.id);
    // A configuration segment of this master file: verified, and its statistics name the
    // file (an unfinished one, without statistics yet, by a key of this file).
    auto ours = [&](VtShmConfig& s) {
      std::string cause;
      try {
        s.attachShm();
      } catch (const VtShmError& err) {
        cause = err.what();
      }
      if (cause.empty() && s.verifyShm(&cause)) {
        ShmImage image;
        std::string img_why;
        // A readable image decides by the file it names, and isOwnKey() is asked only when there
        // is none. A segment under one of this file's keys that names another master file is
        // therefore left alone.
        bool named = s.readImage(image, img_why)
                         ? real_path(image.stats.masterFile()) == own_master
                         : isOwnKey(key);
        // Detached after each check, so that shm_nattch below counts other processes; otherwise
        // this one would make every removal wait.
        s.detachShm();
        return named;
      }
      s.detachShm();
      return false;
    };
    bool accepted = false;
    std::unique_ptr<VtShmConfig> seg;
    {
      // Checked first without locking, so that the semaphores of an unrelated program are not
      // taken. The check is repeated on seg because the segment may have changed before the lock
      // was obtained.
      VtShmConfig probe(key, VtShmConfig::ATTACH_EXISTING, admin);
      accepted = ours(probe);
    }
    if (accepted) {
      seg = std::make_unique<VtShmConfig>(key, VtShmConfig::ATTACH_EXISTING, admin);
      try {
        if (semid >= 0) seg->lock();
      } catch (const VtShmError& err) {
        dprintfx(D_CONFIG, "%s: %s\n", who, err.what());
        accepted = false;
      }
      if (accepted) accepted = ours(*seg);
    }
    if (!accepted) {
      dprintfx(D_CONFIG, "The shm %d/0x%08x is not belong to VT, ignor it.\n", e.id, e.key);
      continue;
    }
    // Closed to readers, then removed once the readers have let go (one wait).
    struct shmid_ds ds;
    if (shmctl(e.id, IPC_STAT, &ds) == 0) {
      // 0744 becomes 0700 while the bits above 0777 are kept. IPC_SET also writes the owner and
      // group, so ds has to be filled by IPC_STAT first.
      ds.shm_perm.mode = (ds.shm_perm.mode & ~0777) | 0700;
      shmctl(e.id, IPC_SET, &ds);
    }
    bool stat_ok = shmctl(e.id, IPC_STAT, &ds) == 0;
    if (!stat_ok) {
      int err = errno;
      dprintfx(D_CONFIG, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", who, err,
               strerror(err));
    } else if (ds.shm_nattch > 0) {
      dprintfx(D_CONFIG, "Waiting for the shm %d(0x%08x)...\n", e.id, e.key);
      // One bounded wait for the whole segment; a reader still attached afterwards is logged and
      // does not prevent the removal.
      std::this_thread::sleep_for(std::chrono::seconds(ATTACHED_WAIT_S));
      if (shmctl(e.id, IPC_STAT, &ds) != 0) {
        int err = errno;
        dprintfx(D_CONFIG, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", who,
                 err, strerror(err));
      } else if (ds.shm_nattch > 0) {
        dprintfx(D_CONFIG, "WARNING: The shm %d(0x%08x) is still been attached with bad behave process.\n",
                 e.id, e.key);
      }
    }
    // If processes are still attached, the kernel only marks the segment: their mappings stay
    // valid and the memory goes at the last detach.
    if (shmctl(e.id, IPC_RMID, nullptr) != 0) {
      int err = errno;
      dprintfx(D_CONFIG, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", who, err,
               strerror(err));
      // The semaphore set is kept, because the segment it guards still exists.
      continue;
    }
    if (segments) ++*segments;
    if (semid >= 0) {
      // The lock goes with its semaphore set.
      if (semctl(semid, 0, IPC_RMID) != 0) {
        int err = errno;
        dprintfx(D_CONFIG, "%s: Error occurs while invoking semctl! errno = %d [%s].\n", who,
                 err, strerror(err));
      } else if (semaphores) {
        ++*semaphores;
      }
    }
  }
  return 0;
}

// Keeps the first configuration it obtains for later calls; the pointer belongs to this object and
// may be null. With file sources and no segment the files are loaded directly and no segment is
// created. Otherwise read() runs in between, and its errors pass through to the caller.
const StanzaTrees* VtConfigToShm::localTrees() {
  if (_trees_for_local) return _trees_for_local.get();
  if (!_process.haveMasterConfig()) return nullptr;
  const MasterConfig& master = _process.masterConfig();
  std::string why;
  _trees_for_local = VtConfig::readFromShm(master, firstKey(), why);
  if (!_trees_for_local && (master.source_flags() & MasterConfig::SOURCE_FILES)) {
    std::vector<std::string> errors;
    _trees_for_local = StanzaTrees::load(master, errors);
  } else if (!_trees_for_local) {
    // No segment (removed, say, while the master runs): the database or the configuration
    // host is read again into a new one, else this host's master could not be found.
    dprintfx(D_CONFIG, "%s: %s; the configuration is read again.\n", Configurator_cmdName, why.c_str());
    read();
    _trees_for_local = VtConfig::readFromShm(master, firstKey(), why);
  }
  return _trees_for_local.get();
}

int VtConfigToShm::updateShm() {
  StdoutPrinterScope printer;
  std::string comm, why;
  // Without trees comm stays empty, which findMasterPid answers with 0, so that case takes the
  // deletion path too.
  if (const StanzaTrees* trees = localTrees()) comm = trees->comm_directory(localMachineName());
  pid_t pid = findMasterPid(comm, why);
  // The requested operation is not looked at here: with no master to signal, a recycle, a
  // reconfiguration and a stop all end in deletion.
  if (pid < 1) {
    if (!why.empty()) dprintfx(D_CONFIG, "%s: no master: %s\n", Configurator_cmdName, why.c_str());
    dprintfx(D_ALWAYS, "Deleting shared memory\n");
    // Spares no segment, since removalCandidates already drops key 0.
    return deleteShm(0, nullptr, nullptr);
  }
  int sig = updateSignal(_process.updateOperation());
  const char* sent = nullptr;
  const char* failed = nullptr;
  // The two formats must fit the calls below: sent takes the pid, failed the pid and errno. An
  // operation without a signal returns 0 with nothing sent.
  switch (sig) {
    case SIGINT:
      sent = "Sending SIGINT(recycle) to Vantrel_master(%d) and other daemons\n";
      failed = "SIGINT to Vantrel_master pid %d failed. errno=%d\n";
      break;
    case SIGHUP:
      sent = "Sending SIGHUP(reconfig) to Vantrel_master(%d)\n";
      failed = "SIGHUP to Vantrel_master pid %d failed. errno=%d\n";
      break;
    case SIGTERM:
      sent = "Sending SIGTERM(shutdown) to Vantrel_master(%d)\n";
      failed = "SIGTERM to Vantrel_master pid %d failed. errno=%d\n";
      break;
    default:
      return 0;
  }
  dprintfx(D_ALWAYS, sent, static_cast<int>(pid));
  if (kill(pid, sig) != 0) {
    int err = errno;
    dprintfx(D_ALWAYS, failed, static_cast<int>(pid), err);
    return -1;
  }
  return 0;
}

// Follows the source of the configuration: the database is changed directly, files need nothing,
// and a configuration host gets a transaction. Failures to deregister are only logged, as the
// caller gets no result.
void VtConfigToShm::deregisterLocalHost() {
  if (!_process.haveMasterConfig()) return;
  const MasterConfig& master = _process.masterConfig();
  const int flags = master.source_flags();
  const std::string host = localMachineName();
  if (flags & MasterConfig::SOURCE_DB) {
    std::string err;
    if (!VtConfigDB::initDBConnectionPool(master.db(), 1, 2, &err)) {
      dprintfx(D_ALWAYS, "%s: %s\n", Configurator_cmdName, err.c_str());
      ::exit(Configurator::EXIT_ROOT);
    }
    dprintfx(D_ALWAYS, "Deregistering host %s\n", host.c_str());
    if (VtConfigDB::deregisterHost(host, &err) < 0)
      dprintfx(D_ALWAYS, "%s: %s\n", Configurator_cmdName, err.c_str());
  } else if (flags & MasterConfig::SOURCE_FILES) {
    return;
  } else if (flags & MasterConfig::SOURCE_HOSTS) {
    dprintfx(D_ALWAYS, "Sending deregister transaction to config host\n");
    DeregisterHostTx tx(master.config_hosts());
    int rc = tx.sendToConfigHosts(host, machineAddress(), master.config_port(), mungeSocket());
    dprintfx(D_CONFIG, "Deregister transaction rc=%d\n", rc);
  }
}

std::string VtConfigToShm::mungeSocket() const {
  // The munged of a private installation (tests); a raised caller's was scrubbed.
  const char* s = getenv("VANTREL_MUNGE_SOCKET");
  return s ? std::string(s) : std::string();
}

// When this is empty, sendToConfigHosts() resolves the machine name to find the source address.
std::string VtConfigToShm::machineAddress() const {
  const char* a = getenv("VANTREL_MACHINE_ADDRESS");
  return a ? std::string(a) : std::string();
}

// tx refers to _buffers and fills them in place. The result 0 also covers an acknowledgement of
// -1, after which they are still the empty ones set up by getRawConfigFromServer().
int VtConfigToShm::getBufferFromServer() {
  const MasterConfig& master = _process.masterConfig();
  dprintfx(D_CONFIG, "There are %d machine(s).\n", static_cast<int>(master.config_hosts().size()));
  RawConfigOutboundConfiguratorTx tx(_buffers, master.config_hosts());
  if (_process.mode() & ConfiguratorOptions::MODE_REGISTER) {
    // Replaces the default limit, which is the length of the host list: with 12 named hosts, the
    // walk ends after five failed attempts.
    tx.setLimit(5);
    tx.setRegister(true);
  }
  if (tx.sendToConfigHosts(localMachineName(), machineAddress(), master.config_port(),
                           mungeSocket()) != 0) {
    dprintfx(D_ALWAYS, "%s: No server could be used to retrieve configuration data.\n",
             "int VtConfigToShm::sendTransactionToConfigServer(VtConfigOutboundTx*)");
    return -1;
  }
  return 0;
}

// Returns trees or throws, never null. Buffers from an earlier call are dropped first, so each
// request starts with RAW_COUNT empty ones.
std::unique_ptr<StanzaTrees> VtConfigToShm::getRawConfigFromServer() {
  freeBuffers();
  _buffers.assign(ConfigBuffers::RAW_COUNT, datum{});
  if (getBufferFromServer() != 0) {
    freeBuffers();
    throwConfiguratorErrorf(
        "%s: No Vantrel daemon is available on the configuration hosts to provide "
        "configuration data for this node.\n",
        Configurator_cmdName);
  }
  std::vector<std::string> errors;
  std::unique_ptr<StanzaTrees> trees;
  if (_buffers.size() == ConfigBuffers::RAW_COUNT)
    trees = ConfigBuffers::readRawBuffers(_buffers, _process.masterConfig(), errors);
  // Released before the result is tested, so the throw below leaves none behind.
  freeBuffers();
  if (!trees) {
    // Logged one by one, because the exception's text does not include them.
    for (const std::string& e : errors) dprintfx(D_ALWAYS, "%s\n", e.c_str());
    throwConfiguratorErrorf(
        "%s: Failed to read configuration data from raw configuration buffers.\n",
        Configurator_cmdName);
  }
  return trees;
}
