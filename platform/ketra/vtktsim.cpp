// vtktsim: shows the simulated Ketra machine and changes its database (docs/ketra.md).
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KtBridgeCore.h"
#include "KtSim.h"
#include "ktbridge.h"

using namespace ketra;

namespace {

void usage() {
  fprintf(stderr,
          "usage: vtktsim [-f description] show\n"
          "       vtktsim [-f description] state bp|nc|sw|wire <id> up|down|missing|error\n"
          "       vtktsim [-f description] linkcard <BP id> up|error\n"
          "       vtktsim [-f description] partition <id> -b <BP,...> [-n <card,...>] [-o owner]\n"
          "               [-u <user,...>] [-s <state>] [-c MESH|TORUS] [-d description]\n"
          "       vtktsim [-f description] fail <operation> <count> [field code]\n"
          "       vtktsim [-f description] resize <X> <Y> <Z> | default\n");
}

// Empty items are dropped: "R0,,R1," gives "R0" and "R1", and an empty text gives an empty list.
// After the last item start lands one past the end, which ends the loop.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// v is written only when the whole text is a decimal number from -1000000 to 1000000, so a
// caller's default survives a failure. "12x" fails because strtol stops at the x.
bool toInt(const char* s, int& v) {
  if (!s || !*s) return false;
  char* end = nullptr;
  // strtol does not clear errno on success, so an error left by an earlier call would fail the
  // test below.
  errno = 0;
  long r = strtol(s, &end, 10);
  if (*end || errno || r < -1000000 || r > 1000000) return false;
  v = static_cast<int>(r);
  return true;
}

// The place in the table is the state number handed to simSetState, so the order of the names
// matters: "error" and "3" both give 3. Names match in lower case only; -1 means no match.
int componentState(const std::string& s) {
  static const char* names[] = {"up", "down", "missing", "error"};
  for (int i = 0; i < 4; ++i)
    if (s == names[i] || s == std::to_string(i)) return i;
  return -1;
}

// Works like componentState(), but ignores letter case: "ready" and "2" both give 2.
int partitionState(const std::string& s) {
  static const char* names[] = {"FREE",         "CONFIGURING", "READY",    "NAV",
                                "DEALLOCATING", "ERROR",       "REBOOTING"};
  for (int i = 0; i < 7; ++i)
    if (strcasecmp(s.c_str(), names[i]) == 0 || s == std::to_string(i)) return i;
  return -1;
}

// Turns a bridge result into the exit status: 0 for RM_OK, else 1 with the reason on stderr.
// Status 2 is left to command lines that fit no command.
int done(int rc, const std::string& why) {
  if (rc == RM_OK) return 0;
  fprintf(stderr, "vtktsim: %s (rc=%d)\n", why.empty() ? "failed" : why.c_str(), rc);
  return 1;
}

}   // namespace

