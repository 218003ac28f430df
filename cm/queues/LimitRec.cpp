/*
 * Keeps the record's own heap copy of its name and loads its limits from a configuration stanza.
 */
#include "cm/queues/LimitRec.h"

#include <cstring>

#include "config/VtConfig.h"

LimitRec::LimitRec(const char* n) {
  const char* s = n ? n : "";
  size_t len = strlen(s);
  name = new char[len + 1];
  // Copying len + 1 bytes takes the terminating null along.
  memcpy(name, s, len + 1);
}

LimitRec::~LimitRec() { delete[] name; }

void LimitRec::copy_limits(VtConfig* stanza) {
  // Needs a non-null stanza; the usage counters keep their values.
  maxjobs = stanza->get_int("maxjobs");
  maxqueued = stanza->get_int("maxqueued");
  maxidle = stanza->get_int("maxidle");
  max_total_tasks = stanza->get_int("max_total_tasks");
  max_reservations = stanza->get_int("max_reservations");
  max_reservation_duration = stanza->get_seconds("max_reservation_duration");
  max_reservation_expiration = stanza->get_seconds("max_reservation_expiration");
  fair_shares = stanza->get_int("fair_shares");
}
