/*
 * Holds the process-wide unit counts of fair share and derives from them how many seconds make one
 * used share. Both sizes go through calculate_size, which reads the current shares and interval at
 * each call. The counts are updated even while fair share is off, but the sizes are then left as
 * they were until a calculate call is made.
 */
#include "cm/model/cmFairShare.h"

#include <cfloat>
#include <cmath>

#include "log/Printer.h"
#include "model/FairShare.h"
#include "cm/queues/RecordStanza.h"

std::atomic<int32_t> cmFairShare::number_of_processors{0};
std::atomic<int32_t> cmFairShare::number_of_KT_cnodes{0};
std::atomic<double> cmFairShare::cpu_per_share{DBL_MAX};
std::atomic<double> cmFairShare::cnode_seconds_per_share{DBL_MAX};

namespace {

// units x interval x 1200.0 / shares into size (the largest double with no shares); the
// change is logged with the total effective seconds.
void calculate_size(std::atomic<double>& size, int32_t units, const char* label, const char* what,
                    const char* total_name) {
  // The old size is read before the store, for the change test and the log line.
  double old = size.load();
  int32_t shares = FairShare::fair_share_total_shares();
  int32_t interval = FairShare::fair_share_interval();
  long double total_effective = 0;
  double value = DBL_MAX;
  // With no shares the division is skipped and the size stays at the largest double.
  if (shares != 0) {
    // The cast comes first, so the product is formed in long double and cannot overflow 32 bits.
    // For 10 units, interval 5 and 100 shares the size is 10 x 5 x 1200 / 100 = 600 seconds.
    total_effective = static_cast<long double>(units) * interval * 1200.0L;
    value = static_cast<double>(total_effective / shares);
  }
  size.store(value);
  if (value != old || std::isnan(value) || std::isnan(old))
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s has changed from %.9g seconds to %.9g seconds; %s = %.9g seconds.\n",
             label, what, old, value, total_name, static_cast<double>(total_effective));
}

}  // namespace

void cmFairShare::calculateCpuPerShare(const char* label) {
  if (!label) label = "static void cmFairShare::calculateCpuPerShare(const char*)";
  calculate_size(cpu_per_share, number_of_processors.load(), label, "cpu_per_share", "total_effective_cpu");
}

void cmFairShare::calculateCnodeSecondsPerShare(const char* label) {
  if (!label) label = "static void cmFairShare::calculateCnodeSecondsPerShare(const char*)";
  calculate_size(cnode_seconds_per_share, number_of_KT_cnodes.load(), label, "cnode_seconds_per_share",
                 "total_effective_cnode_seconds");
}

void cmFairShare::addProcessors(int32_t count, const char* machine, const char* label) {
  static const char* const who = "static void cmFairShare::addProcessors(int32_t, const char*, const char*)";
  if (!label) label = who;
  // fetch_add answers the count before the addition, hence old + count in the log.
  int32_t old = number_of_processors.fetch_add(count);
  if (!fair_share_on()) return;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n",
           label, old, old + count, machine ? machine : "", count);
  calculateCpuPerShare(who);
}

void cmFairShare::setNumberOfKtCnodes(int32_t count, const char* label) {
  static const char* const who = "static void cmFairShare::setNumberOfKtCnodes(int32_t, const char*)";
  if (!label) label = who;
  // The exchange stores the new count before the test below, so it is kept even when nothing is
  // recomputed.
  int32_t old = number_of_KT_cnodes.exchange(count);
  if (old == count || !fair_share_on()) return;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_KT_cnodes has been changed from %d to %d.\n", label, old, count);
  calculateCnodeSecondsPerShare(who);
}
