// The scheduler's partitions changed in the bridge: ids, defaults, storing, booting,
// freeing, removing, owner and users, HTC boot types and images; the drain check and the
// switches a wiring passes through.
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cm/ketra/cmKtCleanup.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/cmStep.h"
#include "log/Printer.h"

namespace {

// Guards gSequence, which threads making ids at the same time share; nextSequence and
// kt_set_partition_id_sequence both take it.
std::mutex gSequenceLock;
int gSequence = 0;

// Gives 1 to 99 in turn. A counter at 41 gives 42; one at 99 is first put back to 0 and gives 1,
// so the number fits the two digits kept for it in an id. The reset and the increment happen under
// one lock, so two threads cannot take the same turn.
int nextSequence() {
  std::lock_guard<std::mutex> g(gSequenceLock);
  if (gSequence >= 99) gSequence = 0;
  return ++gSequence;
}

// A text field read from a record: 0 and the text, or the bridge's code.
int readText(const KtBridgeOps& ops, rm_element_t* rec, rm_specification_t f, std::string& out) {
  // Starts as null so that the free below is harmless when the bridge hands nothing out. The text
  // is released here on success and on failure, and the caller keeps only its own copy.
  char* v = nullptr;
  const int rc = ops.rm_get_data_p(rec, f, &v);
  // On failure out keeps what it held, which lets a caller choose its own fallback. A successful
  // read that yields a null pointer counts as empty text.
  if (rc == 0) out = v ? v : "";
  free(v);
  return rc;
}

// The partition's record read for one field; false when it cannot be read.
bool readPartitionInt(const KtBridgeOps& ops, const string& id, rm_specification_t f, int& out) {
  rm_partition_t* rec = nullptr;
  if (ops.rm_get_partition_p(id.c_str(), &rec) != 0 || rec == nullptr) return false;
  // Read into a local first, so out changes only when the whole read worked.
  int v = 0;
  const bool ok = ops.rm_get_data_p(rec, f, &v) == 0;
  ops.rm_free_partition_p(rec);
  if (ok) out = v;
  return ok;
}

// Text counterpart of readPartitionInt: the record is fetched for this one read and given back
// before returning, whether or not the field could be read.
bool readPartitionText(const KtBridgeOps& ops, const string& id, rm_specification_t f, std::string& out) {
  rm_partition_t* rec = nullptr;
  if (ops.rm_get_partition_p(id.c_str(), &rec) != 0 || rec == nullptr) return false;
  const bool ok = readText(ops, rec, f, out) == 0;
  ops.rm_free_partition_p(rec);
  return ok;
}

// The user name of the account the central manager runs as; empty when it has none.
std::string processUserName() {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // The reentrant lookup writes into the local buffer, not into storage shared by the process. A
  // missing account gives a null res with return code 0, so both have to be tested. The name is
  // copied into the returned string before buf goes away.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) != 0 || res == nullptr) return "";
  return res->pw_name;
}

const char* partitionTypeName(int32_t t) {
  switch (t) {
    case KT_HPC: return "HPC";
    case KT_HTC_SMP: return "HTC_SMP";
    case KT_HTC_DUAL: return "HTC_DUAL";
    case KT_HTC_VN: return "HTC_VN";
    case KT_HTC_LINUX_SMP: return "HTC_LINUX_SMP";
    default: return "UNKNOWN";
  }
}

}  // namespace

// Two ids differ by the second they were made in or by their sequence number, so they can repeat
// after 99 calls within one second, or when local time is set back. addPartition copes with that
// by retrying under a fresh id.
std::string kt_partition_id_at(time_t when) {
  // "VT" + 12 digits of time + 2 of sequence: 16 characters and the terminator.
  char stamp[32];
  struct tm tmv;
  localtime_r(&when, &tmv);
  const std::string format = std::string("VT%y%m%d%H") + "%M" + "%S";
  // When strftime returns 0 the content of stamp is undefined, so it is made an empty string
  // before snprintf reads it.
  if (strftime(stamp, sizeof stamp, format.c_str(), &tmv) == 0) stamp[0] = '\0';
  char id[48];
  snprintf(id, sizeof id, "%s%02d", stamp, nextSequence());
  return id;
}

