/*
 * Turns the text of a machine description into a KtDescription in two stages. The line loop checks
 * each value on its own and stores it in a local copy; bp lines, and the line numbers of rings and
 * splits, are set aside. After the last line the required fields are checked, then the rings,
 * splits and BP locations against the machine's size, so fields may come in any order. The first
 * fault found ends the parse with one message, and the caller's description is replaced only once
 * every check has passed.
 */
#include "KtDescription.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace ketra {

namespace {

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxText = 255;

// The position of a name here is its index in KtDescription::images, so the two orders must stay
// the same. No image is required; one that is not given stays empty.
const char* const kImageFields[9] = {
    "mloader_image", "daxim_image",        "linux_image",       "ramdisk_image",    "cnload_image",
    "ioload_image",  "lsmp_mloader_image", "lsmp_cnload_image", "lsmp_ioload_image"};

// Takes bare digits, so a sign or a blank fails, while leading zeros pass ("007" is 7). The cap of
// nine characters keeps the sum at 999999999 or less, which fits before the range is tested. On
// failure out is left alone.
bool toInt(const std::string& s, int lo, int hi, int& out) {
  if (s.empty() || s.size() > 9) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

bool plainText(const std::string& s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > ' ' && c < 0x7f; });
}

// Narrower than plainText: ids go without punctuation other than _ - and the dot.
bool idText(const std::string& s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           c == '-' || c == '.';
  });
}

int dimOf(const std::string& s) {
  if (s == "x" || s == "X") return 0;
  if (s == "y" || s == "Y") return 1;
  if (s == "z" || s == "Z") return 2;
  return -1;
}

// "/a/m.txt" gives "/a", "/m.txt" gives "/" and a bare "m.txt" gives ".".
std::string folderOf(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

}   // namespace

// The coordinates index an 11-character string unchecked, so each must be 0 to 10; kMaxMachineSide
// keeps the parser within that. (10, 0, 3) gives "RA03".
std::string defaultBPId(int x, int y, int z) {
  const char* digits = "0123456789A";
  std::string id = "R";
  id += digits[x];
  id += digits[y];
  id += digits[z];
  return id;
}

