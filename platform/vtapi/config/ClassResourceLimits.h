// What a class stanza says about the resources and the scheduling of its steps: the
// resource maxima (max_resources per task, max_node_resources per node) and whether its
// steps may be scheduled across clusters (allow_scale_across). A stanza without its own
// value inherits that of "class default". The caller holds the stanza (a reference, or the
// configuration lock for read).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class VtConfig;

// The class's maximum amounts by resource name, in the order written; empty: no limit.
// per_node selects max_node_resources.
std::vector<std::pair<std::string, int64_t>> class_max_resources(const VtConfig& class_stanza, bool per_node);

// 0 when the class does not admit steps that need scale-across scheduling.
int parse_get_class_allow_scale_across(const VtConfig& class_stanza);