// The result comes from strdup, so the caller owns it and must release it with free, as
// addPartition does.
char* generatePartitionID() { return strdup(kt_partition_id_at(time(nullptr)).c_str()); }

// Sets the number last used, not the next one: after a call with 0 the next id ends in 01. The
// value is not checked against the range.
void kt_set_partition_id_sequence(int n) {
  std::lock_guard<std::mutex> g(gSequenceLock);
  gSequence = n;
}

// Gives a new candidate its starting values in memory only; nothing is written to the bridge until
// addPartition. The owner set here is not the one normally stored, because addPartition writes the
// account of the process and falls back to this one only when that account has no name.
void cmKtPartition::setDefaultParameters() {
  owner = "root";
  state = KT_PARTITION_FREE;
  // The index of each image matters, as SetImageForHTC picks from the same array by number: 0, 4
  // and 5 for the ordinary images, 6, 7 and 8 for the Linux-SMP ones. Without a machine the image
  // fields keep their values.
  if (machine) {
    MloaderImage = machine->bootImages[0];
    DaximImage = machine->bootImages[1];
    LinuxImage = machine->bootImages[2];
    RamDiskImage = machine->bootImages[3];
    CnLoadImage = machine->bootImages[4];
    IoLoadImage = machine->bootImages[5];
    LinuxSmpMloaderImage = machine->bootImages[6];
    LinuxSmpCnLoadImage = machine->bootImages[7];
    LinuxSmpIoLoadImage = machine->bootImages[8];
  }
  description = kKtSchedulerDescription;
  partitionType = KT_HPC;
  // Permits createPartition to delete the partition from the bridge's database when its boot is
  // refused.
  schedulerMade = true;
}

