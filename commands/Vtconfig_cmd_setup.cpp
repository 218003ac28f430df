// vtconfig -i: the master configuration file made to name the database, the database
// reached and asked, the files chosen (and a topology file converted), then vt_config fills
// the database. The master file is rewritten only after vt_config succeeded, in one rename:
// a failure, a "n" or a signal leave it as it was.
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/CommandFrame.h"
#include "commands/Vtconfig_cmd.h"
#include "commands/Vtconfig_cmd_text.h"
#include "config/MasterConfig.h"
#include "config/VtConfigDB.h"
#include "log/Printer.h"
#include "vtdbapi/DBConnectionPool.h"
#include "vtdbapi/DBLibrary.h"
#include "vtdbapi/DBObj.h"
#include "vtdbapi/TxObject.h"

namespace {

// Sets up the configuration database in a fixed order: permission, data source, new master file
// text, connection, files to load, vt_config, and last the master file. Until that last step the
// new text exists in memory alone, so leaving early needs no undoing there. Two static path
// buffers link the conversion of a topology file with its cleanup, which may be run by a return
// path, by exit or by a signal. Later steps reuse values found early, above all the old
// VantrelConfig value, which is commented out of the text but still names a file to load.
const char* const kName = "vtconfig";
constexpr uint64_t D_VTCONFIG = 0x1000000;

// The temporary files of -t; fixed buffers so that the signal handler can remove them.
char topology_config[4096];
// An empty first byte means that there is no file to remove. Static storage starts both buffers
// that way, and make_temp and the cleanup restore it.
char topology_admin[4096];

// Nothing was written to the master file before this point; a roll-back only says so.
int file_rollback(int status) {
  // The status passes through unchanged, so callers can return the call itself: 0 after an "n",
  // 255 without a connection.
  dprintfx(0x83, 61, 2, "%1$s: The database was not initialized.\n", kName);
  return status;
}

// Creates an empty file and leaves its path in out; the descriptor is closed because the converter
// takes paths. The size test keeps room for the terminating null, so a buffer of 4096 takes paths
// of up to 4095 characters.
bool make_temp(const char* stem, char* out, size_t size) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + ".XXXXXX";
  if (pattern.size() >= size) return false;
  memcpy(out, pattern.c_str(), pattern.size() + 1);
  int fd = mkstemp(out);
  if (fd < 0) {
    // mkstemp created nothing, so the pattern must not stay behind as a path for the cleanup to
    // unlink.
    out[0] = '\0';
    return false;
  }
  close(fd);
  return true;
}

// Reads a relative value as lying in the master file's directory: with "/etc/Vantrel.cfg" the last
// slash is at 4, substr keeps "/etc/", and "Vantrel_config" becomes "/etc/Vantrel_config". Without
// a slash in master the value is kept as it is.
std::string resolve_beside(const std::string& value, const std::string& master) {
  if (value.empty() || value[0] == '/') return value;
  size_t slash = master.rfind('/');
  return slash == std::string::npos ? value : master.substr(0, slash + 1) + value;
}

}  // namespace

// Can run more than once, as it does when a return path calls it and atexit calls it again: the
// emptied buffers turn the second call into a no-op.
void atexit_cleanup_tmp_config() {
  if (topology_config[0]) unlink(topology_config);
  if (topology_admin[0]) unlink(topology_admin);
  topology_config[0] = '\0';
  topology_admin[0] = '\0';
}

