// vtq's command line: the options read, their conflicts refused with their messages, and
// the format and mode of the listing settled, into a VtqOptions the query cycles take.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/SimpleVector.h"
#include "core/string.h"

class VtCluster;

// Format codes: what a listing shows.
constexpr int VTQ_FORMAT_LONG = 0x1;       // -l
constexpr int VTQ_FORMAT_STANDARD = 0x2;
constexpr int VTQ_FORMAT_FIELDS = 0x4;     // -f
constexpr int VTQ_FORMAT_RAW = 0x8;        // -r
constexpr int VTQ_FORMAT_JCF = 0x40;       // -d: the job command files
// Mode codes: whom the query asks and for what.
constexpr int VTQ_MODE_DEFAULT = 0x1;      // the central manager
constexpr int VTQ_MODE_SCHEDD = 0x2;       // -x: the schedds
constexpr int VTQ_MODE_ANALYSE = 0x4;      // -s: why the steps do not run
constexpr int VTQ_MODE_WORKLOAD = 0x40;    // -w: the startds' statistics of a running step
constexpr int VTQ_MODE_KETRA = 0x80;       // -b
constexpr int VTQ_MODE_PREEMPT = 0x100;    // -p

// What the option reader needs of the command's set-up.
struct VtqSetting {
  VtCluster* cluster = nullptr;   // the local cluster (-X all)
  bool multicluster = false;      // it runs in a multicluster environment
  // Completes a reservation id of -R in place to its full form; negative when malformed.
  // Without it every -R list is refused.
  std::function<int(std::string& id)> full_rid;
};

struct VtqOptions {
  bool debug = false;             // -D
  bool wide = false;              // -W: columns fit their widest entry
  bool clusters_given = false;    // -X
  SimpleVector<string> clusters;  // the clusters of -X
  int format = 0;                 // VTQ_FORMAT_*
  int mode = 0;                   // VTQ_MODE_*
  std::vector<std::string> jobs;  // "host.job" of -j and the plain arguments
  std::vector<std::string> steps; // "host.job.step"
  std::vector<std::string> users, classes;
  std::vector<std::string> reservations;   // in their full form
  std::vector<std::string> hosts;          // canonical; as typed with -X
  std::vector<int> categories;             // the bits of -f or -r
  bool query_all_jobs = true;     // no job list, -u, -h, -c or -R
  bool schedd_query = false;      // -x
  // -s without -X: the analysis of the named steps is the command's whole work.
  bool analyse = false;

  // Whether the option (its letter; 'J' the job list) was given.
  bool given(char letter) const { return _given.find(letter) != std::string::npos; }
  void set_given(char letter) {
    if (!given(letter)) _given += letter;
  }

 private:
  std::string _given;
};

// Reads argv into o. -1: the command goes on; otherwise the exit status, the messages (and
// the usage where due) printed through the default printer.
int vtq_read_options(int argc, char** argv, const VtqSetting& setting, VtqOptions& o);
