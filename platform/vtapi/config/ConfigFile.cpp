/*
 * Turns configuration text, or stanzas already decoded from buffers, into one list of global
 * keywords and stanza blocks. read loads a regular file of bounded size and passes it to parse,
 * which works line by line; assign takes decoded data instead. parse and a checked assign both
 * store keywords through add_entry, so the two routes apply the same rules. Faults are gathered
 * while work goes on, so one pass can report several, and a false result may still leave the good
 * stanzas in place.
 */
#include "config/ConfigFile.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "config/ConfigKeyword.h"
#include "config/StanzaType.h"

namespace {

// The casts to unsigned char are needed because isalpha and isalnum are undefined for negative
// values, which a plain char above 127 can become.
bool is_identifier(const std::string& s) {
  if (s.empty() || !(isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Stanza names are host, user, group and class names.
bool is_stanza_name(const std::string& s) {
  // The first character may be a digit or a dot here, unlike in is_identifier. A space is refused,
  // so "bob smith" fails.
  if (s.empty()) return false;
  for (char c : s)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '@' ||
          c == '+'))
      return false;
  return true;
}

std::string place_of(const ConfigBlock* block, bool is_substanza) {
  if (!block) return "outside a stanza";
  if (is_substanza) return "in a user substanza of a class stanza";
  return std::string("in a ") + stanza_type_name(block->type) + " stanza";
}

}  // namespace

// Compares without case and returns the first match, or null. The pointer leads into entries, so
// it must not be kept across a change to that vector.
const ConfigEntry* ConfigBlock::find(const std::string& key) const {
  for (const ConfigEntry& e : entries)
    if (strcasecmp(e.key.c_str(), key.c_str()) == 0) return &e;
  return nullptr;
}

const ConfigEntry* ConfigFile::find_global(const std::string& key) const {
  for (const ConfigEntry& e : _globals)
    if (strcasecmp(e.key.c_str(), key.c_str()) == 0) return &e;
  return nullptr;
}

// Takes the prefix from _path, so parse and assign set it before they can report anything.
void ConfigFile::error(int line, const std::string& what) {
  _errors.push_back(_path + ":" + std::to_string(line) + ": " + what);
}

bool ConfigFile::read(const std::string& path) {
  struct stat st;
  std::ifstream in(path, std::ios::binary);
  if (!in || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    _path = path;
    _errors.push_back(path + ": cannot open the configuration file");
    return false;
  }
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  // A negative size means the position could not be read, and it is refused under the same
  // message. A file of exactly MAX_FILE_SIZE bytes passes.
  if (size < 0 || static_cast<size_t>(size) > MAX_FILE_SIZE) {
    _path = path;
    _errors.push_back(path + ": the configuration file is larger than " +
                      std::to_string(MAX_FILE_SIZE) + " bytes");
    return false;
  }
  std::ostringstream text;
  // An empty file inserts nothing and sets the fail bit of text, but str() still gives an empty
  // string, which parse accepts.
  text << in.rdbuf();
  return parse(text.str(), path);
}

void ConfigFile::add_entry(ConfigBlock* block, bool is_substanza, const std::string& key,
                           const std::string& value, int line) {
  if (block && block->type < 0) return;   // the contents of a rejected stanza header
  std::vector<ConfigEntry>& entries = block ? block->entries : _globals;
  uint32_t scope = block ? ConfigKeyword::scope_of(block->type, is_substanza) : KW_AT_GLOBAL;
  std::string name = key;
  // A scope of 0 skips the keyword table: the entry is kept under the spelling given, with only
  // the duplicate test applied.
  if (scope != 0) {
    const ConfigKeyword* kw = ConfigKeyword::find(key, scope);
    if (!kw) {
      error(line, "unknown keyword \"" + key + "\"");
      return;
    }
    // A keyword can be known and still belong elsewhere; that case gets its own message, which
    // names the place.
    if (!(kw->where & scope)) {
      error(line, "keyword " + key + " is not allowed " + place_of(block, is_substanza));
      return;
    }
    std::string why;
    if (!kw->check(value, why)) {
      error(line, std::string(kw->name) + " = \"" + value.substr(0, 200) + "\": the value " + why);
      return;
    }
    name = kw->name;
  }
  for (const ConfigEntry& e : entries) {
    if (strcasecmp(e.key.c_str(), name.c_str()) == 0) {
      error(line, "keyword " + name + " is already set at line " + std::to_string(e.line));
      return;
    }
  }
  entries.push_back(ConfigEntry{name, value, line});
}

bool ConfigFile::parse(const std::string& text, const std::string& label) {
  _path = label;
  _globals.clear();
  _blocks.clear();
  _errors.clear();

  // Indexes of the open stanza and substanza (-1: none): the vectors may grow meanwhile.
  long top = -1, sub = -1;
  std::istringstream in(text);
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    if (raw.size() > MAX_LINE) {
      error(line, "line is longer than " + std::to_string(MAX_LINE) + " characters");
      continue;
    }
    std::string t = ConfigKeyword::trimmed(raw);
    // A # starts a comment only at the beginning of a line; after a value it stays in the value.
    if (t.empty() || t[0] == '#') continue;
    ConfigBlock* top_block = top >= 0 ? &_blocks[top] : nullptr;

    if (t == "}") {
      if (sub >= 0) sub = -1;
      else if (top >= 0) top = -1;
      else error(line, "\"}\" without an open stanza");
      continue;
    }

    // Tested before the brace, so a value may end in "{". The split is at the first "=", so "a = b
    // = c" gives the key a and the value "b = c".
    size_t eq = t.find('=');
    if (eq != std::string::npos) {
      std::string key = ConfigKeyword::trimmed(t.substr(0, eq));
      std::string value = ConfigKeyword::trimmed(t.substr(eq + 1));
      if (!is_identifier(key)) {
        error(line, "\"" + key.substr(0, 200) + "\" is not a keyword");
        continue;
      }
      ConfigBlock* target = sub >= 0 ? &top_block->blocks[sub] : top_block;
      add_entry(target, sub >= 0, key, value, line);
      continue;
    }

    if (t.back() == '{') {
      // extra catches a third word: "class a b {" puts b there and is refused. "class short{"
      // passes, as the brace is cut off before the split.
      std::istringstream words(t.substr(0, t.size() - 1));
      std::string type_word, name, extra;
      words >> type_word >> name >> extra;
      ConfigBlock block;
      block.line = line;
      block.name = name;
      bool nested = top_block != nullptr;
      VT_Type type = stanza_type_of(type_word);
      if (sub >= 0) {
        error(line, "stanzas nest only one level deep: close the user substanza first");
      } else if (name.empty() || !extra.empty()) {
        error(line, "a stanza begins with \"type name {\"");
      } else if (type < 0) {
        error(line, "unknown stanza type \"" + type_word + "\"");
      } else if (!is_stanza_name(name)) {
        error(line, "\"" + name + "\" is not a stanza name");
      } else if (nested && !(top_block->type == VT_CLASS_STANZA && type == VT_USER_STANZA)) {
        error(line, std::string("a ") + stanza_type_name(type) + " stanza cannot be inside a " +
                        (top_block->type < 0 ? "rejected" : stanza_type_name(top_block->type)) +
                        " stanza");
      } else {
        // A user inside a class gets a type of its own, which tells it apart from a top-level user
        // of the same name.
        block.type = nested ? VT_USER_SUBSTANZA : type;
        const std::vector<ConfigBlock>& siblings = nested ? top_block->blocks : _blocks;
        // Names are compared with case, unlike keywords. A repeated stanza gets type -1, so
        // add_entry ignores its lines and the end of parse drops it; the first one stays.
        for (const ConfigBlock& b : siblings) {
          if (b.type == block.type && b.name == name) {
            error(line, std::string("duplicate ") + stanza_type_name(type) +
                            (nested ? " substanza \"" : " stanza \"") + name +
                            "\" (first at line " + std::to_string(b.line) + ")");
            block.type = -1;
            break;
          }
        }
      }
      // A rejected header still opens a block, so that its lines and its "}" are consumed.
      if (nested && sub < 0) {
        top_block->blocks.push_back(block);
        sub = static_cast<long>(top_block->blocks.size()) - 1;
      } else if (!nested) {
        _blocks.push_back(block);
        top = static_cast<long>(_blocks.size()) - 1;
      }
      continue;
    }

    error(line, "expected \"keyword = value\", \"type name {\" or \"}\"");
  }

