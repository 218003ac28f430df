// vtrmres: cancels advance reservations named by id (or the word all), or selected by
// owning users, owning groups, machines or Ketra base partitions, optionally narrowed by a
// begin and an end time that pick occurrences of recurring reservations. The central
// manager decides what matches and whether the requester may cancel it.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/VtGetOpt.h"
#include "client/VtRequestCommands.h"
#include "client/VtReservation.h"
#include "commands/CommandFrame.h"
#include "commands/Vtmkres_cmd_common.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/RecurringSchedule.h"
#include "model/Reservation.h"
#include "model/ReservationRc.h"

namespace {

// Turns the command line into one removal request and hands it to the client library, which
// returns a code and perhaps an error object for res_result() to report. run() collects the words
// of each option, checks them and their combinations, and fills a record whose null fields mean
// that a selection was not given. The checks come before the library call, so a refused line sends
// nothing. The two usage functions print the short and the long help and are reached through the
// command specification at the end.
const char* const kName = "vtrmres";

// The line is put together token by token, so the order of the calls is the order on the screen.
// Each token has a set and a number beside its text. Two of the three closing braces at the end
// pair with braces opened in this function, so count them when an option is added.
void usage() {
  res_usage_opening(kName);
  res_usage_optional(81, " -b", 1, 99, " begin_time");
  res_usage_optional(83, " -e", 1, 101, " end_time");
  res_token(1, 44, " {");
  res_usage_optional(94, " -u", 1, 106, " userlist");
  res_usage_optional(85, " -g", 1, 107, " grouplist");
  res_token(1, 42, " [");
  res_token(1, 86, " -h");
  res_token(1, 112, " all");
  res_token(1, 47, " |");
  res_token(1, 86, " -h");
  res_token(1, 105, " hostlist");
  res_token(1, 43, " ]");
  res_token(1, 42, " [");
  res_token(42, 13, " -B");
  res_token(1, 112, " all");
  res_token(1, 47, " |");
  res_token(42, 13, " -B");
  res_token(42, 14, " base_partition_list");
  res_token(1, 43, " ]");
  res_token(1, 47, " |");
  res_token(1, 97, " -R");
  res_token(1, 44, " {");
  res_token(1, 112, " all");
  res_token(1, 47, " |");
  res_token(42, 5, " reservationlist");
  res_token(1, 45, " }");
  res_token(1, 45, " }");
  res_token(1, 45, " }");
  dprintfx(3, "\n");
}

// Prints the usage line and then a paragraph for each selecting option. -b, -e, -u and -g come
// from a table because their headings fit on one line; -h, -B and -R need two forms in the heading
// and are printed separately.
void extended_usage() {
  usage();
  dprintfx(3, "\n");
  res_help_standard_options();
  // The options of one heading line: the option, its value and the paragraph.
  const struct {
    // The option and value numbers belong to set 1 and the paragraph number to set 48; the loop
    // below supplies those sets, so a row from another set would not fit here.
    int id;
    const char* option;
    int value_id;
    const char* value;
    int text_id;
    const char* text;
  } selections[] = {
      {81, " -b", 99, " begin_time", 8,
       "     Specifies a begin time using the format [mm/dd[/[cc]yy] ]HH:MM.\n"
       "     For a recurring reservation, occurrences that are active at or after the specified begin time "
       "will be canceled."},
      {83, " -e", 101, " end_time", 9,
       "     Specifies an end time using the format [mm/dd[/[cc]yy] ]HH:MM.\n"
       "     For a recurring reservation, occurrences that are active at or before the specified end time "
       "will be canceled."},
      {94, " -u", 106, " userlist", 2,
       "     Specifies a blank-delimited list of user IDs.\n"
       "     Reservations owned by each of these users will be canceled."},
      {85, " -g", 107, " grouplist", 3,
       "     Specifies a blank-delimited list of Vantrel groups.\n"
       "     Reservations owned by each of these groups will be canceled."},
  };
  for (const auto& o : selections) {
    res_help_head({{1, o.id, o.option}, {1, o.value_id, o.value}});
    res_help_para(48, o.text_id, o.text);
  }
  // "-x all", then "-x list" on the next line, and the paragraph.
  auto all_or_list = [](ResToken option, ResToken list, int text_id, const char* text) {
    // The option is printed twice, first with the word all and then with its list, because both
    // forms share one paragraph.
    res_help_head({option, {1, 112, " all"}});
    dprintfx(3, "\n");
    res_token(option.set, option.id, option.text);
    res_token(list.set, list.id, list.text);
    res_help_para(48, text_id, text);
  };
  all_or_list({1, 86, " -h"}, {1, 105, " hostlist"}, 4,
              "     Specifies a blank-delimited list of machines or all machines.\n"
              "     Reservations to be canceled use one or more of these machines.");
  all_or_list({42, 13, " -B"}, {42, 12, " base_partition_list"}, 6,
              "     Specifies a blank-delimited list of Ketra BPs or all BPs.\n"
              "     Reservations to be canceled use one or more of these Ketra BPs.");
  dprintfx(3, "\n\n");
  res_token(1, 97, " -R");
  res_token(42, 5, " reservationlist");
  res_token(1, 47, " |");
  res_token(1, 112, " all");
  res_help_para(48, 7,
                "     Specifies a blank-delimited list of reservation IDs\n"
                "     to be canceled. A Vantrel administrator can specify the\n"
                "     reserved word \"all\" to cancel all reservations in the system.\n"
                "     Non-administrators can specify the reserved word \"all\" to\n"
                "     cancel all of the reservations that they own. Input for the\n"
                "     reservation IDs must be in the form [host.]rid[.r] where:");
  res_help_reservation_form(true);
  dprintfx(3, "\n\n");
}

// One message serves three refusals: a time that cannot be read, a begin time without an end time,
// and a begin time that is not before the end time.
void msg_891() {
  dprintfx(0x83, 49, 4, "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
           kName);
}

// -b or -e: the time text and its seconds.
void time_option(CommandContext& ctx, const std::vector<std::string>& w, std::string& text, int64_t& seconds) {
  // A date and a time may come as two words or as one quoted word, so one or two words are taken.
  // The lines after this check read w[0], so they depend on res_fail_usage() not returning.
  if (w.empty() || w.size() > 2) {
    msg_891();
    res_fail_usage(ctx);
  }
  // The text is kept as well as the seconds: the text goes into the request, while the seconds
  // serve the order check in run().
  text = res_strip(res_join(w[0].c_str(), w.size() > 1 ? w[1].c_str() : nullptr));
  seconds = cvt_dateTime_to_utc(text.c_str(), kName);
  // A negative result marks a time that could not be converted. The search for a colon also
  // refuses a lone date such as 06/01/2030, whatever the conversion made of it.
  if (seconds < 0 || text.find(':') == std::string::npos) {
    msg_891();
    res_fail_usage(ctx);
  }
}

// Reads the options, checks what can be judged without the central manager, then sends the
// request. The one-letter flags record that an option was met, and they decide later which fields
// of the record are filled.
int run(CommandContext& ctx) {
  bool b = false, e = false, u = false, gr = false, h = false, B = false, R = false, quiet = false;
  std::string begin_text, end_text;
  int64_t begin_s = 0, end_s = 0;
  std::vector<std::string> ids, users, groups, hosts, bps;
  // In this option string q stands alone, and the letters marked with ^ take the words up to the
  // next option, which res_words() returns.
  VtGetOpt g(ctx.argc(), ctx.argv(), "qb^e^u^g^h^B^R^", '\0');
  for (int c; (c = g.next()) != -1;) {
    switch (c) {
      case 'q': quiet = true; break;
      case 'b':
        time_option(ctx, res_words(g), begin_text, begin_s);
        b = true;
        break;
      case 'e':
        time_option(ctx, res_words(g), end_text, end_s);
        e = true;
        break;
      case 'R': {
        // A second -R is refused, whereas a repeated -u, -g, -h or -B replaces the earlier list.
        if (R) res_fail_usage(ctx);
        std::vector<std::string> w = res_words(g);
        if (w.empty()) {
          res_msg_848(kName, "reservationlist", "-R", false);
          res_fail_usage(ctx);
        }
        // The word all is special only as the first word and must then stand alone: "-R all" is
        // accepted and "-R all localhost.1.r" is refused.
        if (w[0] == "all") {
          if (w.size() > 1) res_fail_usage(ctx);
        } else {
          // One identifier of a refused kind refuses the whole list, so nothing of it reaches ids.
          for (const std::string& id : w) {
            const int kind = parseReservationIdType(id.c_str());
            if (kind == 4 || (kind == 3 && (b || e))) {
              res_msg_885(kName);
              res_fail_usage(ctx);
            }
          }
        }
        ids = w;
        R = true;
        break;
      }
      case 'u':
      case 'g': {
        // Both options take a plain list of names and differ only in the message and in where the
        // list is stored.
        std::vector<std::string> w = res_words(g);
        if (w.empty()) {
          res_msg_848(kName, c == 'u' ? "userlist" : "grouplist", c == 'u' ? "-u" : "-g", false);
          res_fail_usage(ctx);
        }
        (c == 'u' ? users : groups) = w;
        (c == 'u' ? u : gr) = true;
        break;
      }
      case 'h': {
        std::vector<std::string> w = res_words(g);
        if (w.empty()) {
          res_msg_250(kName);
          res_fail_usage(ctx);
        }
        hosts = w;
        h = true;
        // -h and -B exclude each other. Each case sets its own flag and then looks at the other's,
        // so both orders on the line end in the same message.
        if (B) {
          res_msg_039(kName, "-B", "-h");
          res_fail_usage(ctx);
        }
        break;
      }
      case 'B': {
        std::vector<std::string> w = res_words(g);
        if (w.empty()) {
          dprintfx(0x83, 45, 3,
                   "%1$s: 2512-877 A base_partition_list was not specified. A base_partition_list is required with "
                   "the -B option.\n",
                   kName);
          res_fail_usage(ctx);
        }
        bps = w;
        B = true;
        if (h) {
          res_msg_039(kName, "-B", "-h");
          res_fail_usage(ctx);
        }
        break;
      }
      default: res_fail_usage(ctx);   // plain words and letters not named
    }
  }
  // An end time alone is accepted, but a begin time needs an end time.
  if (b && !e) {
    msg_891();
    res_fail_usage(ctx);
  }
  // Equal times are refused too: from 10:00 to 10:00 is an error, and from 10:00 to 11:00 passes.
  if (b && e && begin_s >= end_s) {
    msg_891();
    res_fail_usage(ctx);
  }
  // At least one time or selection is required. -q does not count, so "vtrmres -q" gives the
  // usage.
  if (!b && !e && !u && !gr && !h && !B && !R) res_fail_usage(ctx);

  VT_remove_reservation_param record;
  vt_init_remove_reservation_param(VT_API_VERSION, &record);
  // These arrays hold pointers for the request, so they and the string vectors behind them must
  // stay in place and unchanged until the library call has returned.
  std::vector<char*> l_ids = res_c_list(ids), l_users = res_c_list(users), l_groups = res_c_list(groups),
                     l_hosts = res_c_list(hosts), l_bps = res_c_list(bps);
  // A null pointer says that the option was not given. The flags decide this, not the length of a
  // list.
  record.reservation_ids = R ? l_ids.data() : nullptr;
  record.users = u ? l_users.data() : nullptr;
  record.groups = gr ? l_groups.data() : nullptr;
  record.hosts = h ? l_hosts.data() : nullptr;
  record.base_partitions = B ? l_bps.data() : nullptr;
  // The times are passed as text; the seconds worked out while parsing are not part of the
  // request.
  record.begin_time = begin_text.empty() ? nullptr : begin_text.data();
  record.end_time = end_text.empty() ? nullptr : end_text.data();
  VtError* error = nullptr;
  // The library's code and error object go straight to res_result(), along with one function that
  // prints the confirmation and another that prints the message carrying rc.
  const int rc = vt_remove_reservation_xtnd(VT_API_VERSION, &error, &record);
  return res_result(
      rc, error, quiet, kName, "vt_remove_reservation()", "vtqres",
      [] {
        dprintfx(0x83, 48, 1, "%1$s: The request to remove reservations has been sent to the central manager.\n",
                 kName);
      },
      [rc] { res_msg_867(kName, 45, "vt_remove_reservation()", rc); });
}

const CommandSpec kSpec = res_command_spec(kName, &usage, &extended_usage, &run);

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