// Builds a bridge record from the candidate, stores it, sets the HTC boot option if the step wants
// one, and reads the stored partition back. Returns 0 on success and 1 on failure. A null step is
// treated as one that wants KT_HPC. A return of 1 does not prove that nothing was stored: the
// steps after the store can fail too, and they leave the partition in the bridge under _id and
// still marked as starting.
int cmKtPartition::addPartition(const KtBridgeOps& ops, cmStep* step) {
  const char* sig = "KtManager::return_codes cmKtPartition::addPartition(cmStep*)";
  const int32_t wanted = step ? step->stepVars().kt_partition_type() : KT_HPC;
  const std::string stepId = step ? step->id().c_str() : "";
  makeRecords();   // stored, it outlives the search that noted them
  if (wanted == KT_HTC_LINUX_SMP &&
      (LinuxSmpMloaderImage.length() == 0 || LinuxSmpCnLoadImage.length() == 0 || LinuxSmpIoLoadImage.length() == 0)) {
    // Checked before anything is asked of the bridge.
    dprintfx(D_ALWAYS, "KT: %s: The bridge configuration file does not contain all required parameter.\n", sig);
    return 1;
  }
  rm_partition_t* rec = nullptr;
  // The record belongs to this function from here on, so each return before the final
  // rm_free_partition_p has to free it first.
  int rc = ops.rm_new_partition_p(&rec);
  if (rc != 0 || rec == nullptr) {
    dprintfx(D_ALWAYS, "KT: ERROR - Failed to allocate new rm_partition, rc=%d\n", rc);
    return 1;
  }
  std::string self = processUserName();
  if (self.empty()) {
    dprintfx(D_ALWAYS, "KT: %s: the account of this process has no user name; owner %s written\n", sig, owner.c_str());
    self = owner.c_str();
  }
  // Return codes are collected with OR, so one nonzero code keeps the result nonzero whatever
  // follows; a sum could cancel out, as -1 and 1 would. The value only says that something failed,
  // not which call.
  int failed = 0;
  failed |= ops.rm_set_data_p(rec, RM_PARTITION_OWNER, self.c_str());
  // Numbers are handed to rm_set_data_p by address, hence the named variable; texts are handed
  // over as the character pointer itself. A connection other than KT_TORUS is stored as a mesh.
  const int conn = connection == KT_TORUS ? RM_TORUS : RM_MESH;
  failed |= ops.rm_set_data_p(rec, RM_PARTITION_CONNECTION, &conn);
  const bool smp = wanted == KT_HTC_LINUX_SMP;
  failed |= ops.rm_set_data_p(rec, RM_PARTITION_MLOADER_IMG, (smp ? LinuxSmpMloaderImage : MloaderImage).c_str());
  failed |= ops.rm_set_data_p(rec, RM_PARTITION_CNLOAD_IMG, (smp ? LinuxSmpCnLoadImage : CnLoadImage).c_str());
  failed |= ops.rm_set_data_p(rec, RM_PARTITION_IOLOAD_IMG, (smp ? LinuxSmpIoLoadImage : IoLoadImage).c_str());
  failed |= ops.rm_set_data_p(rec, RM_PARTITION_DESCRIPTION, kKtSchedulerDescription);
  if (failed != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR in %s: failure setting partition data\n", sig);
    ops.rm_free_partition_p(rec);
    return 1;
  }
  // The components must be in the record before it is added. A small partition gets no switches,
  // and the && keeps addPartitionSwitches from running for it.
  if (addPartitionBPs(ops, rec) != 0 || (!small && addPartitionSwitches(ops, rec) != 0)) {
    ops.rm_free_partition_p(rec);
    return 1;
  }

  std::string id = _id.c_str();
  bool stored = false;
  // Ten tries at most: the first with the id the candidate already has, the other nine with newly
  // generated ones. Three duplicates in a row therefore mean four calls of rm_add_partition and a
  // partition stored under the third generated id. _id is left alone until the store has worked.
  for (int left = 9; left >= 0; --left) {
    if (left < 9) {
      char* fresh = generatePartitionID();
      id = fresh;
      free(fresh);
    }
    rc = ops.rm_set_data_p(rec, RM_PARTITION_ID, id.c_str());
    if (rc != 0) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to set partition ID to %s, rc=%d\n", id.c_str(), rc);
      ops.rm_free_partition_p(rec);
      return 1;
    }
    // Marked before it exists in the bridge: stored free and not yet in the table, the
    // clean-up would otherwise take it for stale.
    KtStartingPartitions::mark(id);
    rc = ops.rm_add_partition_p(rec);
    if (rc == 0) {
      stored = true;
      break;
    }
    // This id was not stored by us, so its mark must go, or a partition of that name would stay
    // spared from the clean-up. Only a duplicate id is worth another try; a different error ends
    // the loop.
    KtStartingPartitions::clear(id);
    if (rc == RM_DUPLICATE) {
      dprintfx(D_KTVERBOSE, "KT: PT: partition ID %s is a duplicate, num_retries=%d\n", id.c_str(), left);
      continue;
    }
    dprintfx(D_ALWAYS, "KT: ERROR - Failed to add new rm_partition, rc=%d\n", rc);
    break;
  }
  if (!stored) {
    ops.rm_free_partition_p(rec);
    return 1;
  }

  std::string storedId, storedOwner;
  // A field that cannot be read back falls back to the value that was sent, so the comparison
  // below still has an id to work with.
  if (readText(ops, rec, RM_PARTITION_ID, storedId) != 0) storedId = id;
  if (readText(ops, rec, RM_PARTITION_OWNER, storedOwner) != 0) storedOwner = self;
  // If the record came back with an id other than the one sent, the mark moves to it. The new id
  // is marked before the old one is cleared, so the stored partition has a mark throughout. _id
  // then follows the stored id, because the calls below address the partition by it.
  if (storedId != _id.c_str()) {
    dprintfx(D_ALWAYS, "VT: KT: Step %s: partition ID: new=%s old=%s\n", stepId.c_str(), storedId.c_str(), _id.c_str());
    if (storedId != id) {
      KtStartingPartitions::mark(storedId);
      KtStartingPartitions::clear(id);
    }
    _id = storedId.c_str();
  }
  dprintfx(D_CONFIG, "KT: PT: Partition %s owned by %s added to the database\n", _id.c_str(), storedOwner.c_str());

  if (wanted >= KT_HTC_SMP && wanted <= KT_HTC_LINUX_SMP) {
    const kt_partition_type_t t = static_cast<kt_partition_type_t>(wanted);
    // rm_modify_partition_p finds the partition by id, so the boot option can be set only now that
    // it is stored.
    rc = ops.rm_modify_partition_p(_id.c_str(), RM_MODIFY_OPTIONS, kt_boot_option_of_partition_type(t));
    partitionType = t;
    if (rc != 0) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to set HTC boot mode to partition %s, rc=%d\n", _id.c_str(), rc);
      ops.rm_free_partition_p(rec);
      return 1;
    }
  } else if (wanted != KT_HPC && wanted != 5) {
    dprintfx(D_ALWAYS, "KT: ERROR - The partition type %s is invalid.\n", partitionTypeName(wanted));
  }
  ops.rm_free_partition_p(rec);
  // Runs after _id is final. It brings the object in line with the stored partition: a candidate
  // that listed only BP ids has its BPs and its size afterwards.
  if (loadResources(ops) != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - Failed to load resources for new partition\n");
    return 1;
  }
  return 0;
}

