/*
 * Turns the vtq command line into a VtqOptions in two passes. The first takes options from
 * VtGetOpt one at a time, refuses an option that conflicts with one given earlier, converts its
 * words and records its letter. The second, after the last word, checks the combinations that do
 * not depend on order and settles the format and mode. Helpers return GO_ON to continue or an exit
 * status to stop, and the first status ends the reading, leaving the options partly filled.
 * Conflict checks rely on the recorded letters, so a letter must be recorded only once its option
 * has been accepted.
 */
#include "commands/Vtq_cmd_options.h"

#include <string.h>

#include <initializer_list>

#include "client/ArgList.h"
#include "client/ClusterList.h"
#include "client/CmFile.h"
#include "client/VtGetOpt.h"
#include "commands/Vtq_cmd_columns.h"
#include "commands/Vtq_cmd_help.h"
#include "log/Printer.h"

namespace {

// The reader's option string: '^' takes the words up to the next option; the categories
// of -f and -r are read from their words.
const char* const kOptions = "DX^j^h^u^c^xdspblr^f^wR^W";

// Set and id select the text in the message catalog, and text is the built-in wording. The
// numbered arguments let a translation reorder them; %1$s is the command name throughout, so every
// print passes MyName first.
struct Msg {
  int set, id;
  const char* text;
};

const Msg m038 = {1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not "
                         "compatible.\n"};
const Msg m039 = {1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the "
                         "following options: %3$s.\n"};
const Msg m249 = {14, 630, "%1$s: 2512-249 No reservation list was specified. A reservation "
                           "list is required with the -R option.\n"};
const Msg m250 = {14, 317, "%1$s: 2512-250 No hostlist was specified. A hostlist is required "
                           "with the -h option.\n"};
const Msg m251 = {14, 318, "%1$s: 2512-251 No userlist was specified. A userlist is required "
                           "with the -u option.\n"};
const Msg m252 = {14, 631, "%1$s: 2512-252 Encountered one or more errors while processing "
                           "the list of reservation IDs.\n"};
const Msg m253 = {14, 319, "%1$s: 2512-253 The -u option and the -s option are "
                           "incompatible.\n"};
const Msg m254 = {14, 632, "%1$s: 2512-254 The %2$s option can not be used when a job list "
                           "is also specified.\n"};
const Msg m255 = {14, 320, "%1$s: 2512-255 A job list must be specified if the -s option is "
                           "used.\n"};
const Msg m261 = {14, 321, "%1$s: 2512-261 The -u option can not be used when a job list has "
                           "already been specified.\n"};
const Msg m262 = {14, 322, "%1$s: 2512-262 Encountered one or more errors while processing "
                           "the list of host names.\n"};
const Msg m263 = {14, 323, "%1$s: 2512-263 Encountered one or more errors while processing "
                           "the list of user names.\n"};
const Msg m264 = {14, 324, "%1$s: 2512-264 The -c option and the -s option are "
                           "incompatible.\n"};
const Msg m265 = {14, 325, "%1$s: 2512-265 No class list was specified. A class list is "
                           "required with the -c option.\n"};
const Msg m266 = {14, 326, "%1$s: 2512-266 Encountered one or more errors while processing "
                           "the list of class names.\n"};
const Msg m267 = {14, 327, "%1$s: 2512-267 The -x option is not compatible with the -s, -p, "
                           "-r, or -f options.\n"};
const Msg m271 = {14, 331, "%1$s: 2512-271 An error was detected while processing the "
                           "parameters of the -r or -f option.\n"};
const Msg m273 = {14, 333, "%1$s: 2512-273 A job list can be specified only once.\n"};
const Msg m274 = {14, 334, "%1$s: 2512-274 A job list can not be specified when a user list "
                           "has also been specified.\n"};
const Msg m275 = {14, 335, "%1$s: 2512-275 An error was detected while processing the list "
                           "of job names.\n"};
const Msg m276 = {14, 341, "%1$s: 2512-276 A list of job names or step names must be "
                           "specified when the -p option is specified.\n"};
const Msg m277 = {14, 337, "%1$s: 2512-277 The -h option is compatible with a job list only "
                           "when the -s option is also specified.\n"};
const Msg m278 = {14, 451, "%1$s: 2512-278 A step id must be specified when the -w and -h "
                           "options are specified.\n"};
const Msg m279 = {14, 452, "%1$s: 2512-279 The -w option only supports a single hostname.\n"};
const Msg m280 = {14, 453, "%1$s: 2512-280 The combination of -w and -h only supports a "
                           "single step id.\n"};
const Msg m416 = {14, 690, "%1$s: 2512-416 The %2$s option must be specified with the %3$s "
                           "option.\n"};
const Msg m424 = {14, 581, "%1$s: 2512-424 A list of job names or step names must be "
                           "specified when the -s option is specified.\n"};
const Msg m137 = {15, 137, "%1$s: No multicluster environment found.\n"};

// Stands for a job list from any source: -j, plain arguments or the words left after -f or -r. No
// option in kOptions uses this letter, so it can share the record of given letters.
constexpr char JOB_LIST = 'J';
// What the readers of the options give back to read on; any other value is the exit status.
constexpr int GO_ON = -1;   // the conflict flag of -j and the plain arguments

// One conflict: the option refused when before came earlier on the line. msg null: 2512-038
// with this option and the earlier one (then the usage); arg: the option a 2512-254 names.
struct Check {
  char before;
  const Msg* msg;
  const char* arg;
  bool usage;
};

Check c038(char before) { return {before, nullptr, nullptr, true}; }

// The checks of each option in the order they are made.
std::vector<Check> checks_of(char letter) {
  // Order matters, because refused() reports only the first check that matches. Each check looks
  // backwards only, at options already read, so a pair that must clash in either order needs an
  // entry under both letters.
  std::vector<Check> v;
  auto pairs = [&](std::initializer_list<char> before) {
    for (char b : before) v.push_back(c038(b));
  };
  switch (letter) {
    case 'j':
    // Both spellings share one list, so plain words after a -j list meet the first entry and are
    // refused as a second job list.
    case VtGetOpt::PLAIN:
      v = {{JOB_LIST, &m273, nullptr, true}, {'u', &m274, nullptr, false},
           {'c', &m254, "-c", true}, {'R', &m254, "-R", true}};
      break;
    case 'u':
      v = {{'s', &m253, nullptr, true}, c038('p'), c038('w'), {JOB_LIST, &m261, nullptr, true}};
      break;
    case 'c':
      v = {{'s', &m264, nullptr, true}, c038('p'), c038('w'), c038('d'),
           {JOB_LIST, &m254, "-c", true}};
      break;
    case 'R':
      pairs({'b', 's', 'p', 'w', 'd'});
      // The job list comes last here: after both -s and a job list, -R reports its conflict with
      // -s.
      v.push_back({JOB_LIST, &m254, "-R", true});
      break;
    case 'f': pairs({'l', 's', 'p', 'x', 'r', 'w', 'd'}); break;
    case 'r': pairs({'l', 's', 'p', 'x', 'f', 'w', 'd', 'b'}); break;
    case 'l': pairs({'r', 'f', 'w', 'd', 'b'}); break;
    case 'd':
      // The conflict with -b is reported as a pair, while the other letters share one message that
      // names them all.
      v.push_back(c038('b'));
      for (char b : {'r', 'l', 'f', 's', 'u', 'c', 'w', 'R', 'p'})
        v.push_back({b, &m039, nullptr, true});
      break;
    case 's': pairs({'b', 'u', 'x', 'r', 'f', 'c', 'w', 'd', 'R', 'p'}); break;
    case 'p': pairs({'b', 'u', 'x', 'r', 'f', 'c', 'w', 'd', 'R', 'h', 's'}); break;
    case 'b': pairs({'s', 'p', 'r', 'f', 'w', 'd', 'l'}); break;
    case 'w': pairs({'l', 'f', 's', 'p', 'x', 'r', 'c', 'R', 'd', 'b'}); break;
    case 'x':
      for (char b : {'f', 'r', 's', 'p'}) v.push_back({b, &m267, nullptr, true});
      v.push_back(c038('w'));
      break;
    // The letters D, W, X and h end here with no checks. What -X and -h may be combined with is
    // decided after the whole line has been read.
    default:
      break;
  }
  return v;
}

void say(const Msg& m) { dprintfx(0x83, m.set, m.id, m.text, MyName); }

// The message, then the short usage: exit status 1.
int usage_exit(const Msg& m) {
  say(m);
  vtq_usage();
  return 1;
}

int exit1(const Msg& m) {
  say(m);
  return 1;
}

// GO_ON when letter may follow what came before, else the exit status after its message.
int refused(char letter, const VtqOptions& o) {
  // For example, -u after -s matches the first entry for u, prints 2512-253 and the usage, and
  // returns 1 without looking at the rest.
  for (const Check& c : checks_of(letter)) {
    if (!o.given(c.before)) continue;
    if (!c.msg) {
      // The list for job names has a message in each entry, so letter is a real option letter
      // whenever this branch is taken and can be shown to the user.
      std::string self = std::string("-") + letter, other = std::string("-") + c.before;
      dprintfx(0x83, m038.set, m038.id, m038.text, MyName, self.c_str(), other.c_str());
    } else if (c.msg == &m039) {
      // The option name is fixed because only the checks of -d use this message.
      dprintfx(0x83, m039.set, m039.id, m039.text, MyName, "-d",
               "-l, -s, -f, -c, -u, -w, -r, -p, -R or -b");
    } else if (c.arg) {
      dprintfx(0x83, c.msg->set, c.msg->id, c.msg->text, MyName, c.arg);
    } else {
      say(*c.msg);
    }
    // The one entry without usage is a job list that follows -u.
    if (c.usage) vtq_usage();
    return 1;
  }
  return GO_ON;
}

// The words of one list option or plain run.
class Words {
 public:
  // Takes over the list VtGetOpt hands out for the current option, and the destructor gives it
  // back on every return path.
  explicit Words(const VtGetOpt& g) : _list(g.list()), _size(g.listsize()) {}
  ~Words() { VtGetOpt::freelist(_list); }
  // A copy would free the same list a second time.
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
  // Readers advance a separate copy of this pointer, so _list keeps the start of the array that
  // has to be freed.
  char** begin() const { return _list; }
  int size() const { return _size; }

