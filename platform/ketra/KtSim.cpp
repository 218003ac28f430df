/*
 * Shows and changes the simulated bridge's database: component states, partitions, jobs, planned
 * failures and the machine's size. Each sim function first gets the loaded bridge, checks its
 * input and then, except for simShow, hands changeDb a function that edits the database and
 * returns true to have the edit kept. Checks against the machine's layout use a snapshot read
 * beforehand, while the job functions check partitions and jobs inside the change itself. Results
 * are RM_ codes, with the reason for a refusal in why.
 */
#include "KtSim.h"

#include <algorithm>
#include <sstream>

#include "KtBridgeCore.h"
#include "KtUsage.h"
#include "ktbridge.h"

namespace ketra {

namespace {

// How many ended jobs simStartJob leaves in the database, so that the state file does not grow
// with every job ever run.
constexpr size_t kKeptEndedJobs = 1000;

// Indexed by the state number, so the order must follow the RM_PARTITION_ values. The range test
// keeps a number outside 0 to 6 from reading past the table.
const char* partitionStateName(int s) {
  static const char* n[] = {"FREE",         "CONFIGURING", "READY",    "NAV",
                            "DEALLOCATING", "ERROR",       "REBOOTING"};
  return s >= 0 && s < 7 ? n[s] : "UNKNOWN";
}

const char* componentStateName(int s) {
  static const char* n[] = {"UP", "DOWN", "MISSING", "ERROR"};
  return s >= 0 && s < 4 ? n[s] : "UNKNOWN";
}

const char* jobStateName(int s) {
  static const char* n[] = {"IDLE", "STARTING", "RUNNING", "TERMINATED", "DYING", "ERROR"};
  return s >= 0 && s < 6 ? n[s] : "UNKNOWN";
}

// simShow separates names by blanks, so a name with a blank in it would read as two.
bool validName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > ' ' && c < 0x7f; });
}

// On a null result the code in rc is dropped, and loadBridge is called for the text of its error.
// Callers turn the null into RM_NOT_LOADED.
std::shared_ptr<const KtLoaded> bridgeOrWhy(std::string& why) {
  int rc = 0;
  auto b = loadedBridge(rc);
  if (!b) {
    std::string error;
    loadBridge(nullptr, error);
    why = error;
  }
  return b;
}

}   // namespace

int simShow(std::string& text, std::string& why) {
  auto b = bridgeOrWhy(why);
  if (!b) return RM_NOT_LOADED;
  std::shared_ptr<const KtDb> db;
  if (int rc = currentDb(*b, db, &why)) return rc;
  // The layout comes from the same snapshot as the states and partitions printed below, so the
  // lines agree with each other. The size shown is the layout's, because simResize can override
  // the description's.
  auto t = topologyOf(*b, *db);
  KtUsage u(*db, *t);
  const auto& d = b->desc;
  std::ostringstream s;
  s << "machine " << d.machine_id << ": " << t->size[0] << "x" << t->size[1] << "x" << t->size[2]
    << " BPs of " << d.bp_size[0] << "x" << d.bp_size[1] << "x" << d.bp_size[2] << " c-nodes, "
    << d.ionodes_per_bp << " I/O nodes per BP, " << t->switches.size() << " switches, "
    << t->wires.size() << " wires\n";
  s << "state file " << b->store.path() << "\n";
  for (size_t i = 0; i < t->bp_ids.size(); ++i) {
    const std::string& id = t->bp_ids[i];
    auto loc = t->location(static_cast<int>(i));
    s << "BP " << id << " (" << loc[0] << "," << loc[1] << "," << loc[2] << ") "
      << componentStateName(db->componentState("bp", id));
    if (const KtDbPartition* p = u.bpPartition(id))
      s << " " << p->id << "(" << partitionStateName(p->state) << ")";
    if (u.bpHasSmall(id)) s << " small";
    s << "\n";
  }
  // The key already holds kind and id, so an entry reads "down bp R000 DOWN". The word "down" also
  // leads entries that are MISSING or ERROR. simSetState removes an entry that goes back up, so
  // the filter is for an UP stored some other way.
  for (auto& [key, state] : db->states)
    if (state != RM_COMPONENT_UP) s << "down " << key << " " << componentStateName(state) << "\n";
  for (auto& p : db->partitions) {
    // Any connection other than RM_TORUS is shown as MESH. A "-" stands for an empty owner or user
    // list, so that no column is missing.
    s << "partition " << p.id << " " << partitionStateName(p.state) << " "
      << (p.connection == RM_TORUS ? "TORUS" : "MESH") << " owner "
      << (p.owner.empty() ? "-" : p.owner) << " users";
    if (p.users.empty()) s << " -";
    for (auto& u2 : p.users) s << " " << u2;
    s << " BPs";
    for (auto& bp : p.bps) s << " " << bp;
    if (p.small) {
      s << " node cards";
      for (auto& nc : p.nodecards) s << " " << nc.id;
    }
    if (!p.options.empty()) s << " boot " << p.options;
    // Last and in quotes, because simStorePartition takes the description unchecked and it may
    // contain blanks.
    s << " \"" << p.description << "\"\n";
  }
  for (auto& j : db->jobs)
    s << "job " << j.db_id << " " << j.id << " " << jobStateName(j.state) << " on "
      << (j.partition.empty() ? "-" : j.partition) << "\n";
  for (auto& [op, f] : db->failures) {
    s << "fail " << op << " next " << f.count;
    if (f.field >= 0) s << " at field " << f.field;
    s << "\n";
  }
  text = s.str();
  return RM_OK;
}