// Writes the BP ids into the record and, for a small partition, its node cards as well. Returns 1
// at the first failure and leaves rec to the caller, who frees it.
int cmKtPartition::addPartitionBPs(const KtBridgeOps& ops, rm_partition_t* rec) {
  int failed = 0;
  const int n = bpIds.size();
  failed |= ops.rm_set_data_p(rec, RM_PARTITION_BP_NUM, &n);
  for (int i = 0; i < n; ++i) {
    rm_BP_t* bp = nullptr;
    const int rc = ops.rm_new_BP_p(&bp);
    if (rc != 0 || bp == nullptr) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to allocate new rm_bp, rc=%d\n", rc);
      return 1;
    }
    failed |= ops.rm_set_data_p(bp, RM_BP_ID, bpIds[i].c_str());
    dprintfx(D_CONFIG, "KT: PT: BP: Adding BP=%s to partition\n", bpIds[i].c_str());
    // The first element and the later ones go in under different field codes, so the order of
    // bpIds is the order of the calls. bp is freed before failed is looked at, so the return below
    // has nothing left to release.
    failed |= ops.rm_set_data_p(rec, i == 0 ? RM_PARTITION_FIRST_BP : RM_PARTITION_NEXT_BP, bp);
    ops.rm_free_BP_p(bp);
    if (failed != 0) {
      dprintfx(D_ALWAYS, "KT: ERROR in %s: failure setting BP data\n", "int cmKtPartition::addPartitionBPs(rm_partition_t*)");
      return 1;
    }
  }
  // A partition of whole BPs is complete here; the node card fields are written for small ones
  // only.
  if (small != 1) return 0;
  // This flag is handed over as the address of a char, unlike the counts, which are ints; the type
  // has to match what the field expects.
  const char one = 1;
  const int cards = nodeCardIds.size();
  failed |= ops.rm_set_data_p(rec, RM_PARTITION_SMALL, &one);
  failed |= ops.rm_set_data_p(rec, RM_PARTITION_NODECARD_NUM, &cards);
  for (int j = 0; j < cards; ++j) {
    rm_nodecard_t* nc = nullptr;
    int rc = ops.rm_new_nodecard_p(&nc);
    if (rc != 0 || nc == nullptr) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to allocate new rm_nodecard, rc=%d\n", rc);
      return 1;
    }
    // Only a partition of size 16 on a single node card names its I/O node. Size 32 on one card,
    // or 64 on two, lists just the cards.
    if (size == 16 && cards == 1) {
      rm_ionode_t* ion = nullptr;
      rc = ops.rm_new_ionode_p(&ion);
      if (rc != 0 || ion == nullptr) {
        dprintfx(D_ALWAYS, "KT: ERROR - Failed to allocate new rm_ionode, rc=%d\n", rc);
        ops.rm_free_nodecard_p(nc);
        return 1;
      }
      // The I/O node's own name: what follows the node card in "<card>-<I/O node>".
      std::string name = ioNodeNames.size() > j ? ioNodeNames[j].c_str() : "";
      // With "N04-J00" the dash is at position 3, and the text from position 4 on, "J00", is
      // written. A name without a dash is used whole.
      const size_t dash = name.find('-');
      if (dash != std::string::npos) name = name.substr(dash + 1);
      const int count = 1;
      failed |= ops.rm_set_data_p(ion, RM_IONODE_ID, name.c_str());
      dprintfx(D_CONFIG, "KT: PT: ION: Adding ION=%s to partition\n", name.c_str());
      failed |= ops.rm_set_data_p(nc, RM_NODECARD_PART_IONODE_NUM, &count);
      failed |= ops.rm_set_data_p(nc, RM_NODECARD_FIRST_IONODE, ion);
      ops.rm_free_ionode_p(ion);
      if (failed != 0) {
        dprintfx(D_ALWAYS, "KT: ERROR in %s: failure setting I/O node data for 16way partition\n",
                 "int cmKtPartition::addPartitionBPs(rm_partition_t*)");
        // nc is not yet attached to rec or freed at this point, so this early return has to free
        // it; ion was already freed above.
        ops.rm_free_nodecard_p(nc);
        return 1;
      }
    }
    failed |= ops.rm_set_data_p(nc, RM_NODECARD_ID, nodeCardIds[j].c_str());
    failed |= ops.rm_set_data_p(rec, j == 0 ? RM_PARTITION_FIRST_NODECARD : RM_PARTITION_NEXT_NODECARD, nc);
    ops.rm_free_nodecard_p(nc);
    if (failed != 0) {
      dprintfx(D_ALWAYS, "KT: ERROR in %s: failure setting nodecard data\n",
               "int cmKtPartition::addPartitionBPs(rm_partition_t*)");
      return 1;
    }
  }
  return 0;
}