// Returns 0 when the database was filled and also when the user answered "n"; 255 means no
// permission or no connection. A failure of vt_config returns its own code.
int vtconfig_init(CommandContext& ctx, bool quiet, const std::vector<std::string>& f_files,
                  const std::string& topology) {
  (void)ctx;
  // 1. Root, or the master file's administrator.
  std::string cfg = get_vantrel_cfg();
  std::string text;
  bool exists = !cfg.empty();
  std::string read_error;
  bool readable = exists && MasterConfig::read_text(cfg, text, read_error);
  std::string admin = exists ? get_config_value(text, "VantrelUserid") : std::string();
  // Also the case when there is no master file or it could not be read, since text is then empty.
  if (admin.empty()) admin = "vantrel";
  // Root means effective user and group both 0; otherwise the name of the effective user has to
  // match the administrator's.
  bool allowed = geteuid() == 0 && getegid() == 0;
  if (!allowed) {
    struct passwd* pw = getpwuid(geteuid());
    allowed = pw && admin == pw->pw_name;
  }
  if (!allowed) {
    dprintfx(0x83, 32, 31, "%1$s: 2539-615 The %2$s command must be run as root.\n", kName, "-i");
    return 255;
  }

  // Tested after the permission check, so a caller without rights gets the 2539-615 message even
  // if the file is unreadable to him.
  if (exists && !readable) {
    dprintfx(D_VTCONFIG, "DEBUG - %s\n", read_error.c_str());
    dprintfx(0x83, 26, 115, "%1$s: 2539-355 Error processing configuration file. %2$s\n", kName, cfg.c_str());
    return 1;
  }

  // 2. The data source: the location file, else the master file's VantrelDB.
  std::string master = exists ? cfg : MasterConfig::file_path();
  // master is the existing file or, without one, the path at which it will be created; the
  // location file is derived from it in both cases.
  std::string location = DBLibrary::defcfgloc(master);
  dprintfx(D_VTCONFIG, "DEBUG - Extract DSN from file %s ...\n", location.c_str());
  std::string dsn = DBLibrary::get_dsn(location);
  if (!dsn.empty()) dprintfx(D_VTCONFIG, "DEBUG - %s is configured in cfgloc file.\n", dsn.c_str());
  else dprintfx(D_VTCONFIG, "DEBUG - No DSN found in cfglog file.\n");
  dprintfx(D_VTCONFIG, "DEBUG - The Vantrel master configuration file %s.\n", exists ? "exists" : "does not exist");
  if (exists) {
    struct stat st;
    if (stat(cfg.c_str(), &st) != 0) {
      dprintfx(0x83, 1, 22, "%1$s: 2512-030 Cannot stat file %2$s.\n", kName, cfg.c_str());
      return 1;
    }
  }

  // 3 to 5. The master file's new text, written after vt_config succeeded.
  std::string new_text = text;
  // Holds the old VantrelConfig value for the choice of files below; it stays empty when there is
  // no master file.
  std::string config_value;
  // The location file wins over VantrelDB. In this branch the master file already names the
  // source, so its VantrelDB line needs no change.
  if (dsn.empty()) {
    std::string db;
    if (exists) {
      dprintfx(D_VTCONFIG, "DEBUG - Checking if VantrelDB is configured in %s ...\n", cfg.c_str());
      db = get_config_value(text, "VantrelDB");
    }
    if (db.empty() || strcasecmp(db.c_str(), "none") == 0) {
      if (exists) dprintfx(D_VTCONFIG, "DEBUG - VantrelDB is not configured or configured to none.\n");
      dprintfx(0x83, 59, 11,
               "%1$s: 2544-011 No Data Source Name (DSN) was provided to identify the database which will contain "
               "Vantrel database tables.\n",
               kName);
      return 1;
    }
    dprintfx(D_VTCONFIG, "DEBUG - VantrelDB is configured.\n");
    dsn = db;
    config_value = get_config_value(text, "VantrelConfig");
  } else if (exists) {
    dprintfx(D_VTCONFIG, "DEBUG - extract configure value of VantrelDB from %s ...\n", cfg.c_str());
    config_value = get_config_value(text, "VantrelConfig");
    bool has_db = false;
    std::string db = get_config_value(text, "VantrelDB", &has_db);
    // has_db tells a missing keyword from one with a value. The comparison ignores case, so a name
    // that differs only in case leaves the line as it stands.
    if (has_db && strcasecmp(db.c_str(), dsn.c_str()) == 0) {
      dprintfx(D_VTCONFIG, "DEBUG - VantrelDB is configured to %s, and match with the configuration in %s.\n",
               db.c_str(), location.c_str());
    } else {
      if (has_db) dprintfx(D_VTCONFIG, "DEBUG - VantrelDB is configured to %s, and will be changed to %s.\n", db.c_str(), dsn.c_str());
      else dprintfx(D_VTCONFIG, "DEBUG - VantrelDB is not configured, and will be configured to %s in %s.\n", dsn.c_str(), cfg.c_str());
      // Turns the old line into a comment and adds a new one: "VantrelDB = other" becomes
      // "#VantrelDB = other", followed by a line with dsn.
      new_text = rewrite_db(text, dsn);
    }
  } else {
    dprintfx(D_VTCONFIG, "DEBUG - Creating %s ...\n", master.c_str());
    new_text = "VantrelUserid = vantrel\nVantrelGroupid = vantrel\nVantrelDB = " + dsn + "\n";
  }
  if (!config_value.empty()) {
    // Works on new_text, not text, to keep a VantrelDB change made just above.
    new_text = comment_config(new_text);
    dprintfx(D_VTCONFIG, "DEBUG - configure VantrelConfig = %s is commented in %s.\n", config_value.c_str(),
             master.c_str());
  }

  // 6, 7. Reach the database and ask before replacing data already there.
  std::string why;
  // The pool is asked for its count only after init succeeded; the order of the two tests matters.
  if (DBConnectionPool::init(dsn, 1, 1, &why) != 0 || DBConnectionPool::Instance()->availableCount() < 1) {
    dprintfx(D_VTCONFIG, "DEBUG - %s\n", why.c_str());
    dprintfx(0x83, 59, 1, "%1$s: 2544-001 Cannot connect to the database defined by the DSN stanza %2$s.\n", kName,
             dsn.c_str());
    return file_rollback(255);
  }
  {
    // The enclosing block ends this transaction before vt_config works on the same pool.
    TxObject tx(DBConnectionPool::Instance());
    if (!tx.connected()) {
      dprintfx(0x83, 59, 2, "%1$s: 2544-002 Cannot get a connection from the database connection pool.\n", kName);
      DBConnectionPool::terminate();
      return file_rollback(255);
    }
    tx.setAutoCommit(false);
    TVT_Cluster cluster;
    // A negative result is taken to mean that the tables do not exist yet, 0 that a cluster row is
    // there and would be replaced. A positive result prints and asks nothing.
    int rc = tx.query(cluster, "", true);
    if (rc < 0) {
      dprintfx(0x83, 61, 4, "Vantrel tables are being created in the %1$s database.\n", dsn.c_str());
    } else if (rc == 0 && quiet) {
      dprintfx(0x83, 61, 6,
               "The database specified, %1$s, already contains Vantrel configuration data.\nAll configuration data "
               "in the Vantrel tables is replaced.\n",
               dsn.c_str());
    } else if (rc == 0) {
      dprintfx(0x83, 61, 5,
               "The database specified, %1$s, already contains Vantrel configuration data.\nDo you want to replace "
               "the Vantrel configuration data? (y/n): ",
               dsn.c_str());
      // The prompt has no newline at its end, so it could stay in the buffer while the command
      // waits for the answer.
      fflush(stdout);
      if (read_answer(stdin) == 'n') {
        DBConnectionPool::terminate();
        return file_rollback(0);
      }
    }
  }

  // 8. The files: -f, else VantrelConfig, else Vantrel_config in the administrator's home.
  std::vector<std::string> files = f_files;
  std::string list_text;
  // -f suppresses both fallbacks; the administrator's home is tried only if VantrelConfig gave
  // nothing either.
  if (files.empty() && !config_value.empty()) files.push_back(resolve_beside(config_value, master));
  if (files.empty()) {
    // An administrator name without an account simply gives no file here.
    if (struct passwd* pw = getpwnam(admin.c_str())) {
      std::string home = std::string(pw->pw_dir) + "/Vantrel_config";
      if (access(home.c_str(), F_OK) == 0) files.push_back(home);
    }
  }
  for (const std::string& f : files) list_text += f + "\n";

  // 9. A topology file converted into temporary files.
  if (!topology.empty()) {
    // If the second file cannot be made, the first already exists, hence the cleanup on this path.
    if (!make_temp("Vantrel_config", topology_config, sizeof topology_config) ||
        !make_temp("Vantrel_admin", topology_admin, sizeof topology_admin)) {
      dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", kName, "Vantrel_config");
      atexit_cleanup_tmp_config();
      DBConnectionPool::terminate();
      return file_rollback(1);
    }
    // Without a positive result the command goes on with the files it has. On success the user is
    // shown the name of the topology file, not the temporary path.
    if (gen_tmp_configs(topology, topology_config, topology_admin) > 0) {
      files.push_back(topology_config);
      list_text += topology + "\n";
      atexit(atexit_cleanup_tmp_config);
    } else {
      atexit_cleanup_tmp_config();
    }
  }

  // 10. No files: nothing is changed.
  if (files.empty()) {
    dprintfx(0x83, 59, 12, "%1$s: 2544-012 No configuration files are found for initializing the database.\n", kName);
    DBConnectionPool::terminate();
    return 1;
  }

  // 11. Ask (or say) what is loaded.
  if (quiet) {
    dprintfx(0x83, 61, 8, "Initializing configuration data in the Vantrel tables from the following file or files:\n%1$s\n",
             list_text.c_str());
  } else {
    dprintfx(0x83, 61, 7,
             "Initializing configuration data in the Vantrel tables from the following file or files:\n%1$s\n"
             "Continue? (y/n): ",
             list_text.c_str());
    fflush(stdout);
    if (read_answer(stdin) == 'n') {
      atexit_cleanup_tmp_config();
      DBConnectionPool::terminate();
      return file_rollback(0);
    }
  }

  // 12. Fill the database on the pool opened above, then rewrite the master file.
  std::vector<char*> list;
  // The list points into the strings of files, which must not change from here until vt_config
  // returns.
  for (std::string& f : files) list.push_back(f.data());
  list.push_back(nullptr);
  char** results = nullptr;
  VtConfigError* error = nullptr;
  // 0 is the INIT mode of Vtconfig_cmd.cpp; this mode passes no host list.
  int rc = vt_config(410, 0, list.data(), &results, nullptr, &error);
  vt_free_results(results);
  // The pool is closed before the library it works through is released.
  DBConnectionPool::terminate();
  DBLibrary::release();
  if (rc != 0) {
    vtconfig_report(rc, error);
    atexit_cleanup_tmp_config();
    return file_rollback(rc);
  }
  vt_error(error, 1);
  // A master file that already names the source and has no VantrelConfig value is not written at
  // all.
  if (new_text != text || !exists) {
    std::string fault;
    // The database is already filled at this point, so a failure returns 1 without the roll-back
    // message.
    if (!MasterConfig::replace_text(master, new_text, fault)) {
      dprintfx(D_VTCONFIG, "DEBUG - %s\n", fault.c_str());
      dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", kName, master.c_str());
      atexit_cleanup_tmp_config();
      return 1;
    }
    if (!exists) dprintfx(D_VTCONFIG, "DEBUG - %s is created.\n", master.c_str());
  }
  dprintfx(0x83, 61, 1, "%1$s: The database initialization has completed.\n", kName);
  atexit_cleanup_tmp_config();
  return 0;
}