// An unknown kind or a state out of range gives RM_INVALID_INPUT; a valid kind with an id the
// machine lacks gives RM_NOT_FOUND. Nothing is written in either case.
int simSetState(const std::string& kind, const std::string& id, int state, std::string& why) {
  auto b = bridgeOrWhy(why);
  if (!b) return RM_NOT_LOADED;
  if (state < RM_COMPONENT_UP || state > RM_COMPONENT_ERROR) {
    why = "state must be 0 to 3 (up, down, missing, error)";
    return RM_INVALID_INPUT;
  }
  std::shared_ptr<const KtDb> now;
  if (int rc = currentDb(*b, now, &why)) return rc;
  auto t = topologyOf(*b, *now);
  bool known = false;
  if (kind == "bp") {
    known = t->bp_index.count(id) > 0;
  } else if (kind == "nc") {
    // The id is a BP id, a dash and a card name. It is split at the last dash because BP ids may
    // contain dashes themselves: in "rack-1-" plus a card, the BP is "rack-1".
    size_t dash = id.rfind('-');
    if (dash != std::string::npos && t->bp_index.count(id.substr(0, dash)))
      for (int c = 0; c < kNodeCards; ++c)
        if (nodeCardId(c) == id.substr(dash + 1)) known = true;
  } else if (kind == "sw") {
    known = t->switch_index.count(id) > 0;
  } else if (kind == "wire") {
    known = t->wire_index.count(id) > 0;
  } else {
    why = "kind must be bp, nc, sw or wire";
    return RM_INVALID_INPUT;
  }
  if (!known) {
    why = "the machine has no " + kind + " " + id;
    return RM_NOT_FOUND;
  }
  int rc = changeDb(
      *b,
      [&](KtDb& db) {
        // Up is stored as the absence of an entry, so the map holds the exceptions and not the
        // whole machine.
        if (state == RM_COMPONENT_UP)
          db.states.erase(kind + " " + id);
        else
          db.states[kind + " " + id] = state;
        return true;
      },
      &why);
  if (rc == RM_OK)
    say(3, "ktbridge: %s %s is %s\n", kind.c_str(), id.c_str(), componentStateName(state));
  return rc;
}

