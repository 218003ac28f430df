// vtchres: changes one existing advance reservation. Every option becomes one change entry
// (a reservation data kind and its value) in command-line order; the list goes with the
// reservation's id to the central manager in one request. The list grows with the command
// line: any number of changes is sent.
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "client/VtRequestCommands.h"
#include "client/VtReservation.h"
#include "commands/CommandFrame.h"
#include "commands/Vtmkres_cmd_common.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/RecurringSchedule.h"
#include "model/ReservationRc.h"
#include "model/ReservationRequests.h"

namespace {

const char* const kName = "vtchres";

// The line is assembled from message tokens, each given as set, number and default text, so the
// order of the calls is the order of the printed words. A new option needs its tokens here and its
// own paragraph in extended_usage.
void usage() {
  res_usage_opening(kName);
  res_usage_optional(93, " -t", 42, 2, " start_time", true);
  res_usage_optional(82, " -d", 42, 3, " duration", true);
  res_token(1, 42, " [");
  res_token(1, 90, " -n");
  res_sign_tokens();
  res_token(42, 4, " number_of_nodes");
  res_token(1, 47, " |");
  res_token(1, 86, " -h");
  res_token(42, 17, " free");
  res_token(1, 47, " |");
  // -h appears twice as separate alternatives because the word free takes no sign, while a
  // hostlist may follow a + or -.
  res_token(1, 86, " -h");
  res_sign_tokens();
  res_token(1, 105, " hostlist");
  res_usage_step_file_cnode_methods();
  res_token(1, 43, " ]");
  res_usage_optional(98, " -U", 1, 106, " userlist", true);
  res_usage_optional(96, " -G", 1, 107, " grouplist", true);
  res_usage_yes_no_modes();
  res_usage_optional(94, " -u", 1, 103, " user");
  res_usage_optional(85, " -g", 1, 108, " group");
  res_usage_optional(89, " -m", 1, 100, " binding_method");
  res_token(1, 42, " [");
  res_token(1, 91, " -o");
  res_token(1, 43, " ]");
  res_usage_optional(83, " -e", 1, 102, " expiration");
  res_token(1, 97, " -R");
  res_token(1, 118, " reservation");
  res_token(1, 45, " }");
  dprintfx(3, "\n");
}

// A help heading: the tokens, then the signs and the value when a value is given.
void head(std::initializer_list<ResToken> tokens, const char* value = nullptr, int value_set = 0,
          int value_id = 0) {
  // The signs go between the option and its value, so a heading with a value reads as the option,
  // the optional + or -, then the value. Options that take no sign pass their value as a second
  // token instead and stop at the return.
  res_help_head(tokens);
  if (!value) return;
  res_sign_tokens();
  res_token(value_set, value_id, value);
}

// The short usage is printed first and the option descriptions follow it, so the two have to agree
// on names and value forms.
void extended_usage() {
  usage();
  dprintfx(3, "\n");
  res_help_standard_options();
  head({{1, 93, " -t"}}, " start_time", 42, 2);
  res_help_para(50, 14,
                "     For a one-time reservation, specifies a new start time for the reservation.\n"
                "     If start_time is preceded by a + or -, the current start time is postponed or moved\n"
                "     closer, respectively, by the number of minutes specified. Otherwise,\n"
                "     a new start_time is specified using a 24-hour clock and the format\n"
                "     [mm/dd[/[cc]yy] ]HH:MM should be used to specify the new start time.\n\n"
                "     For a recurring reservation, start_time is specified using\n"
                "     the crontab format of 'minute hour day_of_month month day_of_week'.\n"
                "     If start_time is preceded by a + or -, the start time of every occurrence is moved\n"
                "     by the number of minutes specified. This would be equivalent to changing the\n"
                "     minute and hour field using the crontab format.");
  head({{1, 82, " -d"}}, " duration", 42, 3);
  res_help_para(50, 2,
                "     Specifies a new duration for the reservation in minutes.\n"
                "     If duration is preceded by a + or -, the current duration\n"
                "     of the reservation is increased or decreased, respectively,\n"
                "     by the value specified.");
  head({{1, 90, " -n"}}, " number_of_nodes", 42, 4);
  res_help_para(50, 3,
                "     Specifies a new request for the number of nodes to reserve.\n"
                "     If number_of_nodes is preceded by a + or -, the current\n"
                "     number of nodes in the reservation is increased or decreased,\n"
                "     respectively, by the value specified.");
  // The two forms of -h share one description. This heading is the unsigned one; the signed one is
  // written out token by token below it, on its own line.
  head({{1, 86, " -h"}, {42, 17, " free"}});
  dprintfx(3, "\n");
  res_token(1, 86, " -h");
  res_sign_tokens();
  res_token(1, 105, " hostlist");
  res_help_para(50, 4,
                "     Specifies a change to the list of machines to be reserved.\n"
                "     When a blank-delimited hostlist is specified this indicates a\n"
                "     new list of hosts which are to be reserved. Specifying a + before\n"
                "     hostlist will add the listed machines to the reservation; - will remove\n"
                "     the listed machines. Note that when a hostlist is specified,\n"
                "     the first character of any hostname can not be + or -. Specifying\n"
                "     the reserved word free will reserve all machines available for this\n"
                "     reservation which currently have an active Vantrel_startd daemon;\n"
                "     the reservation change request will succeed if at least one node can\n"
                "     be included in the reservation.\n"
                "     ");
  head({{1, 88, " -j"}, {1, 109, " jobstep"}});
  res_help_para(50, 5,
                "     Specifies a new request that a set of nodes or KT c-nodes that the\n"
                "     job step can run on be reserved. The job step takes the form\n"
                "     [host.]jobid.stepid where:");
  res_help_step_form();
  dprintfx(3, "\n");
  dprintfx(0x83, 42, 8, "              The stepid is required.");
  head({{1, 84, " -f"}, {1, 110, " job_command_file"}});
  res_help_para(50, 6,
                "     Specifies the full path to a new job_command_file that\n"
                "     will be submitted and the first job step used to determine what\n"
                "     resources to reserve. The jobid of the newly created job will be\n"
                "     displayed. All job steps will be bound to the reservation, or if\n"
                "     the modification request fails, be placed in the NotQueued state.");
  res_help_cnodes();
  head({{1, 95, " -F"}, {1, 111, " host_file"}});
  res_help_para(44, 16,
                "     Specifies the name of a file containing a list of machines to reserve.\n"
                "     If the full path is not specified, then the current working directory\n"
                "     is assumed.  The format of the file is to have one host name per line.\n"
                "     It can also contain blank lines and comment lines.\n"
                "     Comment lines start with a '#'.\n"
                "     The host file is a full replacement of all the machines to be changed.\n"
                "     The reservation change request will succeed if at least one node\n"
                "     can be included in the reservation.");
  head({{1, 98, " -U"}}, " userlist", 1, 106);
  res_help_para(50, 7,
                "     Specifies a new blank-delimited list of users who can use\n"
                "     the reservation. If the list of users is preceded by a + or -,\n"
                "     add those users to or remove those users from the existing\n"
                "     list of users that can use the reservation, respectively.");
  head({{1, 96, " -G"}}, " grouplist", 1, 107);
  res_help_para(50, 8,
                "     Specifies a new blank-delimited list of Vantrel groups\n"
                "     that can use the reservation. If the list of groups is preceded\n"
                "     by a + or -, those groups will be added to or removed from the\n"
                "     existing list of groups, respectively.");
  res_help_yes_no_head(51, " -s");
  res_help_para(50, 12,
                "     SHARED mode is enabled when the reserved word \"yes\" is specified.\n"
                "     When the reserved word \"no\" is specified SHARED mode is disabled.");
  res_help_yes_no_head(87, " -i");
  res_help_para(50, 13,
                "     REMOVE_ON_IDLE mode is enabled when the reserved word \"yes\" is\n"
                "     specified. When the reserved word \"no\" is specified REMOVE_ON_IDLE mode\n"
                "     is disabled.");
  head({{1, 94, " -u"}, {1, 103, " user"}});
  res_help_para(50, 9, "     Specifies a new user ID that will own the reservation.");
  head({{1, 85, " -g"}, {1, 108, " group"}});
  res_help_para(50, 10, "     Specifies a new Vantrel group that will own the reservation.");
  head({{1, 89, " -m"}, {1, 100, " binding_method"}});
  res_help_para(44, 18,
                "     Specifies the method that will be used when job steps are bound to a\n"
                "     reservation. Possible options are:\n"
                "     firm: Use firm-binding by default, but allow soft-binding\n"
                "     soft: Use soft-binding by default, but allow firm-binding");
  head({{1, 91, " -o"}});
  res_help_para(44, 15,
                "     Modify only a single occurrence of a recurring reservation. If the reservation\n"
                "     is currently active, then that occurrence is modified; otherwise, the next occurrence\n"
                "     of the reservation will be modified.");
  res_help_expiration();
  head({{1, 97, " -R"}, {1, 118, " reservation"}});
  res_help_para(50, 11,
                "     Specifies the reservation ID to be modified. Input\n"
                "     for reservation ID takes the form [host.]rid[.r] where:");
  res_help_reservation_form(false);
  res_help_timeout_note();
  dprintfx(3, "\n\n");
}

// The command line, read by the option string "qt#d#n#h#j:f:c:U#G#s:i:u:g:m:oe^R:F:": a
// value option takes the rest of its argument or the next one; a '#' option takes the rest
// of its argument or the next one whatever it begins with (a sign may stand alone or lead
// the first word), then the arguments up to the next beginning with '-'; a '^' option the
// arguments up to the next beginning with '-'.
class ChresOptions {
 public:
  // The reader keeps pointers into argv and does not copy it, so the argument array must outlive
  // the object. Reading starts at index 1, past the program name.
  ChresOptions(int argc, char** argv) : _argc(argc), _argv(argv) {}
  // The next letter, '@' for a plain argument, -1 at the end.
  int next() {
    // Each call discards the value and words of the option before. run holds a reference to the
    // word list, so whatever it needs has to be copied before the next call; Changes does this for
    // the values it stores.
    _words.clear();
    _value = nullptr;
    // Letters may share an argument: for -qo the first call returns q and leaves _pos on the o,
    // which the next call returns without moving to a new argument.
    if (_pos && *_pos) return letter(*_pos++);
    _pos = nullptr;
    if (_index >= _argc) return -1;
    char* w = _argv[_index++];
    // A lone "-" counts as a plain argument, like a word without a dash. The word itself is not
    // handed out, which suffices because run refuses plain arguments.
    if (w[0] != '-' || !w[1]) return '@';
    _pos = w + 1;
    return letter(*_pos++);
  }
  const char* value() const { return _value; }
  const std::vector<std::string>& words() const { return _words; }