bool parseKtDescription(const std::string& text, const std::string& file, KtDescription& out,
                        std::string& error) {
  KtDescription d;
  d.file = file;
  std::map<std::string, int> seen;   // single-valued field -> its line
  // Lines count from 1, so 0 in ring_lines means that no ring was given for the dimension.
  // split_lines runs parallel to d.splits.
  std::vector<int> ring_lines(3, 0), split_lines;
  struct Loc {
    int line, x, y, z;
    std::string id;
  };
  // The bp lines wait here because the index of a location depends on the size, which may come
  // later in the text.
  std::vector<Loc> locs;
  bool have_ionodes = false;

  auto fail = [&](int line, const std::string& field, const std::string& what) {
    std::ostringstream s;
    s << file;
    if (line > 0) s << ":" << line;
    s << ": " << field << ": " << what;
    error = s.str();
    return false;
  };

  std::istringstream in(text);
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    // Tested before the comment is cut off, so a long comment counts towards the limit too.
    if (raw.size() > kMaxLine) return fail(line, "line", "longer than 4096 characters");
    if (raw.find('\0') != std::string::npos) return fail(line, "line", "holds a NUL byte");
    // A # starts a comment even in the middle of a word, so no value can contain one.
    size_t hash = raw.find('#');
    if (hash != std::string::npos) raw.resize(hash);
    // Splitting at whitespace also drops the carriage return of a CRLF line end.
    std::istringstream words(raw);
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    if (w.empty()) continue;
    const std::string& key = w[0];
    size_t n = w.size() - 1;
    // Notes the field before its value is looked at. It reports the fault itself, so the caller
    // just returns false.
    auto once = [&]() {
      auto it = seen.find(key);
      if (it != seen.end()) {
        fail(line, key, "given twice (first on line " + std::to_string(it->second) + ")");
        return false;
      }
      seen[key] = line;
      return true;
    };
    auto args = [&](size_t want) {
      if (n != want) {
        fail(line, key, "takes " + std::to_string(want) + " value" + (want == 1 ? "" : "s"));
        return false;
      }
      return true;
    };
    int img = -1;
    for (int i = 0; i < 9; ++i)
      if (key == kImageFields[i]) img = i;

    if (key == "machine") {
      if (!once() || !args(1)) return false;
      if (!idText(w[1], 64)) return fail(line, key, "not an id of 1 to 64 letters, digits, _ - .");
      d.machine_id = w[1];
    } else if (img >= 0) {
      if (!once() || !args(1)) return false;
      if (!plainText(w[1], kMaxText)) return fail(line, key, "not a name of 1 to 255 characters");
      d.images[img] = w[1];
    } else if (key == "size" || key == "bp_size") {
      // Both fields take three sides but have their own upper bound, 11 for the machine and 8 for
      // a BP. The lower bound of 1 matters later, where the sides serve as divisors.
      if (!once() || !args(3)) return false;
      bool machine = key == "size";
      auto& dst = machine ? d.size : d.bp_size;
      int hi = machine ? kMaxMachineSide : kMaxBPSide;
      for (int i = 0; i < 3; ++i)
        if (!toInt(w[1 + i], 1, hi, dst[i]))
          return fail(line, key, "each side must be 1 to " + std::to_string(hi));
    } else if (key == "ionodes_per_bp") {
      if (!once() || !args(1)) return false;
      int v = 0;
      if (!toInt(w[1], 0, 32, v) || (v != 0 && v != 4 && v != 8 && v != 16 && v != 32))
        return fail(line, key, "must be 0, 4, 8, 16 or 32");
      // Zero is a legal value and also the default, so a flag has to tell whether the field was
      // given.
      d.ionodes_per_bp = v;
      have_ionodes = true;
    } else if (key == "switches") {
      if (!once() || !args(1)) return false;
      if (!toInt(w[1], 0, 1, d.switches)) return fail(line, key, "must be 0 or 1");
    } else if (key == "cnode_memory") {
      if (!once() || !args(1)) return false;
      if (!toInt(w[1], 1, 1048576, d.cnode_memory)) return fail(line, key, "must be 1 to 1048576");
    } else if (key == "boot_delay_ms" || key == "free_delay_ms") {
      if (!once() || !args(1)) return false;
      int& dst = key == "boot_delay_ms" ? d.boot_delay_ms : d.free_delay_ms;
      if (!toInt(w[1], 0, 600000, dst)) return fail(line, key, "must be 0 to 600000");
    } else if (key == "state_file") {
      if (!once() || !args(1)) return false;
      if (!plainText(w[1], 1024)) return fail(line, key, "not a path");
      // A relative path is joined to the description's folder, not to the working directory: "db"
      // in "/a/m.txt" becomes "/a/db".
      d.state_file = w[1][0] == '/' ? w[1] : folderOf(file) + "/" + w[1];
    } else if (key == "ring") {
      if (n < 2) return fail(line, key, "takes a dimension and the locations in cable order");
      int dim = dimOf(w[1]);
      if (dim < 0) return fail(line, key, "dimension must be x, y or z");
      // A ring may be given once per dimension, so once(), which goes by the field name alone,
      // would refuse the second dimension.
      if (ring_lines[dim])
        return fail(line, key,
                    "ring " + w[1] + " given twice (first on line " +
                        std::to_string(ring_lines[dim]) + ")");
      ring_lines[dim] = line;
      for (size_t i = 2; i < w.size(); ++i) {
        int v = 0;
        if (!toInt(w[i], 0, kMaxMachineSide - 1, v))
          return fail(line, key, "location \"" + w[i] + "\" is not 0 to 10");
        d.rings[dim].push_back(v);
      }
    } else if (key == "split") {
      if (!args(3)) return false;
      if (dimOf(w[1]) != 0) return fail(line, key, "split wires run along x only");
      int a = 0, b = 0;
      if (!toInt(w[2], 0, kMaxMachineSide - 1, a) || !toInt(w[3], 0, kMaxMachineSide - 1, b))
        return fail(line, key, "locations must be 0 to 10");
      d.splits.emplace_back(a, b);
      split_lines.push_back(line);
    } else if (key == "bp") {
      if (!args(4)) return false;
      Loc l{line, 0, 0, 0, w[4]};
      if (!toInt(w[1], 0, kMaxMachineSide - 1, l.x) || !toInt(w[2], 0, kMaxMachineSide - 1, l.y) ||
          !toInt(w[3], 0, kMaxMachineSide - 1, l.z))
        return fail(line, key, "location must be three numbers 0 to 10");
      if (!idText(w[4], kMaxIdLength))
        return fail(line, key, "id must be 1 to 8 letters, digits, _ - .");
      locs.push_back(l);
    } else {
      return fail(line, key, "unknown field");
    }
  }

  if (d.machine_id.empty()) return fail(0, "machine", "missing");
  if (!seen.count("size")) return fail(0, "size", "missing");
  if (!seen.count("bp_size")) return fail(0, "bp_size", "missing");
  if (!have_ionodes) return fail(0, "ionodes_per_bp", "missing");
  if (d.state_file.empty()) return fail(0, "state_file", "missing");

  for (int dim = 0; dim < 3; ++dim) {
    auto& r = d.rings[dim];
    if (r.empty()) continue;
    // Sorts a copy because the ring itself must keep its cable order. For size 4, 0 2 3 1 sorts to
    // 0 1 2 3 and passes; 0 2 2 1 sorts to 0 1 2 2 and fails at index 3.
    std::vector<int> sorted = r;
    std::sort(sorted.begin(), sorted.end());
    bool perm = static_cast<int>(r.size()) == d.size[dim];
    for (size_t i = 0; perm && i < sorted.size(); ++i) perm = sorted[i] == static_cast<int>(i);
    if (!perm)
      return fail(ring_lines[dim], "ring",
                  "must list each location 0 to " + std::to_string(d.size[dim] - 1) + " once");
  }
  for (size_t i = 0; i < d.splits.size(); ++i) {
    int nx = d.size[0];
    auto [a, b] = d.splits[i];
    if (a >= nx || b >= nx) return fail(split_lines[i], "split", "location outside the machine");
    if (nx < 3)
      return fail(split_lines[i], "split", "a line of fewer than 3 BPs is wired both ways");
    // Without a ring line the natural order 0, 1, 2 and so on stands in. A given ring has passed
    // the check above, so it holds exactly nx entries.
    std::vector<int> ring = d.rings[0];
    if (ring.empty())
      for (int k = 0; k < nx; ++k) ring.push_back(k);
    bool next = false;
    // The modulo closes the ring: in the order 0 2 1 the pair (1, 0) is accepted, while (0, 1) is
    // refused because 2 follows 0.
    for (int k = 0; k < nx; ++k)
      if (ring[k] == a && ring[(k + 1) % nx] == b) next = true;
    if (!next) return fail(split_lines[i], "split", "b must follow a in the x ring");
    for (size_t j = 0; j < i; ++j)
      if (d.splits[j] == d.splits[i]) return fail(split_lines[i], "split", "given twice");
  }
  int total = d.size[0] * d.size[1] * d.size[2];
  d.bp_ids.assign(total, "");
  for (const Loc& l : locs) {
    if (l.x >= d.size[0] || l.y >= d.size[1] || l.z >= d.size[2])
      return fail(l.line, "bp", "location outside the machine");
    // x runs fastest: in a 4x3x2 machine (1, 2, 1) has index 1 + 4 * (2 + 3 * 1) = 21. An empty
    // slot is a free one, since idText refuses empty ids.
    std::string& slot = d.bp_ids[l.x + d.size[0] * (l.y + d.size[1] * l.z)];
    if (!slot.empty()) return fail(l.line, "bp", "location given twice");
    slot = l.id;
  }
  std::map<std::string, int> ids;
  // Undoes that index (21 gives x = 1, y = 5 % 3 = 2, z = 21 / 12 = 1) and fills in the default
  // ids. Defaults go through the same duplicate test, so a given id may clash with the default of
  // another location.
  for (int i = 0; i < total; ++i) {
    int x = i % d.size[0], y = (i / d.size[0]) % d.size[1], z = i / (d.size[0] * d.size[1]);
    if (d.bp_ids[i].empty()) d.bp_ids[i] = defaultBPId(x, y, z);
    if (!ids.emplace(d.bp_ids[i], i).second) {
      // Default ids differ from one another, so at least one bp line gave the clashing id; the
      // last such line is reported.
      int at = 0;
      for (const Loc& l : locs)
        if (l.id == d.bp_ids[i]) at = l.line;
      return fail(at, "bp", "id " + d.bp_ids[i] + " used twice");
    }
  }
  out = std::move(d);
  return true;
}

bool readKtDescription(const std::string& file, KtDescription& out, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = file + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  // The size is tested once the whole file has been read; exactly 1048576 bytes still pass.
  if (s.str().size() > (1u << 20)) {
    error = file + ": larger than 1 MB";
    return false;
  }
  return parseKtDescription(s.str(), file, out, error);
}

}   // namespace ketra
