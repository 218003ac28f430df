/*
 * Replaces the key line of a master configuration file: the text is read whole, old key lines are
 * dropped, one new line is appended, and the result is written back in one step.
 */
#include "configurator/SaveShmKey.h"

#include <strings.h>

#include <cstdio>

#include "config/MasterConfig.h"

namespace {

constexpr const char kKeyword[] = "VantrelConfigShmKey";

bool is_key_line(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  const size_t n = sizeof kKeyword - 1;
  if (line.size() - i < n || strncasecmp(line.c_str() + i, kKeyword, n) != 0) return false;
  // The keyword must end here, so a line such as "VantrelConfigShmKeyOld = 1" is kept.
  char next = i + n < line.size() ? line[i + n] : '\0';
  return next == '\0' || next == ' ' || next == '\t' || next == '=' || next == '\r';
}

}  // namespace

std::string withShmKeyLine(const std::string& text, int32_t key) {
  std::string out;
  // The new line takes 33 characters, plus one for a newline the last line may lack.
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
      // Otherwise the key would be appended to that line.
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
  std::string text;
  if (!MasterConfig::read_text(file, text, why)) return -1;
  return MasterConfig::replace_text(file, withShmKeyLine(text, key), why) ? 0 : -1;
}