// Writes each switch the wiring passes through, with its port connections. As with the BPs, the
// count goes in first and then the first and next elements, and rec stays the caller's to free.
int cmKtPartition::addPartitionSwitches(const KtBridgeOps& ops, rm_partition_t* rec) {
  int failed = 0;
  const int n = switches.count();
  failed |= ops.rm_set_data_p(rec, RM_PARTITION_SWITCH_NUM, &n);
  // A null cursor starts the walk at the head of the list, and next moves it on. The inner list
  // needs a cursor of its own, set to null anew for each switch.
  UiList<KtSwitch>::cursor_t cur = nullptr;
  bool first = true;
  while (KtSwitch* s = switches.list().next(cur)) {
    rm_switch_t* sw = nullptr;
    const int rc = ops.rm_new_switch_p(&sw);
    if (rc != 0 || sw == nullptr) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to allocate new rm_switch, rc=%d\n", rc);
      return 1;
    }
    const int conns = s->connections.count();
    failed |= ops.rm_set_data_p(sw, RM_SWITCH_ID, s->id().c_str());
    failed |= ops.rm_set_data_p(sw, RM_SWITCH_CONN_NUM, &conns);
    UiList<KtPortConnection>::cursor_t cc = nullptr;
    bool firstConn = true;
    while (KtPortConnection* c = s->connections.list().next(cc)) {
      rm_connection_t rc2{};
      // The ports are crossed on purpose of the record's layout as written here: p1 takes toPort
      // and p2 takes fromPort. Exchanging them would turn round each connection stored.
      rc2.p1 = static_cast<rm_port_id_t>(c->toPort);
      rc2.p2 = static_cast<rm_port_id_t>(c->fromPort);
      failed |= ops.rm_set_data_p(sw, firstConn ? RM_SWITCH_FIRST_CONN : RM_SWITCH_NEXT_CONN, &rc2);
      firstConn = false;
    }
    failed |= ops.rm_set_data_p(rec, first ? RM_PARTITION_FIRST_SWITCH : RM_PARTITION_NEXT_SWITCH, sw);
    first = false;
    ops.rm_free_switch_p(sw);
    if (failed != 0) {
      dprintfx(D_ALWAYS, "KT: ERROR in %s: failure setting switch data\n",
               "int cmKtPartition::addPartitionSwitches(rm_partition_t*)");
      return 1;
    }
  }
  return 0;
}

