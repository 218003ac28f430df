/*
 * Keeps the machine's changing state, such as partitions, jobs, component states and injected
 * failures, in one text file shared by threads and processes. encodeKtDb and decodeKtDb turn a
 * KtDb into lines of words and back. KtStore::update takes a mutex and a lock file, reads the
 * file, settles transitions that are due, runs the caller's change and replaces the file by a
 * rename. KtStore::read takes no lock and returns the state as stored, without settling it.
 */
#include "KtDatabase.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>

#include "ktbridge.h"

namespace ketra {

namespace {

// 64 * 1,048,576 = 67,108,864 bytes. readFile stops once it has read more than this, so an
// oversized file cannot fill memory.
constexpr size_t kMaxStateFile = 64u << 20;

// A text as one word: bytes outside '!'..'~', '%' and '~' as %XX; the empty text as "~".
std::string enc(const std::string& s) {
  // The decoder splits lines at white space, so an empty text would vanish and change the word
  // count. "Vantrel Partition" is written as Vantrel%20Partition.
  if (s.empty()) return "~";
  std::string out;
  // Unsigned, so that bytes from 0x80 up compare as large values and are escaped as two digits.
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || c == '%' || c == '~') {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Undoes enc. Only upper-case hex digits are taken, as enc writes no others. On false, out may
// hold the part decoded so far.
bool dec(const std::string& w, std::string& out) {
  out.clear();
  if (w == "~") return true;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] != '%') {
      out += w[i];
      continue;
    }
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Two characters must follow the percent sign: "%2" is refused, while "%20" gives 2 * 16 + 0 =
    // 32, a blank.
    if (i + 2 >= w.size()) return false;
    int h = hex(w[i + 1]), l = hex(w[i + 2]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return true;
}

// Accepts an optional minus and then digits only. An empty word, a lone minus or a plus sign is
// refused, and v is left as it was.
bool num(const std::string& w, int64_t& v) {
  if (w.empty() || w.size() > 19) return false;
  size_t i = w[0] == '-' ? 1 : 0;
  if (i == w.size()) return false;
  int64_t r = 0;
  for (; i < w.size(); ++i) {
    if (w[i] < '0' || w[i] > '9') return false;
    r = r * 10 + (w[i] - '0');
  }
  v = w[0] == '-' ? -r : r;
  return true;
}

// Parses into 64 bits first, so that 2147483648 is refused here and does not wrap to a negative
// int.
bool num(const std::string& w, int& v) {
  int64_t r = 0;
  if (!num(w, r) || r < INT32_MIN || r > INT32_MAX) return false;
  v = static_cast<int>(r);
  return true;
}

// The mutex is created at first use and never destroyed, so a thread still running while the
// process exits can lock it.
std::mutex& storeMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}   // namespace

// Wall clock time since the epoch, because due times are stored in the file and compared by other
// processes.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives the first match or null. The pointer leads into partitions, so it must not be kept across
// a change to that list.
KtDbPartition* KtDb::find(const std::string& id) {
  for (auto& p : partitions)
    if (p.id == id) return &p;
  return nullptr;
}

const KtDbPartition* KtDb::find(const std::string& id) const {
  for (auto& p : partitions)
    if (p.id == id) return &p;
  return nullptr;
}

// Keys are the kind, a blank and the id, such as "bp R010". A component without an entry counts as
// up.
int KtDb::componentState(const std::string& kind, const std::string& id) const {
  auto it = states.find(kind + " " + id);
  return it == states.end() ? RM_COMPONENT_UP : it->second;
}

// Ends each transition whose time has come and returns the ids of those partitions. A due time of
// 0 means nothing is pending; with now at 5000, one due at 5000 ends and one due at 5001 waits.
std::vector<std::string> KtDb::settle(int64_t now_ms) {
  std::vector<std::string> changed;
  for (auto& p : partitions) {
    if (p.due_ms == 0 || p.due_ms > now_ms) continue;
    p.state = p.next_state;
    // Cleared so that the next call does not end and report the same transition again.
    p.due_ms = 0;
    p.next_state = 0;
    changed.push_back(p.id);
    // A partition that became free can run nothing, so its jobs are marked terminated. Idle jobs
    // and those already terminated or in error keep their state.
    if (p.state == RM_PARTITION_FREE)
      for (auto& j : jobs)
        if (j.partition == p.id && j.state != RM_JOB_IDLE && j.state != RM_JOB_TERMINATED &&
            j.state != RM_JOB_ERROR)
          j.state = RM_JOB_TERMINATED;
  }
  return changed;
}

// The earliest pending due time, or 0 when nothing is pending.
int64_t KtDb::nextDue() const {
  int64_t due = 0;
  for (auto& p : partitions)
    if (p.due_ms && (!due || p.due_ms < due)) due = p.due_ms;
  return due;
}

std::string encodeKtDb(const KtDb& db) {
  std::ostringstream s;
  s << "ktstate 1\n";
  s << "size " << db.size[0] << " " << db.size[1] << " " << db.size[2] << "\n";
  s << "next_job " << db.next_job_db_id << "\n";
  for (auto& [key, v] : db.states) {
    // Split at the first blank, so the kind must not contain one; the id may, because it is
    // encoded.
    size_t sp = key.find(' ');
    s << "state " << key.substr(0, sp) << " " << enc(key.substr(sp + 1)) << " " << v << "\n";
  }
  for (auto& [op, f] : db.failures)
    s << "fail " << enc(op) << " " << f.count << " " << f.field << "\n";
  for (auto& p : db.partitions) {
    s << "partition " << enc(p.id) << " " << p.state << " " << p.connection << " "
      << (p.small ? 1 : 0) << " " << p.due_ms << " " << p.next_state << "\n";
    s << " description " << enc(p.description) << "\n";
    s << " owner " << enc(p.owner) << "\n";
    s << " options " << enc(p.options) << "\n";
    s << " images " << enc(p.mloader) << " " << enc(p.cnload) << " " << enc(p.ioload) << "\n";
    s << " bps";
    for (auto& b : p.bps) s << " " << enc(b);
    s << "\n";
    for (auto& sw : p.switches) {
      s << " switch " << enc(sw.id);
      for (auto& c : sw.connections) s << " " << c.to_port << ":" << c.from_port;
      s << "\n";
    }
    for (auto& nc : p.nodecards) {
      s << " nodecard " << enc(nc.id);
      for (auto& io : nc.ionodes) s << " " << enc(io);
      s << "\n";
    }
    s << " users";
    for (auto& u : p.users) s << " " << enc(u);
    // The end line closes the partition's block. Without it the decoder would take the following
    // lines as fields of this partition.
    s << "\nend\n";
  }
  for (auto& j : db.jobs)
    s << "job " << j.db_id << " " << j.state << " " << enc(j.id) << " " << enc(j.partition) << "\n";
  return s.str();
}

// Builds the result in a local KtDb and moves it to out only at the end, so a bad file leaves out
// unchanged and sets error to the line and reason.
bool decodeKtDb(const std::string& text, KtDb& out, std::string& error) {
  KtDb db;
  std::istringstream in(text);
  std::string raw;
  int line = 0;
  KtDbPartition* part = nullptr;
  auto bad = [&](const std::string& what) {
    error = "line " + std::to_string(line) + ": " + what;
    return false;
  };
  while (std::getline(in, raw)) {
    ++line;
    std::istringstream ws(raw);
    std::vector<std::string> w;
    for (std::string t; ws >> t;) w.push_back(t);
    if (w.empty()) continue;
    const std::string& k = w[0];
    if (line == 1) {
      if (k != "ktstate" || w.size() != 2 || w[1] != "1") return bad("not a state file");
      continue;
    }
    // While part is set, every line belongs to that partition until "end", and names outside the
    // block such as "job" are errors.
    if (part) {
      if (k == "end") {
        part = nullptr;
      } else if ((k == "description" || k == "owner" || k == "options") && w.size() == 2) {
        std::string& dst = k == "description" ? part->description
                           : k == "owner"     ? part->owner
                                              : part->options;
        if (!dec(w[1], dst)) return bad("bad text");
      } else if (k == "images" && w.size() == 4) {
        if (!dec(w[1], part->mloader) || !dec(w[2], part->cnload) || !dec(w[3], part->ioload))
          return bad("bad text");
      } else if (k == "bps" || k == "users") {
        auto& dst = k == "bps" ? part->bps : part->users;
        for (size_t i = 1; i < w.size(); ++i) {
          std::string t;
          if (!dec(w[i], t)) return bad("bad text");
          dst.push_back(t);
        }
      } else if (k == "switch" && w.size() >= 2) {
        KtDbSwitch sw;
        if (!dec(w[1], sw.id)) return bad("bad text");
        for (size_t i = 2; i < w.size(); ++i) {
          // A connection is written as to:from, so "2:0" gives to_port 2 and from_port 0.
          size_t colon = w[i].find(':');
          KtDbConnection c;
          if (colon == std::string::npos || !num(w[i].substr(0, colon), c.to_port) ||
              !num(w[i].substr(colon + 1), c.from_port))
            return bad("bad connection");
          sw.connections.push_back(c);
        }
        part->switches.push_back(sw);
      } else if (k == "nodecard" && w.size() >= 2) {
        KtDbNodeCard nc;
        if (!dec(w[1], nc.id)) return bad("bad text");
        for (size_t i = 2; i < w.size(); ++i) {
          std::string t;
          if (!dec(w[i], t)) return bad("bad text");
          nc.ionodes.push_back(t);
        }
        part->nodecards.push_back(nc);
      } else {
        return bad("unknown partition field " + k);
      }
      continue;
    }
    if (k == "size" && w.size() == 4) {
      for (int i = 0; i < 3; ++i)
        if (!num(w[1 + i], db.size[i]) || db.size[i] < 0 || db.size[i] > 11) return bad("bad size");
    } else if (k == "next_job" && w.size() == 2) {
      if (!num(w[1], db.next_job_db_id)) return bad("bad number");
    } else if (k == "state" && w.size() == 4) {
      std::string id;
      int v = 0;
      if (!dec(w[2], id) || !num(w[3], v)) return bad("bad component state");
      // Rebuilds the key in the form componentState looks up, with the id decoded.
      db.states[w[1] + " " + id] = v;
    } else if (k == "fail" && w.size() == 4) {
      std::string op;
      KtDbFailure f;
      if (!dec(w[1], op) || !num(w[2], f.count) || !num(w[3], f.field)) return bad("bad failure");
      db.failures[op] = f;
    } else if (k == "partition" && w.size() == 7) {
      KtDbPartition p;
      int small = 0;
      if (!dec(w[1], p.id) || !num(w[2], p.state) || !num(w[3], p.connection) ||
          !num(w[4], small) || !num(w[5], p.due_ms) || !num(w[6], p.next_state))
        return bad("bad partition");
      p.small = small != 0;
      db.partitions.push_back(p);
      // Points at the element just added. No other partition is added until "end" clears it, so it
      // stays valid for the whole block.
      part = &db.partitions.back();
    } else if (k == "job" && w.size() == 5) {
      KtDbJob j;
      if (!num(w[1], j.db_id) || !num(w[2], j.state) || !dec(w[3], j.id) || !dec(w[4], j.partition))
        return bad("bad job");
      db.jobs.push_back(j);
    } else if (k == "size" || k == "next_job" || k == "state" || k == "fail" || k == "partition" ||
               k == "job") {
      // Reached by a known name with the wrong number of words, which is told apart from an
      // unknown name.
      return bad("bad " + k);
    } else {
      return bad("unknown field " + k);
    }
  }
  if (line == 0) {   // an empty file is an empty database
    out = KtDb();
    return true;
  }
  // Catches a file cut off in the middle of a partition.
  if (part) return bad("partition without end");
  out = std::move(db);
  return true;
}

namespace {

int readFile(const std::string& path, KtDb& db, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file yet means nothing has been stored, so the result is an empty database and not an
    // error.
    if (errno == ENOENT) {
      db = KtDb();
      return RM_OK;
    }
    if (error) *error = path + ": " + std::strerror(errno);
    return RM_DATABASE_ERROR;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = path + ": " + std::strerror(errno);
      close(fd);
      return RM_DATABASE_ERROR;
    }
    if (n == 0) break;
    text.append(buf, n);
    if (text.size() > kMaxStateFile) {
      if (error) *error = path + ": larger than 64 MB";
      close(fd);
      return RM_DATABASE_ERROR;
    }
  }
  close(fd);
  std::string why;
  if (!decodeKtDb(text, db, why)) {
    if (error) *error = path + ": " + why;
    return RM_DATABASE_ERROR;
  }
  return RM_OK;
}