 private:
  char** _list;
  int _size;
};

// Copies a null-terminated array into strings and then frees the array, so the caller must not
// touch it afterwards. A null list gives an empty vector.
std::vector<std::string> take(char** list) {
  std::vector<std::string> v;
  for (char** p = list; p && *p; ++p) v.push_back(*p);
  free_strings(list);
  return v;
}

// A job list from the words at *cursor on.
int job_list(char** cursor, VtqOptions& o) {
  // The conflict check is made here and not by the callers, so that -j, plain words and the words
  // after -f or -r are all held to the same rules.
  int rc = refused(VtGetOpt::PLAIN, o);
  if (rc != GO_ON) return rc;
  PROC_ID* ids = nullptr;
  int count = 0;
  char** cur = cursor;
  if (!cur || !GetProcs2(&cur, &ids, &count) || count == 0) {
    free_procs(ids);
    return exit1(m275);
  }
  char **steps = nullptr, **jobs = nullptr;
  int made = CreateSteplistJoblist(&steps, &jobs, ids);
  // The ids have served their purpose once the two name lists are built, and are freed before any
  // return below.
  free_procs(ids);
  // Both lists are taken over before the result is tested, so they are freed on the failing path
  // as well.
  o.steps = take(steps);
  o.jobs = take(jobs);
  if (!made || (o.steps.empty() && o.jobs.empty())) return exit1(m275);
  o.set_given(JOB_LIST);
  return GO_ON;
}

// -f or -r: the categories, then any words after them as a job list.
int categories(char letter, const Words& w, VtqOptions& o) {
  o.format |= letter == 'f' ? VTQ_FORMAT_FIELDS : VTQ_FORMAT_RAW;
  char** cur = w.begin();
  int count = 0;
  // Reading stops at the first word that is not a category and leaves the cursor there. No
  // category at all is an error, even if the reader itself reports success.
  if (GetUserFormatList(&cur, o.categories, &count, &CheckUserFormatList) != 0 || count == 0)
    return exit1(m271);
  o.set_given(letter);
  // Whatever remains is a job list, so one run of words after -f can hold categories followed by
  // job names.
  if (cur && *cur) return job_list(cur, o);
  return GO_ON;
}

int reservations(const Words& w, const VtqSetting& setting, VtqOptions& o) {
  char** cur = w.begin();
  int count = 0;
  std::vector<std::string> ids = take(GetStrings2(&cur, &count));
  if (count == 0 || !setting.full_rid) return exit1(m252);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (o.debug) dprintfx(3, "relist[%d]=%s ", static_cast<int>(i), ids[i].c_str());
    // Completes the id in place, which is why the debug output shows it once before and once
    // after.
    if (setting.full_rid(ids[i]) < 0) return exit1(m252);
    if (o.debug) dprintfx(3, "%s\n", ids[i].c_str());
  }
  // Stored only when every id was accepted; one malformed id leaves the earlier value untouched.
  o.reservations = ids;
  return GO_ON;
}