// Asks the bridge to boot the stored partition under _id. Returning 0 means that the boot was
// accepted, not that it has finished, so state is not changed here.
int cmKtPartition::createPartition(const KtBridgeOps& ops) {
  dprintfx(D_CONFIG, "KT: PT: Creating partition %s.\n", _id.c_str());
  const int rc = ops.pm_create_partition_p(_id.c_str());
  if (rc != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - pm_create_partition failed for partition %s, rc=%d\n", _id.c_str(), rc);
    // Only a partition the scheduler stored leaves the database: one named by a step
    // belongs to whoever made it.
    if (schedulerMade) ops.rm_remove_partition_p(_id.c_str());
    // Cleared after the removal, not before: without its mark, a partition still stored and free
    // could be taken for stale by the clean-up. The result of the removal does not alter the
    // return value.
    KtStartingPartitions::clear(_id.c_str());
    return 1;
  }
  // Booting: still spared until the partition table holds it, as a clean-up that read the
  // bridge's list before the boot takes it for free.
  return 0;
}

// Frees the partition in the bridge but leaves it in the database; removePartition deletes it
// there. usable goes false and the mark is cleared whatever the outcome, while destroyed becomes
// true only when the partition is known to be free or the bridge accepted the call.
int cmKtPartition::destroyPartition(const KtBridgeOps& ops) {
  usable = false;
  KtStartingPartitions::clear(_id.c_str());
  int bridgeState = -1;
  // An unreadable state becomes -1, which is not RM_PARTITION_FREE, so the partition is not
  // assumed free and the destroy call below is made.
  if (!readPartitionInt(ops, _id, RM_PARTITION_STATE, bridgeState)) bridgeState = -1;
  // Both views must say free. The local state can lag behind the bridge, so a local free over a
  // booted partition still leads to the destroy call.
  if (state == KT_PARTITION_FREE && bridgeState == RM_PARTITION_FREE) {
    destroyed = true;
    dprintfx(D_CONFIG, "KT: PT: Partition %s is already free, no need to be destroyed.\n", _id.c_str());
    return 0;
  }
  const int rc = ops.pm_destroy_partition_p(_id.c_str());
  if (rc != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - pm_destroy_partition failed for partition %s, rc=%d\n", _id.c_str(), rc);
    return 1;
  }
  dprintfx(D_CONFIG, "KT: PT: Partition %s has been destroyed.\n", _id.c_str());
  destroyed = true;
  return 0;
}

// Deletes the partition from the bridge's database. The mark is dropped and usable goes false even
// when the bridge refuses, and destroyed is not touched.
int cmKtPartition::removePartition(const KtBridgeOps& ops) {
  usable = false;
  const int rc = ops.rm_remove_partition_p(_id.c_str());
  KtStartingPartitions::clear(_id.c_str());
  if (rc != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - rm_remove_partition failed for partition %s, rc=%d\n", _id.c_str(), rc);
    return 1;
  }
  dprintfx(D_CONFIG, "KT: PT: Partition %s has been removed.\n", _id.c_str());
  return 0;
}

// The bridge is changed first and the local owner only after it agreed, so a refusal leaves owner
// as it was.
int cmKtPartition::setOwner(const KtBridgeOps& ops, const string& name) {
  if (ops.rm_modify_partition_p(_id.c_str(), RM_MODIFY_OWNER, name.c_str()) != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR in %s: failure setting partition owner\n",
             "KtManager::return_codes cmKtPartition::setOwner(const String&)");
    return 1;
  }
  owner = name;
  return 0;
}

// Looks only at the local owner and user list and asks nothing of the bridge. The owner counts as
// a user, which is why addUser makes no bridge call for the owner's name.
bool cmKtPartition::userExists(const string& name) const {
  if (owner == name) return true;
  for (int i = 0; i < users.size(); ++i)
    if (users[i] == name) return true;
  return false;
}

bool cmKtPartition::checkUser(const string& name) const {
  // With neither an owner nor users recorded, the partition is open to everybody, whatever its
  // state.
  if (owner.length() == 0 && users.size() == 0) return true;
  // A free partition accepts each name, even one that is not listed; the list matters only in
  // other states.
  return state == KT_PARTITION_FREE || userExists(name);
}

