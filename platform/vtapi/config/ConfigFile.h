// The cluster configuration file, as read: global keywords and typed stanzas. The parser
// checks the form of every line and every keyword's value; it does not resolve defaults.
//
//   # comment
//   KEYWORD = value                 global: a setting of the local cluster
//   class short {                   a stanza: type, name, "{" on the header line
//       maxjobs = 4
//       user alice {                a user substanza, only inside a class stanza
//           maxjobs = 1
//       }
//   }
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/Specification.h"

struct ConfigEntry {
  std::string key;     // the keyword's own spelling when it is a known keyword
  std::string value;
  int line = 0;
};

struct ConfigBlock {
  VT_Type type = -1;
  std::string name;
  int line = 0;
  std::vector<ConfigEntry> entries;
  std::vector<ConfigBlock> blocks;   // user substanzas of a class stanza

  // The entry of a keyword (any case), or null.
  const ConfigEntry* find(const std::string& key) const;
};

class ConfigFile {
 public:
  static constexpr size_t MAX_FILE_SIZE = 16u << 20;
  static constexpr size_t MAX_LINE = 65536;

  // Reads and checks the file at path. False when it cannot be read or any line is wrong;
  // errors() then names the file, the line and what is wrong, one text per fault.
  bool read(const std::string& path);
  // The same for a text; label stands for the file name in the messages.
  bool parse(const std::string& text, const std::string& label);
  // Takes stanzas and global keywords decoded from elsewhere (configuration buffers).
  // With check, every header and entry passes the checks of parse (names, types, nesting,
  // duplicates, keywords and their values); false with the faults in errors(). Without,
  // they are taken as they are (a source that was checked when it was written).
  bool assign(const std::string& label, std::vector<ConfigEntry> globals,
              std::vector<ConfigBlock> blocks, bool check);

  const std::string& path() const { return _path; }
  const std::vector<ConfigEntry>& globals() const { return _globals; }
  const std::vector<ConfigBlock>& blocks() const { return _blocks; }
  const std::vector<std::string>& errors() const { return _errors; }
  const ConfigEntry* find_global(const std::string& key) const;

 private:
  void error(int line, const std::string& what);
  void add_entry(ConfigBlock* block, bool is_substanza, const std::string& key,
                 const std::string& value, int line);

  std::string _path;
  std::vector<ConfigEntry> _globals;
  std::vector<ConfigBlock> _blocks;
  std::vector<std::string> _errors;
};
