// The reread's SYSPRIO reset of many steps at once. A reset changes no step's membership of
// an index or record, only its keys and so the order of the indexes that hold it: the new
// keys are worked out on copies (the user's order and its key exchanges replayed per user
// class record in the order the step-by-step reset takes the steps), written back, and each
// changed index put in order in one sort. Steps whose filing does more than that go the
// step-by-step way.
#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/Orderings.h"
#include "cm/queues/Rebalance.h"
#include "cm/queues/UserRec.h"
#include "model/Job.h"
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
  bool favored_job, favored_user, fixed, plain, touched;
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

// Writes the members of a tree back in the order given (the same members).
void refill(BT_Path& path, const std::vector<void*>& in_order) {
  BT_Path::path_t at(0, 5);
  size_t i = 0;
  for (void* e = path.locate_first(at); e != nullptr && i < in_order.size(); e = path.locate_next(at)) {
    BT_Path::PList& on = at[at.size() - 1];
    on.node->elems[on.index] = in_order[i++];
  }
}

// Puts a tree ordered by step_prio_compare in the order of the keys now given.
void reorder(BT_Path& path, const std::unordered_map<cmStep*, uint32_t>& index, const std::vector<Keys>& keys) {
  std::vector<std::pair<PrioKey, void*>> members;
  BT_Path::path_t at(0, 5);
  for (void* e = path.locate_first(at); e != nullptr; e = path.locate_next(at)) {
    cmStep* s = static_cast<cmStep*>(e);
    auto it = index.find(s);
    PrioKey k;
    if (it != index.end()) {
      k = PrioKey::of(keys[it->second]);
    } else {
      Keys own{};
      own.favored_job = s->favored_job();
      own.favored_user = favored_user(s);
      own.sysprio = s->sysprio();
      own.queue_date = s->queue_date;
      own.sequence = s->_sequence;
      k = PrioKey::of(own);
    }
    members.emplace_back(k, e);
  }
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::is_sorted(members.begin(), members.end(), by_key)) return;
  std::sort(members.begin(), members.end(), by_key);
  std::vector<void*> in_order;
  in_order.reserve(members.size());
  for (auto& m : members) in_order.push_back(m.second);
  refill(path, in_order);
}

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
  std::unordered_map<cmStep*, uint32_t> index;
  index.reserve(n);
  struct Record {
    std::vector<uint32_t> taken;
    bool bulk = true;
    bool changes = false;   // some step's value differs from its keys
  };
  std::unordered_map<AuxClassRec*, Record> records;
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
    k.touched = false;
    index.emplace(s, i);
    Record& r = records[k.uc];
    r.taken.push_back(i);
    if (!k.plain) r.bulk = false;
    if (k.value != k.sysprio || k.value != k.evaluated) r.changes = true;
  }
  // A record replayed holds only plain steps, each of them among those taken.
  for (auto& [uc, r] : records) {
    if (!r.bulk) continue;
    if (uc == nullptr || r.taken.size() > MAX_REPLAYED || uc->not_queued.count() != 0 ||
        static_cast<size_t>(uc->queued.count()) != r.taken.size())
      r.bulk = false;
  }
  std::vector<cmStep*> by_step;
  for (int i = 0; i < n; ++i) {
    if (records[keys[i].uc].bulk) continue;
    by_step.push_back(keys[i].s);
    keys[i].s->unlock(who, __LINE__);
  }

  for (auto& [uc, r] : records) {
    if (!r.bulk || !r.changes) continue;
    Replay replay{keys, {}};
    replay.order.reserve(r.taken.size());
    for (void* e = uc->queued.first(); e != nullptr; e = uc->queued.next())
      replay.order.push_back(index.at(static_cast<cmStep*>(e)));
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
  int32_t dirty = 0;
  c->globalwaitpath.p();
  c->fastpath.p();
  for (int i = 0; i < n; ++i) {
    Keys& k = keys[i];
    if (!records[k.uc].bulk) continue;
    cmStep* s = k.s;
    if (k.touched) {
      s->setSysprios(k.sysprio, k.previous, k.evaluated);
      s->queue_date = k.queue_date;
      s->_sequence = k.sequence;
      s->waitingqueue_lock.p();
      s->queue_id = 0;
      s->queue_position = 0;
      s->waitingqueue_lock.v();
      dirty |= s->fast_path ? cmModel::DIRTY_FASTPATH : cmModel::DIRTY_GLOBALWAIT;
      s->_deferral_time = 0;
      if (s->queue_flags & cmStep::RESCAN_DUE) {
        s->_class_rec->class_flags |= ClassRec::RESCAN_NEEDED;
        s->step_stamp = cmStep::stamp_now();
      }
      s->_machines_assigned = 0;
      s->set_exitCode(0);
      s->setExitCodeForDstgSteps();
      s->set_completionDate(0);
      s->_preempt_released = 0;
      trees.push_back(&s->_class_rec->queued);
      trees.push_back(&s->_group_class_rec->queued);
    }
    s->unlock(who, __LINE__);
  }
  std::sort(trees.begin(), trees.end());
  trees.erase(std::unique(trees.begin(), trees.end()), trees.end());
  for (RecordTree* t : trees) reorder(t->bt_path(), index, keys);
  if (dirty & cmModel::DIRTY_GLOBALWAIT) reorder(c->globalwaitpath.bt_path(), index, keys);
  if (dirty & cmModel::DIRTY_FASTPATH) reorder(c->fastpath.bt_path(), index, keys);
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
  }
  for (int i = 0; i < n; ++i) steps[i]->rel_ref(who);
}