// A name already known is a success without a bridge call, so repeated calls add no duplicates.
// The local list grows only after the bridge accepted the user.
int cmKtPartition::addUser(const KtBridgeOps& ops, const string& name) {
  if (userExists(name)) return 0;
  dprintfx(D_CONFIG, "KT: PT: Adding user %s to partition %s.\n", name.c_str(), _id.c_str());
  const int rc = ops.rm_add_part_user_p(_id.c_str(), name.c_str());
  if (rc != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n", name.c_str(),
             _id.c_str(), rc);
    return 1;
  }
  users.insert(name);
  return 0;
}

// Makes name the one listed user, unless checkUser already lets it in. On a free partition it
// therefore changes nothing: with bob listed, setting cy leaves bob. The owner is not altered.
int cmKtPartition::setUser(const KtBridgeOps& ops, const string& name) {
  if (checkUser(name)) return 0;
  for (int i = 0; i < users.size(); ++i) {
    dprintfx(D_CONFIG, "KT: PT: Removing user %s from partition %s.\n", users[i].c_str(), _id.c_str());
    const int rc = ops.rm_remove_part_user_p(_id.c_str(), users[i].c_str());
    // A refused removal is logged and the loop goes on, so one stubborn user does not keep the new
    // one from being added.
    if (rc != 0)
      dprintfx(D_ALWAYS, "KT: ERROR - rm_remove_part_user failed for user %s partition %s, rc=%d\n", users[i].c_str(),
               _id.c_str(), rc);
  }
  users.clear();
  if (!userExists(name)) {
    dprintfx(D_CONFIG, "KT: PT: Adding user %s to partition %s.\n", name.c_str(), _id.c_str());
    const int rc = ops.rm_add_part_user_p(_id.c_str(), name.c_str());
    if (rc != 0) {
      dprintfx(D_ALWAYS, "KT: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n", name.c_str(),
               _id.c_str(), rc);
      return 1;
    }
  }
  users.insert(name);
  return 0;
}

// Works from the user list in the bridge, not the local one, so users this object never learned of
// are removed too. If the record cannot be fetched, no removal is tried; the local list is emptied
// and 0 is returned.
int cmKtPartition::ClearUsers(const KtBridgeOps& ops) {
  rm_partition_t* rec = nullptr;
  if (ops.rm_get_partition_p(_id.c_str(), &rec) == 0 && rec != nullptr) {
    int count = 0;
    if (ops.rm_get_data_p(rec, RM_PARTITION_USER_NUM, &count) != 0) count = 0;
    for (int i = 0; i < count; ++i) {
      std::string user;
      if (readText(ops, rec, i == 0 ? RM_PARTITION_FIRST_USER : RM_PARTITION_NEXT_USER, user) != 0) break;
      dprintfx(D_CONFIG, "KT: PT: Removing user %s from partition %s.\n", user.c_str(), _id.c_str());
      // Removal goes by partition id and user name, while the walk continues over the record
      // fetched at the start. The first refusal ends it with 1, and the local list is then left
      // uncleared.
      const int rc = ops.rm_remove_part_user_p(_id.c_str(), user.c_str());
      if (rc != 0) {
        dprintfx(D_ALWAYS, "KT: ERROR - rm_remove_part_user failed for user %s partition %s, rc=%d\n", user.c_str(),
                 _id.c_str(), rc);
        ops.rm_free_partition_p(rec);
        return 1;
      }
    }
    ops.rm_free_partition_p(rec);
  }
  users.clear();
  return 0;
}

