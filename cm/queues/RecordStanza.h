// Stanza look-up of the user, group and class records.
#pragma once

#include "core/Specification.h"

class VtConfig;

// The stanza of that name and type, else the type's "default" stanza, with one reference
// for the caller; null when neither exists.
VtConfig* record_stanza(const char* name, VT_Type type);

// Fair share is in use: the cluster has shares to give out.
bool fair_share_on();
