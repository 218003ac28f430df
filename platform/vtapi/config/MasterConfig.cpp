/*
 * Loads, checks and rewrites the small keyword file that says where the configuration comes from.
 * A load takes the whole text into memory with read_text, fills a local record line by line and
 * copies it over the caller's object once no line has added an error, so a refused file leaves the
 * object alone. A rewrite goes the other way: real_path finds the real file behind the name, and
 * the new text is built in a temporary file that is renamed into place. Failures come back as
 * text, built from errno where a system call set it.
 */
#include "config/MasterConfig.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "config/ConfigKeyword.h"

namespace {

// A segment key: decimal or 0x hexadecimal, within 32 bits.
bool parse_key(const std::string& text, int32_t& key) {
  // strtoull takes a minus sign and wraps the value round, so the sign is refused before it can
  // turn a negative number into a large positive one.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose: 0x4c4c0001 is read as hexadecimal, and a leading 0 means octal,
  // so 010 gives 8.
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno == ERANGE || *end != '\0' || end == text.c_str() || v > 0xffffffffULL) return false;
  // Going through uint32_t keeps the 32 bits as written: 0xffffffff is accepted and stored as -1.
  key = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

// The text takes its reason from errno at the moment of the call, so callers build it before a
// close or unlink can change errno.
std::string errtext(const std::string& path, const std::string& what) {
  return path + ": " + what + ": " + strerror(errno);
}

// The real path of a master file: a symbolic link resolved; for a file not there yet, its
// directory resolved and exists false.
bool real_path(const std::string& path, std::string& real, bool& exists, std::string& error) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) {
    real = resolved;
    exists = true;
    return true;
  }
  // realpath gives ENOENT both for a name that is not there and for a link whose target is
  // missing. lstat looks at the name itself: if it succeeds, the link dangles and is refused.
  struct stat st;
  if (errno != ENOENT || lstat(path.c_str(), &st) == 0) {   // a link to nothing is not followed
    error = errtext(path, "cannot find the master configuration file");
    return false;
  }
  size_t slash = path.rfind('/');
  // For /Vantrel.cfg the slash is at 0 and one character is kept, giving "/" and not an empty
  // directory; a bare name uses the current directory.
  std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // EISDIR serves both as the mark that the name part is unusable, as in "etc/", and as the reason
  // errtext prints.
  if (name.empty() || name == "." || name == "..") errno = EISDIR;
  if (errno == EISDIR || !realpath(dir.c_str(), resolved)) {
    error = errtext(path, "cannot find the directory of the master configuration file");
    return false;
  }
  real = std::string(resolved);
  if (real != "/") real += '/';
  real += name;
  exists = false;
  return true;
}

}  // namespace

bool MasterConfig::read_text(const std::string& path, std::string& text, std::string& error) {
  // O_NONBLOCK: a FIFO in its place must not hang the reader; a regular file ignores it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = errtext(path, "cannot open the master configuration file");
    return false;
  }
  struct stat st;
  // The check is made on the open descriptor, so it holds for the very file that is read below,
  // even if the name is given to another file meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + ": the master configuration file is not a regular file";
    ::close(fd);
    return false;
  }
  // Collected apart from text, which is swapped in after end of file, so a failure halfway leaves
  // the caller's string untouched.
  std::string got;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errtext(path, "cannot read the master configuration file");
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
    // Counted while reading, not taken from st_size, so a file that grows meanwhile is bounded
    // too. Exactly MAX_FILE_SIZE bytes pass; memory can exceed the bound by at most one buffer.
    if (got.size() > MAX_FILE_SIZE) {
      error = path + ": the master configuration file is larger than " + std::to_string(MAX_FILE_SIZE) + " bytes";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  text.swap(got);
  return true;
}

