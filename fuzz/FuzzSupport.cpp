/*
 * Turns sample objects into the seed files a fuzz target starts from and sets up the process both
 * for writing them and for fuzzing. At start-up the initializer files the shared clusters and
 * adopts a thread. When asked for seeds, it then hands a Seeds object to the target and exits with
 * the result. Each seed is encoded in memory under a chosen peer version, then saved. That version
 * lives in one static thread and machine, so whoever sets it must clear it afterwards.
 */
#include "fuzz/FuzzSupport.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/Printer.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtMCluster.h"

namespace vtfuzz {

// A version not in the table leaves index 0, which means no peer. For example, version 150 with
// target bits 1 gives 2 | 4 = 6. Only six target bits survive the cast.
uint8_t settings(int peer_version, int target_bits) {
  int index = 0;
  for (int i = 0; i < 4; ++i)
    if (PEER_VERSIONS[i] == peer_version) index = i;
  return static_cast<uint8_t>(index | (target_bits << 2));
}

// Version 0 detaches the machine from the thread but still returns it, with the version it last
// had.
Machine* set_peer(int version) {
  static Thread self;
  static Machine* machine = [] {
    Machine* m = new Machine();
    m->set_name("peer.fuzz");
    m->get_ref("fuzz peer");
    return m;
  }();
  Thread::adopt(&self);
  if (version > 0) machine->setLastKnownVersion(version);
  self.set_peer(version > 0 ? machine : nullptr);
  return machine;
}

void Seeds::add(const std::string& name, uint8_t settings, const Writer& write) {
  store(name, 1, settings, peer_version(settings), write);
}

void Seeds::add_records(const std::string& name, int peer_version, const Writer& write) {
  store(name, 0, 0, peer_version, write);
}

void Seeds::store(const std::string& name, int with_settings, uint8_t settings, int peer_version,
                  const Writer& write) {
  // Set before the writer runs, so that encoders that consult the thread's peer see this version.
  set_peer(peer_version);
  VtStream s;
  int ok = write(s) && s.endofrecord(TRUE);
  set_peer(0);
  std::string path = _dir + "/" + name;
  if (!ok) {
    fprintf(stderr, "seed %s: the encoder failed\n", path.c_str());
    ++_failures;
    return;
  }
  FILE* f = fopen(path.c_str(), "wb");
  bool written = f != nullptr;
  if (f) {
    if (with_settings) written = fwrite(&settings, 1, 1, f) == 1;
    const std::vector<char>& b = s.buffer();
    written = written && fwrite(b.data(), 1, b.size(), f) == b.size();
    // fclose comes first so the file is closed even after a failed write, and an error in its
    // final flush counts too.
    written = fclose(f) == 0 && written;
  }
  if (!written) {
    fprintf(stderr, "seed %s: %s\n", path.c_str(), strerror(errno));
    ++_failures;
  }
}

Job* sample_job(const char* id, int steps) {
  Job* job = new Job();
  job->set_id(id);
  job->set_owner("alice");
  job->set_scheddHost("schedd.example");
  job->set_queueDate(1700000000);
  for (int i = 0; i < steps; ++i) {
    Step* step = new Step();
    string step_id(id);
    step_id += ".";
    step_id += i;
    step->set_id(step_id);
    step->set_number(i);
    step->set_state(i % Step::STATE_COUNT);
    // Needs more than 32 bits, so a narrowed field would lose it.
    step->set_acctKey(int64_t{1} << 40);
    step->set_dependency(i ? "step_0 == 0" : "");
    step->stepVars().set_group("research");
    step->stepVars().set_step_class("small");
    step->stepVars().set_wallClock(3600, 1800);
    for (int k = 0; k < 2; ++k) {
      Node* node = new Node();
      node->set_instances(1, 2 + k);
      step->addNode(node);
    }
    job->addStep(step);
  }
  return job;
}

void check_stream(VtStream& s) {
  int pending = 0;
  // Aborting makes the fuzzer report the input as a crash.
  if (s._route_depth != 0 || s.take_pending_type(pending)) abort();
}

int write_header(VtStream& s, int code, int version) {
  TransActionHeader h;
  h.route_word = code;
  h.version = version;
  h.origin = 3;
  return h.route(s);
}

int write_query(VtStream& s, int32_t flags,
                std::initializer_list<std::pair<QueryParms::List, const char*>> names,
                std::initializer_list<int32_t> fields) {
  QueryParms q;
  q.flags = flags;
  q.user_name = "erin";
  // Pairs naming the same list add to it.
  for (const auto& n : names) q.list(n.first).insert(string(n.second));
  for (int32_t f : fields) q.fields.insert(f);
  return q.route(s);
}

}  // namespace vtfuzz

// libFuzzer calls this before it reads its flags. `--write-seeds <dir>` writes the seed
// corpus and exits; VT_FUZZ_LOG=1 keeps the library's log on stderr.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* log = getenv("VT_FUZZ_LOG");
  if (!(log && *log == '1') && Printer::defPrinter()) Printer::defPrinter()->disablePrint();
  for (const char* name : vtfuzz::SHARED_CLUSTERS) VtMCluster::add(new VtMCluster(name));
  vtfuzz::set_peer(0);
  if (*argc >= 3 && strcmp((*argv)[1], "--write-seeds") == 0) {
    const char* dir = (*argv)[2];
    // An existing directory is reused, but a missing parent is an error.
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
      fprintf(stderr, "%s: %s\n", dir, strerror(errno));
      exit(1);
    }
    vtfuzz::Seeds seeds(dir);
    vt_fuzz_seeds(seeds);
    // Exits before fuzzing begins, with 1 if even one seed failed.
    exit(seeds.failures() ? 1 : 0);
  }
  return 0;
}