// A command is recognised by its word together with its argument count, so a known word with a
// wrong count falls through to the usage text at the end.
int main(int argc, char** argv) {
  int argi = 1;
  const char* description = nullptr;
  if (argi + 1 < argc && strcmp(argv[argi], "-f") == 0) {
    description = argv[argi + 1];
    argi += 2;
  }
  if (argi >= argc) {
    usage();
    return 2;
  }
  char error[1024];
  if (kt_bridge_load(description, error, sizeof error) != RM_OK) {
    fprintf(stderr, "vtktsim: %s\n", error);
    return 1;
  }
  std::string cmd = argv[argi++];
  std::vector<std::string> args(argv + argi, argv + argc);
  std::string why;

  if (cmd == "show" && args.empty()) {
    std::string text;
    int rc = simShow(text, why);
    if (rc == RM_OK) fputs(text.c_str(), stdout);
    return done(rc, why);
  }
  if (cmd == "state" && args.size() == 3) {
    int s = componentState(args[2]);
    if (s < 0) return done(RM_INVALID_INPUT, "state must be up, down, missing or error");
    return done(simSetState(args[0], args[1], s, why), why);
  }
  if (cmd == "linkcard" && args.size() == 2) {
    // A failing link card of a midplane makes every cable of its switches faulty.
    int s = componentState(args[1]);
    if (s != RM_COMPONENT_UP && s != RM_COMPONENT_ERROR)
      return done(RM_INVALID_INPUT, "state must be up or error");
    int rc = 0;
    auto b = loadedBridge(rc);
    std::shared_ptr<const KtDb> db;
    if ((rc = currentDb(*b, db, &why))) return done(rc, why);
    auto t = topologyOf(*b, *db);
    // Tested before the loop, so that a mistyped id is an error and not "0 wires".
    if (!t->bp_index.count(args[0])) return done(RM_NOT_FOUND, "the machine has no BP " + args[0]);
    int n = 0;
    for (auto& w : t->wires) {
      auto from = t->switch_index.find(w.from), to = t->switch_index.find(w.to);
      if (from == t->switch_index.end() || to == t->switch_index.end()) continue;
      // One end in the midplane is enough, so cables to its neighbours count too; a cable with
      // both ends inside is still set once.
      if (t->switches[from->second].bp_id != args[0] && t->switches[to->second].bp_id != args[0])
        continue;
      if ((rc = simSetState("wire", w.id, s, why))) return done(rc, why);
      ++n;
    }
    printf("%d wires of %s are %s\n", n, args[0].c_str(), s ? "faulty" : "up");
    return 0;
  }
  if (cmd == "partition" && !args.empty()) {
    SimPartition p;
    p.id = args[0];
    // Options come in pairs after the id. With "P1 -b R0 -o" there are four arguments: i=1 takes
    // -b, i=3 finds no value for -o and is refused.
    for (size_t i = 1; i < args.size(); i += 2) {
      if (i + 1 >= args.size())
        return done(RM_INVALID_INPUT, "option " + args[i] + " needs a value");
      const std::string& o = args[i];
      const std::string& v = args[i + 1];
      if (o == "-b")
        p.bps = splitList(v);
      else if (o == "-n")
        p.nodecards = splitList(v);
      else if (o == "-o")
        p.owner = v;
      else if (o == "-u")
        p.users = splitList(v);
      else if (o == "-d")
        p.description = v;
      else if (o == "-s") {
        p.state = partitionState(v);
        if (p.state < 0) return done(RM_INVALID_INPUT, "unknown partition state " + v);
      } else if (o == "-c") {
        if (strcasecmp(v.c_str(), "MESH") == 0)
          p.connection = RM_MESH;
        else if (strcasecmp(v.c_str(), "TORUS") == 0)
          p.connection = RM_TORUS;
        else
          return done(RM_INVALID_INPUT, "connection must be MESH or TORUS");
      } else {
        return done(RM_INVALID_INPUT, "unknown option " + o);
      }
    }
    // Stored only after the whole line has parsed, so a bad option leaves the database as it was.
    return done(simStorePartition(p, why), why);
  }
  if (cmd == "fail" && (args.size() == 2 || args.size() == 3)) {
    // A field of -1 means that none was given; that is why a stated code below 0 is refused.
    int count = 0, field = -1;
    if (!toInt(args[1].c_str(), count)) return done(RM_INVALID_INPUT, "bad count " + args[1]);
    if (args.size() == 3 && (!toInt(args[2].c_str(), field) || field < 0))
      return done(RM_INVALID_INPUT, "bad field code " + args[2]);
    return done(simFail(args[0], count, field, why), why);
  }
  if (cmd == "resize" && (args.size() == 3 || (args.size() == 1 && args[0] == "default"))) {
    // Three zeros stand for "default"; with three arguments each is replaced by its parsed size.
    std::array<int, 3> size{0, 0, 0};
    if (args.size() == 3)
      for (int i = 0; i < 3; ++i)
        if (!toInt(args[i].c_str(), size[i])) return done(RM_INVALID_INPUT, "bad size " + args[i]);
    return done(simResize(size, why), why);
  }
  usage();
  return 2;
}
