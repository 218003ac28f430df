#include "configurator/SaveShmKey.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config/MasterConfig.h"

namespace {

constexpr const char kKeyword[] = "VantrelConfigShmKey";

bool is_key_line(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  const size_t n = sizeof kKeyword - 1;
  if (line.size() - i < n || strncasecmp(line.c_str() + i, kKeyword, n) != 0) return false;
  char next = i + n < line.size() ? line[i + n] : '\0';
  return next == '\0' || next == ' ' || next == '\t' || next == '=' || next == '\r';
}

std::string errtext(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + strerror(errno);
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string withShmKeyLine(const std::string& text, int32_t key) {
  std::string out;
  out.reserve(text.size() + 40);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(pos, end - pos);
    std::string bare = line;
    if (!bare.empty() && bare.back() == '\n') bare.pop_back();
    if (!is_key_line(bare)) {
      out += line;
      if (nl == std::string::npos) out += '\n';   // a last line without its newline
    }
    pos = end;
  }
  char buf[64];
  snprintf(buf, sizeof buf, "%s = 0x%08x\n", kKeyword, static_cast<uint32_t>(key));
  out += buf;
  return out;
}

int saveShmKeyFile(int32_t key, const std::string& file, std::string& why) {
  char resolved[PATH_MAX];
  if (!realpath(file.c_str(), resolved)) {
    why = errtext("cannot find", file);
    return -1;
  }
  const std::string path = resolved;
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    why = errtext("cannot open", path);
    return -1;
  }
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = path + " is not a regular file";
    ::close(in);
    return -1;
  }
  if (static_cast<size_t>(st.st_size) > MasterConfig::MAX_FILE_SIZE) {
    why = path + " is larger than " + std::to_string(MasterConfig::MAX_FILE_SIZE) + " bytes";
    ::close(in);
    return -1;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = errtext("cannot read", path);
      ::close(in);
      return -1;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > MasterConfig::MAX_FILE_SIZE) {
      why = path + " is larger than " + std::to_string(MasterConfig::MAX_FILE_SIZE) + " bytes";
      ::close(in);
      return -1;
    }
  }
  ::close(in);

  const std::string updated = withShmKeyLine(text, key);
  size_t slash = path.rfind('/');
  std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int out = mkostemp(name.data(), O_CLOEXEC);
  if (out < 0) {
    why = errtext("cannot create a temporary file beside", path);
    return -1;
  }
  tmp = name.data();
  auto fail = [&](const char* what) {
    why = errtext(what, tmp);
    ::close(out);
    ::unlink(tmp.c_str());
    return -1;
  };
  if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
      fchown(out, st.st_uid, st.st_gid) != 0)
    return fail("cannot give the owner of the master file to");
  if (fchmod(out, st.st_mode & 07777) != 0) return fail("cannot set the mode of");
  if (!write_all(out, updated)) return fail("cannot write");
  if (fsync(out) != 0) return fail("cannot write");
  if (::close(out) != 0) {
    why = errtext("cannot write", tmp);
    ::unlink(tmp.c_str());
    return -1;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    why = errtext("cannot replace the master file by", tmp);
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}
