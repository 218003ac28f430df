// A reservation made by node count (transaction 123 as a schedd sends it, served by its
// handler) over 1,000 machines of 4 starters and 10,000 idle steps, beside one rebuild of
// the backfill model for a reservation (Hard::initializeResources) on the same cluster: the
// make holds its four locks for at most twice the rebuild. Each made reservation is
// dropped, untimed, before the next make.
// A change by node count (124 as vtchres sends it: -n +k, -n k) and of the duration (-d +30)
// on a reservation made, untimed, before each change on the same cluster: the same bound.
// The exchange with a schedd (the merge of 131): 1,000 received reservations against 1,000
// held ones, beside a bare loop of the same overlap tests on the same records; the merge
// stays within five times the loop.
#include <benchmark/benchmark.h>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BackfillBenchCluster.h"
#include "cm/backfill/Hard.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/model/cmModel.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/UserRec.h"
#include "cm/model/ReservationIndex.h"
#include "cm/reservation/ReservationExchange.h"
#include "cm/reservation/ReservationMachines.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "cm/usercmd/UserCommands.h"
#include "core/VtStream.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Reservation.h"
#include "model/ReservationRequests.h"
#include "model/StepVars.h"
#include "net/PeerIdentity.h"
#include "sync/SemaphoreConfig.h"

namespace {

constexpr int kMachines = 1000;
constexpr int kSteps = 10000;

// The account the benchmark runs as: a local peer proves it, so it owns the reservations it
// changes.
std::string own_account() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

struct Cluster {
  std::unique_ptr<cmDispatch> c;
  Hard* hard = nullptr;
  cmMachine* schedd = nullptr;

  Cluster() {
    const std::string config = "SCHEDULER_TYPE = BACKFILL\nMAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n"
                               "MAX_RESERVATIONS = -1\nRESERVATION_SETUP_TIME = 60\n"
                               "user rbuser {\n  max_reservations = -1\n}\nuser " +
                               own_account() +
                               " {\n  max_reservations = -1\n}\ngroup staff {\n  max_reservations = 1000000\n}\n";
    c = bench_cluster::dispatch(config.c_str(), hard);
    // As the daemon's frame does: machines keep their lists of reservations.
    installReservationIndex(cmReservationIndexInstance());
    schedd = bench_cluster::schedd("rbsched");
    ClassRec* batch;
    {
      SemaphoreGuard g("bench", c->classpath, "classpath", SemaphoreGuard::Write);
      batch = c->classpath.do_get(const_cast<char*>("batch"));
    }
    for (int i = 0; i < kMachines; ++i) {
      char name[64];
      snprintf(name, sizeof name, "rbm%d", i);
      bench_cluster::machine(c.get(), name, 4, {batch});
    }
    for (int first = 0; first < kSteps; first += 100) {
      cmJob* j = new cmJob();
      const std::string id = "rbsched.i" + std::to_string(first);
      j->set_id(id.c_str());
      j->set_owner("rbuser");
      j->set_queueDate(1700000000 + first);
      j->set_scheddHost("rbsched");
      for (int n = 0; n < 100; ++n) {
        cmStep* s = new cmStep();
        s->set_id((id + "." + std::to_string(n)).c_str());
        s->set_number(n);
        s->set_state(Step::IDLE);
        s->stepVars().set_group("staff");
        s->stepVars().set_step_class("batch");
        s->stepVars().set_wallClock(600, -1);
        Node* node = new Node();
        node->set_instances(1 + n % 8, 1 + n % 8);
        node->set_initiatorCount(1);
        s->addNode(node);
        j->addStep(s);
      }
      vt_test::take_in(c.get(), {j}, schedd);
    }
  }
};

Cluster& cluster() {
  static Cluster* c = new Cluster();
  return *c;
}

// One request (code and record) to the central manager's handler over a socket pair, as a
// schedd (123) or vtchres (124) sends it; the answer.
int request(Cluster& cl, int code, Element& record, bool flag) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1000;
  int answer = -1000;
  {
    VtStream cs(fds[1]), daemon(fds[0]);
    PeerIdentity peer;
    peer.setLocalPeer(fds[0]);
    vt_test::write_user_command(cs, code, [&](VtStream& s) { s.route(record); }, flag);
    vt_test::serve_user_command(daemon, &peer, cl.schedd);
    shutdown(fds[0], SHUT_WR);
    cs.decode();
    int v = 0;
    if (cs.skiprecord() && cs.route(v)) answer = v;
  }
  close(fds[0]);
  close(fds[1]);
  return answer;
}

// One make of n nodes a day ahead for owner; the answer.
int make(Cluster& cl, int number, int n, const char* owner = "rbuser") {
  VtMakeReservationParms p;
  p.start_time = time(nullptr) + 86400;
  p.duration = 3600;
  p.data_type = RESERVATION_BY_NODE;
  p.number_of_nodes = n;
  p.owner = owner;
  p.vt_group = "staff";
  p.schedd_host = p.submit_host = "rbsched";
  p.reservation_number = number;
  return request(cl, 123, p, false);
}