// One option of the line.
int option(char letter, const VtGetOpt& g, const VtqSetting& setting, VtqOptions& o,
           std::vector<std::string>& typed_hosts) {
  // Handled before the general check because job_list makes its own, and records the letter J
  // rather than j.
  if (letter == 'j') {
    Words w(g);
    return job_list(w.begin(), o);
  }
  int rc = refused(letter, o);
  if (rc != GO_ON) return rc;
  Words w(g);
  char** cur = w.begin();
  int count = 0;
  switch (letter) {
    case 'D': o.debug = true; break;
    case 'W': o.wide = true; break;
    case 'X':
      o.clusters_given = true;
      if (w.size() > 0) GetClusters(&cur, setting.cluster, o.clusters);
      // Exit status 0, not 1: outside a multicluster environment the command stops after the
      // message without reporting a failure.
      if (!setting.multicluster) {
        say(m137);
        return 0;
      }
      break;
    case 'u':
      // Missing words and unusable words are told apart: none at all prints the usage too, while a
      // list that yields no name gets only its message.
      if (w.size() == 0) return usage_exit(m251);
      o.users = take(GetStrings2(&cur, &count));
      if (count == 0) return exit1(m263);
      break;
    case 'h': {
      if (w.size() == 0) return usage_exit(m250);
      // GetHosts2 moves cur, so a second cursor from the same start is needed to read the words
      // again as typed. Which of the two lists counts depends on -X, which may still follow.
      char** typed = cur;
      o.hosts = take(GetHosts2(&cur, &count));
      typed_hosts = take(GetHosts(&typed, 0));
      if (count == 0) return exit1(m262);
      break;
    }
    case 'c':
      if (w.size() == 0) return usage_exit(m265);
      o.classes = take(GetStrings2(&cur, &count));
      if (count == 0) return exit1(m266);
      break;
    case 'R':
      if (w.size() == 0) return usage_exit(m249);
      rc = reservations(w, setting, o);
      if (rc != GO_ON) return rc;
      break;
    case 'f':
    case 'r':
      // Returns past the common end of the function, so categories records the letter itself.
      return categories(letter, w, o);
    case 'l': o.format |= VTQ_FORMAT_LONG; break;
    case 'd': o.format |= VTQ_FORMAT_JCF; break;
    case 's': o.mode |= VTQ_MODE_ANALYSE; break;
    case 'p': o.mode |= VTQ_MODE_PREEMPT; break;
    case 'b': o.mode |= VTQ_MODE_KETRA; break;
    // Assigned and not added to the other bits; -s, -p, -b and -x have already been refused if
    // they came earlier.
    case 'w': o.mode = VTQ_MODE_WORKLOAD; break;
    case 'x': o.mode |= VTQ_MODE_SCHEDD; break;
    default:
      vtq_usage();
      return 1;
  }
  // Reached only by options that were accepted, so a failed option never counts as given.
  o.set_given(letter);
  return GO_ON;
}

