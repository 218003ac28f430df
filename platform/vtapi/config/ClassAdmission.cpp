/*
 * Decides whether a class admits a user or a group from the include and exclude lists of its
 * stanza. Both public functions pass their pair of keywords to one shared rule, which fetches each
 * list through class_list.
 */
#include "config/ClassAdmission.h"

#include <algorithm>
#include <vector>

#include "config/ConfigKeyword.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"

namespace {

// The list of a keyword of the class's stanza (else of the "default" class stanza); empty
// when neither writes it.
std::vector<std::string> class_list(const std::string& class_name, const char* key, const StanzaTrees* config) {
  // Without a configuration both lists come back empty, which the caller reads as admitting
  // everyone.
  if (!config) return {};
  const VtConfig* stanza = config->find(class_name, VT_CLASS_STANZA);
  if (!stanza) stanza = config->find("default", VT_CLASS_STANZA);
  const std::string* text = stanza ? stanza->value_of(key) : nullptr;
  return text ? ConfigKeyword::split_list(*text) : std::vector<std::string>{};
}

// A non-empty include list decides alone: a name on both lists is admitted. An empty one counts as
// not given, and the exclude list is then consulted. Names must match exactly, including case.
int admitted(const std::string& name, const std::string& class_name, const char* include_key, const char* exclude_key,
             const StanzaTrees* config) {
  const std::vector<std::string> include = class_list(class_name, include_key, config);
  if (!include.empty()) return std::find(include.begin(), include.end(), name) != include.end() ? 1 : 0;
  const std::vector<std::string> exclude = class_list(class_name, exclude_key, config);
  return std::find(exclude.begin(), exclude.end(), name) != exclude.end() ? 0 : 1;
}

}  // namespace

int parse_user_in_class(const std::string& user, const std::string& class_name, const StanzaTrees* config) {
  return admitted(user, class_name, "include_users", "exclude_users", config);
}

int parse_group_in_class(const std::string& group, const std::string& class_name, const StanzaTrees* config) {
  return admitted(group, class_name, "include_groups", "exclude_groups", config);
}
