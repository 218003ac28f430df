/*
 * Resolves a record's configuration stanza by name with a fallback per type, and passes the
 * fair-share question to FairShare.
 */
#include "cm/queues/RecordStanza.h"

#include "config/VtConfig.h"
#include "core/string.h"
#include "model/FairShare.h"

VtConfig* record_stanza(const char* name, VT_Type type) {
  VtConfig* stanza = VtConfig::find_stanza(string(name), type);
  if (stanza == nullptr) stanza = VtConfig::find_stanza(string("default"), type);
  return stanza;
}

bool fair_share_on() { return FairShare::isOn(); }
