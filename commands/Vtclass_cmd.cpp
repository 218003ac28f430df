// vtclass: the job classes as the central manager sees them (free and maximum slots summed
// over the machines), with the class stanzas' settings: the standard table, or with -l one
// block per class; then the notes on slot values other limits constrain.
#include <stdlib.h>

#include <string>
#include <vector>

#include "client/ArgList.h"
#include "client/CmFile.h"
#include "client/ClusterList.h"
#include "client/VtCQuery.h"
#include "client/VtGetOpt.h"
#include "commands/CommandFrame.h"
#include "commands/Vtclass_cmd_listing.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"

namespace {

const char* const kName = "vtclass";
const char* const kUsage =
    "%1$s: Usage: vtclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n";
const char* const kHelp =
    "%1$s: Usage: vtclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n\n\t        "
    "Options:\n\n\t        -?  Provides a short usage message.\n\n\t        -H  Provides extended help "
    "information.\n\n\t        -v  Outputs the name of the command, release number, service level,\n\t        "
    "service level date, and operating system used to build the command.\n\n\t        -W  Specifies that the width "
    "of columns in tabular output will be\n\t        increased to fit widest entry.\n\n\t        -l  Specifies that "
    "a long listing be generated for each class for\n\t        which status is requested. If -l is not specified, "
    "then the standard\n\t        listing is generated.\n\n\t        -X  {cluster_list | all}\n\n\t        List of "
    "clusters (or all) where vtclass is to be executed.\n\n\t        -c  classlist | classlist\n\n\t        Is a "
    "blank-delimited list of classes for which you are requesting\n\t        status. If no classlist is specified, "
    "all classes are queried.\n\n\t        The -c classlist flag is used to distinguish a classlist when\n\t        "
    "specified in combination with the -X flag.\n\n";

// c_given records that -c was seen, even with an empty list; classes_set records that a class list
// was stored. Only the second one narrows the query, and cluster_loop alone decides whether run()
// goes through clusters.
struct Options {
  bool verbose = false;
  bool wide = false;
  bool debug = false;
  bool c_given = false;
  bool classes_set = false;
  std::vector<std::string> classes;
  bool cluster_loop = false;
  std::vector<std::string> clusters;
};

// Set first thing in run(); read_options() and internal_error() use it without a null test.
CommandContext* context = nullptr;
// Shared by all the passes of an -X run, hence the reset at the start of each table.
ClassColumns columns;

// Takes over the list: the words are copied out and the array is freed, so the caller must not
// touch it again. A null list gives an empty vector.
std::vector<std::string> take(char** list) {
  std::vector<std::string> out;
  for (char** p = list; p && *p; ++p) out.push_back(*p);
  if (list) free_strings(list);
  return out;
}

bool scale_across() {
  ConfigReadGuard g("bool scale_across()");
  return VtConfig::this_cluster && VtConfig::this_cluster->scale_across();
}

// -1 to go on, else the exit code.
int read_options(int argc, char** argv, Options& o) {
  VtGetOpt g(argc, argv, "?HvlDc^X^W");
  for (int letter; (letter = g.next()) != -1;) {
    switch (letter) {
      case 'W': o.wide = true; break;
      case 'l': o.verbose = true; break;
      case 'D': o.debug = true; break;
      case 'c': {
        o.c_given = true;
        char** list = g.list();
        // GetStrings is handed the address of cur and may move it, while list keeps the start for
        // freelist.
        char** cur = list;
        // An empty -c leaves classes_set as it was, so a lone -c still queries all classes.
        if (list && *list) {
          o.classes = take(GetStrings(&cur));
          o.classes_set = true;
        }
        VtGetOpt::freelist(list);
        break;
      }
      case VtGetOpt::PLAIN: {
        // Once -c has been seen, plain words are passed over. Without -c, a second plain list is
        // refused with the usage and 1. A non-empty -c after a plain list replaces that list.
        if (o.c_given) break;
        if (o.classes_set) {
          context->usage();
          return 1;
        }
        char** list = g.list();
        char** cur = list;
        o.classes = take(GetStrings(&cur));
        o.classes_set = true;
        VtGetOpt::freelist(list);
        break;
      }
      case 'X': {
        char** list = g.list();
        char** cur = list;
        SimpleVector<string> names(0, 5);
        if (list && *list) {
          // The guard covers just this block, where this_cluster is handed to GetClusters.
          ConfigReadGuard guard("int read_options(int, char**, Options&)");
          GetClusters(&cur, VtConfig::this_cluster, names);
        }
        VtGetOpt::freelist(list);
        if (LocalMClusterName().empty()) {
          dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
          return 0;
        }
        for (int i = 0; i < names.size(); ++i) o.clusters.push_back(names[i].c_str());
        // Set even when no cluster was named; run() then makes a single pass for the local
        // cluster.
        o.cluster_loop = true;
        break;
      }
      default:
        context->usage();
        return 1;
    }
  }
  return -1;
}

// Callers depend on finish() not returning: display_classes() goes on to use the query right after
// this call with no further test.
void internal_error() {
  dprintfx(0x83, 7, 32, "%1$s: 2512-176 An internal error occurred.\n", MyName);
  context->finish(1);
}

// One cluster's walk: 0, or 1 when the query failed.
int display_classes(const Options& o) {
  void* q = vt_query(VT_QUERY_JOB_CLASSES);
  if (!q) internal_error();
  std::vector<char*> list;
  // The array borrows the characters of o.classes, which must stay unchanged while the query uses
  // it; the null added below marks its end.
  for (const std::string& c : o.classes) list.push_back(const_cast<char*>(c.c_str()));
  list.push_back(nullptr);
  const int rc = o.classes_set ? vt_set_request(q, 0x20, list.data(), 0) : vt_set_request(q, 1, nullptr, 0);
  if (rc != 0) internal_error();
  // Without this reset, widths stretched for one cluster under -W would carry over into the next
  // cluster's table.
  columns.defaults();

  int count = 0, error = 0;
  void* a_class = vt_get_objs(q, 2, nullptr, &count, &error);
  // -6 is let through like 0: if no object came back, the loop is skipped, no table or note
  // appears and the pass returns 0.
  if (error != 0 && error != -6) {
    // An empty value counts as unset, which matters because run() stores "" for an -X without
    // names; the message then names no cluster.
    const char* named = getenv("VT_CLUSTER_LIST");
    if (error == -17) {
      dprintfx(0x83, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", MyName, MyName);
    } else if (named && *named) {
      dprintfx(3, "%1$s: Failed to connect to Vantrel in %2$s.\n", kName, named);
    } else {
      dprintfx(0x83, 1, 33, "%1$s: 2512-041 Failed to connect to Vantrel.\n", MyName);
    }
    vt_free_objs(q);
    vt_deallocate(q);
    return 1;
  }
  ClassConstraintLists lists;
  std::vector<CLASS_STD_RECORD> rows;
  // Read once before the walk, so that all long blocks of a pass agree on whether to show the
  // scale-across line.
  const bool sa = scale_across();
  for (; a_class; a_class = vt_next_obj(q)) {
    CLASS_STD_RECORD r;
    // Every output starts empty: a field the object does not give shows empty.
    char* s = nullptr;
    vt_get_data(a_class, 3700, &s);
    r.name = s ? s : "";
    free(s);
    int bits = 0;
    vt_get_data(a_class, 3737, &bits);
    // The bits are independent, so a class can land in several lists: 5 puts it in
    // free_by_starters and free_by_maxjobs, but not in max_by_starters.
    if (bits & 1) lists.free_by_starters.push_back(r.name);
    if (bits & 2) lists.max_by_starters.push_back(r.name);
    if (bits & 4) lists.free_by_maxjobs.push_back(r.name);
    vt_get_data(a_class, 3720, &r.job_cpu);
    vt_get_data(a_class, 3722, &r.proc_cpu);
    vt_get_data(a_class, 3735, &r.free);
    vt_get_data(a_class, 3736, &r.max);
    // Needed after the free above: if the object lacked the next field, s would still hold the old
    // address and be freed twice.
    s = nullptr;
    vt_get_data(a_class, 3714, &s);
    r.comment = s ? s : "";
    free(s);
    s = nullptr;
    vt_get_data(a_class, 3769, &s);
    r.restart = s ? s : "";
    free(s);
    // The long form prints each class as it is met; the table has to wait, since its widths may
    // depend on all the rows.
    if (o.verbose) {
      dprintfx(3, "%s", class_long_block(a_class, sa).c_str());
      continue;
    }
    if (o.wide) columns.measure(r, true);
    rows.push_back(r);
  }
  if (!o.verbose && !rows.empty()) {
    // headers() must run before row(), because it can change the column widths the rows are
    // printed with.
    dprintfx(3, "%s", columns.headers().c_str());
    for (const CLASS_STD_RECORD& r : rows) dprintfx(0x83, 7, 11, "%1$s\n", columns.row(r, o.wide).c_str());
  }
  dprintfx(3, "%s", class_constraint_notes(lists, o.classes_set ? o.classes : std::vector<std::string>()).c_str());
  vt_free_objs(q);
  vt_deallocate(q);
  return 0;
}

int run(CommandContext& ctx) {
  context = &ctx;
  Options o;
  const int rc = read_options(ctx.argc(), ctx.argv(), o);
  if (rc != -1) return rc;
  ctx.useOut();
  if (!o.cluster_loop) return display_classes(o);

  // -X: one pass per cluster under its banner; another cluster's central manager is asked
  // through VT_CLUSTER_LIST (the core library's road through the schedds).
  const std::string local = LocalMClusterName();
  // "-X a b" gives two passes, a and b, with blank lines between them but none after the last. A
  // failed pass makes the result 1, yet the remaining clusters are still shown.
  std::vector<std::string> passes = o.clusters;
  if (passes.empty()) passes.push_back(local);
  int result = 0;
  for (size_t i = 0; i < passes.size(); ++i) {
    const std::string& name = passes[i];
    // Replaces any value the user had set. Without -X this line is not reached, and the user's own
    // value stays in force.
    setenv("VT_CLUSTER_LIST", o.clusters.empty() ? "" : name.c_str(), 1);
    dprintfx(0x83, 1, 135, "=================== Cluster %1$s ====================================\n\n", name.c_str());
    if (display_classes(o) != 0) {
      result = 1;
    }
    if (i + 1 < passes.size()) dprintfx(3, "\n\n");
  }
  return result;
}

const CommandSpec kSpec = {
    kName,
    true,    // arguments outside ASCII refused
    false,   // standard output is the default printer
    true,
    false,
    CommandSpec::FIRST_PASS_HV,
    CommandSpec::START_API_PROCESS,
    CommandSpec::CONFIG_GO_ON,
    0,
    7, 1, kUsage,
    7, 2, kHelp,
    nullptr, nullptr,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