bool MasterConfig::replace_text(const std::string& path, const std::string& text, std::string& error) {
  if (text.size() > MAX_FILE_SIZE) {   // read would refuse what was written
    error = path + ": the new master configuration text is larger than " + std::to_string(MAX_FILE_SIZE) + " bytes";
    return false;
  }
  std::string real;
  bool exists = false;
  if (!real_path(path, real, exists, error)) return false;
  struct stat st;
  if (exists && stat(real.c_str(), &st) != 0) {
    error = errtext(real, "cannot stat the master configuration file");
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    error = real + ": the master configuration file is not a regular file";
    return false;
  }
  // The temporary file must be in the same directory, since rename cannot cross file systems. For
  // /etc/Vantrel.cfg the pattern is /etc/.Vantrel.cfg.XXXXXX.
  size_t slash = real.rfind('/');
  std::string templ = real.substr(0, slash + 1) + "." + real.substr(slash + 1) + ".XXXXXX";
  // mkostemp writes the chosen name into its argument, so it needs a writable buffer ending in a
  // null byte.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = errtext(real, "cannot create a temporary file beside the master configuration file");
    return false;
  }
  const std::string tmp = name.data();
  // Shared exit for failures before the rename: the message is built first, while errno is still
  // that of the failed step, then the file is closed if still open and removed.
  auto fail = [&](const char* what) {
    error = errtext(real, std::string(what) + " " + tmp);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  };
  // The owner first: a change of owner can clear the set-id bits the mode then sets.
  struct stat mine;
  if (fstat(fd, &mine) != 0) return fail("cannot stat the temporary file");
  // fchown is skipped when owner and group already match, so a user without privilege can rewrite
  // a file of their own.
  if (exists && (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) && fchown(fd, st.st_uid, st.st_gid) != 0)
    return fail("cannot give the master configuration file's owner to");
  // mkostemp makes the file private to its owner, so a new file needs its mode set too; fchmod is
  // not subject to the umask.
  if (fchmod(fd, exists ? st.st_mode & 07777 : 0644) != 0) return fail("cannot set the mode of");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return fail("cannot write");
    }
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, so that the name does not come to stand for data that has not
  // reached the disk.
  if (fsync(fd) != 0) return fail("cannot write");
  int closed = ::close(fd);
  // Cleared before the result is looked at, so that fail does not close the same descriptor twice.
  fd = -1;
  if (closed != 0) return fail("cannot write");
  if (::rename(tmp.c_str(), real.c_str()) != 0) {
    error = errtext(real, "cannot rename " + tmp + " over it");
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string MasterConfig::file_path() {
  const char* env = getenv("VANTREL_CONFIG");
  return env && *env ? std::string(env) : std::string(DEFAULT_PATH);
}

bool MasterConfig::read(const std::string& path, std::vector<std::string>& errors) {
  std::string text, error;
  if (!read_text(path, text, error)) {
    errors.push_back(error);
    return false;
  }

  // Starts from the defaults, not from the present object: a keyword dropped from the file goes
  // back to its default on the next read.
  MasterConfig m;
  m._path = path;
  std::string config_value;
  bool has_key = false;
  // The position here is the case number in the switch below and the index into seen, so a new
  // keyword must be added in the same place in both.
  const char* keys[] = {"VantrelUserid",       "VantrelGroupid",      "VantrelDB",
                        "VantrelConfig",       "VantrelConfigShmKey", "VantrelConfigurator",
                        "VantrelConfigHosts",  "VantrelConfigPort"};
  constexpr int nkeys = sizeof keys / sizeof keys[0];
  // Line number where each keyword was first set; 0 means not yet, as lines count from 1.
  int seen[nkeys] = {};
  // The caller's list may already hold entries, so success is judged by whether it grew.
  size_t before = errors.size();
  std::istringstream lines(text);
  std::string raw;
  int line = 0;
  while (std::getline(lines, raw)) {
    ++line;
    std::string t = ConfigKeyword::trimmed(raw);
    if (t.empty() || t[0] == '#') continue;
    std::string where = path + ":" + std::to_string(line) + ": ";
    // Split at the first equals sign, so a value may contain others.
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
  // Tested after the last line, so one read reports the faults of all lines together.
  if (errors.size() != before) return false;

  // Resolved after the loop: with /etc/Vantrel.cfg, Vantrel_config becomes /etc/Vantrel_config. If
  // the master path has no slash, the name stays relative to the current directory.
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
  // Hosts count as a source when no database is named; with both set, the hosts are kept in the
  // record but the flag stays off.
  if (m._db.empty() && !m._config_hosts.empty()) m._source_flags |= SOURCE_HOSTS;
  *this = m;
  return true;
}

std::string get_vantrel_cfg() {
  std::string path = MasterConfig::file_path();
  struct stat st;
  // This tests presence alone; stat follows links, so a link to nothing gives an empty string.
  return stat(path.c_str(), &st) == 0 ? path : std::string();
}
