// VtConfigToShm: the configurator's configuration object. Its read is the refresh cycle:
// choose the segment's key (the first key, then up to 254 generated ones), take the
// segment's lock, leave a current segment alone, else read the configuration from its
// source (the database, the files, or a configuration host's master by 79), write the six
// buffers and publish the key that had to change in the master file. It also removes the
// host's segments (-d, and the stale ones a new segment leaves), deregisters the host and
// signals the master (-u).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/MasterConfig.h"
#include "config/VtConfig.h"
#include "core/NetStream.h"

class Configurator;
class StanzaTrees;
class VtShmConfig;

class VtConfigToShm : public VtConfig {
 public:
  // Attempts at a key: the first key and the generated keys of attempts 2 to 254.
  static constexpr int MAX_KEY_ATTEMPTS = 254;
  // The one wait for a reader still attached to a segment being removed.
  static constexpr int ATTACHED_WAIT_S = 5;

  explicit VtConfigToShm(Configurator& process);
  ~VtConfigToShm() override;

  // The refresh cycle: 0, or throws VtError (the refresh mode's status 8). Ends the process
  // with 1 when the database pool cannot be set up.
  int read() override;
  // Removes every configuration segment of this master file (and its semaphore set)
  // except the one of key; the counts when given. Returns 0.
  int deleteShm(int32_t key, int* semaphores, int* segments);
  // -u: the master holding this host's lock file gets the operation's signal; no master:
  // the segments are removed. Returns the signal's or the removal's result.
  int updateShm();
  // Removes this host's registration with its configuration source (the database, or 224
  // to a configuration host); nothing for the file source.
  void deregisterLocalHost();
  // The configurator never starts another configurator.
  int runConfigurator(const MasterConfig&, std::string&) override { return 0; }

  // The key line of the master file (saveShmKeyFile); 0, or -1 logged.
  int saveShmKey(int32_t key, const std::string& file);

  // The first key of the cycle: the configured key when set and not 0, else (when the key
  // keyword is present) VANTREL_SHM_KEY when it holds a number other than 0, else the
  // generated key of attempt 1.
  int32_t firstKey() const;
  // Whether a key is one this master file's segments may have: its first key or a
  // generated key of attempts 2 to 254.
  bool isOwnKey(int32_t key) const;

  // The buffers being built or received (6 for the segment, 8 raw).
  std::vector<datum>& buffers() { return _buffers; }

  // The 79 exchange: fills the eight raw buffers from the first configuration host that
  // answers; 0, or -1.
  int getBufferFromServer();
  // Fetches the eight buffers and rebuilds the configuration from them; throws VtError.
  std::unique_ptr<StanzaTrees> getRawConfigFromServer();

 private:
  void freeBuffers();
  // The configuration in force for -u (comm directory, host name): the segment's when it
  // holds a current one, else the files', else the database's or the configuration host's,
  // written into a new segment. Null when none can be read.
  const StanzaTrees* localTrees();
  std::string localMachineName() const;
  // The munged that makes the credentials of 79 and 224: VANTREL_MUNGE_SOCKET (a private
  // installation's; scrubbed for a raised caller), else libmunge's default.
  std::string mungeSocket() const;
  // The address 79 and 224 start from: VANTREL_MACHINE_ADDRESS (a simulated host's
  // 127.0.0.N; scrubbed for a raised caller), else the one the machine's name resolves to.
  std::string machineAddress() const;

  Configurator& _process;
  std::vector<datum> _buffers;
  std::unique_ptr<StanzaTrees> _trees_for_local;
};
