// vtmodify: changes one attribute of one queued job step (its consumable CPUs or memory,
// its wall clock limits, class, account, system priority, preemptability, or a job command
// file keyword with -k). The command checks the value's form and sends one modification;
// whether the step may be changed, by whom and to what is the central manager's decision.
// With -X the request goes to each cluster named, in turn.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "client/ClusterList.h"
#include "client/CmFile.h"
#include "client/VtModifyRequests.h"
#include "client/VtRequestCommands.h"
#include "commands/CommandFrame.h"
#include "config/Expression.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/Context.h"
#include "core/SimpleVector.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/CmdParms.h"
#include "model/KtDimension.h"
#include "process/ApiProcess.h"
#include "sync/SemaphoreConfig.h"

namespace {

// Fills the leading %1$s of the messages printed here and the first field of kSpec, so the
// messages and the command frame use the same name.
const char* const kName = "vtmodify";

// The synopsis is printed piece by piece, and the numbers before a piece go with its text: " ["
// carries 1, 42 and " |" carries 1, 47 wherever they appear. The option ids, such as 14 for -c and
// 30 for -X, are used again in extended_usage, so a changed option has to be changed in both
// places.
void usage() {
  usage_opening(kName);
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 1, 65, " -q");
  dprintfx(0x83, 1, 43, " ]");
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 38, 30, " -X cluster_name");
  dprintfx(0x83, 1, 43, " ]");
  // The choices between the braces mirror the rule in run that one command line carries one
  // modification. The -q and -X options stand outside because they can be combined with any of
  // them.
  dprintfx(0x83, 1, 44, " {");
  dprintfx(0x83, 38, 14, " -c consumable_cpus");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 38, 15, " -m consumable_real_memory");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 38, 20, " -W wclimit_add_min");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 38, 21, " -C job_class");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 38, 22, " -a account_no");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 38, 28, " -s q_sysprio");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 38, 26, " -p {preempt|nopreempt}");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 38, 32, " -k keyword=value");
  dprintfx(0x83, 1, 45, " }");
  dprintfx(0x83, 1, 69, " jobstep");
  dprintfx(0x83, 1, 45, " }");
  dprintfx(3, "\n");
}

// One option of the extended help: its name piece, then its description.
void option_help(int name_id, const char* name, int text_id, const char* text) {
  dprintfx(3, "\n\n");
  dprintfx(0x83, 38, name_id, name);
  dprintfx(3, "\n\n");
  dprintfx(0x83, 38, text_id, text);
}

// Starts with the short synopsis, then explains the options one by one through option_help and
// ends with the job step operand. Reached from run through ctx.extendedUsage() when -H is parsed.
void extended_usage() {
  usage();
  dprintfx(3, "\n");
  help_standard_options();
  option_help(30, " -X cluster_name", 31,
              "     Indicates that the job step specified by jobstep should be modified\n"
              "     in the remote cluster specified by cluster_name.\n\n");
  option_help(14, " -c consumable_cpus", 17,
              "     Specifies the consumable cpu value.\n\n"
              "\t        Allows the CPU resource requirement to be reset to the specified value.\n"
              "\t        This value can be any integer equal or greater than zero (0) and should\n"
              "\t        follow the rules for the resources keyword in the job command file.\n\n");
  option_help(15, " -m consumable_real_memory", 18,
              "     Specifies the consumable real memory value.\n\n"
              "\t        Allows the real memory requirement to be reset to the specified value.\n"
              "\t        No units should be specified, as megabytes (MB) is assumed.\n"
              "\t        This value can be any integer greater than zero (0) and should\n"
              "\t        follow the rules for the resources keyword in the job command file.\n\n");
  option_help(20, " -W wclimit_add_min", 23,
              "     Specifies the additional time in minutes to add to the wall clock limits.\n\n"
              "\t        Both the hard and soft limits will be increased by the specified value.\n"
              "\t        This value can be any integer greater than 0.\n\n"
              "\t        The increase will only be effective if a limit is originally set and\n"
              "\t        not already exceeded. Please avoid making this modification right before\n"
              "\t        a limit is going to expire. Due to the inter-daemon communication delays,\n"
              "\t        a last minute modification may not succeed, even when it appears to be successful.\n\n");
  option_help(21, " -C job_class", 24,
              "     Specifies the job class name.\n\n"
              "\t        Allows the job class name to be reset to the specified value.\n\n");
  option_help(22, " -a account_no", 25,
              "     Specifies the account number.\n\n"
              "\t        Allows the account number to be reset to the specified value.\n\n");
  option_help(28, " -s q_sysprio", 29,
              "     For Backfill scheduling only, specifies the system priority.\n\n"
              "Allows the system priority of the step to be modified.\n\n");
  option_help(26, " -p preempt|nopreempt", 27,
              "     For Backfill scheduling only, specifies if the job step is preemptable.\n\n"
              "Allows the job step to be marked as preemptable or non preemptable.\n\n");
  // The keyword list in this text is typed by hand and is not built from the chain of tests in
  // keyword_modification, so a keyword added there does not appear here by itself.
  option_help(32, " -k keyword=value ..", 50,
              "     Allows an arbitrary JCF keyword to be changed.\n\n"
              "     Valid values for 'keyword' are:\n"
              "          account_no\n"
              "          kt_connection\n"
              "          kt_partition\n"
              "          kt_rotate\n"
              "          kt_shape\n"
              "          kt_size\n"
              "          kt_requirements\n"
              "          class\n"
              "          cluster_option\n"
              "          consumableCpus\n"
              "          consumableMemory\n"
              "          node_resources\n"
              "          preemptable\n"
              "          resources\n"
              "          sysprio\n"
              "          wclimit_add\n"
              "          dstg_resources\n"
              "          wall_clock_limit\n"
              "          startdate\n");
  dprintfx(0x83, 38, 19,
           " jobstep\n\n"
           "Is the name of a job step to be modified using the form host.jobid.stepid\n"
           "host   : the name of machine to which the job was submitted.\n"
           "The default is the local machine.\n"
           "jobid  : the job ID assigned to the job when it was submitted\n"
           "using the vtsubmit command. jobid is required.\n"
           "stepid : the step ID assigned to the job when it was submitted\n"
           "using the vtsubmit command. stepid is required.\n");
  dprintfx(3, "\n\n");
}

