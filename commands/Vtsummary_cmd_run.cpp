/*
 * Reads the vtsummary command line into filters, date ranges and report and section masks, then
 * hands them to the accounting library once for each history file. The command frame enters
 * through kSpec and run_program, which supplies the real library functions; vtsummary_run takes
 * them as a parameter, so a test can pass its own. Parsing relies on getopt's globals optarg and
 * optind, and read_range moves optind itself to take in the "to" part of a range. Unless the long
 * form was asked for, the collected lists are displayed once, after the last file.
 */
#include "commands/Vtsummary_cmd_run.h"

#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "commands/CommandFrame.h"
#include "log/Printer.h"

namespace {

const char* const kName = "vtsummary";

void usage() {
  dprintfx(0x83, 16, 8,
           "%1$s: Usage: vtsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] "
           "[-e <MM/DD/YYYY> to <MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] "
           "[-r <report>] [-j <jobname>] [-d <section>] [-c <class>] [-u <user>] [<filelist>]\n",
           kName);
  dprintfx(0x83, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
}

// Passed as the argument of a "%s" in extended_usage, so the text is not itself read as a format.
const char* const kOptionsText =
    "Options:\n\n"
    " -?  Provides a short usage message.\n\n"
    " -H  Provides extended help information.\n\n"
    " -v  Outputs the name of the command, release number, service level,\n"
    "     service level date, and operating system used to build the command.\n\n"
    " -x  Provides extended information. This option is meaningful only when used\n"
    "     with the -l option. You must enable the recording of accounting data\n"
    "     in order to collect information with the -x flag. To do this, specify\n"
    "     ACCT = A_ON A_DETAIL in your Vantrel_config file.\n\n"
    " -l  Specifies that the long form of output is displayed.\n\n"
    " -s  Specifies the range of start date (queue date) for accounting data to be\n"
    "     included in this report. The report will contain information about every\n"
    "     job that contains at least one step that falls within the specified range.\n"
    "     The format for entering date is either MM/DD/YYYY (where MM is month,\n"
    "     DD is day, YYYY is year), or is a string of digits representing the number\n"
    "     of seconds since 1970. The default is to report all the data in the report.\n\n"
    " -e  Specifies the range of end date (completion date) for accounting data\n"
    "     to be included in this report. The report will contain information about every\n"
    "     job that contains at least one step that falls within the specified range.\n"
    "     The format for entering date is either MM/DD/YYYY (where MM is month,\n"
    "     DD is day, YYYY is year), or is a string of digits representing the number \n"
    "     of seconds since 1970. The default is to report all the data in the report.\n\n"
    " -u user\n\n"
    "     Specifies the user ID for whom accounting data is reported.\n\n"
    " -c class\n\n"
    "     Specifies the class for which the accounting data is reported.\n\n"
    " -g group\n\n"
    "     Specifies the Vantrel group for which the accounting data is \n"
    "     reported.\n\n"
    " -G unixgroup\n\n"
    "     Specifies the UNIX group for which the accounting data is reported.\n\n"
    " -a allocated\n\n"
    "     Specifies the hostname that was allocated to run the job(s). You can\n"
    "     specify host in short or long form.\n\n"
    " -r report\n\n"
    "     Specifies the report type. You can choose one or more of the following:\n\n"
    "        resource       : Provides CPU usage for all submitted jobs, including\n"
    "                         those that did not run. This is the default.\n"
    "        avgthroughput  : Provides average queue time, run time, and CPU time\n"
    "                         for jobs that ran for at least some period of time.\n"
    "        maxthroughput  : Provides maximum queue time, run time, and CPU time\n"
    "                         for jobs that ran for at least some period of time.\n"
    "        minthroughput  : Provides minimum queue time, run time, and CPU time\n"
    "                         for jobs that ran for at least some period of time.\n"
    "        throughput     : Selects all throughput reports.\n"
    "        numeric        : Reports CPU times in seconds rather than hours,\n"
    "                         minutes and seconds.\n\n"
    " -d section\n\n"
    "     Specifies the category (data section) for which you want to generate a\n"
    "     report. You can specify one or more of the following : user, group,\n"
    "     unixgroup, class, account, day, week, month, jobid, jobname, allocated, all.\n\n"
    " -j host.jobid\n\n"
    "     Specifies the job for which accounting data is reported. host is the\n"
    "     name of the machine to which the job was submitted. The default is the\n"
    "     local machine. jobid is the job ID assigned to the job when it was\n"
    "     submitted using the vtsubmit command. The entire host.jobid string is\n"
    "     required.\n\n"
    " filelist\n\n"
    "     Is a blank-delimited list of files containing the accounting data. \n"
    "     If not specified, the default is the local history file on the machine \n"
    "     from which the command was issued. \n"
    "     The command vtacctmrg can be used to combine history files \n"
    "     on different schedd machines into a single history file.\n\n";

void extended_usage() {
  dprintfx(0x83, 16, 8,
           "%1$s: Usage: vtsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] "
           "[-e <MM/DD/YYYY> to <MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] "
           "[-r <report>] [-j <jobname>] [-d <section>] [-c <class>] [-u <user>] [<filelist>]\n",
           kName);
  dprintfx(0x83, 15, 6, "%1$s\n", "");
  dprintfx(0x83, 16, 13, "%s", kOptionsText);
  dprintfx(0x83, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
}

// A word of -r or -d and the mask it stands for. A mask must not be 0, since lookup returns 0 for
// an unknown word.
struct Word {
  const char* word;
  int bits;
};

// One word may carry several bits: "throughput" sets the same mask as its avg, max and min words
// given together.
const Word kReports[] = {
    {"numeric", VT_REPORT_NUMERIC},
    {"resource", VT_REPORT_RESOURCE},
    {"avgthroughput", VT_REPORT_AVG_THROUGHPUT},
    {"maxthroughput", VT_REPORT_MAX_THROUGHPUT},
    {"minthroughput", VT_REPORT_MIN_THROUGHPUT},
    {"throughput",
     VT_REPORT_AVG_THROUGHPUT | VT_REPORT_MAX_THROUGHPUT | VT_REPORT_MIN_THROUGHPUT},
    {"all", VT_REPORT_ALL},
};

const Word kSectionWords[] = {
    {"user", VT_SECTION_USER},           {"group", VT_SECTION_GROUP},
    {"class", VT_SECTION_CLASS},         {"account", VT_SECTION_ACCOUNT},
    {"unixgroup", VT_SECTION_UNIXGROUP}, {"day", VT_SECTION_DAY},
    {"week", VT_SECTION_WEEK},           {"month", VT_SECTION_MONTH},
    {"jobid", VT_SECTION_JOBID},         {"jobname", VT_SECTION_JOBNAME},
    {"allocated", VT_SECTION_ALLOCATED}, {"all", VT_SECTION_ALL},
};

// The table size is deduced from the array, so a new row needs no other change here. Whole words
// are compared without regard to case: "USER" matches "user", "use" does not.
template <size_t N>
int lookup(const Word (&table)[N], const char* word) {
  for (const Word& w : table)
    if (strcasecmp(w.word, word) == 0) return w.bits;
  return 0;
}

// The time texts a range's first and last dates start from (docs/accounting.md).
const char* const kDayStart = "00000000000000";
// Ends in 235959 where kDayStart has zeros, so a last date reaches to the end of its day and a
// range with the same day at both ends covers that day.
const char* const kDayEnd = "00000000235959";

// One date of a range into seconds (0 for "all"): false after its message and the usage.
bool read_date(CommandContext& ctx, const char* word, const char* preset, int& out) {
  // The 0 stored here is also what the dates start with in vtsummary_run, so "all" is the same as
  // leaving that date out. The comparison is case-sensitive, unlike the report and section words.
  if (strcmp(word, "all") == 0) {
    out = 0;
    return true;
  }
  // The preset goes in with the call below, and the same string is then what time_cvt converts.
  std::string text = preset;
  if (get_start_date(word, nullptr, "date", text, kName) != 0) {
    ctx.usage();
    return false;
  }
  // The 64-bit result is tested before it is narrowed, so a negative value is reported and never
  // reaches out.
  int64_t seconds = time_cvt(text, "date", kName);
  if (seconds < 0) {
    dprintfx(0x83, 16, 81,
             "%1$s: 2512-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n",
             kName, "date", text.c_str());
    ctx.usage();
    return false;
  }
  out = static_cast<int>(seconds);
  return true;
}

// -s or -e: its value, and "to" with a last date when it follows.
bool read_range(CommandContext& ctx, int argc, char** argv, int& first, int& last) {
  // The first date is read before optind is looked at; on failure the "to" part is left unread, as
  // the run ends anyway.
  if (!read_date(ctx, optarg, kDayStart, first)) return false;
  // getopt delivers a single value per option, so "to" and the last date are picked from argv by
  // hand. With "-s A to B -l", optarg is A and optind stands at "to". When another word follows,
  // the range has no last date and last keeps its value.
  if (optind >= argc || strcmp(argv[optind], "to") != 0) return true;
  ++optind;
  const char* end = optind < argc ? argv[optind] : nullptr;
  // Catches both "to" as the final word and an empty word after it.
  if (!end || !*end) {
    dprintfx(0x83, 16, 5, "%1$s: 2512-312 Missing date for -s or -e flag\n", kName);
    ctx.usage();
    return false;
  }
  // Steps past the last date so that getopt resumes at the next word and does not take the date
  // for a file name.
  ++optind;
  if (!read_date(ctx, end, kDayEnd, last)) return false;
  // A last date of 0 comes from "all" and sets no end, so it is exempt from the order check. Equal
  // values pass, and a first date of 0 accepts whatever last date follows.
  if (last != 0 && last < first) {
    dprintfx(0x83, 16, 6, "%1$s: 2512-313 The date range specified is not valid.\n", kName);
    ctx.usage();
    return false;
  }
  return true;
}

int run_program(CommandContext& ctx) { return vtsummary_run(ctx, libraryCalls()); }

// The frame's description of the command, reached from main through vtsummarySpec; the usage texts
// and the entry point are handed over as function pointers.
const CommandSpec kSpec = {
    kName,
    true,    // arguments outside ASCII refused (2512-297, exit 1)
    false,   // standard output is the default printer
    false,   // no "/dev/null" printer
    false,   // no argument: the local history file
    CommandSpec::FIRST_PASS_NONE,   // -? anywhere before the options, -H and -v in the parser
    CommandSpec::START_IN_REQUEST,  // no process object; the library reads the configuration
                                    // only for the local default history file
    CommandSpec::CONFIG_NO_CHECK,
    0,
    0, 0, nullptr,
    0, 0, nullptr,
    &usage, &extended_usage,
    &run_program,
};

}  // namespace

// The table is built on the first call and lives until the program ends, so the reference may be
// kept.
const VtSummaryCalls& libraryCalls() {
  static const VtSummaryCalls calls = {&vtsummary, &display_lists, &getDomain};
  return calls;
}

const CommandSpec& vtsummarySpec() { return kSpec; }

// Returns 0 after a usage, help or banner request and after a complete run; returns 1 at the first
// bad option, bad date or file the library fails on. Files are touched only once the whole command
// line has been accepted.
int vtsummary_run(CommandContext& ctx, const VtSummaryCalls& calls) {
  const int argc = ctx.argc();
  char** argv = ctx.argv();
  // Every word, the command's own name first: one that begins with "-?" is the usage.
  for (int i = 0; i < argc; ++i)
    if (argv[i] && strncmp(argv[i], "-?", 2) == 0) {
      // This scan comes before getopt and does not tell options from their values, so "-u -?x"
      // also ends here with 0, even when an earlier option is wrong. Only the first two characters
      // count.
      ctx.usage();
      return 0;
    }

  // Messages are requested on every run; -x can only add to this mask.
  int flags = VT_SUMMARY_MESSAGES;
  const char *group = nullptr, *unix_group = nullptr, *user = nullptr, *job_class = nullptr,
             *allocated = nullptr, *job_name = nullptr;
  std::string allocated_domain;
  int report_bits = 0, section_bits = 0, long_form = 0;
  // Indexed by the VT_DATE_ constants: a first and a last entry for -s and another pair for -e.
  int dates[4] = {0, 0, 0, 0};

  optind = 0;  // a full start of getopt (the test runs the command more than once)
  // A colon marks an option that takes a value, so optarg is set in those cases. For an unknown
  // letter or a missing value getopt returns '?', which has no case of its own and lands in
  // default.
  for (int c; (c = getopt(argc, argv, "H?vxlg:G:u:c:a:j:r:d:e:s:")) != -1;) {
    switch (c) {
      // Help and banner act as soon as they are met: "-H -r bad" shows the help and returns 0,
      // while "-r bad -H" fails on the report word first.
      case 'H': ctx.extendedUsage(); return 0;
      case 'v': ctx.banner(); return 0;
      case 'x': flags |= VT_SUMMARY_EXTENDED; break;
      case 'l': long_form = 1; break;
      // The filters point into argv and are not copied; when an option is repeated, the last value
      // wins.
      case 'g': group = optarg; break;
      case 'G': unix_group = optarg; break;
      case 'u': user = optarg; break;
      case 'c': job_class = optarg; break;
      case 'j': job_name = optarg; break;
      case 'a': {
        allocated = optarg;
        const std::string domain = calls.domain();
        // Both spellings go to the library: for "node2" in domain "example.com", allocated is
        // "node2" and allocated_domain is "node2.example.com". Without a domain the two are equal.
        allocated_domain = domain.empty() ? std::string(optarg) : std::string(optarg) + "." + domain;
        break;
      }
      case 'r': {
        // Repeated -r options add up, so "-r avgthroughput -r numeric" sets both bits; -d works
        // the same way.
        int bits = lookup(kReports, optarg);
        if (!bits) {
          dprintfx(0x83, 16, 4,
                   "%1$s: 2512-311 %2$s is not a valid option for the -r flag.\nValid options "
                   "are: all, resource, throughput, avgthroughput,\n minthroughput, "
                   "maxthroughput, numeric.\n",
                   kName, optarg);
          // The message already lists the valid words, so the usage text is not printed here,
          // unlike after a bad date.
          return 1;
        }
        report_bits |= bits;
        break;
      }
      case 'd': {
        int bits = lookup(kSectionWords, optarg);
        if (!bits) {
          dprintfx(0x83, 16, 7,
                   "%1$s: 2512-318 %2$s is not a valid option for the -d flag.\nValid options "
                   "are: all, user, group, class, account, unixgroup, day, week,\n month, jobid, "
                   "jobname, allocated.\n",
                   kName, optarg);
          return 1;
        }
        section_bits |= bits;
        break;
      }
      case 's':
        // The two slots are passed by reference and filled directly; the call may also move optind
        // past "to" and the last date.
        if (!read_range(ctx, argc, argv, dates[VT_DATE_START_FIRST], dates[VT_DATE_START_LAST]))
          return 1;
        break;
      case 'e':
        if (!read_range(ctx, argc, argv, dates[VT_DATE_END_FIRST], dates[VT_DATE_END_LAST]))
          return 1;
        break;
      default:
        ctx.useOut();
        ctx.usage();
        return 1;
    }
  }
  ctx.useOut();
  // Defaults wait until all options are read, so they replace nothing the user chose. "-r numeric"
  // alone leaves the mask non-zero and therefore does not bring in the resource report.
  if (report_bits == 0) report_bits = VT_REPORT_RESOURCE;
  if (section_bits == 0)
    section_bits = VT_SECTION_USER | VT_SECTION_GROUP | VT_SECTION_CLASS | VT_SECTION_ACCOUNT;

  // Everything but the file name is captured by reference, so each file is summarised under the
  // same filters, dates and masks.
  auto call = [&](const char* file) {
    return calls.summary(file, &format, flags, group, unix_group, user, job_class, allocated,
                         allocated_domain, job_name, report_bits, section_bits, dates,
                         VT_SUMMARY_VERSION, long_form);
  };
  // With no file word, or an empty first one, a single call with an empty name asks for the
  // default history file.
  if (optind >= argc || !argv[optind] || !*argv[optind]) {
    if (call("") < 0) return 1;
  } else {
    // In order; an empty word ends the list, as a first empty word does.
    for (int i = optind; i < argc && argv[i] && *argv[i]; ++i)
      if (call(argv[i]) < 0) return 1;
  }
  // Reached only when no file failed, so a failing file ends the run without the lists. display
  // takes no arguments: it shows what the library gathered during the calls above.
  if (!long_form) calls.display();
  return 0;
}
