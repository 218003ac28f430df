#include "cm/model/cmFairShare.h"

#include <cfloat>
#include <cmath>

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "cm/queues/RecordStanza.h"

std::atomic<int32_t> cmFairShare::number_of_processors{0};
std::atomic<double> cmFairShare::cpu_per_share{DBL_MAX};

void cmFairShare::calculateCpuPerShare(const char* label) {
  if (!label) label = "static void cmFairShare::calculateCpuPerShare(const char*)";
  double old = cpu_per_share.load();
  VtCluster* cluster = VtConfig::this_cluster;
  int32_t shares = cluster ? cluster->fair_share_total_shares() : 0;
  int32_t interval = cluster ? cluster->fair_share_interval() : 0;
  long double total_effective_cpu = 0;
  double value = DBL_MAX;
  if (shares != 0) {
    total_effective_cpu = static_cast<long double>(number_of_processors.load()) * interval * 1200.0L;
    value = static_cast<double>(total_effective_cpu / shares);
  }
  cpu_per_share.store(value);
  if (value != old || std::isnan(value) || std::isnan(old))
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: cpu_per_share has changed from %.9g seconds to %.9g seconds; total_effective_cpu = "
             "%.9g seconds.\n",
             label, old, value, static_cast<double>(total_effective_cpu));
}

void cmFairShare::addProcessors(int32_t count, const char* machine, const char* label) {
  static const char* const who = "static void cmFairShare::addProcessors(int32_t, const char*, const char*)";
  if (!label) label = who;
  int32_t old = number_of_processors.fetch_add(count);
  if (!fair_share_on()) return;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n",
           label, old, old + count, machine ? machine : "", count);
  calculateCpuPerShare(who);
}
