/*
 * Carries one run of the process from command line to exit status. run() parses the options and
 * answers version and usage requests before any configuration object exists; otherwise config()
 * sets up the logging, the raw channel and the master file's contents, modeAllowed() decides from
 * these, and one mode runs. The modes work through _config, and runMode() turns the errors they
 * throw into a status. The printer and _config are raw pointers owned here and given up in the
 * destructor.
 */
#include "configurator/Configurator.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config/ConfigBuffers.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfigDB.h"
#include "config/VtShmConfig.h"
#include "configurator/ConfiguratorError.h"
#include "configurator/ConfiguratorPrivilege.h"
#include "configurator/VtConfigToShm.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "log/PrinterToFile.h"
#include "log/VersionBanner.h"

const char* Configurator_cmdName = "Vantrel_configurator";
Configurator* Configurator::theConfigurator = nullptr;

Configurator::Configurator(bool raised) : _raised(raised) { theConfigurator = this; }

// Tears down in an order that keeps the log printer until last, so that anything logged by the
// earlier steps still has a destination. The database pool is closed only if the master file was
// read and names a database source.
Configurator::~Configurator() {
  if (_have_master && (_master.source_flags() & MasterConfig::SOURCE_DB))
    VtConfigDB::terminateDBConnectionPool();
  if (_config) _config->rel_ref("Configurator");
  _out.reset();
  if (_printer) {
    // The default printer is cleared only if it is still this one; otherwise the global pointer
    // would be left on a deleted object, or another printer would be dropped.
    if (Printer::defPrinter() == _printer) Printer::setDefPrinter(nullptr);
    delete _printer;
  }
  if (theConfigurator == this) theConfigurator = nullptr;
}

void Configurator::initialize(int argc, char** argv) {
  // "/opt/bin/prog" gives "prog". Without an argv[0] the name keeps its initial value,
  // Configurator_cmdName.
  if (argc > 0 && argv && argv[0]) {
    const char* slash = strrchr(argv[0], '/');
    _base_name = slash ? slash + 1 : argv[0];
  }
  set_dprintf_command(Configurator_cmdName);
  ConfiguratorOptions o = ConfiguratorOptions::parse(argc, argv);
  _mode = o.mode;
  _update_op = o.update_op;
  _outcome = o.outcome;
  _echoed = o.echoed;
}

void Configurator::config() {
  _config = new VtConfigToShm(*this);
  // Paired with the rel_ref in the destructor under the same name.
  _config->get_ref("Configurator");
  // Log lines go to standard error: with -r standard output carries the buffers.
  _printer = new PrinterToStderr();
  // Must come before the master file is read, since its errors are logged through the default
  // printer.
  Printer::setDefPrinter(_printer);
  if (_mode & ConfiguratorOptions::MODE_RAW) {
    _out = std::make_unique<VtStream>(1, false);
    _out->encode();
  }
  _master_path = ConfiguratorPrivilege::masterFilePath(_raised);
  std::vector<std::string> errors;
  // A failed read does not stop the run. It is logged, and modeAllowed() then works with an empty
  // account name and no administrators.
  _have_master = _master.read(_master_path, errors);
  if (!_have_master)
    for (const std::string& e : errors) dprintfx(D_ALWAYS, "%s\n", e.c_str());
}

void Configurator::set_sigs() {
  // A parent that stops reading makes the write fail (EPIPE) instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
}

void Configurator::usage() {
  fprintf(stderr, "Usage: %s [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n", _base_name.c_str());
  fprintf(stderr, "This binary should only ever be invoked from a Vantrel process. \n");
  fflush(stderr);
}

