/*
 * Keeps one loaded description and one cached database for the process, and passes reads, changes,
 * timed endings and messages through them. Reads go through currentDb, which reuses the cached
 * copy while the state file's identity is unchanged. Changes go through changeDb, which runs them
 * inside the store's update and then arms a detached timer thread for the next due time. That
 * thread calls changeDb again, so each ending arms the one after it. Three separate mutexes guard
 * the cache, the message stream and the timer.
 */
#include "KtBridgeCore.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ktbridge.h"

namespace ketra {

namespace {

// Process-wide state. Allocated once and never freed, so that the timer thread and late
// callers never meet a destroyed object while the process exits.
struct Global {
  // Guards the loaded description, the cached database and the file identity below. It is not
  // recursive, so it must be released before loadBridge or currentDb is called.
  std::mutex mutex;
  std::shared_ptr<const KtLoaded> loaded;

  // The last database read, by the identity of the file it came from.
  std::shared_ptr<const KtDb> db;
  std::string db_path;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  off_t bytes = -1;
  bool db_absent = false;

  std::mutex say_mutex;
  FILE* stream = nullptr;
  int level = 0;
  bool stalled = false;   // a write waited a second in vain: nothing more goes to this stream

  std::mutex timer_mutex;
  std::condition_variable timer_cv;
  // Due times in milliseconds, earliest first. Equal times collapse into one entry, which is
  // enough because one pass handles everything due by then.
  std::set<int64_t> dues;
  bool timer_started = false;
};

Global& global() {
  static Global* g = new Global;
  return *g;
}

void timerLoop() {
  Global& g = global();
  std::unique_lock<std::mutex> lock(g.timer_mutex);
  for (;;) {
    if (g.dues.empty()) {
      g.timer_cv.wait(lock);
      continue;
    }
    int64_t due = *g.dues.begin();
    int64_t now = nowMs();
    if (due > now) {
      g.timer_cv.wait_for(lock, std::chrono::milliseconds(due - now));
      // Go round again rather than assume the time has come: the wait may have ended because an
      // earlier due time was inserted.
      continue;
    }
    g.dues.erase(g.dues.begin());
    // changeDb ends in armTimer, which takes timer_mutex itself, so keeping the lock here would
    // deadlock.
    lock.unlock();
    int rc = 0;
    std::shared_ptr<const KtLoaded> b = loadedBridge(rc);
    // The callback changes nothing itself; the call is made for what update ends on the way, and
    // for the next due time.
    if (b) changeDb(*b, [](KtDb&) { return false; });
    lock.lock();
  }
}

// Zero or less means nothing is pending. The first real due time starts the thread; later ones
// wake it to recompute its wait.
void armTimer(int64_t due) {
  if (due <= 0) return;
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.timer_mutex);
  g.dues.insert(due);
  if (!g.timer_started) {
    g.timer_started = true;
    std::thread(timerLoop).detach();
  }
  g.timer_cv.notify_all();
}

const char* stateName(int s) {
  static const char* names[] = {"FREE",         "CONFIGURING", "READY",    "NAV",
                                "DEALLOCATING", "ERROR",       "REBOOTING"};
  return s >= 0 && s < 7 ? names[s] : "UNKNOWN";
}

}   // namespace

int loadBridge(const char* path, std::string& error) {
  std::string file;
  if (path && *path) {
    file = path;
  } else {
    const char* env = getenv("VT_KT_DESCRIPTION");
    if (!env || !*env) {
      error = "VT_KT_DESCRIPTION names no machine description";
      return RM_NOT_LOADED;
    }
    file = env;
  }
  KtDescription d;
  if (!readKtDescription(file, d, error)) {
    say(0, "ktbridge: the machine description does not load: %s\n", error.c_str());
    return RM_NOT_LOADED;
  }
  auto loaded = std::make_shared<const KtLoaded>(std::move(d));
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.loaded = loaded;
  // The cached database belonged to the previous description. Callers still holding the old
  // objects keep them alive through their shared pointers.
  g.db.reset();
  return RM_OK;
}

std::shared_ptr<const KtLoaded> loadedBridge(int& rc) {
  Global& g = global();
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.loaded) {
      rc = RM_OK;
      return g.loaded;
    }
  }
  // The lock is released by now because loadBridge takes it. Two threads may both load here; each
  // then returns whichever description is current.
  std::string error;
  rc = loadBridge(nullptr, error);
  if (rc != RM_OK) return nullptr;
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.loaded;
}

int currentDb(const KtLoaded& b, std::shared_ptr<const KtDb>& out, std::string* error) {
  Global& g = global();
  struct stat st {};
  // The stat comes before the read on purpose. If the file is replaced in between, newer contents
  // are stored under the older identity and the next call simply reads again; the other order
  // could keep stale contents as current.
  bool absent = stat(b.store.path().c_str(), &st) != 0;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    bool same = g.db && g.db_path == b.store.path() &&
                (absent ? g.db_absent
                        : !g.db_absent && g.dev == st.st_dev && g.ino == st.st_ino &&
                              g.bytes == st.st_size && g.mtime.tv_sec == st.st_mtim.tv_sec &&
                              g.mtime.tv_nsec == st.st_mtim.tv_nsec);
    if (same)
      out = g.db;
    else
      out.reset();
  }
  if (!out) {
    auto db = std::make_shared<KtDb>();
    int rc = b.store.read(*db, error);
    if (rc != RM_OK) return rc;
    out = db;
    std::lock_guard<std::mutex> lock(g.mutex);
    g.db = out;
    g.db_path = b.store.path();
    g.db_absent = absent;
    g.dev = st.st_dev;
    g.ino = st.st_ino;
    g.bytes = absent ? -1 : st.st_size;
    g.mtime = st.st_mtim;
  }
  int64_t due = out->nextDue();
  if (due && due <= nowMs()) {
    // Ended in a copy that stands for the same file from now on.
    auto copy = std::make_shared<KtDb>(*out);
    copy->settle(nowMs());
    std::lock_guard<std::mutex> lock(g.mutex);
    // Another thread may have cached a newer database meanwhile, so only the one this copy was
    // made from is replaced. The state file is not written here.
    if (g.db == out) g.db = copy;
    out = copy;
  }
  return RM_OK;
}

