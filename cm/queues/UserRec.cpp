#include "queues/UserRec.h"

#include <cstring>

#include "config/VtConfig.h"
#include "config/StanzaType.h"
#include "core/string.h"
#include "log/Printer.h"
#include "queues/AuxClassRec.h"
#include "queues/RecordStanza.h"

namespace {
char* copy_name(const char* name) {
  size_t n = strlen(name ? name : "");
  char* s = new char[n + 1];
  memcpy(s, name ? name : "", n + 1);
  return s;
}
}  // namespace

UserRec* UserRec::create(const char* name) {
  VtConfig* stanza = record_stanza(name, VT_USER_STANZA);
  if (stanza == nullptr) {
    dprintfx(D_ALWAYS, "UserRec: User stanza is NULL.\n");
    return nullptr;
  }
  UserRec* rec = new UserRec(name, stanza);
  stanza->rel_ref("UserRec::UserRec(char*)");
  return rec;
}

UserRec::UserRec(const char* n, VtConfig* stanza) : name(copy_name(n)), uclass_index(auxclass_name_compare) {
  copy_limits(stanza);
  dprintfx(D_CONFIG, "UserRec::UserRec for user %s, max_total_tasks = %d\n", name, max_total_tasks);
  dprintfx(D_RESERVATION,
           "RES: UserRec %s: max_reservations = %d, max_reservation_duration = %d, "
           "max_reservation_expiration = %d seconds\n",
           name, max_reservations, max_reservation_duration, max_reservation_expiration);
  if (fair_share_on()) dprintfx(D_FAIRSHARE, "FAIRSHARE: UserRec %s: fair_shares = %d\n", name, fair_shares);
}

UserRec::~UserRec() { delete[] name; }

void UserRec::copy_limits(VtConfig* stanza) {
  maxjobs = stanza->get_int("maxjobs");
  maxqueued = stanza->get_int("maxqueued");
  maxidle = stanza->get_int("maxidle");
  max_total_tasks = stanza->get_int("max_total_tasks");
  max_reservations = stanza->get_int("max_reservations");
  max_reservation_duration = stanza->get_seconds("max_reservation_duration");
  max_reservation_expiration = stanza->get_seconds("max_reservation_expiration");
  fair_shares = stanza->get_int("fair_shares");
}

GroupRec* GroupRec::create(const char* name) {
  VtConfig* stanza = record_stanza(name, VT_GROUP_STANZA);
  if (stanza == nullptr) {
    dprintfx(D_ALWAYS, "GroupRec: Group stanza is NULL.\n");
    return nullptr;
  }
  GroupRec* rec = new GroupRec(name, stanza);
  stanza->rel_ref("GroupRec::GroupRec(char*)");
  return rec;
}

GroupRec::GroupRec(const char* n, VtConfig* stanza) : name(copy_name(n)), gclass_index(auxclass_name_compare) {
  copy_limits(stanza);
  dprintfx(D_CONFIG, "GroupRec::GroupRec for group %s, max_total_tasks = %d\n", name, max_total_tasks);
  dprintfx(D_RESERVATION,
           "RES: GroupRec %s: max_reservations = %d, max_reservation_duration = %d, "
           "max_reservation_expiration = %d seconds\n",
           name, max_reservations, max_reservation_duration, max_reservation_expiration);
  if (fair_share_on()) dprintfx(D_FAIRSHARE, "FAIRSHARE: GroupRec %s, fair_shares = %d\n", name, fair_shares);
}

GroupRec::~GroupRec() { delete[] name; }

void GroupRec::copy_limits(VtConfig* stanza) {
  maxjobs = stanza->get_int("maxjobs");
  maxqueued = stanza->get_int("maxqueued");
  maxidle = stanza->get_int("maxidle");
  max_total_tasks = stanza->get_int("max_total_tasks");
  max_reservations = stanza->get_int("max_reservations");
  max_reservation_duration = stanza->get_seconds("max_reservation_duration");
  max_reservation_expiration = stanza->get_seconds("max_reservation_expiration");
  fair_shares = stanza->get_int("fair_shares");
}

int user_name_compare(void* rec, void* name) {
  return strcmpx(static_cast<UserRec*>(rec)->name, static_cast<const char*>(name));
}

int group_name_compare(void* rec, void* name) {
  return strcmpx(static_cast<GroupRec*>(rec)->name, static_cast<const char*>(name));
}
