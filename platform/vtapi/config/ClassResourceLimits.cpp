/*
 * Reads a class stanza's resource maxima and its scale-across setting, turning the stored text
 * into values on every call.
 */
#include "config/ClassResourceLimits.h"

#include "config/ConfigKeyword.h"
#include "config/VtConfig.h"

std::vector<std::pair<std::string, int64_t>> class_max_resources(const VtConfig& class_stanza, bool per_node) {
  std::vector<std::pair<std::string, int64_t>> items;
  // The reader checked the value when the file was read.
  if (const std::string* text = class_stanza.value_of(per_node ? "max_node_resources" : "max_resources")) {
    std::string why;
    // A failed parse may leave items already read, so they are dropped; the caller then sees no
    // limit.
    if (!ConfigKeyword::parse_resources(*text, items, why)) items.clear();
  }
  return items;
}

int parse_get_class_allow_scale_across(const VtConfig& class_stanza) {
  return class_stanza.get_bool("allow_scale_across") ? 1 : 0;
}
