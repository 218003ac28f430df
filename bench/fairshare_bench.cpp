// The central manager's fair share table at N users and N/10 groups, three schedd
// contributions each (N = 10,000 and 1,000, to show the growth):
//   - update_ALL: every record and every contribution aged to one time (the reread);
//   - the used-share reads of one SYSPRIO pass over N idle steps: get_used_shares of the
//     step owner's and of its group's key, the table's write lock and the record's lock
//     included, every record aged once in the pass (the clock moves a second a pass);
//     the same reads without the two locks show what the locks cost;
//   - one merge of a schedd's table of N records (153) into the existing records;
// each beside a bare loop of the same decay, look-up and division over plain arrays and
// an unordered_map.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cm/fairshare/cmFairShareHashtable.h"
#include "cm/model/cmFairShare.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "sync/Clock.h"
#include "tests/support/VtConfigSupport.h"

namespace {

constexpr int SCHEDDS = 3;
const char* const schedd_names[SCHEDDS] = {"s0.example", "s1.example", "s2.example"};

std::string user_name(int i) { return "user" + std::to_string(i); }
std::string group_name(int i) { return "group" + std::to_string(i); }

void configure() {
  static bool done = false;
  if (done) return;
  done = true;
  vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 168\n");
  cmFairShare::number_of_processors.store(1000);
  cmFairShare::calculateCpuPerShare("bench");
  cmFairShare::calculateCnodeSecondsPerShare("bench");
}

// A schedd's table of every user and group, stamped at `stamp`.
std::unique_ptr<FairShareHashtable> schedd_table(int users, int64_t stamp, int salt) {
  auto t = std::make_unique<FairShareHashtable>("CM::bench");
  for (int type = 0; type < 2; ++type) {
    int n = type == 0 ? users : users / 10;
    for (int i = 0; i < n; ++i) {
      string name((type == 0 ? user_name(i) : group_name(i)).c_str());
      auto* d = new FairShareData(name, 100.0 + (i * 7 + salt) % 5000, stamp, type, -1, 0);
      t->insert(d->fs_key, d, "bench");
    }
  }
  return t;
}

// The central manager's table with three contributions to each record.
struct Table {
  TestClock clock{1700000000000};
  cmFairShareHashtable table{"globalCMFairShareHashtable"};
  explicit Table(int users) {
    configure();
    for (int s = 0; s < SCHEDDS; ++s) {
      auto t = schedd_table(users, Clock::now() - 60, s);
      table.receiveNewData(string(schedd_names[s]), t.get(), "bench");
    }
  }
};

// The plain form: a record's usage and stamp, its three contributions, its used shares.
struct Bare {
  struct Usage {
    double cpu = 0, ktu = 0;
    int64_t stamp = 0;
  };
  struct Record {
    Usage usage;
    Usage contributions[SCHEDDS];
    int32_t used = 0, used_kt = 0;
  };
  std::vector<Record> records;
  std::unordered_map<std::string, size_t> index;
  int64_t now = 1700000000;
  explicit Bare(int users) {
    configure();
    for (int type = 0; type < 2; ++type) {
      int n = type == 0 ? users : users / 10;
      for (int i = 0; i < n; ++i) {
        Record r;
        for (int s = 0; s < SCHEDDS; ++s) {
          r.contributions[s] = {100.0 + (i * 7 + s) % 5000, 0, now - 60};
          r.usage.cpu += r.contributions[s].cpu;
        }
        r.usage.stamp = now - 60;
        index.emplace((type == 0 ? "USER_" + user_name(i) : "GROUP_" + group_name(i)), records.size());
        records.push_back(r);
      }
    }
  }
  static void age(Usage& u, int64_t to) {
    if (to <= u.stamp) return;
    double f = FairShareData::decayFactor(static_cast<double>(to - u.stamp));
    u.cpu *= f;
    u.ktu *= f;
    u.stamp = to;
  }
  static int32_t used(double usage, double per_share) {
    double q = usage / per_share;
    if (!(q > 0)) return 0;
    return q >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(q);
  }
  void recompute(Record& r) {
    r.used = used(r.usage.cpu, cmFairShare::cpu_per_share.load());
    r.used_kt = used(r.usage.ktu, cmFairShare::cnode_seconds_per_share.load());
  }
  int32_t read(const std::string& key, int32_t& kt) {
    auto it = index.find(key);
    if (it == index.end()) return kt = 0;
    Record& r = records[it->second];
    if (now > r.usage.stamp) {
      age(r.usage, now);
      recompute(r);
    }
    kt = r.used_kt;
    return r.used;
  }
};

// The keys of N steps as the step ordering forms them: step i of owner i, group i % (N/10).
struct Steps {
  std::vector<std::string> owners, groups;
  explicit Steps(int n) {
    for (int i = 0; i < n; ++i) {
      owners.push_back(user_name(i));
      groups.push_back(group_name(i % (n / 10)));
    }
  }
};

void BM_UpdateAll(benchmark::State& state) {
  Table t(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    t.clock.advance(1000);
    t.table.update_ALL("bench");
  }
  state.counters["records"] = t.table.count();
}

void BM_BareUpdateAll(benchmark::State& state) {
  Bare b(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ++b.now;
    for (Bare::Record& r : b.records) {
      Bare::age(r.usage, b.now);
      for (Bare::Usage& c : r.contributions) Bare::age(c, b.now);
    }
    benchmark::DoNotOptimize(b.records.data());
  }
  state.counters["records"] = static_cast<double>(b.records.size());
}

void BM_SysprioReads(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Table t(n);
  Steps steps(n);
  for (auto _ : state) {
    t.clock.advance(1000);
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
      int32_t kt = 0;
      sum += t.table.get_used_shares(std::string("USER_") + steps.owners[i], kt);
      sum += t.table.get_used_shares(std::string("GROUP_") + steps.groups[i], kt);
    }
    benchmark::DoNotOptimize(sum);
  }
}

