// The reread's SYSPRIO reset of many steps at once. A reset changes no step's membership of
// an index or record, only its keys and so the order of the indexes that hold it: the new
// keys are worked out on copies (the user's order and its key exchanges replayed per user
// class record in the order the step-by-step reset takes the steps), written back, and each
// changed index put in order in one sort. Steps whose filing does more than that go the
// step-by-step way.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/Orderings.h"
#include "cm/queues/Rebalance.h"
#include "cm/queues/UserRec.h"
#include "model/Job.h"
#include "model/StepVars.h"
#include "sync/Clock.h"

namespace {

// A user class record with more steps goes the step-by-step way: its replay moves
// elements of a flat array.
constexpr size_t MAX_REPLAYED = 4096;

// A step's keys, copied while its record is in the cache.
struct Keys {
  cmStep* s;
  AuxClassRec* uc;
  int32_t value;        // the expression's value under the configuration in force
  int32_t sysprio;      // step_prio_compare's SYSPRIO
  int32_t previous;
  int32_t evaluated;    // newSysprio: step_uprio_compare's SYSPRIO
  int32_t queue_date;
  uint32_t sequence;
  int32_t user_priority;
  int32_t job_date;
  uint32_t id_rank;     // the step identifier's place among its record's steps
  uint32_t record;      // its class-user record among those seen
  bool favored_job, favored_user, fixed, plain, touched;
  bool rescan;          // RESCAN_DUE: filing stamps the step
  bool idle_marks;      // some mark filing clears is set (deferral, machines, exit code, ...)
  bool positioned;      // a waiting-queue position is set
};

bool favored_user(cmStep* s) { return s->_user_rec && (s->_user_rec->rec_flags & UserRec::FAVORED); }

// step_prio_compare on copies, as one pair of unsigned words.
struct PrioKey {
  uint64_t high, low;
  static PrioKey of(const Keys& k) {
    uint64_t prio = ~(static_cast<uint32_t>(k.sysprio) ^ 0x80000000u) & 0xffffffffu;
    uint64_t date = static_cast<uint32_t>(k.queue_date) ^ 0x80000000u;
    return PrioKey{(k.favored_job ? 0ull : 1ull) << 33 | (k.favored_user ? 0ull : 1ull) << 32 | prio,
                   date << 32 | k.sequence};
  }
  bool operator<(const PrioKey& o) const { return high != o.high ? high < o.high : low < o.low; }
};

// a is before b in step order.
bool before(const Keys& a, const Keys& b) { return PrioKey::of(a) < PrioKey::of(b); }

// step_uprio_compare on copies (the identifier by its rank).
bool uprio_less(const Keys& a, const Keys& b) {
  if (a.favored_job != b.favored_job) return a.favored_job;
  if (a.user_priority != b.user_priority) return a.user_priority > b.user_priority;
  if (a.evaluated != b.evaluated) return a.evaluated > b.evaluated;
  if (a.job_date != b.job_date) return a.job_date < b.job_date;
  return a.id_rank < b.id_rank;
}

// cm::swap_key on copies.
void swap_key(Keys& a, Keys& b) {
  if (a.fixed || b.fixed) return;
  if (a.sysprio != b.sysprio) {
    int32_t pa = a.sysprio, pb = b.sysprio;
    a.previous = pa;
    a.sysprio = pb;
    b.previous = pb;
    b.sysprio = pa;
  }
  std::swap(a.queue_date, b.queue_date);
  std::swap(a.sequence, b.sequence);
}

// A waiting step whose filing only takes it out of and puts it back into the same indexes:
// idle and queued, its schedd up, no hold, deferral, dependency or assignment, already
// eligible and filed in this state.
bool plain(cmModel* c, cmStep* s, bool any_assigned, int32_t now) {
  return s->state() == Step::IDLE && (s->queue_flags & cmStep::QUEUED_STEP) &&
         !(s->queue_flags & cmStep::KEEP_ELIGIBLE) &&
         !s->flag_is_set(cmStep::SCHEDD_DOWN | cmStep::HOLD_FLAGS | cmStep::DEPENDENCY_PENDING) &&
         s->_queued_state == Step::IDLE && s->eligible() != 0 &&
         std::max(s->stepVars().start_date(), s->_deferral_time) <= now &&
         !(s->_run_machines != nullptr && s->_run_machines[0] != nullptr) && s->_user_class_rec &&
         s->_group_class_rec && s->_class_rec && !(any_assigned && c->assigned_queue.find(s));
}

// One user class record's steps: the user's order replayed as the step-by-step reset
// leaves it, the steps taken in the order given.
struct Replay {
  std::vector<Keys>& keys;
  std::vector<uint32_t> order;   // the record's queue, in its order

