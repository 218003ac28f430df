// Who a class admits, as its class stanza writes it:
//
//   include_users  = alice bob       only these users (when given)
//   exclude_users  = mallory         every user but these (without include_users)
//   include_groups = physics         only these groups (when given)
//   exclude_groups = guests          every group but these (without include_groups)
//
// A class without its own stanza follows the "default" class stanza; without that too it
// admits everyone.
#pragma once

#include <string>

class StanzaTrees;

// 1 when the class admits the user (the group), 0 when it does not. config: the
// configuration the class stanza is looked up in (null: everyone is admitted); the caller
// keeps it in force while it asks (the configuration lock held for read).
int parse_user_in_class(const std::string& user, const std::string& class_name, const StanzaTrees* config);
int parse_group_in_class(const std::string& group, const std::string& class_name, const StanzaTrees* config);