 private:
  int letter(char c) {
    static const char* const kValues = "jfcsiugmRF";
    static const char* const kCounted = "tdnhUG";
    // c is tested first because strchr also finds the terminating zero of the string it searches.
    if (c && strchr(kValues, c)) {
      // A value attached to the letter wins; otherwise the next argument is taken, even when it
      // begins with a dash. So -R -q makes "-q" the value of -R, and the value is missing just
      // when the option ends the command line.
      if (*_pos) _value = _pos;
      else if (_index < _argc) _value = _argv[_index++];
      _pos = nullptr;
    } else if (c && strchr(kCounted, c)) {
      // The first word is taken without looking at its dash, which is what lets a decrease be
      // typed: -n -4 gives the word "-4", and -n - 4 gives "-" and "4". The words after it are
      // gathered by more, which does stop at a dash.
      if (*_pos) _words.push_back(_pos);
      else if (_index < _argc) _words.push_back(_argv[_index++]);
      _pos = nullptr;
      if (!_words.empty()) more();
    } else if (c == 'e') {
      // Unlike the options above, -e does not take the next argument blindly. With -e -R 12 the
      // list stays empty and -R is read as an option.
      if (*_pos) _words.push_back(_pos);
      _pos = nullptr;
      more();
    }
    return static_cast<unsigned char>(c);
  }
  // Stops without consuming the argument that begins with a dash, so next reads it as an option.
  // For -U + ann bob -R 12 the words are "+", "ann" and "bob", and _index rests on -R.
  void more() {
    while (_index < _argc && _argv[_index][0] != '-') _words.push_back(_argv[_index++]);
  }