bool Configurator::modeAllowed() {
  if (!ConfiguratorPrivilege::guardedBits(_mode)) return true;
  // The real uid identifies the caller; the effective one may be root for everybody through the
  // set-user-id bit.
  uid_t real = getuid();
  if (real == 0) return true;
  const std::string userid = _have_master ? _master.userid() : std::string();
  std::vector<std::string> admins;
  // The configuration is loaded for its administrator list only when the caller is not already
  // entitled as VantrelUserid. If the load fails or there is no local cluster, the list stays
  // empty and the caller is refused.
  if (!ConfiguratorPrivilege::mayRunWithoutRoot(real, userid) && _have_master) {
    std::vector<std::string> errors;
    if (std::unique_ptr<StanzaTrees> trees = StanzaTrees::load(_master_path, errors))
      if (trees->local_cluster()) admins = trees->local_cluster()->get_list("VANTREL_ADMIN");
  }
  if (ConfiguratorPrivilege::mayUseAllModes(real, userid, admins)) return true;
  fprintf(stderr,
          "%s: -%c may be used only by root, the VantrelUserid account or an administrator "
          "(VANTREL_ADMIN); uid %d may only refresh the configuration segment.\n",
          Configurator_cmdName, ConfiguratorPrivilege::guardedLetter(_mode),
          static_cast<int>(real));
  return false;
}

int Configurator::run(int argc, char** argv) {
  initialize(argc, argv);
  if (_outcome == ConfiguratorOptions::VERSION) {
    PrinterToStdout out;
    Printer* before = Printer::defPrinter();
    // The printer is a local object, so the former default has to be put back before this block
    // ends.
    Printer::setDefPrinter(&out);
    printVersionBanner(_base_name.c_str());
    Printer::setDefPrinter(before);
    fflush(stdout);
    return EXIT_OK;
  }
  if (_outcome == ConfiguratorOptions::USAGE) {
    if (!_echoed.empty()) fprintf(stderr, "%s\n", _echoed.c_str());
    usage();
    return EXIT_USAGE;
  }
  config();
  set_sigs();
  // Needs config() first, because the decision rests on the master file read there.
  if (!modeAllowed()) return EXIT_ROOT;
  switch (ConfiguratorOptions::selected(_mode)) {
    case ConfiguratorOptions::MODE_DELETE: return deleteShm();
    case ConfiguratorOptions::MODE_UPDATE: return updateShm();
    default: return refreshShm();
  }
}

// VtError arrives as a pointer and is deleted here after it is explained; VtShmError is caught by
// reference. Exceptions of other types pass through to the caller.
int Configurator::runMode(const std::function<void()>& mode) {
  try {
    mode();
  } catch (VtError* e) {
    e->explain(1);
    delete e;
    return EXIT_MODE_ERROR;
  } catch (const VtShmError& e) {
    dprintfx(0x83, "%s: %s\n", Configurator_cmdName, e.what());
    return EXIT_MODE_ERROR;
  }
  return EXIT_OK;
}

int Configurator::refreshShm() {
  return runMode([this] { _config->read(); });
}

int Configurator::deleteShm() {
  int status = EXIT_OK;
  // Start at 0 because the message below is printed even when the mode failed; a throw from
  // deregisterLocalHost skips the removal and reports 0 and 0.
  int semaphores = 0, segments = 0;
  status = runMode([&] {
    _config->deregisterLocalHost();
    _config->deleteShm(0, &semaphores, &segments);
  });
  char host[257] = {0};
  // One byte less than the zeroed buffer, so a cut-off name still ends in a null.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  PrinterToStdout out;
  Printer* before = Printer::defPrinter();
  Printer::setDefPrinter(&out);
  dprintfx(0x83, 8, 37,
           "%1$s: %2$d Vantrel configuration semaphores and %3$d Vantrel shared memory "
           "segments have been removed from %4$s.\n",
           "vtctl", semaphores, segments, host);
  Printer::setDefPrinter(before);
  fflush(stdout);
  return status;
}

int Configurator::updateShm() {
  // The update mode reports 0 whatever the signal's delivery gave.
  return runMode([this] { _config->updateShm(); });
}

void Configurator::sendRawConfigBuffs(const std::vector<datum>& buffers) {
  const char* who = "void Configurator::sendRawConfigBuffs(SimpleVector<datum>&)";
  // _out exists only when the options held -r, so a call without it throws.
  if (!_out) throwConfiguratorErrorf("%s: Unable to send count of raw buffers to parent.\n", who);
  std::string why;
  if (!ConfigBuffers::writeChannel(*_out, buffers, why))
    throwConfiguratorError(why + "\n");
}
