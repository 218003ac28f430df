// Vantrel_configurator: the one writer of the host's configuration segment. A short-lived
// program: one run does one mode (refresh, -d removal, -u master signal) and exits with 0,
// 1 (root check, database pool), 2 (usage) or 8 (the mode ended with an error).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/MasterConfig.h"
#include "configurator/ConfiguratorOptions.h"
#include "process/VtSingleNetProcess.h"

class Printer;
class VtConfigToShm;
class VtStream;
struct datum;

extern const char* Configurator_cmdName;

class Configurator : public VtSingleNetProcess {
 public:
  // Exit statuses.
  enum : int { EXIT_OK = 0, EXIT_ROOT = 1, EXIT_USAGE = 2, EXIT_MODE_ERROR = 8 };

  // raised: root came from the set-user-id bit (ConfiguratorPrivilege::becomeRoot).
  explicit Configurator(bool raised);
  ~Configurator() override;

  static Configurator* theConfigurator;

  // The whole run after the root check: options, configuration object, the mode's guard
  // and the mode. Returns the exit status.
  int run(int argc, char** argv);

  void initialize(int argc, char** argv) override;
  void config() override;
  void set_sigs() override;
  void usage() override;
  const char* myName() override { return Configurator_cmdName; }

  int mode() const { return _mode; }
  int updateOperation() const { return _update_op; }
  bool raised() const { return _raised; }
  const MasterConfig& masterConfig() const { return _master; }
  bool haveMasterConfig() const { return _have_master; }
  const std::string& masterPath() const { return _master_path; }
  const std::string& baseName() const { return _base_name; }
  VtConfigToShm* configObject() const { return _config; }

  // The modes; each yields the exit status.
  int refreshShm();
  int deleteShm();
  int updateShm();

  // The -r channel: the count record, then the buffers' record, on standard output.
  // Throws VtError when the parent stops reading.
  void sendRawConfigBuffs(const std::vector<datum>& buffers);

 private:
  // Runs a mode: 0, or 8 after the error it threw was explained.
  int runMode(const std::function<void()>& mode);
  // Whether the real user may run the guarded modes; the refusal printed when not.
  bool modeAllowed();

  bool _raised;
  int _mode = ConfiguratorOptions::MODE_REFRESH;
  int _update_op = ConfiguratorOptions::OP_NONE;
  ConfiguratorOptions::Outcome _outcome = ConfiguratorOptions::RUN;
  std::string _echoed;
  std::string _base_name = Configurator_cmdName;
  std::string _master_path;
  MasterConfig _master;
  bool _have_master = false;
  VtConfigToShm* _config = nullptr;
  Printer* _printer = nullptr;
  std::unique_ptr<VtStream> _out;
};