  int _argc;
  char** _argv;
  int _index = 1;
  char* _pos = nullptr;
  std::vector<std::string> _words;
  char* _value = nullptr;
};

// Owns the values the change entries point to. The entries carry bare pointers, so values sit in
// deques, where adding at the end leaves existing elements in place; vectors would move them and
// leave earlier entries dangling. For the same reason the object must not be copied, since the
// copy's entries would point into the original, and it has to live until the request has been
// made.
struct Changes {
  std::deque<int> ints;
  std::deque<std::string> texts;
  std::deque<std::vector<char*>> lists;
  std::deque<std::vector<std::string>> list_words;
  // This one is a vector and may move its elements as it grows, so pointers to the entries are
  // taken only once all options are read.
  std::vector<VT_reservation_change> entries;

  void add_int(int kind, int v) {
    ints.push_back(v);
    entries.push_back({kind, &ints.back()});
  }
  void add_text(int kind, const std::string& t) {
    texts.push_back(t);
    // The pointer is taken from the stored copy, not from t, which is often a temporary that ends
    // with the call.
    entries.push_back({kind, texts.back().data()});
  }
  void add_list(int kind, const std::vector<std::string>& w) {
    // The words are stored before their addresses are taken, because a short string may keep its
    // characters inside the string object itself. Names ann and bob give a pointer array of three:
    // ann, bob and the closing null.
    list_words.push_back(w);
    std::vector<char*> l;
    for (std::string& s : list_words.back()) l.push_back(s.data());
    l.push_back(nullptr);
    lists.push_back(l);
    entries.push_back({kind, lists.back().data()});
  }
  // For a kind whose presence is the whole message; it has no value, so the data pointer is null.
  void add_flag(int kind) { entries.push_back({kind, nullptr}); }
};

// -t relative, -d, -n: the signed or absolute number and whether it is relative.
int number_rule(CommandContext& ctx, const std::vector<std::string>& w, bool& relative) {
  // Expects at least one word; the callers test for an empty list first. A sign makes the change
  // relative whether it is attached, as in "+15", or stands alone, as in "+" "15".
  relative = w[0][0] == '+' || w[0][0] == '-';
  size_t at = 0;
  bool negate = false;
  // With a lone sign the number is the second word: "-" and "15" give at = 1 and the result -15.
  // An attached sign stays in the word and is left to res_atoix, so negate stays false and the
  // sign is not applied twice.
  if (w[0] == "+" || w[0] == "-") {
    negate = w[0] == "-";
    at = 1;
  }
  // Refuses a sign with no number after it, a word that is no integer, and extra words such as
  // "15" "20". The lines below rely on res_fail_usage not returning, since after a lone sign w[at]
  // would lie past the end.
  if (at >= w.size() || !res_isint(w[at].c_str()) || w.size() > at + 1) res_fail_usage(ctx);
  const int n = res_atoix(w[at].c_str());
  return negate ? -n : n;
}

// -h, -U, -G: 0 replace, 1 add, 2 remove, with the names.
int list_rule(const std::vector<std::string>& w, std::vector<std::string>& names) {
  names.clear();
  int sign = 0;
  std::vector<std::string> words = w;
  // Only the first word can carry the sign, which is why a host name cannot begin with + or -.
  // "-ann" gives sign 2 and the name ann; "+" "ann" "bob" gives sign 1, and the emptied first word
  // is dropped.
  if (!words.empty() && (words[0][0] == '+' || words[0][0] == '-')) {
    sign = words[0][0] == '+' ? 1 : 2;
    words[0] = words[0].substr(1);
    if (words[0].empty()) words.erase(words.begin());
  }
  for (const std::string& s : words) {
    // The first word is exempt from the dash test, as its sign has been dealt with already. Later
    // words end the list at a dash.
    if (&s != &words[0] && !s.empty() && s[0] == '-') break;
    // Empty words are skipped, so a bare sign or an empty argument yields no names at all, which
    // the caller must check for.
    if (!s.empty()) names.push_back(s);
  }
  return sign;
}

int run(CommandContext& ctx) {
  Changes ch;
  int method = -1;
  std::string reservation;
  bool quiet = false, single = false, e_given = false, m_given = false, users = false, groups = false,
       R_given = false;
  ChresOptions g(ctx.argc(), ctx.argv());
  // The options that choose what to reserve exclude one another, and one shared variable enforces
  // it. A repeat is refused too: with -n 2 -n 3 the second -n finds method already set. The kind
  // stored here is looked at again after the request, when the result is reported.
  auto method_first = [&](int kind, const char* option, const char* others) {
    if (method != -1) {
      res_msg_039(kName, option, others);
      res_fail_usage(ctx);
    }
    method = kind;
  };
  for (int c; (c = g.next()) != -1;) {
    const char* v = g.value();
    const std::vector<std::string>& w = g.words();
    switch (c) {
      case 'q': quiet = true; break;
      case 'o':
        single = true;
        ch.add_flag(RESERVATION_OCCURRENCE);
        break;
      case 'd':
      case 'n': {
        // The conflict is tested before the value, so -h node1 -n reports the incompatible options
        // and not the missing number.
        if (c == 'n') method_first(RESERVATION_BY_NODE, "-n", "-h, -j, -f, -c, -F");
        if (w.empty()) {
          res_msg_872(kName, c == 'd' ? "-d" : "-n");
          res_fail_usage(ctx);
        }
        bool relative = false;
        const int n = number_rule(ctx, w, relative);
        // The sign selects the kind of entry as well as the value: -d 30 sets the duration to 30,
        // -d +30 adds 30 to it, and -d -30 sends the same relative kind with a negative number.
        if (c == 'd')
          ch.add_int(relative ? RESERVATION_ADD_DURATION : RESERVATION_DURATION, n);
        else
          ch.add_int(relative ? RESERVATION_ADD_NUM_NODE : RESERVATION_BY_NODE, n);
        break;
      }
      case 'c':
        method_first(RESERVATION_BY_KT_CNODE, "-c", "-n, -h, -j, -f, -F");
        if (!v) {
          res_msg_872(kName, "-c");
          res_fail_usage(ctx);
        }
        if (!res_isint(v)) res_fail_usage(ctx);
        ch.add_int(RESERVATION_BY_KT_CNODE, res_atoix(v));
        break;
      case 't': {
        if (w.empty()) {
          res_msg_846(kName);
          res_fail_usage(ctx);
        }
        // The sign is tested before the word count and the recurrence test, so a shift in minutes
        // never reaches the date and schedule parsing. The relative flag is not needed afterwards,
        // as the branch has already established it.
        if (w[0][0] == '+' || w[0][0] == '-') {
          bool relative = false;
          ch.add_int(RESERVATION_ADD_START_TIME, number_rule(ctx, w, relative));
          break;
        }
        // An absolute start is at most a date and a time, which the shell delivers as two words
        // when they are not quoted; res_join puts them back together below.
        if (w.size() > 2) {
          res_msg_846(kName);
          res_fail_usage(ctx);
        }
        // Zero means a one-time start. The decision and the schedule itself are both read from the
        // first word, so a crontab schedule has to be quoted into one argument.
        if (isRecurringReservation(w[0].c_str()) == 0) {
          ch.add_text(RESERVATION_START_TIME, res_join(w[0].c_str(), w.size() > 1 ? w[1].c_str() : nullptr));
          break;
        }
        std::string schedule, first;
        int err = 0;
        VT_crontab_time* cron = nullptr;
        // The schedule is parsed here just to find out whether it is valid. cron starts as null
        // because a failed split skips the conversion and goes straight to the cleanup.
        if (res_split_recurring(w[0].c_str(), schedule, first) != 0 ||
            !(cron = cvt_string_to_crontab(schedule.c_str(), err)) || err) {
          free_crontab(cron);
          res_msg_846(kName);
          res_fail_usage(ctx);
        }
        // The parsed form has served its purpose; the request carries the schedule as text.
        free_crontab(cron);
        ch.add_text(RESERVATION_RECURRENCE, schedule);
        // One -t can therefore yield two entries, the recurrence first and then the start time
        // that was split off from the same argument.
        if (!first.empty()) ch.add_text(RESERVATION_START_TIME, first);
        break;
      }
      case 'h':
      case 'U':
      case 'G': {
        if (c == 'h') method_first(RESERVATION_BY_HOSTLIST, "-h", "-n, -j, -f, -c, -F");
        if (w.empty()) {
          if (c == 'h')
            res_msg_250(kName);
          else
            res_msg_848(kName, c == 'U' ? "userlist" : "grouplist", c == 'U' ? "-U" : "-G", false);
          res_fail_usage(ctx);
        }
        std::vector<std::string> names;
        const int sign = list_rule(w, names);
        // Words were typed but none is a name, as with -U followed by a bare +. This ends with
        // exit code 1 and its own message, without the usage text.
        if (names.empty()) {
          if (c == 'h')
            dprintfx(0x83, 14, 322,
                     "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n", kName);
          else if (c == 'U')
            dprintfx(0x83, 14, 323,
                     "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n", kName);
          else
            dprintfx(0x83, 43, 4,
                     "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n", kName);
          ctx.finish(1);
        }
        const int base = c == 'h' ? RESERVATION_BY_HOSTLIST : c == 'U' ? RESERVATION_USERLIST : RESERVATION_GROUPLIST;
        // The sign from list_rule is added to the replacing kind, so the code depends on the kinds
        // being numbered in a row: replace, then add, then remove. With -U + ann the entry has the
        // kind RESERVATION_USERLIST + 1. The host word free gets no special treatment here and
        // travels as an ordinary name.
        ch.add_list(base + sign, names);
        // Set by -U here and by -u further down, as either one conflicts with -o. groups works the
        // same way for -G and -g.
        if (c == 'U') users = true;
        if (c == 'G') groups = true;
        break;
      }
      case 'j':
      case 'f':
      case 'F':
      case 'u':
      case 'g':
      case 'R': {
        if (c == 'j') method_first(RESERVATION_BY_JOBSTEP, "-j", "-n, -h, -f, -c, -F");
        if (c == 'f') method_first(RESERVATION_BY_JCF, "-f", "-n, -h, -j, -c, -F");
        if (c == 'F') method_first(RESERVATION_BY_HOSTFILE, "-F", "-n, -j, -f, -c, -h");
        if (!v) {
          const char* what = c == 'j' ? "jobstep" : c == 'f' ? "job_command_file" : c == 'F' ? "host_file"
                             : c == 'u' ? "user" : c == 'g' ? "group" : "reservation";
          // Builds the option's text, such as "-j", from the letter, so that the six options can
          // share one message call.
          const char opt[3] = {'-', static_cast<char>(c), 0};
          res_msg_848(kName, what, opt, c == 'F');
          res_fail_usage(ctx);
        }
        // The reservation is the target of the request and not a change, so it adds no entry. If
        // -R is repeated, the last value counts.
        if (c == 'R') {
          reservation = v;
          R_given = true;
          break;
        }
        const int kind = c == 'j' ? RESERVATION_BY_JOBSTEP : c == 'f' ? RESERVATION_BY_JCF
                         : c == 'F' ? RESERVATION_BY_HOSTFILE : c == 'u' ? RESERVATION_OWNER : RESERVATION_GROUP;
        ch.add_text(kind, v);
        if (c == 'u') users = true;
        if (c == 'g') groups = true;
        break;
      }
      case 's':
      case 'i':
        if (!v) {
          res_msg_872(kName, c == 's' ? "-s" : "-i");
          res_fail_usage(ctx);
        }
        if (!res_same(v, "yes") && !res_same(v, "no")) res_fail_usage(ctx);
        ch.add_int(c == 's' ? RESERVATION_MODE_SHARED : RESERVATION_MODE_REMOVE_ON_IDLE, res_same(v, "yes") ? 1 : 0);
        break;
      case 'm':
        // The null test comes first so that res_same is not given a missing value. The second
        // argument of the message call tells whether a wrong value was typed or none at all.
        if (!v || (!res_same(v, "firm") && !res_same(v, "soft"))) {
          res_msg_895(kName, v != nullptr);
          res_fail_usage(ctx);
        }
        ch.add_int(RESERVATION_BINDING_METHOD, res_same(v, "soft") ? 8 : 4);
        m_given = true;
        break;
      case 'e':
        if (w.empty()) {
          res_msg_776(kName);
          res_fail_usage(ctx);
        }
        // An expiration is at most a date and a time; more words than that show that something
        // else was typed after it.
        if (w.size() > 2) res_fail_usage(ctx);
        ch.add_text(RESERVATION_EXPIRATION, res_join(w[0].c_str(), w.size() > 1 ? w[1].c_str() : nullptr));
        e_given = true;
        break;
      default: res_fail_usage(ctx);   // plain words and letters not named
    }
  }
  if (!R_given) {
    dprintfx(0x83, 43, 24, "%1$s: 2512-869 2512-869 Reservation ID is required.\n", kName);
    res_fail_usage(ctx);
  }
  // A reservation without any change is refused. -o adds an entry of its own, so -o -R 12 passes
  // this test although it changes no value.
  if (ch.entries.empty()) res_fail_usage(ctx);
  // Tested after all options are read, so the place of -o on the command line does not matter. The
  // return comes before the request, so nothing has been changed when these options clash.
  if (single && (e_given || m_given || users || groups)) {
    dprintfx(0x83, 43, 23, "%1$s: 2512-868 Incompatible options specified.\n", kName);
    return 1;
  }
  std::vector<VT_reservation_change*> list;
  // The entries are complete at this point, so their addresses hold. The request takes an array of
  // pointers closed by a null, so three changes make four elements.
  for (VT_reservation_change& e : ch.entries) list.push_back(&e);
  list.push_back(nullptr);
  // The call wants the address of a character pointer, so id is a variable of its own. It points
  // into reservation, which must stay unchanged until the call is over.
  char* id = reservation.data();
  VtError* error = nullptr;
  ctx.useOut();
  const int rc = vt_change_reservation(VT_API_VERSION, &error, &id, list.data());
  return res_result(
      rc, error, quiet, kName, "vt_change_reservation()", "vtqres",
      [&] {
        // With -f an error object may come back although the request went through; it is printed
        // ahead of the message that the change was sent.
        if (method == RESERVATION_BY_JCF && error) vt_error(&error, 1);
        dprintfx(0x83, 50, 16, "%1$s: The request to change reservation %2$s has been sent to Vantrel.\n", kName,
                 reservation.c_str());
      },
      [&] {
        // The usage text follows only when the data was rejected as not valid, where the command
        // line is the likely cause. Other failures print just the message with the return code.
        if (rc == RESERVATION_REQUEST_DATA_NOT_VALID) ctx.usage();
        res_msg_867(kName, 43, "vt_change_reservation()", rc);
      });
}

// Usage and help are passed as functions, not as texts as in a table of fixed messages, because
// both are put together from tokens when they are printed.
const CommandSpec kSpec = res_command_spec(kName, &usage, &extended_usage, &run);

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