// Puts a partition straight into the given state, with no boot or free in between. An existing one
// is replaced whole: what SimPartition does not supply here, such as switches, images, boot
// options and a pending boot or free, goes back to its default.
int simStorePartition(const SimPartition& sp, std::string& why) {
  auto b = bridgeOrWhy(why);
  if (!b) return RM_NOT_LOADED;
  if (!validName(sp.id)) {
    why = "a partition id is 1 to 64 printable characters without blanks";
    return RM_INVALID_INPUT;
  }
  if (sp.state < RM_PARTITION_FREE || sp.state > RM_PARTITION_REBOOTING) {
    why = "state must be 0 to 6";
    return RM_INVALID_INPUT;
  }
  // Node cards are what make a partition small. Their names carry no BP, so there must be exactly
  // one BP for them to belong to.
  if (sp.bps.empty() || (!sp.nodecards.empty() && sp.bps.size() != 1)) {
    why = "a partition has BPs; a small one exactly one BP and its node cards";
    return RM_INVALID_INPUT;
  }
  if (!sp.owner.empty() && !validName(sp.owner)) {
    why = "bad owner name";
    return RM_INVALID_INPUT;
  }
  for (auto& u : sp.users)
    if (!validName(u)) {
      why = "bad user name \"" + u + "\"";
      return RM_INVALID_INPUT;
    }
  std::shared_ptr<const KtDb> now;
  if (int rc = currentDb(*b, now, &why)) return rc;
  auto t = topologyOf(*b, *now);
  KtDbPartition p;
  p.id = sp.id;
  p.owner = sp.owner;
  p.users = sp.users;
  p.description = sp.description;
  p.state = sp.state;
  p.connection = sp.connection;
  p.small = !sp.nodecards.empty();
  for (auto& bp : sp.bps) {
    if (!t->bp_index.count(bp)) {
      why = "the machine has no BP " + bp;
      return RM_NOT_FOUND;
    }
    p.bps.push_back(bp);
  }
  // Bare card names are expected here, without the BP prefix that simSetState takes. The I/O node
  // list of each card stays empty.
  for (auto& nc : sp.nodecards) {
    bool ok = false;
    for (int c = 0; c < kNodeCards; ++c) ok = ok || nodeCardId(c) == nc;
    if (!ok) {
      why = "no node card " + nc;
      return RM_NOT_FOUND;
    }
    p.nodecards.push_back({nc, {}});
  }
  int rc = changeDb(
      *b,
      [&](KtDb& db) {
        // Replacing in place keeps the partition's position in the stored order; a new one goes to
        // the end.
        if (KtDbPartition* old = db.find(p.id))
          *old = p;
        else
          db.partitions.push_back(p);
        return true;
      },
      &why);
  if (rc == RM_OK)
    say(3, "ktbridge: partition %s stored as %s\n", p.id.c_str(), partitionStateName(p.state));
  return rc;
}

// A new plan replaces the operation's earlier one instead of adding to it, and a count of 0
// removes it. A negative field means calls at any field.
int simFail(const std::string& op, int count, int field, std::string& why) {
  auto b = bridgeOrWhy(why);
  if (!b) return RM_NOT_LOADED;
  const auto& ops = failableOperations();
  if (std::find(ops.begin(), ops.end(), op) == ops.end()) {
    why = "no operation " + op;
    return RM_INVALID_INPUT;
  }
  if (count < 0) {
    why = "a count is 0 or more";
    return RM_INVALID_INPUT;
  }
  if (field >= 0 && op != "rm_get_data" && op != "rm_set_data") {
    why = "a field code is for rm_get_data and rm_set_data";
    return RM_INVALID_INPUT;
  }
  return changeDb(
      *b,
      [&](KtDb& db) {
        if (count == 0)
          db.failures.erase(op);
        else
          db.failures[op] = {count, field};
        return true;
      },
      &why);
}

