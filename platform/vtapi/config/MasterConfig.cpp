#include "config/MasterConfig.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/ConfigKeyword.h"

namespace {

// A segment key: decimal or 0x hexadecimal, within 32 bits.
bool parse_key(const std::string& text, int32_t& key) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno == ERANGE || *end != '\0' || end == text.c_str() || v > 0xffffffffULL) return false;
  key = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

}  // namespace

std::string MasterConfig::file_path() {
  const char* env = getenv("VANTREL_CONFIG");
  return env && *env ? std::string(env) : std::string(DEFAULT_PATH);
}

bool MasterConfig::read(const std::string& path, std::vector<std::string>& errors) {
  struct stat st;
  std::ifstream in(path, std::ios::binary);
  if (!in || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errors.push_back(path + ": cannot open the master configuration file");
    return false;
  }
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0 || static_cast<size_t>(size) > MAX_FILE_SIZE) {
    errors.push_back(path + ": the master configuration file is larger than " +
                     std::to_string(MAX_FILE_SIZE) + " bytes");
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();

  MasterConfig m;
  m._path = path;
  std::string config_value;
  bool has_key = false;
  const char* keys[] = {"VantrelUserid",       "VantrelGroupid",      "VantrelDB",
                        "VantrelConfig",       "VantrelConfigShmKey", "VantrelConfigurator",
                        "VantrelConfigHosts",  "VantrelConfigPort"};
  constexpr int nkeys = sizeof keys / sizeof keys[0];
  int seen[nkeys] = {};
  size_t before = errors.size();
  std::istringstream lines(text.str());
  std::string raw;
  int line = 0;
  while (std::getline(lines, raw)) {
    ++line;
    std::string t = ConfigKeyword::trimmed(raw);
    if (t.empty() || t[0] == '#') continue;
    std::string where = path + ":" + std::to_string(line) + ": ";
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      errors.push_back(where + "expected \"keyword = value\"");
      continue;
    }
    std::string key = ConfigKeyword::trimmed(t.substr(0, eq));
    std::string value = ConfigKeyword::trimmed(t.substr(eq + 1));
    int k = -1;
    for (int i = 0; i < nkeys; ++i)
      if (strcasecmp(key.c_str(), keys[i]) == 0) k = i;
    if (k < 0) {
      errors.push_back(where + "unknown keyword \"" + key.substr(0, 200) + "\"");
      continue;
    }
    if (seen[k]) {
      errors.push_back(where + keys[k] + " is already set at line " + std::to_string(seen[k]));
      continue;
    }
    seen[k] = line;
    switch (k) {
      case 0: m._userid = value; break;
      case 1: m._groupid = value; break;
      case 2: m._db = strcasecmp(value.c_str(), "none") == 0 ? std::string() : value; break;
      case 3: config_value = value; break;
      case 4:
        if (!parse_key(value, m._shm_key)) errors.push_back(where + "VantrelConfigShmKey \"" + value.substr(0, 200) + "\" is not a 32-bit number");
        has_key = true;
        break;
      case 5:
        if (value.empty() || value[0] != '/')
          errors.push_back(where + "VantrelConfigurator \"" + value.substr(0, 200) +
                           "\" is not an absolute path");
        else
          m._configurator = value;
        break;
      case 6:
        for (const std::string& h : ConfigKeyword::split_list(value)) {
          if (h.size() > 255 || h.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:") != std::string::npos) {
            errors.push_back(where + "VantrelConfigHosts: \"" + h.substr(0, 200) + "\" is not a host name");
            break;
          }
          m._config_hosts.push_back(h);
        }
        if (m._config_hosts.size() > MAX_CONFIG_HOSTS)
          errors.push_back(where + "VantrelConfigHosts names more than " +
                           std::to_string(MAX_CONFIG_HOSTS) + " hosts");
        break;
      case 7: {
        int64_t port = 0;
        if (!ConfigKeyword::parse_int(value, port) || port < 1 || port > 65535)
          errors.push_back(where + "VantrelConfigPort \"" + value.substr(0, 200) + "\" is not a port number (1 to 65535)");
        else
          m._config_port = static_cast<int>(port);
        break;
      }
    }
    if ((k == 0 || k == 1) && value.empty())
      errors.push_back(where + keys[k] + " has no value");
  }
  if (errors.size() != before) return false;

  if (!config_value.empty()) {
    if (config_value[0] == '/') {
      m._config_file = config_value;
    } else {
      size_t slash = path.rfind('/');
      m._config_file = slash == std::string::npos ? config_value
                                                  : path.substr(0, slash + 1) + config_value;
    }
  }
  if (!m._db.empty()) m._source_flags |= SOURCE_DB;
  if (!m._config_file.empty()) m._source_flags |= SOURCE_FILES;
  if (has_key) m._source_flags |= SOURCE_SHM_KEY;
  if (m._db.empty() && !m._config_hosts.empty()) m._source_flags |= SOURCE_HOSTS;
  *this = m;
  return true;
}

std::string get_vantrel_cfg() {
  std::string path = MasterConfig::file_path();
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? path : std::string();
}
