// What the bridge's operations and its tools share: the loaded description with its state
// file, the current database, the machine at its current size, the message stream and the
// timer that ends boots and frees.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KtDatabase.h"
#include "KtDescription.h"
#include "KtTopology.h"

namespace ketra {

struct KtLoaded {
  KtDescription desc;
  KtStore store;
  explicit KtLoaded(KtDescription d) : desc(std::move(d)), store(desc.state_file) {}

  // The machine at each size it was asked for.
  mutable std::mutex topology_mutex;
  mutable std::map<std::array<int, 3>, std::shared_ptr<const KtTopology>> topologies;
};

// The loaded bridge; loads the description VT_KT_DESCRIPTION names when none is. Null with
// RM_NOT_LOADED in rc when it does not load.
std::shared_ptr<const KtLoaded> loadedBridge(int& rc);
// Loads a description (null: from the environment); 0 or RM_NOT_LOADED with the reason.
int loadBridge(const char* path, std::string& error);

// The database as of now: boots and frees that are due have ended in it.
int currentDb(const KtLoaded& b, std::shared_ptr<const KtDb>& db, std::string* error = nullptr);
// The machine at the database's size.
std::shared_ptr<const KtTopology> topologyOf(const KtLoaded& b, const KtDb& db);
std::array<int, 3> sizeOf(const KtLoaded& b, const KtDb& db);

// A change of the database under its lock; says what ended on the way and arms the timer for
// the next boot or free that is due.
int changeDb(const KtLoaded& b, const std::function<bool(KtDb&)>& change,
             std::string* error = nullptr);

// One message to the stream setSayMessageParams named, when its level reaches `level`.
void say(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The operations that can be made to fail (vtktsim fail).
const std::vector<std::string>& failableOperations();
// True (and the failure used up) when the next call of op, at field for rm_get_data and
// rm_set_data, is set to fail.
bool injectedFailure(const KtLoaded& b, const char* op, int field);

}   // namespace ketra
