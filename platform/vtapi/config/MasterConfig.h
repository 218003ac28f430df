// The master configuration file (VANTREL_CONFIG, else /etc/Vantrel.cfg): where the
// configuration comes from and who the daemons run as.
//
//   VantrelUserid = vantrel
//   VantrelGroupid = vantrel
//   VantrelConfig = Vantrel_config     cluster configuration file (relative: to this file)
//   VantrelDB = none                   data source name of the configuration database
//   VantrelConfigShmKey = 0x4c4c0001   key of the configuration segment
//   VantrelConfigurator = /usr/bin/Vantrel_configurator   the program that writes the segment
//   VantrelConfigHosts = cfg1 cfg2     configuration hosts (their masters answer 79)
//   VantrelConfigPort = 9601           the masters' configuration-service port
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class MasterConfig {
 public:
  // Source flags.
  enum : int32_t {
    SOURCE_DB = 1,        // VantrelDB names a data source
    SOURCE_FILES = 2,     // VantrelConfig names a cluster configuration file
    SOURCE_HOSTS = 4,     // VantrelConfigHosts names hosts and no database is named
    SOURCE_SHM_KEY = 8,   // VantrelConfigShmKey is set
  };

  static constexpr const char* DEFAULT_PATH = "/etc/Vantrel.cfg";
  static constexpr const char* DEFAULT_CONFIGURATOR = "/usr/bin/Vantrel_configurator";
  static constexpr int DEFAULT_CONFIG_PORT = 9601;   // service MasterConfigService
  static constexpr size_t MAX_CONFIG_HOSTS = 64;
  static constexpr size_t MAX_FILE_SIZE = 1u << 20;

  // The master file's path: $VANTREL_CONFIG when set and not empty, else DEFAULT_PATH.
  static std::string file_path();

  // Reads the file. False when it cannot be read or a line is wrong, each fault in errors
  // with the file and the line; the record is then left as it was.
  bool read(const std::string& path, std::vector<std::string>& errors);

  // The whole master file (a symbolic link followed): false when it cannot be opened, is not
  // a regular file or is larger than MAX_FILE_SIZE, with the reason, naming path, in error;
  // text is then left as it was.
  static bool read_text(const std::string& path, std::string& text, std::string& error);
  // Rewrites the master file with text: a temporary file beside the real file (a symbolic
  // link is followed and kept) takes its mode and owner, is written whole and synced, then
  // renamed over it. A file not there yet is made with mode 0644. False with the reason,
  // naming path, in error; the file is then as it was and no temporary file is left.
  static bool replace_text(const std::string& path, const std::string& text, std::string& error);

  const std::string& path() const { return _path; }
  const std::string& userid() const { return _userid; }
  const std::string& groupid() const { return _groupid; }
  const std::string& db() const { return _db; }                    // empty: none
  const std::string& config_file() const { return _config_file; }  // resolved; empty: none
  int32_t shm_key() const { return _shm_key; }
  int32_t source_flags() const { return _source_flags; }
  // The configurator program (an absolute path; run without a shell).
  const std::string& configurator() const { return _configurator; }
  // Configuration hosts in the order written; empty: none.
  const std::vector<std::string>& config_hosts() const { return _config_hosts; }
  int config_port() const { return _config_port; }

 private:
  std::string _path;
  std::string _userid = "vantrel";
  std::string _groupid = "vantrel";
  std::string _db;
  std::string _config_file;
  int32_t _shm_key = 0;
  int32_t _source_flags = 0;
  std::string _configurator = DEFAULT_CONFIGURATOR;
  std::vector<std::string> _config_hosts;
  int _config_port = DEFAULT_CONFIG_PORT;
};

// The master configuration file's path when the file exists, else empty.
std::string get_vantrel_cfg();