std::array<int, 3> sizeOf(const KtLoaded& b, const KtDb& db) {
  // The database's size counts only when all three dimensions are positive: {4, 0, 2} falls back
  // to the description's size.
  if (db.size[0] > 0 && db.size[1] > 0 && db.size[2] > 0) return db.size;
  return b.desc.size;
}

std::shared_ptr<const KtTopology> topologyOf(const KtLoaded& b, const KtDb& db) {
  auto size = sizeOf(b, db);
  // Held while building, so concurrent callers asking for the same size share one topology.
  std::lock_guard<std::mutex> lock(b.topology_mutex);
  auto& t = b.topologies[size];
  if (!t) t = std::make_shared<const KtTopology>(buildTopology(b.desc, size));
  return t;
}

int changeDb(const KtLoaded& b, const std::function<bool(KtDb&)>& change, std::string* error) {
  std::vector<std::string> ended;
  int64_t next = 0;
  std::map<std::string, int> states;
  int rc = b.store.update(
      [&](KtDb& db) {
        bool changed = change(db);
        next = db.nextDue();
        // Looked up after the change has run, so the state reported is the final one, and a
        // partition the change removed is skipped.
        for (auto& id : ended)
          if (auto* p = db.find(id)) states[id] = p->state;
        return changed;
      },
      error, &ended);
  if (rc != RM_OK) {
    say(0, "ktbridge: the state file: %s\n", error ? error->c_str() : "cannot be changed");
    return rc;
  }
  for (auto& [id, s] : states) say(3, "ktbridge: partition %s is %s\n", id.c_str(), stateName(s));
  armTimer(next);
  return RM_OK;
}

void say(int level, const char* fmt, ...) {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.say_mutex);
  if (!g.stream || g.stalled || level > g.level) return;
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the untruncated length: for a 3000-character message n is 3000, but only
  // 2047 characters are in buf.
  size_t len = std::min(static_cast<size_t>(n), sizeof buf - 1);
  // Written past the stream's buffer, each piece only once the descriptor takes it: a reader
  // that stops reading costs one second, after which the stream is given up, never a hang.
  fflush(g.stream);
  int fd = fileno(g.stream);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  size_t off = 0;
  while (off < len && fd >= 0) {
    struct pollfd p = {fd, POLLOUT, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    // The deadline is fixed before the loop, so interrupted polls and partial writes share one
    // second rather than restarting it.
    int ready = left > 0 ? poll(&p, 1, left) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      g.stalled = true;
      return;
    }
    ssize_t w = ::write(fd, buf + off, len - off);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) {
      g.stalled = true;
      return;
    }
    off += static_cast<size_t>(w);
  }
}

const std::vector<std::string>& failableOperations() {
  static const std::vector<std::string>* ops = new std::vector<std::string>{
      "rm_get_KT",           "rm_free_KT",          "rm_get_data",
      "rm_set_data",         "rm_get_partitions",   "rm_free_partition_list",
      "rm_get_partition",    "rm_free_partition",   "rm_new_partition",
      "rm_new_BP",           "rm_free_BP",          "rm_new_nodecard",
      "rm_free_nodecard",    "rm_new_ionode",       "rm_free_ionode",
      "rm_new_switch",       "rm_free_switch",      "rm_add_partition",
      "rm_modify_partition", "rm_remove_partition", "rm_add_part_user",
      "rm_remove_part_user", "rm_get_nodecards",    "rm_free_nodecard_list",
      "rm_get_jobs",         "rm_free_job_list",    "pm_create_partition",
      "pm_destroy_partition"};
  return *ops;
}

bool injectedFailure(const KtLoaded& b, const char* op, int field) {
  std::shared_ptr<const KtDb> db;
  if (currentDb(b, db) != RM_OK) return false;
  auto matches = [&](const KtDb& d) {
    auto it = d.failures.find(op);
    return it != d.failures.end() && it->second.count > 0 &&
           (it->second.field < 0 || it->second.field == field);
  };
  // A cheap test on the cached database, so calls with no failure set never enter an update.
  if (!matches(*db)) return false;
  bool hit = false;
  changeDb(b, [&](KtDb& d) {
    // Tested again inside the update, since another caller may have used up the last count since
    // the first look.
    if (!matches(d)) return false;
    auto it = d.failures.find(op);
    // A count of 2 fails two calls: the first leaves 1, the second reaches 0 and removes the
    // entry.
    if (--it->second.count == 0) d.failures.erase(it);
    hit = true;
    return true;
  });
  if (hit) say(0, "ktbridge: %s fails as set (field %d)\n", op, field);
  return hit;
}

}   // namespace ketra

// The stream setSayMessageParams names; part of the C interface.
extern "C" int setSayMessageParams(FILE* stream, int level) {
  ketra::Global& g = ketra::global();
  std::lock_guard<std::mutex> lock(g.say_mutex);
  g.stream = stream;
  g.level = level;
  // Naming a stream, even the same one, lifts an earlier stall. A null stream silences all
  // messages.
  g.stalled = false;
  return RM_OK;
}