  // Must run before the rejected blocks are dropped, since top and sub are positions in the full
  // vectors. An open substanza gives two messages, its own and then that of its class.
  if (sub >= 0) {
    const ConfigBlock& b = _blocks[top].blocks[sub];
    error(b.line, "user substanza \"" + b.name + "\" is not closed");
  }
  if (top >= 0) {
    const ConfigBlock& b = _blocks[top];
    std::string kind = b.type < 0 ? "stanza" : std::string(stanza_type_name(b.type)) + " stanza";
    error(b.line, kind + " \"" + b.name + "\" is not closed");
  }
  // Rejected blocks are dropped: only checked stanzas remain.
  for (ConfigBlock& b : _blocks) {
    std::vector<ConfigBlock> kept;
    for (ConfigBlock& s : b.blocks)
      if (s.type >= 0) kept.push_back(std::move(s));
    b.blocks = std::move(kept);
  }
  std::vector<ConfigBlock> kept;
  for (ConfigBlock& b : _blocks)
    if (b.type >= 0) kept.push_back(std::move(b));
  _blocks = std::move(kept);
  return _errors.empty();
}

bool ConfigFile::assign(const std::string& label, std::vector<ConfigEntry> globals,
                        std::vector<ConfigBlock> blocks, bool check) {
  _path = label;
  _globals.clear();
  _blocks.clear();
  _errors.clear();
  // The form of the stanzas is always checked (a tree holds one stanza of a name and
  // type); the keywords and their values only with check.
  std::set<std::pair<VT_Type, std::string>> seen;
  auto header_fault = [&](const ConfigBlock& b, bool nested,
                          std::set<std::pair<VT_Type, std::string>>& siblings) -> bool {
    // A nested block must be a user substanza and a top-level one must not be. Type 77 is refused
    // here because stanza_type_name answers "unknown" for it.
    if (nested ? b.type != VT_USER_SUBSTANZA
               : (b.type == VT_USER_SUBSTANZA || std::strcmp(stanza_type_name(b.type), "unknown") == 0)) {
      error(b.line, "unknown stanza type " + std::to_string(b.type));
      return true;
    }
    if (!is_stanza_name(b.name)) {
      error(b.line, "\"" + b.name.substr(0, 200) + "\" is not a stanza name");
      return true;
    }
    if (!b.blocks.empty() && (nested || b.type != VT_CLASS_STANZA)) {
      error(b.line, std::string("a ") + stanza_type_name(b.type) + " stanza holds no substanzas");
      return true;
    }
    // Comes last, so a stanza refused for another fault does not reserve its name. The second
    // member is false when the type and name are already in the set.
    if (!siblings.emplace(b.type, b.name).second) {
      error(b.line, std::string("duplicate ") + stanza_type_name(b.type) +
                        (nested ? " substanza \"" : " stanza \"") + b.name + "\"");
      return true;
    }
    return false;
  };
  auto take_entries = [&](ConfigBlock* target, bool is_sub, std::vector<ConfigEntry>& from) {
    if (!check) {
      // Without checks a key keeps its spelling and only a lower-case copy is compared, so MaxJobs
      // after maxjobs is reported and the first value stays.
      std::set<std::string> keys;
      for (ConfigEntry& e : from) {
        std::string k = e.key;
        for (char& c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (!keys.insert(k).second) {
          error(e.line, "keyword " + e.key + " is set twice");
          continue;
        }
        (target ? target->entries : _globals).push_back(std::move(e));
      }
      return;
    }
    for (const ConfigEntry& e : from) {
      // add_entry does not test the form of a key; parse does so before calling it, and the same
      // test is made here.
      if (!is_identifier(e.key)) error(e.line, "\"" + e.key.substr(0, 200) + "\" is not a keyword");
      else add_entry(target, is_sub, e.key, e.value, e.line);
    }
  };
  take_entries(nullptr, false, globals);
  for (ConfigBlock& b : blocks) {
    if (header_fault(b, false, seen)) continue;
    ConfigBlock top;
    top.type = b.type;
    top.name = std::move(b.name);
    top.line = b.line;
    take_entries(&top, false, b.entries);
    // A new set for each class lets two classes both hold a substanza for alice, while one class
    // cannot hold two.
    std::set<std::pair<VT_Type, std::string>> subs;
    for (ConfigBlock& sb : b.blocks) {
      if (header_fault(sb, true, subs)) continue;
      ConfigBlock sub;
      sub.type = sb.type;
      sub.name = std::move(sb.name);
      sub.line = sb.line;
      take_entries(&sub, true, sb.entries);
      top.blocks.push_back(std::move(sub));
    }
    _blocks.push_back(std::move(top));
  }
  return _errors.empty();
}