  void run(const std::vector<uint32_t>& taken) {
    for (uint32_t m : taken) {
      Keys& n = keys[m];
      if (n.value == n.sysprio && n.value == n.evaluated) continue;
      size_t i = std::find(order.begin(), order.end(), m) - order.begin();
      order.erase(order.begin() + i);
      n.evaluated = n.value;
      if (n.value != n.sysprio) {
        n.previous = n.sysprio;
        n.sysprio = n.value;
      }
      n.touched = true;
      auto less = [this](uint32_t a, uint32_t b) { return uprio_less(keys[a], keys[b]); };
      bool stays = (i == 0 || less(order[i - 1], m)) && (i == order.size() || less(m, order[i]));
      size_t j = stays ? i : std::lower_bound(order.begin(), order.end(), m, less) - order.begin();
      order.insert(order.begin() + j, m);
      keep_user_order(j);
    }
  }

  // The best key travels to the earliest of the user's steps behind it (cm::add_to_user);
  // every step an exchange reaches is filed anew.
  void keep_user_order(size_t j) {
    for (size_t cur = j; cur > 0 && before(keys[order[cur]], keys[order[cur - 1]]); --cur) {
      keys[order[cur - 1]].touched = true;
      swap_key(keys[order[cur]], keys[order[cur - 1]]);
    }
    for (size_t cur = j; cur + 1 < order.size() && before(keys[order[cur + 1]], keys[order[cur]]); ++cur) {
      keys[order[cur + 1]].touched = true;
      swap_key(keys[order[cur]], keys[order[cur + 1]]);
    }
  }
};

// Where each step's keys are: an open-addressed table of step pointers, one probe for most
// look-ups and nothing allocated per step.
class StepIndex {
 public:
  explicit StepIndex(size_t n) {
    while ((size_t{1} << _bits) < 2 * n + 2) ++_bits;
    _slots.assign(size_t{1} << _bits, Slot{nullptr, 0});
  }
  void add(cmStep* s, uint32_t i) {
    size_t at = home(s);
    while (_slots[at].step) at = (at + 1) & mask();
    _slots[at] = Slot{s, i};
  }
  // The step's place, or -1.
  int64_t find(cmStep* s) const {
    for (size_t at = home(s); _slots[at].step; at = (at + 1) & mask())
      if (_slots[at].step == s) return _slots[at].index;
    return -1;
  }

 private:
  struct Slot {
    cmStep* step;
    uint32_t index;
  };
  size_t mask() const { return (size_t{1} << _bits) - 1; }
  size_t home(cmStep* s) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(s) * 0x9E3779B97F4A7C15ull) >> (64 - _bits));
  }
  int _bits = 4;
  std::vector<Slot> _slots;
};

// Writes the members of a tree back in the order given (the same members).
void refill(BT_Path& path, const std::vector<void*>& in_order) {
  BT_Path::path_t at(0, 5);
  size_t i = 0;
  for (void* e = path.locate_first(at); e != nullptr && i < in_order.size(); e = path.locate_next(at)) {
    BT_Path::PList& on = at[at.size() - 1];
    on.node->elems[on.index] = in_order[i++];
  }
}

// Puts trees ordered by step_prio_compare in the order of the keys now given. Trees of the
// same members in the same order (a class, its class-group queue and the waiting queue often
// hold the same steps) share one sort.
class Reorder {
 public:
  Reorder(const StepIndex& index, const std::vector<Keys>& keys) : _index(index), _keys(keys) {}

  void operator()(BT_Path& path) {
    std::vector<void*> members;
    members.reserve(path.tree()->count());
    BT_Path::path_t at(0, 5);
    for (void* e = path.locate_first(at); e != nullptr; e = path.locate_next(at)) members.push_back(e);
    if (members != _members) {
      _members = std::move(members);
      sort();
    }
    if (_changed) refill(path, _in_order);
  }

 private:
  void sort() {
    std::vector<std::pair<PrioKey, void*>> keyed;
    keyed.reserve(_members.size());
    for (void* e : _members) {
      cmStep* s = static_cast<cmStep*>(e);
      int64_t at = _index.find(s);
      Keys own{};
      if (at < 0) {
        own.favored_job = s->favored_job();
        own.favored_user = favored_user(s);
        own.sysprio = s->sysprio();
        own.queue_date = s->queue_date;
        own.sequence = s->_sequence;
      }
      keyed.emplace_back(PrioKey::of(at >= 0 ? _keys[at] : own), e);
    }
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    _changed = !std::is_sorted(keyed.begin(), keyed.end(), by_key);
    if (!_changed) return;
    std::sort(keyed.begin(), keyed.end(), by_key);
    _in_order.clear();
    _in_order.reserve(keyed.size());
    for (auto& k : keyed) _in_order.push_back(k.second);
  }

