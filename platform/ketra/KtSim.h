// The administrator's side of the simulated bridge, for vtktsim and vtktrun: showing the machine
// and changing its database beyond what the bridge's operations do. Each returns 0 or a bridge
// result code with the reason in why.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace ketra {

// The machine, its components that are not up, the partitions, jobs and pending failures.
int simShow(std::string& text, std::string& why);

// kind: bp, nc (id "<BP>-<card>"), sw or wire; state an rm_component_state_t.
int simSetState(const std::string& kind, const std::string& id, int state, std::string& why);

struct SimPartition {
  std::string id, owner, description = "simulated partition";
  std::vector<std::string> users;
  std::vector<std::string> bps;
  std::vector<std::string> nodecards;   // a small partition of its one BP
  int state = 0;
  int connection = 0;
};
// Stores a partition, replacing one of that id.
int simStorePartition(const SimPartition& p, std::string& why);

// The next count calls of op fail; field -1 any call, else rm_get_data / rm_set_data at it.
int simFail(const std::string& op, int count, int field, std::string& why);

// The machine's size in BPs; (0, 0, 0) goes back to the description's.
int simResize(const std::array<int, 3>& size, std::string& why);

// A job on a partition (state RUNNING) when the partition is READY and user is one of its
// users; its database id in db_id. RM_INCOMPATIBLE_STATE when the partition is not ready,
// RM_NOT_FOUND when it is absent or user is not one of its users.
int simStartJob(const std::string& id, const std::string& partition, const std::string& user,
                int& db_id, std::string& why);
// The job of that database id ends in the state (TERMINATED or ERROR).
int simEndJob(int db_id, int state, std::string& why);

}   // namespace ketra