int number = 0;

// A digest of the machines the reservations hold, in their order: equal digests, equal
// choices.
uint32_t digest_of_reservations(uint32_t h) {
  SimpleVector<cmReservation*> all(0, 5);
  BTreeManager<cmReservation, string>& index = reservation_paths()->global_reservation_path;
  BT_Path::path_t path(0, 5);
  index.do_scan(
      path, [](cmReservation* r, void* list, void*) { static_cast<SimpleVector<cmReservation*>*>(list)->insert(r); },
      &all, nullptr);
  for (int i = 0; i < all.size(); ++i)
    for (int j = 0; j < all[i]->reserved_nodes.size(); ++j) {
      for (const char* p = all[i]->reserved_nodes[j].c_str(); *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
      h = (h ^ 0xffu) * 16777619u;
    }
  return h;
}

// Every reservation dropped with its machines' entries.
void drop_all() {
  SimpleVector<cmReservation*> all(0, 5);
  BTreeManager<cmReservation, string>& index = reservation_paths()->global_reservation_path;
  BT_Path::path_t path(0, 5);
  index.do_scan(
      path, [](cmReservation* r, void* list, void*) { static_cast<SimpleVector<cmReservation*>*>(list)->insert(r); },
      &all, nullptr);
  for (int i = 0; i < all.size(); ++i) all[i]->removeAllMachines();
  reservation_paths()->clear();
}

void BM_MakeByNodeCount(benchmark::State& state) {
  Cluster& cl = cluster();
  int failures = 0, last = 0;
  uint32_t digest = 2166136261u;
  for (auto _ : state) {
    const int answer = make(cl, ++number, static_cast<int>(state.range(0)));
    state.PauseTiming();
    if (answer != 0) {
      ++failures;
      last = answer;
    }
    digest = digest_of_reservations(2166136261u);
    drop_all();
    state.ResumeTiming();
  }
  state.counters["failed"] = failures;
  state.counters["last_code"] = last;
  state.counters["digest"] = digest & 0xffffff;
}
BENCHMARK(BM_MakeByNodeCount)->Arg(1)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

// One change of the reservation id as vtchres sends it; the answer.
int change(const VtChangeReservationParms& p) {
  return request(cluster(), 124, const_cast<VtChangeReservationParms&>(p), true);
}

// Each turn: a reservation of held nodes made (untimed), the change timed, all dropped
// (untimed). The counters: failed makes and changes, the last failing code, the digest of
// the machines held after the last change.
void run_changes(benchmark::State& state, int held, const std::function<void(VtChangeReservationParms&)>& fill,
                 int expect_nodes) {
  Cluster& cl = cluster();
  const std::string owner = own_account();
  int failures = 0, last = 0, wrong = 0;
  uint32_t digest = 2166136261u;
  for (auto _ : state) {
    state.PauseTiming();
    const int n = ++number;
    const int made = make(cl, n, held, owner.c_str());
    if (made != 0) {
      ++failures;
      last = made;
    }
    VtChangeReservationParms p;
    p.reservation_id = ("rbsched." + std::to_string(n) + ".r").c_str();
    fill(p);
    state.ResumeTiming();
    const int answer = change(p);
    state.PauseTiming();
    if (answer != 0) {
      ++failures;
      last = answer;
    }
    if (cmReservation* r = reservation_paths()->global_reservation_path.find_r(&p.reservation_id)) {
      wrong += r->reserved_nodes.size() != expect_nodes;
      r->rel_ref("bench");
    }
    digest = digest_of_reservations(2166136261u);
    drop_all();
    state.ResumeTiming();
  }
  state.counters["failed"] = failures;
  state.counters["last_code"] = last;
  state.counters["wrong_count"] = wrong;
  state.counters["digest"] = digest & 0xffffff;
}

// vtchres -n +k on a reservation of 256 nodes.
void BM_ChangeAddNodes(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  run_changes(
      state, 256,
      [k](VtChangeReservationParms& p) {
        p.node_kind = RESERVATION_ADD_NUM_NODE;
        p.number_of_nodes = k;
      },
      256 + k);
}
BENCHMARK(BM_ChangeAddNodes)->Arg(1)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

// vtchres -n k on a reservation of 256 nodes: fewer, or more.
void BM_ChangeSetNodes(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  run_changes(
      state, 256,
      [k](VtChangeReservationParms& p) {
        p.node_kind = RESERVATION_BY_NODE;
        p.number_of_nodes = k;
      },
      k);
}
BENCHMARK(BM_ChangeSetNodes)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

// vtchres -d +30 on a reservation of n nodes: its machines checked for the longer window.
void BM_ChangeDuration(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  run_changes(
      state, n,
      [](VtChangeReservationParms& p) {
        p.duration_kind = RESERVATION_ADD_DURATION;
        p.duration = 1800;
      },
      n);
}
BENCHMARK(BM_ChangeDuration)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

// The backfill model rebuilt for a reservation under the locks a make holds.
void BM_ModelBuild(benchmark::State& state) {
  Cluster& cl = cluster();
  for (auto _ : state) {
    SemaphoreGuard servers("bench", cl.c->serverpath, "serverpath", SemaphoreGuard::Read);
    SemaphoreGuard queues = cl.c->lockUpdateQueues("bench");
    time_t now = time(nullptr);
    int free = 0, dstg = 0, domains = 0;
    cl.hard->initializeResources(now, free, dstg, domains, true, nullptr);
    cl.hard->clearReservationVirtualSpace();
  }
}
BENCHMARK(BM_ModelBuild)->Unit(benchmark::kMillisecond);

// ---- the exchange ----

constexpr int kExchanged = 1000;
constexpr int64_t kExchangeStart = 1900000000LL;

// One-time reservations of an hour, all at the same time, each on two machines of its own:
// every received one meets every held one in time and shares no machine with it, so each
// pair is tested whole and every received one is admitted.
void fill_exchanged(Reservation* r, const std::string& id, const char* schedd, const char* node_prefix, int i) {
  r->id = id.c_str();
  r->schedd_host = schedd;
  r->owner = "rbuser";
  r->group = "staff";
  r->start_time = r->setup_time = kExchangeStart;
  r->duration = 3600;
  r->creation_time = 1700000000 + i;
  for (int k = 0; k < 2; ++k)
    r->reserved_nodes.insert(string((std::string(node_prefix) + std::to_string(2 * i + k)).c_str()));
}

struct ExchangeData {
  std::unique_ptr<cmModel> own_model;
  std::vector<cmReservation*> held;

  ExchangeData() {
    if (cmModel::themodel == nullptr) own_model = std::make_unique<cmModel>();
    for (int i = 0; i < kExchanged; ++i) {
      auto* e = new cmReservation(("rbheld." + std::to_string(i) + ".r").c_str());
      e->get_ref("bench");
      fill_exchanged(e, "rbheld." + std::to_string(i) + ".r", "rbheld", "rbh", i);
      held.push_back(e);
    }
  }
  void enter_held() {
    reservation_paths()->clear();
    for (cmReservation* e : held) reservation_paths()->add(e, false);
  }
  static std::vector<Reservation*> received() {
    std::vector<Reservation*> list;
    for (int i = 0; i < kExchanged; ++i) {
      auto* r = new Reservation();
      r->get_ref("process_reservations");
      fill_exchanged(r, "rbsched." + std::to_string(i) + ".r", "rbsched", "rbr", i);
      list.push_back(r);
    }
    return list;
  }
};

ExchangeData& exchange_data() {
  static ExchangeData* d = new ExchangeData();
  return *d;
}

// The merge of one schedd's list: each received reservation, unknown here, tested against
// every held one and admitted.
void BM_ExchangeMerge(benchmark::State& state) {
  ExchangeData& d = exchange_data();
  const string schedd("rbsched");
  size_t answered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    d.enter_held();
    std::vector<Reservation*> list = ExchangeData::received();
    state.ResumeTiming();
    process_reservations(list, schedd);
    state.PauseTiming();
    answered = list.size();
    for (Reservation* r : list) r->rel_ref("process_reservations");
    state.ResumeTiming();
  }
  state.counters["kept"] = static_cast<double>(reservation_paths()->global_reservation_path.count());
  state.counters["answered"] = static_cast<double>(answered);
  reservation_paths()->clear();
}
BENCHMARK(BM_ExchangeMerge)->Unit(benchmark::kMillisecond);

// The same overlap tests as a bare loop over the same records: the windows, then the
// machine names.
void BM_ExchangeBareOverlapLoop(benchmark::State& state) {
  ExchangeData& d = exchange_data();
  std::vector<Reservation*> list = ExchangeData::received();
  int64_t overlaps = 0;
  for (auto _ : state) {
    for (Reservation* r : list) {
      for (cmReservation* e : d.held) {
        if (r->start_time > e->endTime() || r->endTime() < e->start_time) continue;
        bool shared = false;
        for (int i = 0; i < r->reserved_nodes.size() && !shared; ++i)
          for (int j = 0; j < e->reserved_nodes.size() && !shared; ++j)
            shared = Machine::nameCompare(r->reserved_nodes[i].c_str(), e->reserved_nodes[j].c_str()) == 0;
        overlaps += shared;
      }
    }
    benchmark::DoNotOptimize(overlaps);
  }
  for (Reservation* r : list) r->rel_ref("process_reservations");
}
BENCHMARK(BM_ExchangeBareOverlapLoop)->Unit(benchmark::kMillisecond);

}  // namespace
