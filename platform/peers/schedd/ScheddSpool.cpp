/*
 * Keeps a schedd's jobs in a spool directory and makes changes to them durable in batches. Callers
 * encode a job or one step, queue the bytes under a name and get a ticket. One writer thread
 * appends records to a journal, while the other replaces whole files through a temporary, a sync
 * and a rename. A ticket stays outstanding until its batch has ended, and waitFor then hands out
 * its error. Once the journal passes a limit it is folded into the files. readAll looks only at
 * job files, so replayJournal has to run first for changes left in the journal to be seen.
 */
#include "peers/schedd/ScheddSpool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "core/Context.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "sync/Thread.h"

namespace {

// Form of the job files: 1 without the runs of the steps, 2 with them, 3 with their
// suspension and hold times, 4 with the rusage of each machine's part; another is not read.
constexpr int32_t SPOOL_FORMAT_JOB = 1;
constexpr int32_t SPOOL_FORMAT_RUNS = 2;
constexpr int32_t SPOOL_FORMAT_HOLDS = 3;
// The form encode writes. Older forms are still read by leaving out the fields they lack, so the
// fields of a new form must come after all those of the older ones.
constexpr int32_t SPOOL_FORMAT = 4;
// Bounds of a step run read back.
constexpr int32_t MAX_STEP_RUNS = 4096;
// Checked before a list is sized, so a damaged count cannot ask for a huge allocation.
constexpr int32_t MAX_RUN_MACHINES = 65536;
constexpr const char* JOB_PREFIX = "job.";
constexpr const char* TEMP_SUFFIX = ".tmp";

// The returned pointer is used rather than buf, because the GNU strerror_r may return a constant
// string and leave buf untouched.
std::string errtext(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

// Serves both directions, like the other route helpers: the text goes through the stream's own
// string type and is copied back, which when encoding gives v the text it had. Text ends at its
// first NUL byte.
int route_text(VtStream& s, std::string& v) {
  string t(v.c_str());
  if (!s.route(t)) return 0;
  v = t.c_str();
  return 1;
}

// The number of a name "job.<digits>", or 0 when the name is not of that form.
int32_t job_number_of(const char* name) {
  size_t n = strlen(JOB_PREFIX);
  if (strncmp(name, JOB_PREFIX, n) != 0) return 0;
  const char* p = name + n;
  // The first digit may not be 0, so each number has one file name only: "job.7" gives 7, "job.07"
  // and "job.0" give 0. At most nine digits are taken, so 999999999 is the highest number and the
  // cast to 32 bits cannot overflow.
  if (*p < '1' || *p > '9' || strlen(p) > 9) return 0;
  for (const char* q = p; *q; ++q)
    if (*q < '0' || *q > '9') return 0;
  return static_cast<int32_t>(atol(p));
}

// A journal record: magic, the file name's length, the content's length and the CRC-32
// of name and content (big-endian words), then the name and the content. The content of a
// whole record is the file's; that of a step record one step's change of the job file.
constexpr uint32_t RECORD_MAGIC = 0x56544a52;   // "VTJR"
constexpr uint32_t STEP_MAGIC = 0x56544a53;     // "VTJS"
// Form of a step record's content: 1 its run as job files of form 3 hold it, 2 as form 4.
constexpr int32_t STEP_RECORD_FORMAT_HOLDS = 1;
constexpr int32_t STEP_RECORD_FORMAT = 2;
// Nodes of a step's placement in a step record.
constexpr int32_t MAX_STEP_NODES = 4096;
// Four words of four bytes: the magic at 0, the name's length at 4, the content's length at 8 and
// the CRC at 12.
constexpr size_t RECORD_HEADER = 16;
constexpr uint32_t MAX_RECORD_NAME = 255;

// Runs over both strings as if they were one, so the result equals the CRC of a followed by b,
// with no copy made to join them.
uint32_t crc32_of(const std::string& a, const std::string& b) {
  static uint32_t table[256];
  // The table is filled by the initializer of a local static, which the language runs once even
  // when two threads come here first together.
  static const bool made = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)made;
  uint32_t c = 0xffffffffu;
  for (const std::string* p : {&a, &b})
    for (unsigned char ch : *p) c = table[(c ^ ch) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Writes the highest byte first whatever the host's byte order: 0x56544a52 goes out as 56 54 4a
// 52.
void put_word(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The caller must make sure that four bytes are there. The cast to unsigned char matters: a byte
// 0xff would otherwise be sign-extended and set all the higher bits of v.
uint32_t word_at(const std::string& in, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

// The record takes 16 bytes and the two lengths: name "job.7" with 100 bytes of content makes 121,
// and the next record begins right after it.
void append_record(std::string& out, uint32_t magic, const std::string& name,
                   const std::string& bytes) {
  put_word(out, magic);
  put_word(out, static_cast<uint32_t>(name.size()));
  put_word(out, static_cast<uint32_t>(bytes.size()));
  put_word(out, crc32_of(name, bytes));
  out += name;
  out += bytes;
}

bool ends_with(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}


// Reads or writes one run, depending on the stream's direction, so the order of the calls is the
// layout on disk. Fields the given form lacks are not touched, and after a failed read the run may
// be half filled.
int route_run(VtStream& s, SpooledStep& r, int32_t format) {
  int32_t m = static_cast<int32_t>(r.machines.size());
  if (!route_text(s, r.id) || !s.route(r.state) || !s.route(r.dispatch_time) || !s.route(m) ||
      m < 0 || m > MAX_RUN_MACHINES)
    return 0;
  // When decoding, the list gets the length just read before its entries are routed; when encoding
  // it has that length already.
  if (s.decoding()) r.machines.assign(static_cast<size_t>(m), SpooledStep::Machine());
  for (SpooledStep::Machine& x : r.machines)
    if (!route_text(s, x.name) || !s.route(x.state) || !s.route(x.wait_status)) return 0;
  if (!s.route(r.terminate_mode) || !s.route(r.report) || !s.route(r.completion_code) ||
      !route_text(s, r.rejecting_machine) || !route_text(s, r.reason))
    return 0;
  if (format >= SPOOL_FORMAT_HOLDS &&
      (!s.route(r.suspended) || !s.route(r.user_hold_total) || !s.route(r.user_hold_start) ||
       !s.route(r.system_hold_start)))
    return 0;
  // The usage of each machine comes in a second pass at the run's end, not beside its state, so
  // that the part shared with form 3 keeps its layout.
  if (format >= SPOOL_FORMAT)
    for (SpooledStep::Machine& x : r.machines)
      if (!x.rusage.route(s)) return 0;
  return 1;
}

// The bound holds for writing too: a job with more than 4096 runs cannot be encoded.
int route_runs(VtStream& s, std::vector<SpooledStep>& runs, int32_t format) {
  int32_t n = static_cast<int32_t>(runs.size());
  if (!s.route(n) || n < 0 || n > MAX_STEP_RUNS) return 0;
  if (s.decoding()) runs.assign(static_cast<size_t>(n), SpooledStep());
  for (SpooledStep& r : runs)
    if (!route_run(s, r, format)) return 0;
  return 1;
}

// The machines of a running step and its nodes' placement, in a step record.
int route_placement(VtStream& s, std::vector<std::string>& machines, StepPlacement& placement) {
  // Machines {a, b} with nodes {a:2} and {b:1} are laid out as 2, a, b, then 2 nodes, then 1, a, 2
  // and 1, b, 1. Each count is checked before its list is sized.
  int32_t m = static_cast<int32_t>(machines.size()), n = static_cast<int32_t>(placement.size());
  if (!s.route(m) || m < 0 || m > MAX_RUN_MACHINES) return 0;
  if (s.decoding()) machines.assign(static_cast<size_t>(m), std::string());
  for (std::string& name : machines)
    if (!route_text(s, name)) return 0;
  if (!s.route(n) || n < 0 || n > MAX_STEP_NODES) return 0;
  if (s.decoding()) placement.assign(static_cast<size_t>(n), {});
  for (auto& node : placement) {
    int32_t k = static_cast<int32_t>(node.size());
    if (!s.route(k) || k < 0 || k > MAX_RUN_MACHINES) return 0;
    if (s.decoding()) node.assign(static_cast<size_t>(k), {});
    for (auto& [name, instances] : node)
      if (!route_text(s, name) || !s.route(instances)) return 0;
  }
  return 1;
}

// The fields of a step that the schedd changes, in a step record.
struct StepFields {
  std::string id;
  int32_t state = 0, dispatch_time = 0, exit_code = 0, flags = 0, priority = 0;
  // replayJournal reads just the form and these fields to learn which step a record is about, so
  // they must stay directly behind the form, with their order unchanged.
  int route(VtStream& s) {
    return route_text(s, id) && s.route(state) && s.route(dispatch_time) && s.route(exit_code) &&
           s.route(flags) && s.route(priority);
  }
};

}   // namespace

// Replaces the machines of the step and of its nodes, and is the reverse of placement_of. Nodes
// are matched to the placement by position, so both must list them in the same order.
void place_step(Step& step, const std::vector<std::string>& machines, const StepPlacement& placement) {
  static const char* const who = "void place_step(Step&, const std::vector<std::string>&, const StepPlacement&)";
  // Each turn takes the first entry with a new cursor, so no cursor is used across a removal. A
  // removal that fails ends the loop, which would otherwise never stop.
  while (step.machineList().count() > 0) {
    Step::machine_list_t::cursor_t sc = nullptr;
    Step::machine_list_t::AttributedAssociation* a = step.machineList().list().next(sc);
    if (!a || !step.machineList().remove(a->object)) break;
  }
  for (const std::string& name : machines) {
    // The reference got here is given back in every case, also when the machine is of another type
    // and is not added.
    Machine* m = Machine::get_machine(name.c_str());
    if (VtMachine* vm = dynamic_cast<VtMachine*>(m)) step.addMachine(vm);
    if (m) m->rel_ref(who);
  }
  ContextList<Node>::cursor_t cur = nullptr;
  size_t i = 0;
  for (Node* n = step.nodes().list().next(cur); n; n = step.nodes().list().next(cur), ++i) {
    while (n->machineCount() > 0) {
      Node::machine_list_t::cursor_t mc = nullptr;
      Node::machine_list_t::AttributedAssociation* a = n->machines().list().next(mc);
      if (!a || !n->removeMachine(a->object)) break;
    }
    // Goes on rather than stopping: nodes beyond the placement's end must still lose their old
    // machines, and an empty placement thus clears all nodes.
    if (i >= placement.size()) continue;
    for (const auto& [name, instances] : placement[i]) {
      Machine* m = Machine::get_machine(name.c_str());
      if (VtMachine* vm = dynamic_cast<VtMachine*>(m)) n->addMachine(vm, instances);
      if (m) m->rel_ref(who);
    }
  }
}

void placement_of(Step& step, std::vector<std::string>& machines, StepPlacement& placement) {
  machines.clear();
  placement.clear();
  Step::machine_list_t::cursor_t sc = nullptr;
  for (auto* a = step.machineList().list().next(sc); a; a = step.machineList().list().next(sc))
    machines.push_back(a->object->name().c_str());
  ContextList<Node>::cursor_t cur = nullptr;
  for (Node* n = step.nodes().list().next(cur); n; n = step.nodes().list().next(cur)) {
    // A node without machines gets an empty entry too, since place_step finds a node's entry by
    // its index.
    placement.emplace_back();
    Node::machine_list_t::cursor_t mc = nullptr;
    for (auto* a = n->machines().list().next(mc); a; a = n->machines().list().next(mc))
      placement.back().emplace_back(a->object->name().c_str(), a->attribute->machineCount());
  }
  // A step placed nowhere travels as no placement at all.
  if (machines.empty() && std::all_of(placement.begin(), placement.end(), [](const auto& p) { return p.empty(); }))
    placement.clear();
}

// Lists a machine name once for each task it runs, in the order of machines. With an initiator
// count of 2 and one instance each on a and b, out is a, a, b, b. False means that the limit is
// passed or a machine has a count below one, and out is then empty.
bool task_machines(Step& step, const std::vector<std::string>& machines, size_t max_tasks,
                   std::vector<std::string>& out) {
  out.clear();
  std::map<std::string, int64_t> tasks;
  ContextList<Node>::cursor_t cur = nullptr;
  for (Node* n = step.nodes().list().next(cur); n; n = step.nodes().list().next(cur)) {
    Node::machine_list_t::cursor_t mc = nullptr;
    for (auto* a = n->machines().list().next(mc); a; a = n->machines().list().next(mc)) {
      if (!a->object) continue;
      int64_t& t = tasks[a->object->name().c_str()];
      // A machine used by several nodes adds up over them. The product is taken in 64 bits and the
      // sum is checked after each step, so it cannot overflow. An association without an attribute
      // counts as one instance.
      t += static_cast<int64_t>(n->initiatorCount()) * (a->attribute ? a->attribute->machineCount() : 1);
      if (t > static_cast<int64_t>(max_tasks)) return false;
    }
  }
  for (const std::string& m : machines) {
    auto it = tasks.find(m);
    // A machine that no node names still gets one task, while one whose nodes give it zero makes
    // the call fail.
    const int64_t k = it == tasks.end() ? 1 : it->second;
    if (k < 1 || out.size() + static_cast<size_t>(k) > max_tasks) {
      out.clear();
      return false;
    }
    out.insert(out.end(), static_cast<size_t>(k), m);
  }
  return true;
}

// Rebuilds the map from step id to position. Should two runs have the same id, the later one is
// found.
void SpooledJob::reindex() {
  _run_at.clear();
  for (size_t i = 0; i < steps.size(); ++i) _run_at[steps[i].id] = i;
  _indexed = steps.size();
}

// Finds a run by step id through an index that is brought up to date only here, because the steps
// vector is also changed directly. The pointer leads into that vector and is good only until runs
// are added, removed or moved.
SpooledStep* SpooledJob::step(const std::string& id) {
  // Fewer runs than were indexed means that some were removed, so positions may have shifted.
  // Otherwise just the runs appended since the last call are added.
  if (_indexed > steps.size()) reindex();
  for (; _indexed < steps.size(); ++_indexed) _run_at[steps[_indexed].id] = _indexed;
  auto it = _run_at.find(id);
  if (it == _run_at.end()) return nullptr;
  // An entry counts only if the run at its position still has this id; if not, the index is
  // rebuilt and asked once more.
  if (it->second < steps.size() && steps[it->second].id == id) return &steps[it->second];
  // Runs were removed or moved since.
  reindex();
  it = _run_at.find(id);
  return it == _run_at.end() ? nullptr : &steps[it->second];
}

// Tells whether every step of the job has a finished run. The length of the leading stretch of
// finished runs is kept between calls, so a large job is not scanned from its start each time
// while it still runs.
bool SpooledJob::allDone() {
  if (_done_prefix > steps.size()) _done_prefix = 0;
  while (_done_prefix < steps.size() && steps[_done_prefix].done()) ++_done_prefix;
  // Cheap refusals first: no job, a run not done, or fewer runs than steps.
  if (!job || _done_prefix < steps.size() || steps.size() < static_cast<size_t>(job->stepCount()))
    return false;
  // Every run is done; each step of the job must have one.
  JobStepList::cursor_t sc = nullptr;
  // The number of runs alone proves nothing, as a run may belong to an id the job lacks, so each
  // step is looked up by its id.
  for (Step* s = job->getFirstStep(sc); s; s = job->getNextStep(sc)) {
    SpooledStep* run = step(s->id().c_str());
    if (!run || !run->done()) return false;
  }
  return true;
}

// Writes the content of a step record: form, fields, placement, a word telling whether a run
// follows, and the run. On failure it returns 0 and leaves bytes as they were.
int SpooledJob::encodeStep(const Step& step, const SpooledStep* run, std::string& bytes) {
  VtStream s;
  s.encode();
  int32_t format = STEP_RECORD_FORMAT, has_run = run ? 1 : 0;
  StepFields f;
  f.id = step.id().c_str();
  f.state = step.state();
  f.dispatch_time = step.dispatchTime();
  f.exit_code = step.exitCode();
  f.flags = static_cast<int32_t>(step.flag_word());
  f.priority = const_cast<Step&>(step).stepVars().user_priority();
  std::vector<std::string> machines;
  StepPlacement placement;
  placement_of(const_cast<Step&>(step), machines, placement);
  if (!s.route(format) || !f.route(s) || !route_placement(s, machines, placement) || !s.route(has_run))
    return 0;
  if (run) {
    // Works on a copy because routing needs a changeable object. A run of another step is refused
    // here, as applySteps would refuse it when reading.
    SpooledStep r = *run;
    if (r.id != f.id || !route_run(s, r, SPOOL_FORMAT)) return 0;
  }
  if (!s.endofrecord(1)) return 0;
  bytes.assign(s.buffer().data(), s.buffer().size());
  return 1;
}

// Applies step records to the decoded job in the order given, so a later record of a step wins.
// When a record fails, the ones before it remain applied; checkpoint therefore works on a job of
// its own and encodes it only after success.
int SpooledJob::applySteps(const std::vector<std::string>& records, std::string& error) {
  if (!job) {
    error = "it holds no job record";
    return 0;
  }
  std::unordered_map<std::string, Step*> by_id;
  JobStepList::cursor_t sc = nullptr;
  for (Step* s = job->getFirstStep(sc); s; s = job->getNextStep(sc)) by_id[s->id().c_str()] = s;
  for (const std::string& bytes : records) {
    VtStream s(bytes.data(), bytes.size());
    s.decode();
    int32_t format = 0, has_run = 0;
    StepFields f;
    SpooledStep r;
    std::vector<std::string> machines;
    StepPlacement placement;
    // The whole record is read before any step is touched. A record of form 1 holds its run as job
    // files of form 3 do, hence the translation of the form number.
    if (!s.skiprecord() || !s.route(format) ||
        (format != STEP_RECORD_FORMAT && format != STEP_RECORD_FORMAT_HOLDS) || !f.route(s) ||
        !route_placement(s, machines, placement) || !s.route(has_run) ||
        (has_run && (!route_run(s, r, format == STEP_RECORD_FORMAT ? SPOOL_FORMAT : SPOOL_FORMAT_HOLDS) ||
                     r.id != f.id))) {
      error = "a step record cannot be read";
      return 0;
    }
    auto it = by_id.find(f.id);
    if (it == by_id.end()) {
      error = "a step record names step " + f.id + ", which the job does not hold";
      return 0;
    }
    Step* st = it->second;
    st->set_state(f.state);
    st->set_dispatchTime(f.dispatch_time);
    st->set_exitCode(f.exit_code);
    st->set_flag_word(static_cast<uint32_t>(f.flags));
    st->stepVars().set_user_priority(f.priority);
    place_step(*st, machines, placement);
    // A record without a run changes the step alone; a run already held for it stays.
    if (!has_run) continue;
    if (SpooledStep* run = step(f.id)) *run = std::move(r);
    else steps.push_back(std::move(r));
  }
  return 1;
}

// Gives back the reference that decode took under the same name. A job put in by other means needs
// such a reference too.
SpooledJob::~SpooledJob() {
  if (job) job->rel_ref("SpooledJob");
}

// The order of the calls must match decode. Members are copied first because this method is const
// and routing takes changeable references.
int SpooledJob::encode(std::string& bytes) const {
  if (!job) return 0;
  VtStream s;
  s.encode();
  int32_t format = SPOOL_FORMAT, n = number, u = uid, g = gid;
  std::string o = owner, fn = file_name, ft = file_text, mp = monitor_program,
              ma = monitor_argument, cl = cluster_list, co = cluster_option;
  if (!s.route(format) || !s.route(n) || !s.route(u) || !s.route(g) || !route_text(s, o) ||
      !s.route(*job) || !route_text(s, fn) || !route_text(s, ft) || !route_text(s, mp) ||
      !route_text(s, ma) || !route_text(s, cl) || !route_text(s, co))
    return 0;
  std::vector<SpooledStep> runs = steps;
  if (!route_runs(s, runs, SPOOL_FORMAT) || !s.endofrecord(1)) return 0;
  bytes.assign(s.buffer().data(), s.buffer().size());
  return 1;
}

// Fills this object from a job file of any known form. After a failure the members read so far
// keep their new values, so the object should be discarded, as readAll does.
int SpooledJob::decode(const char* data, size_t len, std::string& error) {
  VtStream s(data, len);
  s.decode();
  int32_t format = 0;
  if (!s.skiprecord() || !s.route(format)) {
    error = "it holds no record";
    return 0;
  }
  if (format != SPOOL_FORMAT && format != SPOOL_FORMAT_HOLDS && format != SPOOL_FORMAT_RUNS &&
      format != SPOOL_FORMAT_JOB) {
    error = "its form " + std::to_string(format) + " is not known";
    return 0;
  }
  if (!s.route(number) || !s.route(uid) || !s.route(gid) || !route_text(s, owner)) {
    error = "its owner cannot be read";
    return 0;
  }
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || !e) {
    error = "its job record cannot be read";
    return 0;
  }
  // The stream decides what kind of element is built, so the type is checked, and an element that
  // is no job is discarded rather than leaked.
  Job* j = dynamic_cast<Job*>(e);
  if (!j) {
    Context::discard(e);
    error = "it holds no job record";
    return 0;
  }
  if (job) job->rel_ref("SpooledJob");
  job = j;
  job->get_ref("SpooledJob");
  if (!route_text(s, file_name) || !route_text(s, file_text) || !route_text(s, monitor_program) ||
      !route_text(s, monitor_argument) || !route_text(s, cluster_list) ||
      !route_text(s, cluster_option)) {
    error = "its submission cannot be read";
    return 0;
  }
  // The index and the finished stretch describe the old runs and must be reset with them. A file
  // of form 1 has no runs and leaves steps empty.
  steps.clear();
  _run_at.clear();
  _indexed = 0;
  _done_prefix = 0;
  if (format != SPOOL_FORMAT_JOB && !route_runs(s, steps, format)) {
    error = "the runs of its steps cannot be read";
    return 0;
  }
  // The owner is needed later: a schedd running as root gives the job's file to this uid.
  if (uid < 0 || owner.empty()) {
    error = "it names no owner";
    return 0;
  }
  return 1;
}

std::string ScheddSpool::jobPath(int32_t number) const {
  return _dir + "/" + JOB_PREFIX + std::to_string(number);
}

// Returns 0 when the directory can be used, else -1 with the reason. A symbolic link to a
// directory passes, because stat follows it.
int ScheddSpool::check(std::string& error) const {
  if (_dir.empty()) {
    error = "no spool directory is configured (SPOOL)";
    return -1;
  }
  struct stat st;
  if (::stat(_dir.c_str(), &st) != 0) {
    error = "the spool directory " + _dir + " cannot be used: " + errtext(errno);
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = "the spool directory " + _dir + " is not a directory";
    return -1;
  }
  if (st.st_uid != geteuid()) {
    error = "the spool directory " + _dir + " belongs to uid " + std::to_string(st.st_uid) +
            ", not to this daemon's uid " + std::to_string(geteuid());
    return -1;
  }
  return 0;
}

// Gives the next job number, 1 when there is no file yet, or -1 with the reason when there is one
// that makes no sense.
int32_t ScheddSpool::readNextNumber(std::string& error) const {
  std::string path = _dir + "/" + NEXT_NUMBER_FILE, text, why;
  struct stat st;
  // lstat does not follow links, so a link leading nowhere does not pass for a missing file; it
  // goes on to readWhole, which refuses links.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return 1;
  if (ScheddSpool::readWhole(path, 64, text, why) != 0) {
    error = "the job number file " + path + " cannot be read: " + why;
    return -1;
  }
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  // The digits must end at a newline or at the end of the text: "12\n" gives 12, while "12x", "0"
  // and an empty file are refused. The upper limit is the largest number that job_number_of
  // accepts.
  if (errno != 0 || end == text.c_str() || (*end != '\n' && *end != '\0') || v < 1 ||
      v > 999999999) {
    error = "the job number file " + path + " holds no job number";
    return -1;
  }
  return static_cast<int32_t>(v);
}

// The mark is the file's mere presence; its content is not read. An error other than absence gives
// -1, so that it is not mistaken for "not drained".
int ScheddSpool::readDrained(std::string& error) const {
  std::string path = _dir + "/" + DRAINED_FILE;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return 1;
  if (errno == ENOENT) return 0;
  error = "the drained mark " + path + " cannot be looked at: " + errtext(errno);
  return -1;
}

// Waits until the change is on disk. The synced flag makes the removal of the mark sync the
// directory as well, which a removal does not do by default.
int ScheddSpool::writeDrained(bool drained, std::string& error) {
  Store s;
  s.kind = drained ? FILE : REMOVE;
  s.synced = true;
  if (drained) s.bytes = "drained\n";
  return waitFor(queue(DRAINED_FILE, std::move(s)), error);
}

ScheddSpool::~ScheddSpool() { stopWriter(); }

// What is already queued is still written, since a writer returns only when nothing is pending.
// The threads are moved out under the lock but joined without it, because they need that lock to
// finish.
void ScheddSpool::stopWriter() {
  std::thread records, files;
  {
    MutexGuard g(_queue_lock);
    _stopping = true;
    records.swap(_record_writer);
    files.swap(_file_writer);
  }
  _record_work.notify_all();
  _file_work.notify_all();
  if (records.joinable()) records.join();
  if (files.joinable()) files.join();
}

// The function runs on a writer thread without the queue lock, after each batch, failed ones
// included. Both writers may call it at the same time.
void ScheddSpool::setBatchEnded(std::function<void()> f) {
  MutexGuard g(_queue_lock);
  _batch_ended = std::move(f);
}

// Puts a store among the pending ones and returns its ticket. Whole files and removals go to the
// file writer, records and step changes to the journal writer. A step change is keyed by file
// name, newline and step id, so that changes of different steps do not replace each other.
ScheddSpool::Ticket ScheddSpool::queue(const std::string& name, Store store) {
  MutexGuard g(_queue_lock);
  Ticket t = ++_last;
  _outstanding.insert(t);
  // A record of a file not yet written goes with it, written in full.
  auto file = _pending_files.find(name);
  bool as_file = store.kind == FILE || store.kind == REMOVE ||
                 (store.kind == RECORD && file != _pending_files.end() && file->second.kind == FILE);
  // The flag of a new job moves along, so that commitFiles still removes the file if the directory
  // cannot be synced.
  if (as_file && store.kind == RECORD) {
    store.kind = FILE;
    store.fresh = file->second.fresh;
  }
  std::map<std::string, Store>& pending = as_file ? _pending_files : _pending_records;
  if (store.kind == RECORD || store.kind == FILE) {
    // The whole content holds every step change queued before it.
    std::string from = name + "\n";
    // The newline in the key keeps job numbers apart: "job.7\n" is a prefix of the keys of job 7's
    // steps but not of those of job 70. The tickets move to the new store, so whoever waits for a
    // dropped step change gets this store's result.
    auto step = _pending_records.lower_bound(from);
    while (step != _pending_records.end() && step->first.compare(0, from.size(), from) == 0) {
      store.tickets.insert(store.tickets.end(), step->second.tickets.begin(),
                           step->second.tickets.end());
      step = _pending_records.erase(step);
    }
  }
  auto it = pending.find(name);
  if (it != pending.end()) {
    // Not begun yet: the later store stands for both.
    store.tickets.insert(store.tickets.begin(), it->second.tickets.begin(), it->second.tickets.end());
    it->second = std::move(store);
  } else {
    it = pending.emplace(name, std::move(store)).first;
  }
  it->second.tickets.push_back(t);
  // Each writer is started by the first store queued, under the lock, so there is one of each
  // kind.
  if (!_record_writer.joinable()) _record_writer = std::thread([this] { writerMain(true); });
  if (!_file_writer.joinable()) _file_writer = std::thread([this] { writerMain(false); });
  (as_file ? _file_work : _record_work).notify_one();
  return t;
}

// Travels as a journal record; the number's own file is brought up to date when the journal is
// folded.
ScheddSpool::Ticket ScheddSpool::queueNextNumber(int32_t next) {
  Store s;
  s.kind = RECORD;
  s.bytes = std::to_string(next) + "\n";
  return queue(NEXT_NUMBER_FILE, std::move(s));
}

ScheddSpool::Ticket ScheddSpool::queueJob(const SpooledJob& job, std::string& error) {
  return queueJobAs(FILE, job, error);
}

// Normally goes to the journal as the job's whole content. If the job's file is still pending,
// queue turns it into that file's new content.
ScheddSpool::Ticket ScheddSpool::queueUpdate(const SpooledJob& job, std::string& error) {
  return queueJobAs(RECORD, job, error);
}

// Queues the change of one step, which is much less to write than the whole job. A return of 0
// means that nothing was queued.
ScheddSpool::Ticket ScheddSpool::queueStep(const SpooledJob& job, const Step& step,
                                           const SpooledStep* run, std::string& error) {
  std::string name = JOB_PREFIX + std::to_string(job.number);
  bool file_queued = false;
  {
    MutexGuard g(_queue_lock);
    auto file = _pending_files.find(name);
    file_queued = file != _pending_files.end() && file->second.kind == FILE;
  }
  // A step change cannot be merged into a pending file, so the whole job is encoded instead.
  // Should the writer take that file after the lock is released, the whole content simply goes to
  // the journal.
  if (file_queued) return queueJobAs(RECORD, job, error);
  Store s;
  s.kind = STEP;
  if (!SpooledJob::encodeStep(step, run, s.bytes)) {
    error = "the step cannot be encoded";
    return 0;
  }
  if (geteuid() == 0) {
    s.uid = static_cast<uid_t>(job.uid);
    s.gid = static_cast<gid_t>(job.gid);
  }
  return queue(name + "\n" + step.id().c_str(), std::move(s));
}

ScheddSpool::Ticket ScheddSpool::queueJobAs(Kind kind, const SpooledJob& job, std::string& error) {
  Store s;
  s.kind = kind;
  s.fresh = kind == FILE;
  if (!job.encode(s.bytes)) {
    error = "the job cannot be encoded";
    return 0;
  }
  // Root gives the file to the job's owner; any other schedd keeps it its own.
  if (geteuid() == 0) {
    s.uid = static_cast<uid_t>(job.uid);
    s.gid = static_cast<gid_t>(job.gid);
  }
  return queue(JOB_PREFIX + std::to_string(job.number), std::move(s));
}

// The ticket ends when the file is unlinked, which may be before the directory is synced;
// removeJob is the variant that asks for the sync.
ScheddSpool::Ticket ScheddSpool::queueRemoval(int32_t number) {
  Store s;
  s.kind = REMOVE;
  return queue(JOB_PREFIX + std::to_string(number), std::move(s));
}

// Replaces the named file as a whole. Of several contents queued before the writer gets to them,
// just the last reaches the disk, and all their tickets share its result.
ScheddSpool::Ticket ScheddSpool::queueFile(const std::string& name, std::string bytes) {
  Store s;
  s.kind = FILE;
  s.bytes = std::move(bytes);
  return queue(name, std::move(s));
}

ScheddSpool::Ticket ScheddSpool::queueFileRemoval(const std::string& name) {
  Store s;
  s.kind = REMOVE;
  s.synced = true;
  return queue(name, std::move(s));
}

// Names come in directory order, without temporaries. A directory that cannot be opened gives an
// empty list.
std::vector<std::string> ScheddSpool::namesWithPrefix(const std::string& prefix) const {
  std::vector<std::string> out;
  DIR* d = ::opendir(_dir.c_str());
  if (!d) return out;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0 && !ends_with(name, TEMP_SUFFIX))
      out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// The newest ticket given out; passed to durable, it asks about everything queued so far.
ScheddSpool::Ticket ScheddSpool::queued() {
  MutexGuard g(_queue_lock);
  return _last;
}

// True once this ticket and all earlier ones have ended. The two writers end tickets out of order,
// so the smallest outstanding one decides: with 5 and 7 outstanding, ticket 6 is not yet reported
// although it has ended. A failed ticket has ended too; its error comes from waitFor.
bool ScheddSpool::durable(Ticket ticket) {
  MutexGuard g(_queue_lock);
  return _outstanding.empty() || *_outstanding.begin() > ticket;
}

// Blocks until the ticket's batch has ended. An error is handed out once and then forgotten, so a
// second call for the same ticket returns 0.
int ScheddSpool::waitFor(Ticket ticket, std::string& error) {
  MutexGuard g(_queue_lock);
  while (_outstanding.count(ticket) != 0) Thread::wait(_ended, _queue_lock);
  auto it = _failed.find(ticket);
  if (it == _failed.end()) return 0;
  error = it->second;
  _failed.erase(it);
  return -1;
}

int ScheddSpool::writeJob(const SpooledJob& job, std::string& error) {
  Ticket t = queueJob(job, error);
  // Ticket 0 means that encoding failed and error is already set. It must not reach waitFor, which
  // would find it neither outstanding nor failed and report success.
  return t == 0 ? -1 : waitFor(t, error);
}

int ScheddSpool::updateJob(const SpooledJob& job, std::string& error) {
  Ticket t = queueUpdate(job, error);
  return t == 0 ? -1 : waitFor(t, error);
}

int ScheddSpool::updateStep(const SpooledJob& job, const Step& step, const SpooledStep* run,
                            std::string& error) {
  Ticket t = queueStep(job, step, run, error);
  return t == 0 ? -1 : waitFor(t, error);
}

// fdatasync leaves out metadata such as times but still writes a changed file size, which is
// needed to read the data back. The target tells an override what kind of file is being synced.
int ScheddSpool::syncData(int fd, SyncTarget target) {
  return target == SYNC_DIRECTORY ? fsync(fd) : fdatasync(fd);
}

// Keeps the latest state of one file since the journal was last emptied. Whole content makes the
// step changes before it obsolete; a repeated change of a step replaces its earlier one in place.
// Changes a, b, a2, where a2 is step a again, leave a2 and b, and a whole record then leaves
// neither.
void ScheddSpool::Journaled::take(Kind kind, const std::string& step, std::string content,
                                  uid_t u, gid_t g) {
  uid = u;
  gid = g;
  if (kind != STEP) {
    whole = true;
    bytes = std::move(content);
    steps.clear();
    step_at.clear();
    return;
  }
  auto it = step_at.find(step);
  if (it != step_at.end()) {
    steps[it->second].second = std::move(content);
    return;
  }
  step_at.emplace(step, steps.size());
  steps.emplace_back(step, std::move(content));
}

// Waits until the removal is on disk. The reason of a failure is not returned here, but the writer
// logs it.
int ScheddSpool::removeJob(int32_t number) {
  Store s;
  s.kind = REMOVE;
  s.synced = true;
  std::string error;
  return waitFor(queue(JOB_PREFIX + std::to_string(number), std::move(s)), error);
}

// The loop of both writer threads. Nothing orders a journal batch against a file batch, so a
// caller that needs one before the other must wait for the first ticket.
void ScheddSpool::writerMain(bool records) {
  // Failed tickets nobody waits for are forgotten past this many.
  constexpr size_t MAX_FAILED = 4096;
  std::map<std::string, Store>& pending = records ? _pending_records : _pending_files;
  std::condition_variable_any& work = records ? _record_work : _file_work;
  for (;;) {
    std::map<std::string, Store> batch;
    {
      MutexGuard g(_queue_lock);
      while (pending.empty() && !_stopping) work.wait(_queue_lock);
      if (pending.empty()) return;
      // Takes everything pending at once. What is queued while this batch is written gathers into
      // the next one, so many changes share one sync.
      batch.swap(pending);
    }
    if (records) {
      commitRecords(batch);
    } else {
      // The journal writer also calls commitFiles when it folds the journal. The lock keeps the
      // two from working on the same temporary.
      MutexGuard f(_files_lock);
      commitFiles(batch);
    }
    std::function<void()> ended;
    {
      MutexGuard g(_queue_lock);
      for (auto& [name, store] : batch) {
        // Tickets end and their errors are entered under one lock, so a waiter never sees a ticket
        // ended before its error is there.
        for (Ticket t : store.tickets) _outstanding.erase(t);
        if (store.error.empty()) continue;
        size_t cut = name.find('\n');
        dprintfx(D_ALWAYS, "Spool file %s/%s cannot be %s%s%s: %s.\n", _dir.c_str(),
                 name.substr(0, cut).c_str(), store.kind == REMOVE ? "removed" : "written",
                 cut == std::string::npos ? "" : " (the change of step ",
                 cut == std::string::npos ? "" : (name.substr(cut + 1) + ")").c_str(),
                 store.error.c_str());
        for (Ticket t : store.tickets) _failed[t] = store.error;
      }
      while (_failed.size() > MAX_FAILED) _failed.erase(_failed.begin());
      _ended.notify_all();
      ended = _batch_ended;
    }
    // Called with no lock held, so the function may itself queue stores.
    if (ended) ended();
    // From here on it is the journal writer alone that works on _journaled, the journal's size and
    // the next fold point, so these need no lock of their own.
    if (!records) continue;
    for (auto& [name, store] : batch) {
      // Records that failed are not in the journal and must not reach the files through a fold.
      if (!store.error.empty() || (store.kind != RECORD && store.kind != STEP)) continue;
      size_t cut = name.find('\n');
      std::string file = name.substr(0, cut);
      std::string step = cut == std::string::npos ? std::string() : name.substr(cut + 1);
      _journaled[file].take(store.kind, step, std::move(store.bytes), store.uid, store.gid);
    }
    if (_journal_size > _fold_at) {
      std::string error;
      MutexGuard f(_files_lock);
      if (checkpoint(_journaled, error) == 0) {
        _fold_at = JOURNAL_LIMIT;
      } else {
        // Tried again once it has grown by as much again.
        _fold_at = _journal_size + JOURNAL_LIMIT;
        dprintfx(D_ALWAYS, "Spool journal %s/%s cannot be emptied: %s; it grows on.\n",
                 _dir.c_str(), JOURNAL_FILE, error.c_str());
      }
    }
  }
}

// Writes the state gathered from the journal into the files, then empties the journal. The order
// matters: a crash between the two leaves records that are applied again with the same result,
// whereas emptying first could lose them. On failure both the journal and the gathered state are
// kept.
int ScheddSpool::checkpoint(std::map<std::string, Journaled>& last, std::string& error) {
  std::map<std::string, Store> batch;
  for (auto& [name, store] : last) {
    struct stat st;
    bool exists = ::lstat((_dir + "/" + name).c_str(), &st) == 0;
    // A job's record outlives its file when the job has left the spool since.
    if (!exists && name != NEXT_NUMBER_FILE) continue;
    Store s;
    s.bytes = store.bytes;
    if (!store.steps.empty()) {
      // Its step records on the last whole content, else on the file.
      std::string why;
      if (!store.whole && ScheddSpool::readWhole(_dir + "/" + name, MAX_FILE, s.bytes, why) != 0) {
        dprintfx(D_ALWAYS, "Spool file %s/%s cannot be read (%s); the changes of its steps in "
                 "the journal are dropped.\n", _dir.c_str(), name.c_str(), why.c_str());
        continue;
      }
      SpooledJob job;
      std::vector<std::string> records;
      records.reserve(store.steps.size());
      for (const auto& [id, bytes] : store.steps) records.push_back(bytes);
      // Decoding, applying and encoding again also brings a file of an older form to the current
      // one.
      if (!job.decode(s.bytes.data(), s.bytes.size(), why) || !job.applySteps(records, why) ||
          !job.encode(s.bytes)) {
        // It is moved aside when the spool is read back.
        dprintfx(D_ALWAYS, "Spool file %s/%s cannot take the changes of its steps in the "
                 "journal (%s); they are dropped.\n", _dir.c_str(), name.c_str(), why.c_str());
        continue;
      }
    }
    s.uid = store.uid;
    s.gid = store.gid;
    // Root keeps the owner of a file read back.
    if (exists && geteuid() == 0 && s.uid == static_cast<uid_t>(-1)) {
      s.uid = st.st_uid;
      s.gid = st.st_gid;
    }
    batch.emplace(name, std::move(s));
  }
  commitFiles(batch);
  for (auto& [name, store] : batch)
    if (!store.error.empty()) {
      error = name + ": " + store.error;
      return -1;
    }
  // Reached only when every file is in place. The gathered state goes first, as the files now hold
  // it.
  last.clear();
  std::string path = _dir + "/" + JOURNAL_FILE;
  // The writer's open descriptor is used if there is one; during a replay there is none, and the
  // journal is opened just for this. Only a descriptor opened here is closed again below.
  int fd = _journal_fd >= 0 ? _journal_fd
                            : ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return 0;
  // The cut is synced as well, so that old records do not return after a crash and overwrite files
  // written later.
  if (fd < 0 || ftruncate(fd, 0) != 0 || syncData(fd, SYNC_JOURNAL) != 0) {
    error = "cannot empty " + path + ": " + errtext(errno);
    if (fd >= 0 && fd != _journal_fd) ::close(fd);
    return -1;
  }
  if (fd != _journal_fd) ::close(fd);
  _journal_size = 0;
  return 0;
}

// Brings the files up to date from the journal found at the start. It must run before anything is
// queued, since it empties the journal and resets its size without a lock against the writer. A
// missing journal is no error.
int ScheddSpool::replayJournal(std::string& error) {
  std::string path = _dir + "/" + JOURNAL_FILE, bytes, why;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return 0;
  if (ScheddSpool::readWhole(path, 4 * MAX_FILE, bytes, why) != 0) {
    error = "the spool journal " + path + " cannot be read: " + why;
    return -1;
  }
  std::map<std::string, Journaled> last;
  size_t at = 0;
  while (at + RECORD_HEADER <= bytes.size()) {
    uint32_t magic = word_at(bytes, at), n = word_at(bytes, at + 4), d = word_at(bytes, at + 8);
    // The loop's condition guarantees a full header, so the subtraction cannot wrap, and the
    // lengths are bounded before they are used. The first record that does not fit ends the
    // reading, because the start of the next one cannot be known.
    if ((magic != RECORD_MAGIC && magic != STEP_MAGIC) || n == 0 || n > MAX_RECORD_NAME ||
        d > MAX_FILE || bytes.size() - at - RECORD_HEADER < static_cast<size_t>(n) + d)
      break;
    std::string name = bytes.substr(at + RECORD_HEADER, n);
    std::string content = bytes.substr(at + RECORD_HEADER + n, d);
    if (crc32_of(name, content) != word_at(bytes, at + 12)) break;
    at += RECORD_HEADER + n + d;
    if (magic == RECORD_MAGIC) {
      // The journal holds no owner, so -1 is entered and checkpoint, when root, takes the owner
      // from the existing file.
      last[name].take(RECORD, std::string(), std::move(content), static_cast<uid_t>(-1),
                      static_cast<gid_t>(-1));
      continue;
    }
    // The step's id, to keep only its last record.
    VtStream s(content.data(), content.size());
    s.decode();
    int32_t format = 0;
    StepFields f;
    // A record whose id cannot be read is kept under an empty id, so that applySteps meets it and
    // refuses the job's step changes instead of passing over a gap.
    if (!s.skiprecord() || !s.route(format) || !f.route(s)) f.id.clear();
    last[name].take(STEP, f.id, std::move(content), static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  }
  if (at < bytes.size())
    dprintfx(D_ALWAYS, "Spool journal %s: the record at byte %zu is torn; the %zu bytes from "
             "there are dropped (their batch never ended).\n", path.c_str(), at,
             bytes.size() - at);
  // Only job files and the number file are brought up to date this way; records of other names are
  // dropped.
  for (auto it = last.begin(); it != last.end();) {
    if (job_number_of(it->first.c_str()) != 0 || it->first == NEXT_NUMBER_FILE) ++it;
    else it = last.erase(it);
  }
  // Counted now, because checkpoint empties the map.
  size_t files = last.size();
  if (checkpoint(last, why) != 0) {
    error = "the spool journal " + path + " cannot be replayed: " + why;
    return -1;
  }
  dprintfx(D_ALWAYS, "Spool journal %s replayed: %zu files brought up to date.\n", path.c_str(),
           files);
  return 0;
}

// Appends the batch to the journal with one sync for all its records, which therefore succeed or
// fail together.
void ScheddSpool::commitRecords(std::map<std::string, Store>& batch) {
  std::string records;
  for (auto& [name, s] : batch) {
    if (s.kind == RECORD) append_record(records, RECORD_MAGIC, name, s.bytes);
    // Only the file name goes into the record's name; the step's id is in the content.
    if (s.kind == STEP) append_record(records, STEP_MAGIC, name.substr(0, name.find('\n')), s.bytes);
  }
  if (records.empty()) return;
  std::string path = _dir + "/" + JOURNAL_FILE, error;
  if (_journal_broken) {
    error = "its end could not be cut back after a failed write";
  } else {
    if (_journal_fd < 0) {
      // Opened once and kept. O_APPEND makes each write go to the current end, also after the
      // journal has been emptied or cut back through truncation. The size found is the point to
      // cut back to.
      _journal_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
      struct stat st;
      if (_journal_fd >= 0 && fstat(_journal_fd, &st) == 0) _journal_size = static_cast<size_t>(st.st_size);
    }
    size_t off = 0;
    while (_journal_fd >= 0 && off < records.size()) {
      ssize_t w = ::write(_journal_fd, records.data() + off, records.size() - off);
      // A short write goes on from where it stopped, and an interrupted one is repeated.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    if (_journal_fd < 0 || off < records.size())
      error = "cannot write " + path + ": " + errtext(errno);
    else if (syncData(_journal_fd, SYNC_JOURNAL) != 0)
      error = "cannot sync " + path + ": " + errtext(errno);
    // After a failure the journal is cut back to its last good size, so that records whose callers
    // were told of an error are not replayed later.
    if (error.empty()) {
      _journal_size += records.size();
    } else if (_journal_fd >= 0 && ftruncate(_journal_fd, static_cast<off_t>(_journal_size)) != 0) {
      // A torn tail would hide every later record: no record is written after it.
      _journal_broken = true;
    }
  }
  for (auto& [name, s] : batch)
    if (s.kind == RECORD || s.kind == STEP) s.error = error;
}

// Replaces files so that after a crash each holds its old or its new content, never a mixture:
// temporaries are written, then synced, then renamed, and the directory is synced last. A store
// that fails keeps its own error and drops out, while the others go on.
void ScheddSpool::commitFiles(std::map<std::string, Store>& batch) {
  auto temp_of = [this](const std::string& name) { return _dir + "/" + name + TEMP_SUFFIX; };
  // Must be called right after the failing call, since it reads errno before it closes and removes
  // the temporary.
  auto fail = [&](const std::string& name, Store& s, const std::string& what) {
    s.error = what + " " + temp_of(name) + ": " + errtext(errno);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    ::unlink(temp_of(name).c_str());
  };
  // Every temporary is written and its write-back started, then each is synced: the
  // file system commits their allocations together.
  for (auto& [name, s] : batch) {
    if (s.kind != FILE) continue;
    std::string temp = temp_of(name);
    ::unlink(temp.c_str());   // a leftover of a crash
    s.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (s.fd < 0) {
      fail(name, s, "cannot create");
      continue;
    }
    // The mode given to open is reduced by the process's umask; this sets it exactly.
    if (fchmod(s.fd, 0600) != 0) {
      fail(name, s, "cannot set the mode of");
      continue;
    }
    // An id of -1 is left unchanged by fchown, so a store without an owner skips the call.
    if ((s.uid != static_cast<uid_t>(-1) || s.gid != static_cast<gid_t>(-1)) &&
        fchown(s.fd, s.uid, s.gid) != 0) {
      fail(name, s, "cannot give the owner to");
      continue;
    }
    size_t off = 0;
    while (off < s.bytes.size()) {
      ssize_t w = ::write(s.fd, s.bytes.data() + off, s.bytes.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    if (off < s.bytes.size()) {
      fail(name, s, "cannot write");
      continue;
    }
    // Only starts the write-back, with a length of 0 meaning up to the file's end. Its result is
    // not needed, as the sync below is what counts.
    sync_file_range(s.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  onBatch(TEMPORARIES_WRITTEN);
  for (auto& [name, s] : batch) {
    if (s.fd < 0) continue;
    if (syncData(s.fd, SYNC_FILE) != 0) {
      fail(name, s, "cannot sync");
      continue;
    }
    if (::close(s.fd) != 0) {
      // On Linux the descriptor is gone even when close reports an error, so it is cleared before
      // fail could close it again.
      s.fd = -1;
      fail(name, s, "cannot close");
      continue;
    }
    s.fd = -1;
  }
  onBatch(TEMPORARIES_SYNCED);
  bool changed = false;
  for (auto& [name, s] : batch) {
    if (!s.error.empty() || s.kind == RECORD || s.kind == STEP) continue;
    std::string path = _dir + "/" + name;
    // A file already missing counts as removed. With synced set the directory is synced even then,
    // which also covers an earlier removal not yet on disk.
    if (s.kind == REMOVE) {
      // Not synced by itself unless waited for: a removal lost in a crash brings the job
      // back with its end to report again, or with every step done, and it leaves at the start.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        s.error = "cannot remove " + path + ": " + errtext(errno);
      else if (s.synced)
        changed = true;
      continue;
    }
    if (::rename(temp_of(name).c_str(), path.c_str()) != 0) {
      s.error = "cannot rename " + temp_of(name) + " to " + path + ": " + errtext(errno);
      ::unlink(temp_of(name).c_str());
      continue;
    }
    changed = true;
  }
  onBatch(RENAMED);
  // With no rename and no synced removal there is nothing in the directory worth a sync.
  if (!changed) return;
  int dfd = ::open(_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || syncData(dfd, SYNC_DIRECTORY) != 0) {
    std::string why = "cannot sync the directory " + _dir + ": " + errtext(errno);
    for (auto& [name, s] : batch) {
      // Without the directory sync no rename of the batch is known to last, so every store that
      // had succeeded so far gets the error.
      if (!s.error.empty() || s.kind == RECORD || s.kind == STEP) continue;
      s.error = why;
      // A new job's file that is not known to be on disk goes again: its submission is
      // refused, and it must not come back at a restart.
      if (s.kind == FILE && s.fresh) ::unlink((_dir + "/" + name).c_str());
    }
  }
  if (dfd >= 0) ::close(dfd);
}

// Keeps an unreadable file for inspection instead of deleting it. A failure here is only logged,
// and the file then stays where it is.
void ScheddSpool::moveAside(const std::string& name, const std::string& why) const {
  std::string bad = _dir + "/" + BAD_DIRECTORY;
  if (::mkdir(bad.c_str(), 0700) != 0 && errno != EEXIST) {
    dprintfx(D_ALWAYS, "Spool file %s/%s cannot be read (%s) and cannot be moved aside: %s.\n",
             _dir.c_str(), name.c_str(), why.c_str(), errtext(errno).c_str());
    return;
  }
  // If the name is taken, a number is appended: job.7, then job.7.1, then job.7.2.
  std::string to = bad + "/" + name;
  struct stat st;
  // An earlier file of that name stays as it is.
  for (int n = 1; ::lstat(to.c_str(), &st) == 0 && n < 1000; ++n)
    to = bad + "/" + name + "." + std::to_string(n);
  if (::rename((_dir + "/" + name).c_str(), to.c_str()) != 0) {
    dprintfx(D_ALWAYS, "Spool file %s/%s cannot be read (%s) and cannot be moved aside: %s.\n",
             _dir.c_str(), name.c_str(), why.c_str(), errtext(errno).c_str());
    return;
  }
  dprintfx(D_ALWAYS, "Spool file %s/%s cannot be read (%s); it is moved to %s.\n", _dir.c_str(),
           name.c_str(), why.c_str(), to.c_str());
}

// Adds each readable job to the list and returns the highest number seen, counting files that are
// moved aside, so that a caller can stay above it. 0 means no job files or an unreadable
// directory.
int32_t ScheddSpool::readAll(UiList<SpooledJob>& jobs) const {
  DIR* d = ::opendir(_dir.c_str());
  if (!d) {
    dprintfx(D_ALWAYS, "The spool directory %s cannot be read: %s.\n", _dir.c_str(),
             errtext(errno).c_str());
    return 0;
  }
  // All names are read first, because the loop below removes and renames entries, and readdir
  // makes no promise about entries changed while it runs.
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) names.push_back(ent->d_name);
  ::closedir(d);
  int32_t highest = 0;
  for (const std::string& name : names) {
    if (ends_with(name, TEMP_SUFFIX)) {
      // Never renamed into place: its submission was not answered as queued.
      ::unlink((_dir + "/" + name).c_str());
      dprintfx(D_ALWAYS, "Spool file %s/%s was left half written; it is removed.\n", _dir.c_str(),
               name.c_str());
      continue;
    }
    int32_t number = job_number_of(name.c_str());
    if (number == 0) continue;
    // A file that cannot be read still holds a number that was given out.
    if (number > highest) highest = number;
    std::string bytes, why;
    if (ScheddSpool::readWhole(_dir + "/" + name, MAX_FILE, bytes, why) != 0) {
      moveAside(name, why);
      continue;
    }
    SpooledJob* job = new SpooledJob();
    if (!job->decode(bytes.data(), bytes.size(), why)) {
      delete job;
      moveAside(name, why);
      continue;
    }
    // The number in the content must match the file name, since later updates and removals build
    // the name from the job's number.
    if (job->number != number) {
      why = "it holds job number " + std::to_string(job->number);
      delete job;
      moveAside(name, why);
      continue;
    }
    jobs.insert_last(job);
  }
  return highest;
}

// Reads a regular file of at most bound bytes. Returns 0, -2 when the file does not exist, or -1
// for any other failure.
int ScheddSpool::readWhole(const std::string& path, size_t bound, std::string& out, std::string& error) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the check for a regular file
  // then refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved because building the message may change errno before the return value is chosen.
    const int err = errno;
    error = "cannot open it: " + errtext(err);
    return err == ENOENT ? -2 : -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "it is not a regular file";
    return -1;
  }
  if (static_cast<size_t>(st.st_size) > bound) {
    ::close(fd);
    error = "it is larger than " + std::to_string(bound) + " bytes";
    return -1;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error = "cannot read it: " + errtext(errno);
      ::close(fd);
      return -1;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
    // Checked again while reading, as the file may have grown since fstat.
    if (out.size() > bound) {
      error = "it is larger than " + std::to_string(bound) + " bytes";
      ::close(fd);
      return -1;
    }
  }
  ::close(fd);
  return 0;
}
