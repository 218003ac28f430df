// Type codes of configuration stanzas and the words that name them in the cluster
// configuration file.
#pragma once

#include <cstdint>
#include <string>

#include "core/Specification.h"

enum : int32_t {
  VT_CLASS_STANZA = 2,
  VT_CLUSTER_STANZA = 3,
  VT_GROUP_STANZA = 5,
  VT_MACHINE_STANZA = 6,
  VT_ADAPTER_STANZA = 7,
  VT_USER_STANZA = 9,
  VT_MCLUSTER_STANZA = 117,
  VT_USER_SUBSTANZA = 143,   // a user's limits inside a class stanza
  VT_MACHINE_GROUP_STANZA = 176,
};

// The file's word for a stanza type ("class", "machine_group", ...); "unknown" otherwise.
const char* stanza_type_name(VT_Type type);
// Type code of a file word (any case); -1 when the word names no stanza type.
VT_Type stanza_type_of(const std::string& word);
