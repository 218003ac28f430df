#include "commands/Vtconfig_cmd_text.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <fstream>
#include <sstream>

#include "config/ConfigKeyword.h"
#include "log/Printer.h"

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_blank(const std::string& line) { return ConfigKeyword::trimmed(line).empty(); }
bool is_comment(const std::string& line) {
  std::string t = ConfigKeyword::trimmed(line);
  return !t.empty() && t[0] == '#';
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// The master file's lines, each followed by a newline; an active line for which comment
// says so gets "#" in front.
template <class F>
std::string copy_lines(const std::string& text, F comment) {
  std::string out;
  for (const std::string& l : lines_of(text)) {
    if (!is_comment(l) && !is_blank(l) && comment(lower(l))) out += "#";
    out += l + "\n";
  }
  return out;
}

}  // namespace

bool strings_convert(char** list, char separator, std::vector<std::string>& items) {
  items.clear();
  std::string text;
  for (size_t i = 0; list && list[i]; ++i) {
    text += list[i];
    text += ' ';
  }
  if (text.empty()) return false;
  const char* ops = separator == '=' ? "!=><" : "";
  bool sep = false, word = false, pending = false;
  const char BREAK = '\n';
  for (size_t k = text.size(); k-- > 0;) {
    char c = text[k];
    if (c == separator) {
      if (k == 0) return false;
      if (strchr(ops, text[k - 1]) && text[k - 1] != '\0') {
        if (sep) return false;
        pending = true;
        --k;   // continue left of the operator character
        if (k == 0) return false;   // the operator was the first character: text before the first keyword
        continue;
      }
      if (sep) {
        if (!word) return false;
        text[k] = BREAK;
        word = false;
      }
      sep = true;
      continue;
    }
    if (isspace(static_cast<unsigned char>(c))) {
      if (word) {
        text[k] = BREAK;
        sep = false;
        word = false;
      }
      continue;
    }
    if (sep) {
      word = true;
      pending = false;
    } else {
      pending = true;
    }
  }
  if (pending) return false;
  // Pieces at the line breaks; a break made from a separator gives it back to its piece.
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (piece.find(separator) == std::string::npos) piece += separator;
    items.push_back(piece);
    piece.clear();
  };
  for (char c : text) {
    if (c == BREAK) flush();
    else piece += c;
  }
  flush();
  return !items.empty();
}

std::vector<VtconfigLine> display_lines(const std::string& result) {
  size_t eq = result.find('=');
  std::string left = result.substr(0, eq);
  std::string value = eq == std::string::npos ? std::string() : result.substr(eq + 1);
  size_t colon = left.find(':');
  std::string host = left.substr(0, colon);
  std::string keyword = colon == std::string::npos ? std::string() : left.substr(colon + 1);
  bool dflt = strcasecmp(host.c_str(), "default") == 0;
  if (value == "NULL") {
    if (dflt) return {{14, {keyword}}};
    return {{15, {keyword, host}}};
  }
  if (dflt) return {{17, {keyword, value}}};
  if (!value.empty() && value[0] == '#') {
    std::vector<VtconfigLine> out = {{15, {keyword, host}}};
    size_t hash = value.find('#', 1);
    std::string group = value.substr(1, hash == std::string::npos ? std::string::npos : hash - 1);
    std::string v = hash == std::string::npos ? std::string() : value.substr(hash + 1);
    if (group == "default") out.push_back({18, {v}});
    else out.push_back({20, {group, v}});
    return out;
  }
  return {{16, {host, keyword, value}}};
}

void print_display_lines(const std::vector<VtconfigLine>& lines) {
  for (const VtconfigLine& l : lines) {
    const auto& a = l.args;
    switch (l.id) {
      case 14: dprintfx(0x83, 61, 14, "No configured default value has been set for %1$s.\n", a[0].c_str()); break;
      case 15: dprintfx(0x83, 61, 15, "No configured value has been set for %1$s on %2$s.\n", a[0].c_str(), a[1].c_str()); break;
      case 16: dprintfx(0x83, 61, 16, "%1$s:%2$s = %3$s\n", a[0].c_str(), a[1].c_str(), a[2].c_str()); break;
      case 17: dprintfx(0x83, 61, 17, "%1$s = %2$s\n", a[0].c_str(), a[1].c_str()); break;
      case 18: dprintfx(0x83, 61, 18, "The configured default value: %1$s is used.\n", a[0].c_str()); break;
      case 20:
        dprintfx(0x83, 61, 20, "The configured value from machine group %1$s %2$s is used.\n", a[0].c_str(),
                 a[1].c_str());
        break;
    }
  }
}