bool one_of(int code, std::initializer_list<int> codes) {
  for (int c : codes)
    if (code == c) return true;
  return false;
}

}  // namespace

int vtq_read_options(int argc, char** argv, const VtqSetting& setting, VtqOptions& o) {
  VtGetOpt g(argc, argv, kOptions);
  std::vector<std::string> typed_hosts;
  char letter = 0;
  while (g.next(&letter) != -1) {
    int rc;
    if (letter == VtGetOpt::PLAIN) {
      Words w(g);
      rc = job_list(w.begin(), o);
    } else {
      rc = option(letter, g, setting, o, typed_hosts);
    }
    if (rc != GO_ON) return rc;
  }

  bool jobs_named = o.given(JOB_LIST);
  // Tested after the loop so that the result is the same wherever -X stands on the line.
  if (o.given('X')) {
    // Host names of other clusters are not made canonical here.
    if (o.given('h')) o.hosts = typed_hosts;
    if (o.given('w') || o.given('x')) {
      dprintfx(0x83, m038.set, m038.id, m038.text, MyName, "-X", "-x or -w");
      return 1;
    }
  }
  // Only options that narrow the selection count. With -l or -x alone, for instance, all jobs are
  // still asked for.
  o.query_all_jobs = !(o.given('u') || o.given('h') || o.given('c') || o.given('R') ||
                       jobs_named);
  // Neither -d nor -x refuses the other while reading, as they belong together and may come in
  // either order.
  if (o.given('d') && !o.given('x')) {
    dprintfx(0x83, m416.set, m416.id, m416.text, MyName, "-d", "-x");
    return 1;
  }
  // The mode is settled first because the default format depends on it: -s alone gives the long
  // format, an empty line the standard one.
  if (o.mode == 0) o.mode = VTQ_MODE_DEFAULT;
  if (o.format == 0) o.format = o.mode == VTQ_MODE_ANALYSE ? VTQ_FORMAT_LONG : VTQ_FORMAT_STANDARD;
  // Each value must be exactly one of the codes. Options add bits, so a mixture such as 0x1 | 0x8
  // = 0x9 would match nothing in the list and end in InternalErrors.
  if (!one_of(o.format, {1, 2, 4, 8, 0x40}) || !one_of(o.mode, {1, 2, 4, 8, 0x40, 0x80, 0x100}))
    InternalErrors();
  if (o.given('s') && !jobs_named) return usage_exit(m255);
  if (o.given('p') && !jobs_named) return usage_exit(m276);
  // A host list beside a job list has a meaning only for -s, or for -w under the stricter rules
  // below.
  if (jobs_named && o.given('h') && !o.given('w') && !o.given('s')) return usage_exit(m277);
  if (o.given('w') && o.given('h')) {
    if (!jobs_named) return usage_exit(m278);
    if (o.hosts.size() > 1) return usage_exit(m279);
    // With -w and -h the one name must be a full step such as host.job.step. A name that stops at
    // the job lands in jobs and is refused, even if a step was named as well.
    if (!o.jobs.empty()) return usage_exit(m278);
    if (o.steps.size() > 1) return usage_exit(m280);
  }
  // With -X the mode stays that of -s, but analyse remains false and the request is left to the
  // ordinary query.
  if (o.given('s') && !o.given('X')) {
    if (o.jobs.empty() && o.steps.empty()) return usage_exit(m424);
    o.analyse = true;
  }
  if (o.given('p') && o.jobs.empty() && o.steps.empty()) return usage_exit(m276);
  if (o.given('x')) o.schedd_query = true;
  return GO_ON;
}