// write may take only part of the text, so the loop goes on from where it stopped and repeats a
// call interrupted by a signal.
bool writeAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += n;
  }
  return true;
}

}   // namespace

// Needs no lock: update puts a finished file in place by rename, so a reader opens either the old
// state or the new one, whole.
int KtStore::read(KtDb& db, std::string* error) const { return readFile(path_, db, error); }

int KtStore::update(const std::function<bool(KtDb&)>& change, std::string* error,
                    std::vector<std::string>* settled) const {
  // Threads of one process queue on the mutex, processes on the lock file.
  std::lock_guard<std::mutex> guard(storeMutex());
  // The lock is on a file of its own, because the rename below replaces the state file and a lock
  // held on the old one would not keep out a process opening the new one.
  std::string lockPath = path_ + ".lock";
  int lfd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lfd < 0) {
    if (error) *error = lockPath + ": " + std::strerror(errno);
    return RM_DATABASE_ERROR;
  }
  while (flock(lfd, LOCK_EX) < 0) {
    if (errno == EINTR) continue;
    if (error) *error = lockPath + ": " + std::strerror(errno);
    close(lfd);
    return RM_DATABASE_ERROR;
  }
  KtDb db;
  int rc = readFile(path_, db, error);
  if (rc == RM_OK) {
    // Settling comes first, so the change sees partitions in the state they have by now.
    std::vector<std::string> ended = db.settle(nowMs());
    if (settled) *settled = ended;
    // The change stands first in the condition, so it runs even when settling alone already calls
    // for a write. Returning false skips the write only if no transition ended.
    if (change(db) || !ended.empty()) {
      std::string tmp = path_ + ".tmp." + std::to_string(getpid());
      // A fresh file of our own: a name left behind (or planted) is removed, never followed.
      unlink(tmp.c_str());
      int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      bool ok = fd >= 0 && writeAll(fd, encodeKtDb(db));
      // close can report a write error that came late, so its result decides whether the new file
      // may replace the old one.
      if (fd >= 0 && close(fd) != 0) ok = false;
      if (ok && rename(tmp.c_str(), path_.c_str()) != 0) ok = false;
      if (!ok) {
        if (error) *error = path_ + ": cannot be written: " + std::strerror(errno);
        // Removes the temporary file only if this call created it; the old state file is still in
        // place.
        if (fd >= 0) unlink(tmp.c_str());
        rc = RM_DATABASE_ERROR;
      }
    }
  }
  // Released only after the rename, so the next writer reads the state just stored.
  flock(lfd, LOCK_UN);
  close(lfd);
  return rc;
}

}   // namespace ketra