// Decimal digits only, at least one.
bool IsStringOfDigits(const char* text) {
  // The empty string is refused explicitly, because the loop below would find no bad character in
  // it and accept it.
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// text (leading blanks and one sign allowed) as a 64-bit integer: false when it is not
// one whole number or lies outside [min, max].
bool to_int64(const char* text, int64_t min, int64_t max, int64_t& out) {
  if (!text || !*text) return false;
  // strtoll leaves errno alone on success, so an old error would otherwise be taken for an
  // overflow of this value.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text, &end, 10);
  // An overflow shows in errno, text without digits leaves end at its start, and trailing
  // characters leave end before the terminator. So " 12" gives 12, while "12x" and "" are refused.
  // out is written only on success.
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

// A digits-only value that fits an int.
bool digits_int(const char* text, int& out) {
  int64_t v = 0;
  // The digit test comes first because strtoll alone would let blanks and a sign through: "+5" is
  // refused here though to_int64 accepts it. 2147483647 passes and 2147483648 is refused by the
  // INT_MAX bound.
  if (!IsStringOfDigits(text) || !to_int64(text, 0, INT_MAX, v)) return false;
  out = static_cast<int>(v);
  return true;
}

// A SYSPRIO value: a 32-bit integer whose digits follow one optional sign (for -s only a
// leading "-"; for the keyword leading blanks and "+" or "-").
bool sysprio_value(const char* text, bool keyword_form, int& out) {
  int64_t v = 0;
  // The number is converted and range-checked with its sign, so -2147483648 is accepted. What
  // follows only decides whether the spelling is allowed for this form.
  if (!to_int64(text, INT_MIN, INT_MAX, v)) return false;
  const char* p = text;
  if (keyword_form) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+' || *p == '-') ++p;
  } else if (*p == '-') {
    ++p;
  }
  // This test separates the two forms. For -s, "-5" leaves "5" and passes, but "+5" and " 5" still
  // begin with a character that is no digit and are refused; the keyword form has skipped those by
  // now.
  if (!IsStringOfDigits(p)) return false;
  out = static_cast<int>(v);
  return true;
}

// The variable context of the kt_requirements test: Memory is 0.
class MemoryContext : public Context {
 public:
  const char* type_name() const override { return "MemoryContext"; }
  int encode(VtStream&) override { return 0; }
  using Context::fetch;
  Element* fetch(VT_Specification) override { return nullptr; }
  // Only Memory resolves, in any case of letters, and a new integer element is made for each
  // lookup. Any other name yields null, so it has no value in this context.
  Element* fetch(const char* name) override {
    return name && strcasecmp(name, "Memory") == 0 ? Element::allocate_int(0) : nullptr;
  }
  int do_insert(VT_Specification, Element*) override { return 0; }
};

// A Ketra requirement: it names Memory and evaluates, with Memory = 0, to a number (the
// truth of a comparison). The statement is built in a string of its own length.
bool kt_requirements_valid(const char* value) {
  // The lowered copy serves only the search for "memory"; the expression is scanned from the text
  // as typed. A null value becomes an empty copy, fails that search and returns before value is
  // used to build the statement.
  std::string lower = value ? value : "";
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (lower.find("memory") == std::string::npos) return false;
  // The scanner is given an assignment, so a bare requirement gets a dummy left side: "(Memory >
  // 512)" becomes "DUMMY = (Memory > 512)".
  const std::string statement = std::string("DUMMY = ") + value;
  std::string why;
  ExprPtr e(scan(statement.c_str(), &why));
  if (!e) return false;
  MemoryContext memory;
  ExprValue v;
  if (e->evaluate(v, &memory, nullptr, nullptr) != EXPR_OK) return false;
  // Only the kind of the result counts, not its value. "(Memory > 512)" is false with Memory at 0
  // and is still a valid requirement, whereas a result of another kind, such as a string, is
  // refused.
  return v.kind == ExprValue::INT;
}

// The index of value among words without regard to case, or -1.
int word_of(const char* value, std::initializer_list<const char*> words) {
  int i = 0;
  for (const char* w : words) {
    if (value && strcasecmp(value, w) == 0) return i;
    ++i;
  }
  return -1;
}

// The one modification of the command line.
struct Modification {
  int type = 0;
  int int_value = 0;
  int64_t int64_value = 0;
  std::string text;
  // The record does not own its value: it points into this object, so the Modification must
  // outlive the record and stay unchanged while it is in use. The case lists must agree with the
  // slot the parser fills.
  ModifyRecord record() {
    ModifyRecord r{type, nullptr};
    switch (type) {
      case VtModifyParms::CONSUMABLE_MEMORY: r.value = &int64_value; break;
      case VtModifyParms::CONSUMABLE_CPUS: case VtModifyParms::WCLIMIT_ADD_MIN: case VtModifyParms::PREEMPTABLE:
      case VtModifyParms::SYSPRIO: case VtModifyParms::KT_SIZE: case VtModifyParms::KT_CONNECTION:
      case VtModifyParms::KT_ROTATE: case VtModifyParms::KT_PARTITION_TYPE:
        r.value = &int_value;
        break;
      // Types not listed above are sent as text. A new type with a numeric value needs a case of
      // its own, or the request would carry a pointer to characters in place of a number. The cast
      // is needed because the record's value pointer is not const.
      default: r.value = const_cast<char*>(text.c_str());
    }
    return r;
  }
};

// 2512-040 with the value and the name, then the not-sent message: exit 1.
int invalid(const char* value, const char* name) {
  dprintfx(0x83, 1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", kName,
           value, name);
  dprintfx(0x83, 1, 74, "%1$s: request has not been sent to Vantrel.\n", kName);
  return 1;
}

// "keyword=value": false when the text is no assignment (no "=", an empty keyword or value).
bool get_keyword_value_pair(const char* text, std::string& keyword, std::string& value) {
  // The split is at the first "=", so later ones stay in the value: "kt_requirements = (Memory ==
  // 512)" gives the keyword "kt_requirements" and the value "(Memory == 512)".
  const char* eq = strchr(text, '=');
  if (!eq) return false;
  auto trim = [](std::string s) {
    const size_t b = s.find_first_not_of(" \t");
    // A string of blanks only has no first character to keep, and substr would throw on that
    // position. Returning an empty string lets the final test refuse the assignment.
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
  };
  keyword = trim(std::string(text, eq));
  value = trim(eq + 1);
  return !keyword.empty() && !value.empty();
}

// The -k assignment into m: 0, or the exit code after its message.
int keyword_modification(CommandContext& ctx, const char* arg, Modification& m) {
  std::string kw_text, value_text;
  if (!get_keyword_value_pair(arg, kw_text, value_text)) {
    dprintfx(0x83, 1, 145, "%1$s: %2$s is not a valid keyword assignment.\n", kName, arg);
    ctx.usage();
    return 1;
  }
  // These pointers refer to local strings and end with this function; whatever the request needs
  // later has to be copied into m.
  const char* kw = kw_text.c_str();
  const char* v = value_text.c_str();
  auto is = [kw](const char* name) { return strcasecmp(kw, name) == 0; };
  // Stored before the keyword is known, so the text keywords below need only set their type. For
  // numeric types record() ignores it.
  m.text = value_text;
  if (is("consumableCpus")) {
    m.type = VtModifyParms::CONSUMABLE_CPUS;
    if (!digits_int(v, m.int_value)) return invalid(v, kw);
  } else if (is("consumableMemory")) {
    m.type = VtModifyParms::CONSUMABLE_MEMORY;
    // Memory has a 64-bit slot of its own, so its bound is INT64_MAX while CPUs and minutes must
    // fit an int. The digit test keeps out signs and units, so "512MB" is refused.
    if (!IsStringOfDigits(v) || !to_int64(v, 0, INT64_MAX, m.int64_value)) return invalid(v, kw);
  } else if (is("wclimit_add")) {
    m.type = VtModifyParms::WCLIMIT_ADD_MIN;
    if (!digits_int(v, m.int_value)) return invalid(v, kw);
  } else if (is("wall_clock_limit")) {
    m.type = VtModifyParms::WALL_CLOCK_LIMIT;
  } else if (is("startdate")) {
    m.type = VtModifyParms::STARTDATE;
  } else if (is("class")) {
    m.type = VtModifyParms::JOB_CLASS;
  } else if (is("account_no")) {
    m.type = VtModifyParms::ACCOUNT_NO;
  } else if (is("preemptable")) {
    m.type = VtModifyParms::PREEMPTABLE;
    const int w = word_of(v, {"no", "yes"});
    if (w < 0) return invalid(v, kw);
    m.int_value = w;
  } else if (is("sysprio")) {
    m.type = VtModifyParms::SYSPRIO;
    if (!sysprio_value(v, true, m.int_value)) return invalid(v, kw);
  } else if (is("kt_size")) {
    m.type = VtModifyParms::KT_SIZE;
    if (!digits_int(v, m.int_value)) return invalid(v, kw);
  } else if (is("kt_shape")) {
    m.type = VtModifyParms::KT_SHAPE;
    // dims only serves the check that the shape parses with the result 3; the request carries the
    // text as typed.
    std::vector<int32_t> dims;
    if (parseDimension(v, dims) != 3) return invalid(v, kw);
  } else if (is("kt_connection")) {
    m.type = VtModifyParms::KT_CONNECTION;
    // The position in the list is the value sent: mesh is 0, torus is 1 and prefer_torus is 3. The
    // entry between them must stay in place for prefer_torus to keep its number.
    const int w = word_of(v, {"mesh", "torus", "", "prefer_torus"});
    if (w < 0) return invalid(v, kw);
    m.int_value = w;
  } else if (is("kt_partition_type")) {
    m.type = VtModifyParms::KT_PARTITION_TYPE;
    const int w = word_of(v, {"HPC", "HTC_SMP", "HTC_DUAL", "HTC_VN", "HTC_LINUX_SMP"});
    if (w < 0) return invalid(v, kw);
    m.int_value = w;
  } else if (is("kt_user_list")) {
    m.type = VtModifyParms::KT_USER_LIST;
  } else if (is("kt_partition")) {
    m.type = VtModifyParms::KT_PARTITION;
  } else if (is("kt_rotate")) {
    m.type = VtModifyParms::KT_ROTATE;
    const int w = word_of(v, {"false", "true"});
    if (w < 0) return invalid(v, kw);
    m.int_value = w;
  } else if (is("kt_requirements")) {
    m.type = VtModifyParms::KT_REQUIREMENTS;
    if (!kt_requirements_valid(v)) return invalid(v, kw);
  } else if (strcmp(kw, "resources") == 0) {
    m.type = VtModifyParms::RESOURCES;
  } else if (is("dstg_resources")) {
    m.type = VtModifyParms::DSTG_RESOURCES;
  } else if (strcmp(kw, "node_resources") == 0) {
    m.type = VtModifyParms::NODE_RESOURCES;
  } else if (strcmp(kw, "cluster_option") == 0) {
    m.type = VtModifyParms::CLUSTER_OPTION;
  } else {
    dprintfx(0x83, 1, 145, "%1$s: %2$s is not a valid keyword assignment.\n", kName, arg);
    dprintfx(0x83, 1, 74, "%1$s: request has not been sent to Vantrel.\n", kName);
    return 1;
  }
  return 0;
}

// -X: the cluster names (after "any" and the multicluster test): 0, or the exit code.
int cluster_option(CommandContext& ctx, const char* name, SimpleVector<string>& clusters) {
  if (strcmp(name, "any") == 0) {
    dprintfx(0x83, 1, 136, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
             kName, name);
    ctx.usage();
    return 1;
  }
  bool multicluster = false;
  {
    // The block limits the read guard to the look at this_cluster. The answer is copied into a
    // local, and the guard is released before LocalMClusterName is called and before the second
    // guard is taken for "all".
    ConfigReadGuard g("int cluster_option(CommandContext&, const char*, SimpleVector<string>&)");
    multicluster = VtConfig::this_cluster && VtConfig::this_cluster->multicluster();
  }
  if (!multicluster || LocalMClusterName().empty()) {
    dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", kName);
    return 1;
  }
  if (strcmp(name, "all") == 0) {
    // GetClusters takes the address of a pointer into a word list that ends in null. An array name
    // cannot be passed that way, hence the separate cursor.
    char* words[] = {const_cast<char*>("all"), nullptr};
    char** cur = words;
    ConfigReadGuard g("int cluster_option(CommandContext&, const char*, SimpleVector<string>&)");
    GetClusters(&cur, VtConfig::this_cluster, clusters);
    return 0;
  }
  clusters.insert(string(name));
  return 0;
}

// One request: 0 sent, else 1 once the failure is printed.
int send_modify(Modification& m, char* step, bool quiet) {
  ModifyRecord record = m.record();
  // Both lists end in null, which is how vt_modify finds their end without a count; here each
  // holds a single entry.
  ModifyRecord* modifications[] = {&record, nullptr};
  char* steps[] = {step, nullptr};
  VtError* error = nullptr;
  const int rc = vt_modify(VT_API_VERSION, &error, modifications, steps);
  // Overwritten straight after the call, whatever its result, so the name of this cluster does not
  // stay in the environment for what follows.
  setenv("VT_CLUSTER_LIST", "", 1);
  // Takes ownership of the error object, so it is deleted on each return path. The raw pointer
  // stays usable for vt_error until the function ends.
  std::unique_ptr<VtError> held(error);
  if (rc == 0) {
    if (!quiet) dprintfx(0x83, 1, 73, "%1$s: request has been sent to Vantrel.\n", kName);
    return 0;
  }
  // The request did go out, so this counts as success and the loop over clusters continues. The
  // messages are printed even with -q, which silences only the plain confirmation.
  if (rc == VT_MODIFY_SENT_WITH_MESSAGES) {
    dprintfx(0x83, 1, 73, "%1$s: request has been sent to Vantrel.\n", kName);
    vt_error(error, 1);
    return 0;
  }
  vt_error(error, 1);
  dprintfx(0x83, 1, 74, "%1$s: request has not been sent to Vantrel.\n", kName);
  return 1;
}

// Answers -?, obtains the configuration, parses the options into m and clusters, and only then
// sends, so a bad option anywhere on the line prevents any request. The result, 0 or 1, is the
// exit code.
int run(CommandContext& ctx) {
  // Scans all arguments before anything else, so the usage can be shown without a configuration.
  // Only the first two characters are compared, and the position does not matter: an option's
  // value that begins with "-?" also ends here.
  for (int i = 0; i < ctx.argc(); ++i)
    if (strncmp(ctx.argv()[i], "-?", 2) == 0) {
      ctx.usage();
      return 0;
    }
  ApiProcess* process = nullptr;
  try {
    process = ApiProcess::create(1);
  } catch (VtError& e) {
    e.explain(1);
    return 1;
  } catch (const std::exception&) {
    dprintfx(0x83, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", kName);
    return 1;
  }
  // kSpec leaves this test to the command. It precedes the options because -X reads
  // VtConfig::this_cluster, and it means that -v and -H also need a configuration.
  if (!process || !process->haveConfig()) {
    dprintfx(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", kName);
    return 1;
  }

  bool quiet = false;
  int modifications = 0;
  Modification m;
  SimpleVector<string> clusters(0, 5);
  opterr = 0;   // the command prints its own usage
  for (int c; (c = getopt(ctx.argc(), ctx.argv(), "qv?Hc:m:W:C:a:s:X:p:k:")) != -1;) {
    // Counts the options that change something and stops at the second, before its value is looked
    // at. With "-c 4 -m 100" the count reaches 2 at -m; repeating the same option, as in "-c 4 -c
    // 5", is refused as well.
    if (strchr("cmWCaspk", c) && ++modifications > 1) {
      dprintfx(0x83, 1, 31, "%1$s: 2512-039 The -%2$c option is not compatible with any of the following options: %3$s.\n",
               kName, c, "-x, -c, -m, -W, -C, -a, -s, -p");
      ctx.usage();
      return 1;
    }
    switch (c) {
      case 'q': quiet = true; break;
      // Options take effect in the order given: an invalid value before -v or -H is reported
      // first, and options after them are not read.
      case 'v': ctx.banner(); return 0;
      case 'H': ctx.extendedUsage(); return 0;
      case 'c':
        m.type = VtModifyParms::CONSUMABLE_CPUS;
        if (!digits_int(optarg, m.int_value)) return invalid(optarg, "ConsumableCpus");
        break;
      case 'm':
        m.type = VtModifyParms::CONSUMABLE_MEMORY;
        if (!IsStringOfDigits(optarg) || !to_int64(optarg, 0, INT64_MAX, m.int64_value))
          return invalid(optarg, "ConsumableMemory");
        break;
      case 'W':
        m.type = VtModifyParms::WCLIMIT_ADD_MIN;
        if (!digits_int(optarg, m.int_value)) return invalid(optarg, "wclimit_add_min");
        break;
      case 'C':
        m.type = VtModifyParms::JOB_CLASS;
        m.text = optarg;
        break;
      case 'a':
        m.type = VtModifyParms::ACCOUNT_NO;
        m.text = optarg;
        break;
      case 's':
        m.type = VtModifyParms::SYSPRIO;
        if (!sysprio_value(optarg, false, m.int_value)) return invalid(optarg, "q_sysprio");
        break;
      case 'p': {
        m.type = VtModifyParms::PREEMPTABLE;
        // The list starts with "nopreempt" so that the numbers agree with the preemptable keyword
        // of -k: 0 for no, 1 for yes.
        const int w = word_of(optarg, {"nopreempt", "preempt"});
        if (w < 0) return invalid(optarg, "Preemptable");
        m.int_value = w;
        break;
      }
      case 'k':
        if (int rc = keyword_modification(ctx, optarg, m)) return rc;
        break;
      case 'X':
        if (int rc = cluster_option(ctx, optarg, clusters)) return rc;
        break;
      // A question mark bundled with another letter, as in "-q?", also arrives here and exits with
      // 1, whereas an argument that starts with "-?" was answered at the top with 0.
      default:   // an unknown letter, or an option without its value
        ctx.usage();
        return 1;
    }
  }
  // Exactly one step, and one modification: a command line that changes nothing is a
  // usage error, never a request with no value.
  if (ctx.argc() - optind != 1 || modifications == 0) {
    ctx.usage();
    return 1;
  }
  // optind points at the operand only after getopt has finished. The step name is passed on as
  // typed; its form is not checked here.
  char* step = ctx.argv()[optind];
  // Without -X a single request is sent, and VT_CLUSTER_LIST is left as the command found it until
  // that call is over.
  if (clusters.size() == 0) return send_modify(m, step, quiet);
  for (int i = 0; i < clusters.size(); ++i) {
    // Has to be set inside the loop, because send_modify overwrites the variable after each
    // request.
    setenv("VT_CLUSTER_LIST", clusters[i].c_str(), 1);
    // The first failure ends the loop. Clusters earlier in the list have already been sent their
    // request and nothing is taken back, so exit code 1 can follow a partly completed run.
    if (send_modify(m, step, quiet) != 0) return 1;
  }
  return 0;
}

// The fields are filled by position, so their order must match the declaration of CommandSpec; two
// flags exchanged by mistake would still compile.
const CommandSpec kSpec = {
    kName,
    true,    // arguments outside ASCII refused
    false,   // standard output is the default printer
    true,    // the "/dev/null" printer
    false,
    CommandSpec::FIRST_PASS_NONE,   // -? anywhere before the configuration, -v and -H in the parser
    CommandSpec::START_IN_REQUEST,
    CommandSpec::CONFIG_NO_CHECK,   // the command's own test, before its options
    0,
    0, 0, nullptr,
    0, 0, nullptr,
    &usage, &extended_usage,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