int simResize(const std::array<int, 3>& size, std::string& why) {
  auto b = bridgeOrWhy(why);
  if (!b) return RM_NOT_LOADED;
  // All three sides must be 0 to go back to the description's size; a mix such as (0, 4, 4) is
  // refused by the loop below.
  bool reset = size == std::array<int, 3>{0, 0, 0};
  for (int s : size)
    if (!reset && (s < 1 || s > kMaxMachineSide)) {
      why = "each side is 1 to 11 BPs";
      return RM_INVALID_INPUT;
    }
  return changeDb(
      *b,
      [&](KtDb& db) {
        db.size = size;
        return true;
      },
      &why);
}

int simStartJob(const std::string& id, const std::string& partition, const std::string& user,
                int& db_id, std::string& why) {
  auto b = bridgeOrWhy(why);
  if (!b) return RM_NOT_LOADED;
  if (!validName(id)) {
    why = "a job id is 1 to 64 printable characters without blanks";
    return RM_INVALID_INPUT;
  }
  // Two results are kept apart: rc says why the change refused the job, db_rc whether the database
  // could be read and written. The checks run on the contents about to be changed, so the
  // partition cannot leave READY between the check and the new entry.
  int rc = RM_OK;
  int db_rc = changeDb(
      *b,
      [&](KtDb& db) {
        KtDbPartition* p = db.find(partition);
        if (!p) {
          rc = RM_NOT_FOUND;
          why = "no partition " + partition;
          return false;
        }
        if (p->state != RM_PARTITION_READY) {
          rc = RM_INCOMPATIBLE_STATE;
          why = "partition " + partition + " is " + partitionStateName(p->state);
          return false;
        }
        // The owner runs on its partition as a listed user does (the central manager adds
        // no user of the owner's name).
        if (user != p->owner && std::find(p->users.begin(), p->users.end(), user) == p->users.end()) {
          rc = RM_NOT_FOUND;
          why = "user " + user + " is not a user of partition " + partition;
          return false;
        }
        // The counter is stored with the database, so the number of a job that has been dropped is
        // not given out again.
        db_id = db.next_job_db_id++;
        db.jobs.push_back({id, partition, RM_JOB_RUNNING, db_id});
        // New jobs are appended, so walking from the front drops the oldest ended ones first. With
        // 1003 ended jobs the first three go, and jobs in other states between them stay.
        size_t ended = 0;
        for (auto& j : db.jobs) ended += j.state == RM_JOB_TERMINATED || j.state == RM_JOB_ERROR;
        for (auto it = db.jobs.begin(); ended > kKeptEndedJobs && it != db.jobs.end();) {
          if (it->state == RM_JOB_TERMINATED || it->state == RM_JOB_ERROR) {
            // erase returns the element after the removed one, which is why the loop advances the
            // iterator in the other branch alone.
            it = db.jobs.erase(it);
            --ended;
          } else {
            ++it;
          }
        }
        return true;
      },
      &why);
  // A database error comes first, since the job may then not be stored although rc is still RM_OK.
  // db_id may already be set by then, so it counts only when the call returns RM_OK.
  if (db_rc) return db_rc;
  if (rc == RM_OK) say(3, "ktbridge: job %d %s runs on %s\n", db_id, id.c_str(), partition.c_str());
  return rc;
}

int simEndJob(int db_id, int state, std::string& why) {
  auto b = bridgeOrWhy(why);
  if (!b) return RM_NOT_LOADED;
  // Starts as not found and turns to RM_OK when the job is met; otherwise the change returns false
  // and there is nothing to write.
  int rc = RM_NOT_FOUND;
  int db_rc = changeDb(
      *b,
      [&](KtDb& db) {
        for (auto& j : db.jobs)
          if (j.db_id == db_id) {
            // The entry stays, so simShow still lists the job, until a later simStartJob prunes
            // it. The partition's state is not touched.
            j.state = state;
            rc = RM_OK;
            return true;
          }
        return false;
      },
      &why);
  if (db_rc) return db_rc;
  if (rc)
    why = "no job " + std::to_string(db_id);
  else
    say(3, "ktbridge: job %d is %s\n", db_id, jobStateName(state));
  return rc;
}

}   // namespace ketra
