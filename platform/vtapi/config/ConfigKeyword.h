// The keywords of the cluster configuration file: where each may be written, the form of
// its value, its default and its meaning. The same table checks a file as it is read and
// gives the accessors their defaults.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/Specification.h"

enum KeywordType {
  KW_INT,          // signed 32-bit integer within [min, max]
  KW_BOOL,         // true, false, yes or no, in any case
  KW_STRING,       // the rest of the line
  KW_LIST,         // words separated by blanks or commas; with choices, each one of them
  KW_INT_LIST,     // integers within [min, max] separated by blanks or commas
  KW_SECONDS,      // seconds: an integer or [[hh:]mm:]ss, within [min, max]
  KW_FLOAT,        // a finite decimal number
  KW_CHOICE,       // one of the words of `choices`, in any case
  KW_EXPRESSION,   // an expression, parsed as "NAME = value"
  KW_PREEMPT_RULES,  // preempt rules of a class (config/ClassRules.h)
  KW_START_RULES,    // start rules of a class (config/ClassRules.h)
  KW_RESOURCES,      // name(count) items separated by blanks, each name once
};

// Where a keyword may be written.
enum : uint32_t {
  KW_AT_GLOBAL = 0x1,       // outside any stanza: the local cluster's settings
  KW_AT_CLUSTER = 0x2,      // in a cluster stanza
  KW_AT_USER = 0x4,
  KW_AT_GROUP = 0x8,
  KW_AT_CLASS = 0x10,
  KW_AT_CLASS_USER = 0x20,  // in a user substanza of a class stanza
  KW_AT_MACHINE = 0x40,
  KW_AT_ADAPTER = 0x80,
  KW_AT_MCLUSTER = 0x100,   // in a multicluster stanza
};

struct ConfigKeyword {
  const char* name;
  uint32_t where;
  KeywordType type;
  const char* default_text;   // as it would be written in the file; null: none (see meaning)
  int64_t min;
  int64_t max;
  const char* choices;        // KW_CHOICE, KW_LIST: "WORD=code WORD=code ..."
  const char* meaning;

  // The keyword of a name (any case) that may be written in scope (any scope when 0);
  // else any keyword of that name; else null. MAX_TOP_DOGS and max_top_dogs are two.
  static const ConfigKeyword* find(const std::string& name, uint32_t scope = 0);
  static const std::vector<ConfigKeyword>& all();
  // Scope bit of keywords inside a stanza of this type (0 for the types whose keywords are
  // kept as text, unchecked); is_substanza selects the class's user substanzas.
  static uint32_t scope_of(VT_Type type, bool is_substanza);

  // Checks a value written for this keyword; false with the reason in error.
  bool check(const std::string& value, std::string& error) const;
  // Code of a KW_CHOICE word; false when the word is not one of the choices.
  bool choice_code(const std::string& word, int32_t& code) const;
  // The choice word of a code; empty when no word has it.
  std::string choice_word(int32_t code) const;
  // The choice words, separated by ", ".
  std::string choice_words() const;

  // Value forms, shared with the accessors. Each returns false when the text is not of the form.
  static bool parse_int(const std::string& text, int64_t& out);
  static bool parse_bool(const std::string& text, bool& out);
  static bool parse_seconds(const std::string& text, int64_t& out);
  static bool parse_float(const std::string& text, double& out);
  static std::vector<std::string> split_list(const std::string& text);
  // name(count) items separated by blanks or tabs: a name begins with a letter or "_" and
  // holds letters, digits and "_", a count has at most 18 digits, and no name comes twice.
  // False with the reason in why (the items read so far are in out). The strict form of
  // ParseConsumableResourceNameCount: every mark it sets is a refusal here.
  static bool parse_resources(const std::string& text, std::vector<std::pair<std::string, int64_t>>& out,
                              std::string& why);
  // The text without leading and trailing blanks, tabs and carriage returns.
  static std::string trimmed(const std::string& text);
};

// One item of a consumable resource statement as ParseConsumableResourceNameCount reads it.
struct ConsumableResourceItem {
  // Marks of the name: not a name (a letter or "_", then letters, digits and "_"); the
  // name came earlier in the statement (names compare exactly, as the scheduler matches them).
  static constexpr uint32_t NAME_INVALID = 0x1;
  static constexpr uint32_t NAME_DUPLICATE = 0x2;
  // Marks of the amount: not a decimal count; above the 64-bit range (amount clamped to it).
  static constexpr uint32_t VALUE_INVALID = 0x1;
  static constexpr uint32_t VALUE_CLAMPED = 0x2;

  std::string name;
  int64_t amount = 0;
  uint32_t name_flags = 0;
  uint32_t value_flags = 0;
  std::string text;         // the item as written, "name(count)"
  std::string value_text;   // the count as written, without blanks
};

// Results of ParseConsumableResourceNameCount.
enum : int {
  RESOURCE_STATEMENT_OK = 0,
  RESOURCE_STATEMENT_MALFORMED = 1,   // a part that is not of the form name(count)
  RESOURCE_STATEMENT_NO_MEMORY = 2,
};

// Splits a resource statement ("ConsumableCpus(2) ConsumableMemory(512)": name(count)
// items separated by blanks or tabs) into its items, each with its marks; an empty
// statement has none. A part that is not of the form name(count) ends the reading with
// RESOURCE_STATEMENT_MALFORMED and its offset in *malformed_at (the items before it are in
// items). The one reader of every resource statement: the job file's, the configuration's
// and the modify command's.
int ParseConsumableResourceNameCount(const std::string& statement, std::vector<ConsumableResourceItem>& items,
                                     size_t* malformed_at = nullptr);
