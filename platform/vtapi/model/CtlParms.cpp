/*
 * Moves a control request over a stream and builds one from command-line words. route handles
 * operation, user, uid and a counted name list in one order for both directions, so sender and
 * receiver cannot differ in layout. setCtlParms maps a keyword and its words to an operation code,
 * with collect splitting the name lists. Both hold the list to the same two limits.
 */
#include "model/CtlParms.h"

#include <cstring>

#include "core/NetStream.h"
#include "core/string.h"

namespace {

// The stream takes the project's string, so the text goes through a copy and back. Building the
// copy from c_str ends it at the first NUL byte.
int route_std(NetStream& s, std::string& v) {
  string t(v.c_str());
  if (!s.route(t)) return 0;
  v = t.c_str();
  return 1;
}

}  // namespace

int CtlParms::route(NetStream& s) {
  if (!s.route(operation) || !route_std(s, user) || !s.route(uid)) return 0;
  int32_t n = static_cast<int32_t>(names.size());
  // On a read n now holds the peer's count, so the range test has to come before the list is sized
  // by it: -1 or 1025 returns 0 with names untouched.
  if (!s.route(n) || n < 0 || n > MAX_NAMES) return 0;
  if (s.xdr() && s.xdr()->x_op == XDR_DECODE) names.assign(static_cast<size_t>(n), std::string());
  for (int32_t i = 0; i < n; ++i) {
    std::string& name = names[static_cast<size_t>(i)];
    // The length is tested after the name has been routed, so a 0 here can leave a record partly
    // read or written, which the caller must drop.
    if (!route_std(s, name) || name.size() > MAX_NAME_LENGTH) return 0;
  }
  return 1;
}

namespace {

// The words of argv from index on into names, each split at blanks and commas; false when
// there are too many or one is too long (its text in bad).
bool collect(int argc, char** argv, int index, std::vector<std::string>& names,
             std::string& bad) {
  for (int i = index; i < argc && argv[i]; ++i) {
    const char* p = argv[i];
    while (*p) {
      // At a separator n is 0 and only p moves, so runs of separators make no empty names:
      // "long,big" gives two names, ",," gives none.
      size_t n = strcspn(p, " \t,");
      if (n > 0) {
        std::string name(p, n);
        if (name.size() > CtlParms::MAX_NAME_LENGTH ||
            names.size() >= static_cast<size_t>(CtlParms::MAX_NAMES)) {
          // Names accepted before the refused one stay in the list, so the callers pass a local
          // list and drop it on false.
          bad = name.substr(0, 64);
          return false;
        }
        names.push_back(name);
      }
      p += n;
      // Stepping over the terminating NUL would carry the scan past the end of the argument.
      if (*p) ++p;
    }
  }
  return true;
}

}  // namespace

int CtlParms::setCtlParms(int argc, char** argv, int index) {
  if (!argv || index < 0 || index >= argc || !argv[index]) {
    word.clear();
    return BAD_KEYWORD;
  }
  const std::string key = argv[index];
  const int next = index + 1;
  const char* second = next < argc ? argv[next] : nullptr;
  auto refuse = [&](const char* w) {
    word = w;
    return BAD_KEYWORD;
  };
  // The one place where operation and names change. Each refusal returns without calling it, which
  // is what keeps the old request intact; user and uid are left to the caller.
  auto set = [&](int op, std::vector<std::string> list = {}) {
    operation = op;
    names = std::move(list);
    word.clear();
    return op;
  };
  // Keywords that take no word after them.
  static const struct {
    const char* key;
    int op;
  } plain[] = {{"stop", SHUTDOWN}, {"recycle", RECYCLE}, {"reconfig", RECONFIG},
               {"flush", FLUSH}, {"suspend", SUSPEND}, {"version", VERSION},
               {"ckconfig", CKCONFIG}, {"rmshm", RMSHM}};
  for (const auto& k : plain)
    if (key == k.key) return second ? refuse(second) : set(k.op);
  if (key == "dumplogs") {
    if (second) {
      word = second;
      return BAD_DUMPLOGS;
    }
    return set(DUMPLOGS);
  }
  if (key == "start") {
    if (!second) return set(START);
    if (strcmp(second, "drained") != 0) return refuse(second);
    if (next + 1 < argc && argv[next + 1]) return refuse(argv[next + 1]);
    return set(START_DRAINED);
  }
  if (key == "purge" || key == "capture") {
    std::vector<std::string> list;
    std::string bad;
    if (!collect(argc, argv, next, list, bad)) return refuse(bad.c_str());
    if (key == "purge") return list.empty() ? NO_MACHINE_LIST : set(PURGE, std::move(list));
    if (list.empty()) return NO_EVENT_NAME;
    // The first surplus event is the word reported, also when one argument holds both: "a,b" is
    // refused with b.
    if (list.size() > 1) return refuse(list[1].c_str());
    return set(CAPTURE, std::move(list));
  }
  if (key == "drain" || key == "resume") {
    const bool drain = key == "drain";
    if (!second) return set(drain ? DRAIN : RESUME);
    if (strcmp(second, "schedd") == 0) {
      if (next + 1 < argc && argv[next + 1]) return refuse(argv[next + 1]);
      return set(drain ? DRAINSCHEDD : RESUMESCHEDD);
    }
    if (strcmp(second, "startd") != 0) return refuse(second);
    std::vector<std::string> list;
    std::string bad;
    if (!collect(argc, argv, next + 1, list, bad)) return refuse(bad.c_str());
    // Words made of separators alone count as no class, so they too select the whole startd.
    if (list.empty()) return set(drain ? DRAINSTARTD : RESUMESTARTD);
    // allclasses stands alone.
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i] == "allclasses" && list.size() > 1) return refuse(list[i == 0 ? 1 : i].c_str());
    // A lone allclasses travels as an ordinary name. In a refused mix the loop above reports the
    // word that clashes: short for "allclasses short", allclasses for "short allclasses".
    return set(drain ? DRAINCLASS : RESUMECLASS, std::move(list));
  }
  return refuse(key.c_str());
}