  const StepIndex& _index;
  const std::vector<Keys>& _keys;
  std::vector<void*> _members, _in_order;
  bool _changed = false;
};

}  // namespace

void Rebalance::reset_every_sysprio(bool bulk) {
  static const char* const who = "static void Rebalance::reset_every_sysprio(bool)";
  cmModel* c = cmModel::themodel;
  if (!c) return;
  SimpleVector<cmStep*> steps(0, 64);
  BT_Path::path_t at(0, 5);
  c->global_steppath.scan(
      at,
      [](cmStep* s, void* v, void*) {
        s->get_ref(who);
        static_cast<SimpleVector<cmStep*>*>(v)->insert(s);
      },
      &steps, nullptr);
  int n = steps.size();
  if (!bulk) {
    for (int i = 0; i < n; ++i) {
      cmStep* step = steps[i];
      step->writeLock(who, __LINE__);
      reset_sysprio(step);
      step->unlock(who, __LINE__);
      step->rel_ref(who);
    }
    return;
  }

  // Every step's keys copied under its write lock, which a step reset in bulk keeps until
  // its keys are written back.
  bool any_assigned = c->assigned_queue.count() > 0;
  int32_t now = static_cast<int32_t>(Clock::time_of_day().tv_sec);
  std::vector<Keys> keys(n);
  StepIndex index(n);
  struct Record {
    AuxClassRec* uc;
    std::vector<uint32_t> taken;
    bool bulk = true;
    bool changes = false;   // some step's value differs from its keys
  };
  std::vector<Record> records;
  std::unordered_map<AuxClassRec*, uint32_t> record_of;
  AuxClassRec* last_uc = nullptr;   // steps of a job come together
  uint32_t last_record = 0;
  for (int i = 0; i < n; ++i) {
    cmStep* s = steps[i];
    s->writeLock(who, __LINE__);
    Keys& k = keys[i];
    k.s = s;
    k.uc = s->_user_class_rec;
    k.value = s->calculate_sysprio();
    k.sysprio = s->sysprio();
    k.previous = s->previousSysprio();
    k.evaluated = s->newSysprio();
    k.queue_date = s->queue_date;
    k.sequence = s->_sequence;
    k.user_priority = s->stepVars().user_priority();
    k.job_date = s->job() ? s->job()->queueDate() : 0;
    k.favored_job = s->favored_job();
    k.favored_user = favored_user(s);
    k.fixed = s->flag_is_set(cmStep::SYSPRIO_FIXED);
    k.plain = plain(c, s, any_assigned, now);
    k.rescan = (s->queue_flags & cmStep::RESCAN_DUE) != 0;
    // Positions change only under the step's write lock (cleared) or in a renumbering under
    // the queue's lock, which the dirty bit set below makes the next query's first step;
    // read here as a hint, so that a step without one is not locked again to clear it.
    k.positioned = std::atomic_ref<int32_t>(s->queue_id).load(std::memory_order_relaxed) != 0 ||
                   std::atomic_ref<int32_t>(s->queue_position).load(std::memory_order_relaxed) != 0;
    k.idle_marks = s->_deferral_time != 0 || s->_machines_assigned != 0 || s->exitCode() != 0 ||
                   s->completionDate() != 0 || s->_preempt_released != 0 ||
                   (s->stepVars().flags() & (StepVars::DSTG_IN | StepVars::DSTG_OUT));
    k.touched = false;
    index.add(s, i);
    if (records.empty() || k.uc != last_uc) {
      auto [it, added] = record_of.emplace(k.uc, static_cast<uint32_t>(records.size()));
      if (added) records.push_back(Record{k.uc, {}});
      last_uc = k.uc;
      last_record = it->second;
    }
    k.record = last_record;
    Record& r = records[last_record];
    r.taken.push_back(i);
    if (!k.plain) r.bulk = false;
    if (k.value != k.sysprio || k.value != k.evaluated) r.changes = true;
  }
  // A record replayed holds only plain steps, each of them among those taken.
  for (Record& r : records) {
    AuxClassRec* uc = r.uc;
    if (!r.bulk) continue;
    if (uc == nullptr || r.taken.size() > MAX_REPLAYED || uc->not_queued.count() != 0 ||
        static_cast<size_t>(uc->queued.count()) != r.taken.size())
      r.bulk = false;
  }
  std::vector<cmStep*> by_step;
  for (int i = 0; i < n; ++i) {
    if (records[keys[i].record].bulk) continue;
    by_step.push_back(keys[i].s);
    keys[i].s->unlock(who, __LINE__);
  }

  for (Record& r : records) {
    AuxClassRec* uc = r.uc;
    if (!r.bulk || !r.changes) continue;
    Replay replay{keys, {}};
    replay.order.reserve(r.taken.size());
    // The record's steps by address, to find each step of its queue among them.
    std::vector<std::pair<cmStep*, uint32_t>> own;
    own.reserve(r.taken.size());
    for (uint32_t m : r.taken) own.emplace_back(keys[m].s, m);
    std::sort(own.begin(), own.end());
    for (void* e = uc->queued.first(); e != nullptr; e = uc->queued.next()) {
      auto it = std::lower_bound(own.begin(), own.end(), std::make_pair(static_cast<cmStep*>(e), uint32_t{0}));
      bool found = it != own.end() && it->first == e;
      replay.order.push_back(found ? it->second : static_cast<uint32_t>(index.find(static_cast<cmStep*>(e))));
    }
    // The queue orders steps of equal keys by identifier: its order ranks them, and where
    // the keys differ the identifiers are compared.
    bool one_run = true;
    for (size_t i = 1; i < replay.order.size() && one_run; ++i) {
      const Keys& a = keys[replay.order[i - 1]];
      const Keys& b = keys[replay.order[i]];
      one_run = a.favored_job == b.favored_job && a.user_priority == b.user_priority && a.evaluated == b.evaluated &&
                a.job_date == b.job_date;
    }
    std::vector<uint32_t> by_id = replay.order;
    if (!one_run)
      std::sort(by_id.begin(), by_id.end(),
                [&](uint32_t a, uint32_t b) { return step_numbered_compare(keys[a].s, keys[b].s) < 0; });
    for (size_t i = 0; i < by_id.size(); ++i) keys[by_id[i]].id_rank = static_cast<uint32_t>(i);
    replay.run(r.taken);
    std::vector<void*> in_order;
    in_order.reserve(replay.order.size());
    for (uint32_t m : replay.order) in_order.push_back(keys[m].s);
    refill(uc->queued.bt_path(), in_order);
  }

  // The keys written back and each filed step's marks set as its filing sets them, the
  // waiting queues locked until they are in order again.
  std::vector<RecordTree*> trees;
  std::unordered_set<RecordTree*> noted;
  RecordTree* last_class = nullptr;
  RecordTree* last_group = nullptr;
  int32_t dirty = 0;
  double stamp = 0;
  c->globalwaitpath.p();
  c->fastpath.p();
  for (int i = 0; i < n; ++i) {
    Keys& k = keys[i];
    if (!records[k.record].bulk) continue;
    cmStep* s = k.s;
    if (k.touched) {
      s->setSysprios(k.sysprio, k.previous, k.evaluated);
      s->queue_date = k.queue_date;
      s->_sequence = k.sequence;
      if (k.positioned) {
        s->waitingqueue_lock.p();
        s->queue_id = 0;
        s->queue_position = 0;
        s->waitingqueue_lock.v();
      }
      dirty |= s->fast_path ? cmModel::DIRTY_FASTPATH : cmModel::DIRTY_GLOBALWAIT;
      if (k.rescan) {
        s->_class_rec->class_flags |= ClassRec::RESCAN_NEEDED;
        // One instant for the whole write-back: the stamp is only compared with the times
        // a pass examined the class, none of which falls within the reset.
        if (stamp == 0) stamp = cmStep::stamp_now();
        s->step_stamp = stamp;
      }
      // What filing an idle step clears, where it is set (read while the record was in the
      // cache; the write lock held since).
      if (k.idle_marks) {
        s->_deferral_time = 0;
        s->_machines_assigned = 0;
        s->set_exitCode(0);
        s->setExitCodeForDstgSteps();
        s->set_completionDate(0);
        s->_preempt_released = 0;
      }
      for (RecordTree* t : {&s->_class_rec->queued, &s->_group_class_rec->queued})
        if (t != last_class && t != last_group && noted.insert(t).second) trees.push_back(t);
      last_class = &s->_class_rec->queued;
      last_group = &s->_group_class_rec->queued;
    }
    s->unlock(who, __LINE__);
    s->rel_ref(who);   // the indexes hold it
  }
  Reorder reorder(index, keys);
  for (RecordTree* t : trees) reorder(t->bt_path());
  if (dirty & cmModel::DIRTY_GLOBALWAIT) reorder(c->globalwaitpath.bt_path());
  if (dirty & cmModel::DIRTY_FASTPATH) reorder(c->fastpath.bt_path());
  c->fastpath.v();
  c->globalwaitpath.v();
  if (dirty) {
    c->queue_dirty_flags_lock.p();
    c->queue_dirty_flags |= dirty;
    c->queue_dirty_flags_lock.v();
  }

  // The others one by one, in the walk's order.
  for (cmStep* s : by_step) {
    s->writeLock(who, __LINE__);
    reset_sysprio(s);
    s->unlock(who, __LINE__);
    s->rel_ref(who);
  }
}
