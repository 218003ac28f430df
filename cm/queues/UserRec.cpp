#include "queues/UserRec.h"

#include "config/StanzaType.h"
#include "core/string.h"
#include "log/Printer.h"
#include "queues/AuxClassRec.h"
#include "queues/RecordStanza.h"

UserRec* UserRec::create(const char* name) {
  return create_from_stanza<UserRec>(name, VT_USER_STANZA, "UserRec: User stanza is NULL.\n",
                                     "UserRec::UserRec(char*)");
}

UserRec::UserRec(const char* n, VtConfig* stanza) : LimitRec(n), uclass_index(auxclass_name_compare) {
  copy_limits(stanza);
  dprintfx(D_CONFIG, "UserRec::UserRec for user %s, max_total_tasks = %d\n", name, max_total_tasks);
  dprintfx(D_RESERVATION,
           "RES: UserRec %s: max_reservations = %d, max_reservation_duration = %d, "
           "max_reservation_expiration = %d seconds\n",
           name, max_reservations, max_reservation_duration, max_reservation_expiration);
  if (fair_share_on()) dprintfx(D_FAIRSHARE, "FAIRSHARE: UserRec %s: fair_shares = %d\n", name, fair_shares);
}

GroupRec* GroupRec::create(const char* name) {
  return create_from_stanza<GroupRec>(name, VT_GROUP_STANZA, "GroupRec: Group stanza is NULL.\n",
                                      "GroupRec::GroupRec(char*)");
}

GroupRec::GroupRec(const char* n, VtConfig* stanza) : LimitRec(n), gclass_index(auxclass_name_compare) {
  copy_limits(stanza);
  dprintfx(D_CONFIG, "GroupRec::GroupRec for group %s, max_total_tasks = %d\n", name, max_total_tasks);
  dprintfx(D_RESERVATION,
           "RES: GroupRec %s: max_reservations = %d, max_reservation_duration = %d, "
           "max_reservation_expiration = %d seconds\n",
           name, max_reservations, max_reservation_duration, max_reservation_expiration);
  if (fair_share_on()) dprintfx(D_FAIRSHARE, "FAIRSHARE: GroupRec %s, fair_shares = %d\n", name, fair_shares);
}

int user_name_compare(void* rec, void* name) {
  return strcmpx(static_cast<UserRec*>(rec)->name, static_cast<const char*>(name));
}

int group_name_compare(void* rec, void* name) {
  return strcmpx(static_cast<GroupRec*>(rec)->name, static_cast<const char*>(name));
}
