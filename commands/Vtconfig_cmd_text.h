// vtconfig's pieces that work on texts and files: the -c items, the -d result lines, the
// answer to a question, the master configuration file's rewrites and the conversion of a
// Quellnet cluster configuration file (-t).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// The -c arguments as keyword=value items (strings_convert(list, '=')): false when they do
// not form items (text before the first keyword, an operator before a separator, ...).
bool strings_convert(char** list, char separator, std::vector<std::string>& items);

// One line of a -d listing: a catalog message of set 61 and its arguments.
struct VtconfigLine {
  int id;
  std::vector<std::string> args;
};
// The lines of one "host:keyword=value" result.
std::vector<VtconfigLine> display_lines(const std::string& result);
// Prints them through the catalog.
void print_display_lines(const std::vector<VtconfigLine>& lines);

// Reads the answer to a y/n question: 'y' or 'n'; anything else asks again ("Enter y or n: ");
// the end of the input answers 'n'.
char read_answer(FILE* in);

// The value of an active "Keyword = value" line of a master configuration text (keyword in
// any case), or empty; found tells whether a line was there.
std::string get_config_value(const std::string& text, const std::string& keyword, bool* found = nullptr);
// Every active line naming VantrelDB commented out and "VantrelDB = <dsn>" appended.
std::string rewrite_db(const std::string& text, const std::string& dsn);
// Every active line naming VantrelConfig (but not VantrelConfigShmKey) commented out.
std::string comment_config(const std::string& text);

// A whole file into text; false when it cannot be read (or is larger than limit). The master
// file is read and rewritten by MasterConfig::read_text and replace_text.
bool read_text_file(const std::string& path, std::string& text, size_t limit = 1u << 20);

// True for a line that is not a comment, not blank and holds a ":".
bool is_label_line(const std::string& line);
// Converts a topology file: its vt-config (and vt-setup) stanzas appended to the
// configuration file, its vt-regions stanzas to the administration file, and, after a
// vt-regions stanza, an ADMIN_FILE line naming that file in the configuration file. The
// number of vt-config and vt-regions stanzas taken over (0 when the topology file cannot
// be read).
int gen_tmp_configs(const std::string& topology, const std::string& config_file, const std::string& admin_file);
