// The simulated bridge's database: partitions, jobs, component states, pending failures and the
// machine's size, kept in one state file that every process shares. A change takes an exclusive
// lock on "<state file>.lock", reads the file, writes the new contents to a temporary file and
// renames it over the state file, so a reader always sees one whole version.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ketra {

struct KtDbConnection {
  int to_port = 0, from_port = 0;
};

struct KtDbSwitch {
  std::string id;
  std::vector<KtDbConnection> connections;
};

struct KtDbNodeCard {
  std::string id;
  std::vector<std::string> ionodes;
};

struct KtDbPartition {
  std::string id, description, owner, options;
  std::string mloader, cnload, ioload;
  int state = 0;        // rm_partition_state_t
  int connection = 0;   // rm_connection_type_t
  bool small = false;
  std::vector<std::string> bps;
  std::vector<KtDbSwitch> switches;
  std::vector<KtDbNodeCard> nodecards;   // small partitions: of its one BP
  std::vector<std::string> users;
  int64_t due_ms = 0;   // when a boot or free ends (wall clock); 0 when none is under way
  int next_state = 0;   // the state it then takes
};

struct KtDbJob {
  std::string id, partition;
  int state = 0;   // rm_job_state_t
  int db_id = 0;
};

// The next `count` calls of an operation fail; field -1 means any call, else only rm_get_data
// and rm_set_data calls at that field code count.
struct KtDbFailure {
  int count = 0;
  int field = -1;
};

struct KtDb {
  std::array<int, 3> size{0, 0, 0};        // (0, 0, 0): the description's
  std::map<std::string, int> states;       // "<kind> <id>" -> component state, kinds bp nc sw wire
  std::vector<KtDbPartition> partitions;   // in the order they were stored
  std::vector<KtDbJob> jobs;
  int next_job_db_id = 1;
  std::map<std::string, KtDbFailure> failures;   // by operation name

  KtDbPartition* find(const std::string& id);
  const KtDbPartition* find(const std::string& id) const;
  int componentState(const std::string& kind, const std::string& id) const;
  // Ends every boot and free due by now_ms; the ids of the partitions changed.
  std::vector<std::string> settle(int64_t now_ms);
  // The earliest pending end, 0 when none.
  int64_t nextDue() const;
};

std::string encodeKtDb(const KtDb& db);
bool decodeKtDb(const std::string& text, KtDb& db, std::string& error);

int64_t nowMs();

// The state file named by a description. read() gives the current contents (an absent file is
// an empty database); update() runs a change under the lock and writes the result when the
// change returns true. Both return 0 or a bridge result code (RM_DATABASE_ERROR).
class KtStore {
 public:
  explicit KtStore(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  int read(KtDb& db, std::string* error = nullptr) const;
  // Boots and frees due by now end first; their partition ids go to settled.
  int update(const std::function<bool(KtDb&)>& change, std::string* error = nullptr,
             std::vector<std::string>* settled = nullptr) const;

 private:
  std::string path_;
};

}   // namespace ketra