// The same reads with the table's and the records' locks left out.
void BM_SysprioReadsWithoutLocks(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Table t(n);
  Steps steps(n);
  auto read = [&](const std::string& key) {
    cmFairShareData* rec = static_cast<cmFairShareData*>(t.table.do_find(string(key.c_str())));
    if (!rec) return 0;
    if (static_cast<int64_t>(Clock::now()) > rec->fs_time_stamp) rec->update_shares(Clock::now());
    return rec->used_shares + rec->used_kt_shares;
  };
  for (auto _ : state) {
    t.clock.advance(1000);
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
      sum += read(std::string("USER_") + steps.owners[i]);
      sum += read(std::string("GROUP_") + steps.groups[i]);
    }
    benchmark::DoNotOptimize(sum);
  }
}

void BM_BareSysprioReads(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Bare b(n);
  Steps steps(n);
  for (auto _ : state) {
    ++b.now;
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
      int32_t kt = 0;
      sum += b.read(std::string("USER_") + steps.owners[i], kt);
      sum += b.read(std::string("GROUP_") + steps.groups[i], kt);
    }
    benchmark::DoNotOptimize(sum);
  }
}

// One schedd's table of N users (and N/10 groups) merged into the existing records: each
// replaces that schedd's contribution.
void BM_Merge(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Table t(n);
  int salt = 0;
  for (auto _ : state) {
    state.PauseTiming();
    t.clock.advance(1000);
    auto in = schedd_table(n, Clock::now(), ++salt);
    state.ResumeTiming();
    t.table.receiveNewData(string(schedd_names[0]), in.get(), "bench");
    state.PauseTiming();
    in.reset();
    state.ResumeTiming();
  }
}

void BM_BareMerge(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Bare b(n);
  struct In {
    std::string key;
    Bare::Usage usage;
  };
  int salt = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++b.now;
    std::vector<In> in;
    for (int type = 0; type < 2; ++type)
      for (int i = 0; i < (type == 0 ? n : n / 10); ++i)
        in.push_back({type == 0 ? "USER_" + user_name(i) : "GROUP_" + group_name(i),
                      {100.0 + (i * 7 + ++salt) % 5000, 0, b.now}});
    state.ResumeTiming();
    for (const In& d : in) {
      auto it = b.index.find(d.key);
      if (it == b.index.end()) continue;
      Bare::Record& r = b.records[it->second];
      Bare::Usage old = r.contributions[0];
      if (old.stamp > d.usage.stamp) continue;
      int64_t to = std::max(r.usage.stamp, d.usage.stamp);
      Bare::age(r.usage, to);
      Bare::age(old, to);
      r.usage.cpu = std::max(0.0, r.usage.cpu - old.cpu) + d.usage.cpu;
      r.usage.ktu = std::max(0.0, r.usage.ktu - old.ktu) + d.usage.ktu;
      r.contributions[0] = d.usage;
      Bare::age(r.usage, b.now);
      b.recompute(r);
    }
    benchmark::DoNotOptimize(b.records.data());
  }
}

}  // namespace

BENCHMARK(BM_UpdateAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareUpdateAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SysprioReads)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SysprioReadsWithoutLocks)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSysprioReads)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Merge)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareMerge)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
