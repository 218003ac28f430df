/*
 * Translates between stanza type codes and file words by walking one small table in either
 * direction.
 */
#include "config/StanzaType.h"

#include <strings.h>

namespace {

struct TypeWord {
  VT_Type type;
  const char* word;
};

const TypeWord type_words[] = {
    {VT_CLUSTER_STANZA, "cluster"},
    {VT_MACHINE_STANZA, "machine"},
    {VT_CLASS_STANZA, "class"},
    {VT_USER_STANZA, "user"},
    {VT_GROUP_STANZA, "group"},
    {VT_ADAPTER_STANZA, "adapter"},
    {VT_MACHINE_GROUP_STANZA, "machine_group"},
    {VT_MCLUSTER_STANZA, "multicluster"},
};

}  // namespace

const char* stanza_type_name(VT_Type type) {
  // The substanza type is answered here and kept out of the table, so the word "user" reads back
  // as VT_USER_STANZA (9), not as 143.
  if (type == VT_USER_SUBSTANZA) return "user";
  for (const TypeWord& t : type_words)
    if (t.type == type) return t.word;
  return "unknown";
}

VT_Type stanza_type_of(const std::string& word) {
  for (const TypeWord& t : type_words)
    if (strcasecmp(t.word, word.c_str()) == 0) return t.type;
  return -1;
}
