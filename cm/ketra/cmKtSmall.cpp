// Small partitions: 16 (one I/O node), 32 (one node card), 64 (an aligned pair of node
// cards of a quarter), 128 (a quarter) or 256 c-nodes (Q1 with Q2, Q3 with Q4) inside one
// BP, partly used BPs and quarters tried first.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "cm/dispatch/SchedulingReasons.h"
#include "cm/ketra/cmKtSchedule.h"
#include "cm/model/VirtualSpaces.h"
#include "log/Printer.h"

namespace {

constexpr uint64_t D_KTDETAIL = 0x20000;
// Indexed by the same number as bp->quarters, so quarter 0 is reported as "Q1" and quarter 3 as
// "Q4".
const char* const kQuarterNames[4] = {"Q1", "Q2", "Q3", "Q4"};

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer and returns a copy; vsnprintf cuts a text longer than 1023
// characters instead of running past the buffer.
std::string fmt(const char* f, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Logged under the detail category and recorded.
void refuse(const std::string& reason) {
  // The reason goes in as an argument and not as the format, so a percent sign in a component id
  // is printed as it is.
  dprintfx(D_KTDETAIL, "KT: schedule_ketra_by_small: %s", reason.c_str());
  SchedulingReasons::add(reason.c_str());
}

// The word of a refusal for use: a top dog's set-aside when the range starts now, reaches
// beyond it, and the component is free now.
const char* busyText(bool freeNow) {
  // For example, with a range of 0 to 5 a component that is free in space 0 is "set aside for
  // top-dog"; with a range of 0 to 0 the same call gives "busy".
  const VirtualSpaces* vs = virtual_spaces();
  return vs->first() == 0 && vs->last() > 0 && freeNow ? "set aside for top-dog" : "busy";
}

// Components are refused, and BPs and quarters ordered, by over(), the amount across the range
// being searched. now() reads space 0 alone and only helps to pick the word of a refusal.
int over(const ResourceAmount<int>& c) { return c.getVirtual(); }
int now(const ResourceAmount<int>& c) { return c.getVirtual(0); }

}  // namespace

// Works in three stages: filter and order the BPs, build a candidate partition for each placement
// that passes the tests of its size, then finish the best one and hand it to the solution.
// Connection, partition type and reservation come from _req, which must be filled in before the
// call; step is only passed on to the fit tests. Returns 0 with the solution set, or -1 with the
// solution untouched.
int cmKtScheduler::schedule_ketra_by_small(cmStep* step, int size, KtSolution& solution, int mode) {
  // The caller has to round first: a request for 20 c-nodes must arrive here as 32. A wrong size
  // is logged as an error and adds no scheduling reason.
  if (size != 16 && size != 32 && size != 64 && size != 128 && size != 256) {
    dprintfx(D_ALWAYS, "KT: ERROR in %s: invoked with size = %d; valid sizes are 16, 32, 64, 128 or 256 only\n",
             "int Hard::schedule_ketra_by_small(cmStep*, int, Accumulator*, int)", size);
    return -1;
  }
  if (_req.connection == KT_TORUS) {
    refuse("kt_connection=TORUS not supported for small partitions.\n");
    return -1;
  }
  // PREFER_TORUS is not refused as TORUS is; it simply becomes MESH, since no torus is made below
  // a whole BP.
  const kt_connection_t conn = _req.connection == KT_PREFER_TORUS ? KT_MESH : _req.connection;
  // Mode 1 lifts the membership tests of the reservation, for BPs here and for node cards in
  // cardReservation.
  const bool bound = _req.inReservation && mode != 1;

  // Candidate BPs, most steps running over the range first, machine order among equals.
  std::vector<cmKtBP*> bps;
  // Runs parallel to bps: running[i] is the step count of bps[i], so both must be inserted into at
  // the same index.
  std::vector<int> running;
  UiList<KtBP>::cursor_t cur = nullptr;
  while (KtBP* listed = _machine.bpList.list().next(cur)) {
    cmKtBP* bp = static_cast<cmKtBP*>(listed);
    const char* id = bp->id().c_str();
    // A BP in KT_ERROR is let through, because each size below tests the state of the node cards
    // it would use with cardUp.
    if (bp->state != KT_UP && bp->state != KT_ERROR) {
      SchedulingReasons::add(fmt("BP \"%s\" is in %s state.\n", id, kt_component_state_string(bp->state)).c_str());
      continue;
    }
    if (bp->drained) {
      refuse(fmt("BP \"%s\" is on drain list.\n", id));
      continue;
    }
    if (size < bp->minPartitionSize) {
      refuse(fmt("BP \"%s\" has insufficient I/O nodes to support partitions of size %d.\n", id, size));
      continue;
    }
    if (!_fit.canUseBP(step, bp)) {
      refuse(fmt("BP \"%s\" cannot be used by job class.\n", id));
      continue;
    }
    if (!bp->reserved.testVirtual(1, 1)) {
      dprintfx(D_KTDETAIL, "KT: schedule_ketra_by_small: BP \"%s\" is set aside for advance reservation.\n", id);
      continue;
    }
    // A BP only partly in the reservation passes here; cardReservation then turns away its cards
    // that lie outside.
    if (bound && !bp->in_reservation && !bp->partly_in_reservation) {
      refuse(fmt("BP \"%s\" is not part of advance reservation.\n", id));
      continue;
    }
    if (!_fit.requirementsSatisfied(step, bp)) {
      refuse(fmt("BP \"%s\" fails kt_requirements check.\n", id));
      continue;
    }
    // Only exclusive use rules out the whole BP. Running steps do not, as several small partitions
    // can share one; they only move the BP forward in the order.
    if (over(bp->exclusive) > 0) {
      refuse(fmt("BP \"%s\" is %s.\n", id, busyText(now(bp->exclusive) == 0)));
      continue;
    }
    // Inserts before the first BP with fewer steps. Counts of 0, 2, 1, 2 for A, B, C, D give the
    // order B, D, C, A. The strict comparison keeps equals in machine order, and a BP with no
    // steps goes to the end.
    const int n = over(bp->steps_running);
    size_t at = bps.size();
    if (n > 0)
      for (size_t j = 0; j < bps.size(); ++j)
        if (running[j] < n) {
          at = j;
          break;
        }
    bps.insert(bps.begin() + at, bp);
    running.insert(running.begin() + at, n);
  }
  if (bps.empty()) {
    dprintfx(D_NEGOTIATE, "KT: schedule_ketra_by_small: all BPs are busy/drained; no solution for step %s\n",
             _req.stepId.c_str());
    SchedulingReasons::add("All BPs are busy and/or drained.\n");
    return -1;
  }

  cmKtPartition* best = nullptr;
  // Set from each comparison of candidates. The loops over BPs, quarters, cards and I/O nodes all
  // test it, so no further candidate is built once it is true.
  bool stop = false;
  // Builds the partition for one placement and gives it to the comparison, which keeps it in best
  // or releases it. c must therefore not be used after that call.
  auto candidate = [&](cmKtBP* bp, const std::vector<cmKtNodeCard*>& cards, cmKtIONode* io) {
    cmKtPartition* c = new cmKtPartition(&_machine);
    c->get_ref(nullptr);   // the search's reference
    ++candidatesMade;
    c->id("");
    c->connection = conn;
    c->BPs.push_back(bp);
    c->bpIds.insert(bp->id());
    for (cmKtNodeCard* nc : cards) {
      c->nodeCards.push_back(nc);
      c->nodeCardIds.insert(nc->id());
    }
    if (io) {
      c->ioNodes.push_back(io);
      c->ioNodeNames.insert(io->id());
    }
    // The partition covers less than one BP, so it has no shape in BPs; size alone tells how large
    // it is.
    c->shape = Size3D(0, 0, 0);
    c->size = size;
    if (size == 32) c->partitionType = _req.partitionType;
    c->small = 1;   // for the weights of its node cards; kept only on the one chosen
    if (reuseWeighed()) c->compute_reuse_weight_vector();
    c->small = 0;
    stop = evaluate_and_compare_ketra_solutions(c, best, "schedule_ketra_by_small");
  };
  // A card's reservation tests (set aside, not part of the reservation): true when it passes.
  auto cardReservation = [&](cmKtNodeCard* nc, const char* q, const char* bpId) {
    if (!nc->reserved.testVirtual(1, 1)) {
      refuse(fmt("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is set aside for advance reservation.\n",
                 nc->id().c_str(), q, bpId));
      return false;
    }
    if (bound && !nc->in_reservation) {
      refuse(fmt("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not part of advance reservation.\n",
                 nc->id().c_str(), q, bpId));
      return false;
    }
    return true;
  };
  auto cardUp = [&](cmKtNodeCard* nc, const char* q, const char* bpId) {
    if (nc->state == KT_UP) return true;
    refuse(fmt("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not UP (state = %s).\n", nc->id().c_str(), q, bpId,
               kt_component_state_string(nc->state)));
    return false;
  };
  // Used for 32 and 64, which need the card to themselves, so even one running step refuses it.
  // The top-dog word is possible only when exclusive use is the sole obstacle, because steps are
  // looked at over the whole range.
  auto cardFree = [&](cmKtNodeCard* nc, const char* q, const char* bpId) {
    if (over(nc->exclusive) <= 0 && over(nc->steps_running) <= 0) return true;
    const bool freeNow = now(nc->exclusive) == 0 && over(nc->steps_running) <= 0;
    refuse(fmt("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", nc->id().c_str(), q, bpId, busyText(freeNow)));
    return false;
  };
  // A quarter for 128 and 256: free, every card up and in the reservation; its I/O node sum.
  auto quarterSum = [&](cmKtBP* bp, int qi, const char* sumText, int& sum) {
    // The cards' own use counters are not read here: a card in use blocks the quarter only through
    // the quarter's step count. The first failing test ends the check, so one reason is recorded
    // per call.
    cmKtQuarter& q = bp->quarters[qi];
    const char* bpId = bp->id().c_str();
    if (over(q.steps) > 0) {
      refuse(fmt("Quarter \"%s\" of BP \"%s\" is %s.\n", kQuarterNames[qi], bpId, busyText(now(q.steps) == 0)));
      return false;
    }
    sum = 0;
    for (cmKtNodeCard* nc : q.node_cards) {
      if (!cardUp(nc, kQuarterNames[qi], bpId) || !cardReservation(nc, kQuarterNames[qi], bpId)) return false;
      sum += static_cast<int>(nc->io_nodes.size());
    }
    if (sum == 0) {
      // sumText is used as the format, so a caller's text must hold exactly two %s, for the
      // quarter and then the BP.
      refuse(fmt(sumText, kQuarterNames[qi], bpId));
      return false;
    }
    return true;
  };
  // Appends without clearing, so two calls on the same vector collect the eight cards of a 256
  // partition. A quarter with fewer than four cards gives what it has.
  auto firstFour = [](const cmKtQuarter& q, std::vector<cmKtNodeCard*>& out) {
    for (size_t i = 0; i < q.node_cards.size() && i < 4; ++i) out.push_back(q.node_cards[i]);
  };

  for (cmKtBP* bp : bps) {
    if (stop) break;
    const char* bpId = bp->id().c_str();
    if (Printer::enabled(D_KTDETAIL))
      dprintfx(D_KTDETAIL,
               "KT: schedule_ketra_by_small: considering BP \"%s\"; steps virtual Q1=%d, Q2=%d, Q3=%d, Q4=%d\n", bpId,
               over(bp->quarters[0].steps), over(bp->quarters[1].steps), over(bp->quarters[2].steps),
               over(bp->quarters[3].steps));
    int order[4] = {0, 1, 2, 3};
    // Fills partly used quarters first and leaves free ones whole for larger requests: step counts
    // of 0, 2, 0, 1 give the order Q2, Q4, Q1, Q3. Sizes 128 and 256 need quarters without steps,
    // so they keep the plain order.
    if (size <= 64)
      std::stable_sort(order, order + 4,
                       [&](int a, int b) { return over(bp->quarters[a].steps) > over(bp->quarters[b].steps); });

    if (size == 32 || size == 16) {
      for (int k = 0; k < 4 && !stop; ++k) {
        const int qi = order[k];
        const char* q = kQuarterNames[qi];
        for (cmKtNodeCard* nc : bp->quarters[qi].node_cards) {
          if (stop) break;
          if (!cardUp(nc, q, bpId)) continue;
          if (size == 32) {
            if (nc->io_nodes.empty()) {
              refuse(fmt("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no io_nodes.\n", nc->id().c_str(), q, bpId));
              continue;
            }
            if (!cardReservation(nc, q, bpId) || !cardFree(nc, q, bpId)) continue;
            dprintfx(D_NEGOTIATE, "KT: schedule_ketra_by_small: NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is available!\n",
                     nc->id().c_str(), q, bpId);
            candidate(bp, {nc}, nullptr);
            continue;
          }
          // A 16 c-node partition takes one I/O node of the card and leaves the other to a
          // neighbour, hence the need for two.
          if (nc->io_nodes.size() < 2) {
            refuse(fmt("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" does not have 2 io_nodes.\n", nc->id().c_str(), q,
                       bpId));
            continue;
          }
          // One running step is allowed, unlike in cardFree, since it may be a 16 c-node partition
          // on the other I/O node. The loop below then finds which I/O node is still free.
          if (over(nc->exclusive) > 0 || over(nc->steps_running) > 1) {
            const bool freeNow = now(nc->exclusive) == 0 && now(nc->steps_running) <= 1;
            refuse(fmt("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", nc->id().c_str(), q, bpId,
                       busyText(freeNow)));
            continue;
          }
          if (!cardReservation(nc, q, bpId)) continue;
          for (cmKtIONode* io : nc->io_nodes) {
            if (stop) break;
            if (over(io->exclusive) > 0) {
              refuse(fmt("IONode \"%s\" of NodeCard \"%s\" of BP \"%s\" is %s.\n", io->id().c_str(), nc->id().c_str(),
                         bpId, busyText(now(io->exclusive) == 0)));
              continue;
            }
            dprintfx(D_NEGOTIATE, "KT: schedule_ketra_by_small: IONode \"%s\" of NodeCard \"%s\" of BP \"%s\" is available!\n",
                     io->id().c_str(), nc->id().c_str(), bpId);
            // Each free I/O node is a candidate of its own, so an unused card with two of them can
            // yield two.
            candidate(bp, {nc}, io);
          }
        }
      }
    } else if (size == 64) {
      for (int k = 0; k < 4 && !stop; ++k) {
        const int qi = order[k];
        const char* q = kQuarterNames[qi];
        const std::vector<cmKtNodeCard*>& cards = bp->quarters[qi].node_cards;
        // Steps by two to keep pairs aligned: cards 0 and 1, then 2 and 3. If card 0 is busy, card
        // 1 is passed over too and never paired with card 2. An odd last card is left out.
        for (size_t j = 0; j + 1 < cards.size() && !stop; j += 2) {
          cmKtNodeCard* a = cards[j];
          cmKtNodeCard* b = cards[j + 1];
          auto passes = [&](cmKtNodeCard* nc, bool first) {
            if (!cardUp(nc, q, bpId)) return false;
            // One card with I/O nodes is enough for the pair. The answer is the same for both
            // cards, so it is tested with the first only.
            if (first && a->io_nodes.empty() && b->io_nodes.empty()) {
              refuse(fmt("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no io_nodes.\n", a->id().c_str(), q, bpId));
              return false;
            }
            return cardReservation(nc, q, bpId) && cardFree(nc, q, bpId);
          };
          if (!passes(a, true) || !passes(b, false)) continue;
          dprintfx(D_NEGOTIATE,
                   "KT: schedule_ketra_by_small: NodeCards \"%s\" and \"%s\" of Quarter \"%s\" of BP \"%s\" are available!\n",
                   a->id().c_str(), b->id().c_str(), q, bpId);
          candidate(bp, {a, b}, nullptr);
        }
      }
    } else if (size == 128) {
      for (int qi = 0; qi < 4 && !stop; ++qi) {
        int sum = 0;
        // The sum itself is not needed for a single quarter; quarterSum has already refused one
        // without I/O nodes.
        if (!quarterSum(bp, qi, "Quarter \"%s\" of BP \"%s\" does not have a nodecard with > 0 io_nodes.\n", sum))
          continue;
        dprintfx(D_NEGOTIATE, "KT: schedule_ketra_by_small: Quarter \"%s\" of BP \"%s\" is available!\n",
                 kQuarterNames[qi], bpId);
        std::vector<cmKtNodeCard*> cards;
        firstFour(bp->quarters[qi], cards);
        candidate(bp, cards, nullptr);
      }
    } else {
      // qi takes the values 0 and 2, so Q2 is never joined with Q3. One unusable quarter rules out
      // its pair.
      for (int qi = 0; qi < 4 && !stop; qi += 2) {
        const char* sumText = "Quarter \"%s\" of BP \"%s\" do not have a nodecard with > 0 io_nodes.\n";
        int s1 = 0, s2 = 0;
        if (!quarterSum(bp, qi, sumText, s1) || !quarterSum(bp, qi + 1, sumText, s2)) continue;
        // Both halves must bring equally many I/O nodes: 8 and 8 pass, 8 and 4 are refused.
        if (s1 != s2) {
          refuse(fmt("Quarters \"%s\" and \"%s\" of BP \"%s\" do not have the same number of I/O nodes.\n",
                     kQuarterNames[qi], kQuarterNames[qi + 1], bpId));
          continue;
        }
        dprintfx(D_NEGOTIATE, "KT: schedule_ketra_by_small: Quarters \"%s\" and \"%s\" of BP \"%s\" is available!\n",
                 kQuarterNames[qi], kQuarterNames[qi + 1], bpId);
        std::vector<cmKtNodeCard*> cards;
        firstFour(bp->quarters[qi], cards);
        firstFour(bp->quarters[qi + 1], cards);
        candidate(bp, cards, nullptr);
      }
    }
  }
  if (!best) return -1;
  best->small = 1;
  best->connection = conn;
  // Saved because setDefaultParameters may overwrite it. Only size 32 carries the requested type,
  // so only there is it put back.
  const kt_partition_type_t type = best->partitionType;
  best->setDefaultParameters();
  if (size == 32) best->partitionType = type;
  solution.adopt(best);   // the search's reference passes to the solution
  return 0;
}