// Changes the boot option of a partition that is already stored. It must be free both locally and
// in the bridge, and an unreadable bridge state, kept as -1, counts as not free.
int cmKtPartition::setPartitionTypeForHTC(const KtBridgeOps& ops, kt_partition_type_t type) {
  int bridgeState = -1;
  if (!readPartitionInt(ops, _id, RM_PARTITION_STATE, bridgeState)) bridgeState = -1;
  if (state != KT_PARTITION_FREE || bridgeState != RM_PARTITION_FREE) {
    dprintfx(D_ALWAYS, "KT: ERROR - Partition %s is not in FREE state\n", _id.c_str());
    return 1;
  }
  // KT_HPC lies outside this range and is refused: the function sets HTC types only and cannot
  // turn a partition back.
  if (type < KT_HTC_SMP || type > KT_HTC_LINUX_SMP) {
    dprintfx(D_ALWAYS, "KT: ERROR - The partition type value is invalid\n");
    return 1;
  }
  const int rc = ops.rm_modify_partition_p(_id.c_str(), RM_MODIFY_OPTIONS, kt_boot_option_of_partition_type(type));
  partitionType = type;
  if (rc != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - Failed to set partition type for partition %s\n", _id.c_str());
    return 1;
  }
  dprintfx(D_ALWAYS, "KT: Set partition type for partition %s successfully\n", _id.c_str());
  return 0;
}

// Picks the boot images that go with the boot option stored in the bridge, not with the local
// partitionType, so the option has to be set before this is called.
int cmKtPartition::SetImageForHTC(const KtBridgeOps& ops) {
  const char* sig = "KtManager::return_codes cmKtPartition::SetImageForHTC()";
  std::string option;
  if (!readPartitionText(ops, _id, RM_PARTITION_OPTIONS, option)) {
    dprintfx(D_ALWAYS, "KT: %s: The rm_get_data_p can not get the partition boot option.\n", sig);
    return 1;
  }
  // Static, so the references below can bind to it when there is no machine. All three then refer
  // to this one empty string.
  static const string none;
  const string* src = machine ? machine->bootImages : nullptr;
  // The option is compared without regard to case, so "L" and "l" both select the Linux-SMP
  // images.
  const bool smp = strcasecmp(option.c_str(), "l") == 0;
  const string& ml = src ? src[smp ? 6 : 0] : none;
  const string& cn = src ? src[smp ? 7 : 4] : none;
  const string& io = src ? src[smp ? 8 : 5] : none;
  // Only the Linux-SMP set is checked for gaps, and before the first change, so a missing image
  // leaves the partition untouched.
  if (smp && (ml.length() == 0 || cn.length() == 0 || io.length() == 0)) {
    dprintfx(D_ALWAYS, "KT: %s: The bridge configuration file does not contain all required parameter.\n", sig);
    return 1;
  }
  int failed = 0;
  // All three calls are made even when an earlier one fails. After a return of 1 the bridge may
  // hold some of the new images, while the fields of this object still hold the old ones.
  failed |= ops.rm_modify_partition_p(_id.c_str(), RM_MODIFY_MLOADER_IMG, ml.c_str());
  failed |= ops.rm_modify_partition_p(_id.c_str(), RM_MODIFY_CNLOAD_IMG, cn.c_str());
  failed |= ops.rm_modify_partition_p(_id.c_str(), RM_MODIFY_IOLOAD_IMG, io.c_str());
  if (failed != 0) {
    dprintfx(D_ALWAYS,
             smp ? "KT: ERROR in %s: failure setting partition boot images for LINUX_SMP mode.\n"
                 : "KT: ERROR in %s: failure setting partition boot images for HTC mode\n",
             sig);
    return 1;
  }
  MloaderImage = ml;
  CnLoadImage = cn;
  IoLoadImage = io;
  return 0;
}

// True when at least one BP rules the partition out for the step. The checks run per BP, so a
// partition whose BPs list is empty is never reported, even for a step without a class. Passing a
// null step asks about drained BPs alone.
bool cmKtPartition::isOnDrain(cmStep* step) const {
  if (machine == nullptr) return false;
  for (const cmKtBP* bp : BPs) {
    if (bp->drained) {
      dprintfx(D_CONFIG, "KT: BP \"%s\" of partition \"%s\" is on drain list\n", bp->id().c_str(), _id.c_str());
      return true;
    }
    // No class limits the BPs it may use; a step without a class may use none.
    if (step && step->stepVars().step_class().length() == 0) {
      dprintfx(D_CONFIG, "KT: BP \"%s\" of partition \"%s\" cannot be used by job class.\n", bp->id().c_str(),
               _id.c_str());
      return true;
    }
  }
  return false;
}