char read_answer(FILE* in) {
  for (;;) {
    char buf[2];
    if (!fgets(buf, sizeof buf, in)) return 'n';
    // The rest of the line is discarded.
    if (buf[0] != '\n') {
      int c;
      while ((c = fgetc(in)) != EOF && c != '\n') {
      }
    }
    char a = static_cast<char>(tolower(static_cast<unsigned char>(buf[0])));
    if (a == 'y' || a == 'n') return a;
    dprintfx(0x83, 61, 9, "Enter y or n: ");
    fflush(stdout);
  }
}

std::string get_config_value(const std::string& text, const std::string& keyword, bool* found) {
  if (found) *found = false;
  for (const std::string& l : lines_of(text)) {
    if (is_comment(l) || is_blank(l)) continue;
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    if (strcasecmp(ConfigKeyword::trimmed(l.substr(0, eq)).c_str(), keyword.c_str()) != 0) continue;
    if (found) *found = true;
    return ConfigKeyword::trimmed(l.substr(eq + 1));
  }
  return std::string();
}

std::string rewrite_db(const std::string& text, const std::string& dsn) {
  return copy_lines(text, [](const std::string& l) { return l.find("vantreldb") != std::string::npos; }) +
         "VantrelDB = " + dsn + "\n";
}

std::string comment_config(const std::string& text) {
  return copy_lines(text, [](const std::string& l) {
    return l.find("vantrelconfig") != std::string::npos && l.find("vantrelconfigshmkey") == std::string::npos;
  });
}

bool read_text_file(const std::string& path, std::string& text, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad() || s.str().size() > limit) return false;
  text = s.str();
  return true;
}

bool is_label_line(const std::string& line) {
  return !is_comment(line) && !is_blank(line) && line.find(':') != std::string::npos;
}

int gen_tmp_configs(const std::string& topology, const std::string& config_file, const std::string& admin_file) {
  std::string text;
  if (!read_text_file(topology, text, 16u << 20)) return 0;
  std::vector<std::string> lines = lines_of(text);
  std::string config;
  int count = 0;
  bool regions = false;
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& l = lines[i];
    if (!is_label_line(l)) {
      ++i;
      continue;
    }
    size_t b = l.find_first_not_of(" \t");
    size_t e = l.find_first_of(" \t:", b);
    std::string name = l.substr(b, e - b);
    std::string rest = e < l.size() ? l.substr(e + 1) : std::string();
    ++i;
    std::string lname = lower(name);
    if (lname == "vt-config" || lname == "vt-setup") {
      config += "# Automatically generated from stanza " + name + " of file " + topology + ".\n";
      config += "# " + name + ":\n";
      if (!rest.empty()) config += rest + "\n";
      for (; i < lines.size() && !is_label_line(lines[i]); ++i) config += lines[i] + "\n";
      if (lname == "vt-config") ++count;
    } else if (lname == "vt-regions") {
      FILE* admin = fopen(admin_file.c_str(), "a");
      if (!admin) {
        dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", "gen_tmp_configs", admin_file.c_str());
        return count;
      }
      fprintf(admin, "\n# Automatically generated from stanza %s of file %s.\n", name.c_str(), topology.c_str());
      fprintf(admin, "%s: ", name.c_str());
      if (!rest.empty()) fputs(rest.c_str(), admin);
      fputc('\n', admin);
      for (; i < lines.size() && !is_label_line(lines[i]); ++i) fprintf(admin, "%s\n", lines[i].c_str());
      fclose(admin);
      ++count;
      regions = true;
    }
  }
  if (regions) config += "ADMIN_FILE = " + admin_file + "\n";
  FILE* out = fopen(config_file.c_str(), "a");
  if (!out) return count;
  fputs(config.c_str(), out);
  fclose(out);
  return count;
}
