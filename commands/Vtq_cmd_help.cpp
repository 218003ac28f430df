/*
 * Prints the two help texts of the command: a one-line usage summary and an extended description
 * of the options. Both are made of pieces, each either plain text or a message with catalog
 * numbers, and print picks the call that suits the piece. Option headings that appear in both
 * texts are defined once, so their wording stays the same. Pieces go out in call or table order
 * with nothing added between them, so line breaks come just from the pieces themselves.
 */
#include "commands/Vtq_cmd_help.h"

#include "log/Printer.h"

namespace {

// Holds a pointer, not a copy, so the text has to outlive the piece; the ones here are string
// literals.
struct Piece {
  int set, id;        // set 0: plain text, not looked up in the catalog
  // With a set other than 0 this is a printf format, so a literal percent sign is written twice;
  // with set 0 it is printed as it stands.
  const char* text;
};

void print(const Piece& p) {
  if (p.set == 0)
    dprintfx(3, "%s", p.text);
  else
    dprintfx(0x83, p.set, p.id, p.text);
}

// Puts one piece in brackets: " -s" comes out as " [ -s ]". The brackets add no blank after "[",
// so a piece has to start with its own.
void item(const Piece& p) {
  dprintfx(0x83, 1, 42, " [");
  print(p);
  dprintfx(0x83, 1, 43, " ]");
}

// Ends the current line and leaves one blank line. After a text that already ends in a line break,
// such as the one for -p, it leaves two.
const Piece kBlank = {0, 0, "\n\n"};
// Ends a line without a gap; in kHelp it follows the category list, whose last line has no line
// break of its own.
const Piece kNewline = {0, 0, "\n"};

// From here to kB: wording shared by vtq_usage, which puts it in brackets, and kHelp, where it is
// the heading above a description. A change shows in both places.
const Piece kX = {1, 190, " -X {cluster_list | all}"};
const Piece kJ = {1, 55, " -j joblist | joblist"};
const Piece kU = {1, 56, " -u userlist"};
const Piece kH = {1, 57, " -h hostlist"};
const Piece kC = {1, 58, " -c classlist"};
const Piece kR = {1, 97, " -R"};
// Kept apart from kR because it belongs to another catalog set; printed one after the other they
// read " -R reservationlist".
const Piece kRList = {42, 5, " reservationlist"};
const Piece kF = {1, 59, " -f category_list"};
const Piece kRaw = {1, 60, " -r category_list"};
const Piece kB = {1, 81, " -b"};

// Adjacent literals form one message, so the list has a single catalog number. "%%jn" prints as
// "%jn"; a single percent sign would be read as the start of a conversion and ask for an argument
// that print does not pass.
const char* const kCategories =
    "     Specifies that a listing consisting of fields specified in\n"
    "     category_list be generated for each job for which status is\n"
    "     requested. The category_list is a blank delimited list and can be\n"
    "     any combinations and permutations of the following categories:\n\n"
    "     %%jn    Job Name\n"
    "     %%sn    Step Name\n"
    "     %%id    Step ID\n"
    "     %%o     Owner\n"
    "     %%st    Status\n"
    "     %%dq    Queue Date\n"
    "     %%dd    Dispatch Date\n"
    "     %%dc    Completion Date\n"
    "     %%dh    Hold Date\n"
    "     %%cc    Completion Code\n"
    "     %%p     User Priority\n"
    "     %%is    Virtual Image Size\n"
    "     %%jt    Job Type (serial/parallel/pvm)\n"
    "     %%nh    Number of hosts allocated to job\n"
    "     %%c     Class\n"
    "     %%gl    Vantrel Group\n"
    "     %%gu    Unix Group\n"
    "     %%a     Account Number\n"
    "     %%h     Host (First hostname if more than one host allocated to job)";

// Order is output order. Spacing comes from kBlank, kNewline and the line breaks within the texts,
// so a new option needs its own separators. Options with a shared heading take heading, blank and
// description as separate entries; the others carry flag and text in one message. The shared
// pieces are copied in and have to be defined above.
const Piece kHelp[] = {
    kNewline,
    {1, 61, "Options:"},
    kBlank,
    {1, 63, " -?  Provides a short usage message."},
    kBlank,
    {1, 62, " -H  Provides extended help information."},
    kBlank,
    {1, 119, " -v  Outputs the name of the command, release number, service level,\n"
             "     service level date, and operating system used to build the command."},
    kBlank,
    {1, 68, " -W  Specifies that the width of columns in tabular output will be\n"
            "     increased to fit widest entry."},
    kBlank,
    {14, 433, " -x  Provides extended information about a selected job."},
    kBlank,
    {14, 660, " -d  Displays the user-specified unfiltered job command\n"
              "     file keyword statements. You can only specify the -d flag\n"
              "     in combination with the -x flag."},
    kBlank,
    {14, 434, " -s  Provides information on why a selected list of jobs remain in\n"
              "     the Hold, NotQueued, Idle or Deferred state."},
    kBlank,
    {14, 826, " -p  Provides information on the step's preemption history\n"},
    kBlank,
    {14, 435, " -l  Specifies that a long listing be generated for each job for\n"
              "     which status is requested."},
    kBlank,
    {14, 809, " -w  Provides Norix ZORM CPU and memory statistics (real, virtual and large page)\n"
              "     for running jobs only. This option only accepts a single hostname\n"
              "     and a single step id when used in conjunction with the -h flag."},
    kBlank,
    kX,
    kBlank,
    {14, 671, "     List of clusters (or all) where vtq is to be executed.\n"
              "     This option must come after the joblist if both are to be used.\n\n"},
    kJ,
    kBlank,
    {14, 436, "     Is a blank-delimited list of job steps of the form \n"
              "     host.jobid.stepid where:\n\n"
              "     host   - name of the machine to which the job was submitted\n"
              "              (delimited by dot). Defaults to the local machine.\n"
              "     jobid  - job ID assigned to the job when it was submitted\n"
              "              using the vtsubmit command.\n"
              "     stepid - step ID assigned to the job step when it was submitted\n"
              "              using the vtsubmit command. Default is to include all\n"
              "              steps of the job."},
    kBlank,
    kU,
    kBlank,
    {14, 437, "     Is a blank-delimited list of users. When used with -h option,\n"
              "     only the user's jobs monitored on the machines in the hostlist\n"
              "     are queried. When used alone, only the user's jobs monitored \n"
              "     on the schedd host are queried."},
    kBlank,
    kH,
    kBlank,
    {14, 438, "     Is a blank-delimited list of machines. If the -s flag is not\n"
              "     specified, all jobs monitored on the machines in the hostlist\n"
              "     are queried. If the -s flag is specified, the list of machines\n"
              "     is considered when determining why a job remains in Idle state.\n"
              "     When used with -u option, the userlist is used to further select\n"
              "     jobs for querying."},
    kBlank,
    kC,
    kBlank,
    {14, 439, "     Is a blank-delimited list of classes. If -s option is specified,\n"
              "     this option is ignored. When used with -h option, only the classes\n"
              "     specified on the machines in the hostlist are queried. When\n"
              "     used alone, only the classes specified on the schedd host\n"
              "     are queried."},
    kBlank,
    kR,
    kRList,
    kBlank,
    {14, 623, "     Specifies a blank-delimited list of reservation IDs.\n"
              "     Input for the reservation IDs take the form [host.]rid[.r] where:"},
    kBlank,
    {42, 19, "     host - Is the name of the schedd machine to which the reservation\n"
             "            was submitted. The default is the local machine.\n"
             "     rid  - Is the ID assigned to the reservation when it was created.\n"
             "            A reservation ID is required.\n"
             "     r    - Indicates that this is a reservation ID. Optional."},
    kBlank,
    kF,
    kBlank,
    {14, 440, kCategories},
    kNewline,
    {14, 624, "     %%R     Reservation ID"},
    kNewline,
    {14, 674, "     %%X     Scheduling Cluster\n"},
    {14, 675, "     %%Xs    Submitting Cluster\n"},
    {14, 687, "     %%Xf    Sending Cluster\n"},
    {14, 676, "     %%Xk    Requested Cluster\n"},
    {14, 679, "     %%Xu    Submitting User\n"},
    {14, 771, "     %%fj    Favored Job\n"},
    {14, 791, "     %%KT    KT Job State\n"},
    {14, 792, "     %%PT    KT Partition State\n"},
    {14, 793, "     %%BB    KT Partition Name\n"},
    {14, 794, "     %%BS    Number of KT Compute Nodes\n"},
    kNewline,
    kRaw,
    kBlank,
    {14, 441, "     Specifies that a raw listing consisting of fields\n"
              "     specified in category_list be generated for each machine for which\n"
              "     status is requested. The supported categories of -r option are the\n"
              "     same as those associated with the -f option.\n\n"
              "     NOTE: -f, -r, -l options are mutually exclusive."},
    kNewline,
    kB,
    kBlank,
    {14, 710, "     Displays a summary listing of jobs with jobtype=ketra that includes Ketra "
              "information\n\n"
              "     NOTE: -f, -r, -w, -d and -l options are mutually exclusive with -b."},
    kBlank,
};

}  // namespace

// Builds a single line from many calls; the line break comes last. Flags have other message ids
// here than in kHelp because the texts differ: " -W" alone is 67, its description 68.
void vtq_usage() {
  // The fixed name, whatever the command was started under.
  dprintfx(0x83, 1, 41, "Usage: %1$s", "vtq");
  item({1, 48, " -?"});
  item({1, 46, " -H"});
  item({1, 49, " -v"});
  item({1, 67, " -W"});
  // Opened by hand because item holds one piece, and -d is nested inside since it goes together
  // with -x: the result is " [ -x [ -d ] ]".
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 1, 50, " -x");
  item({1, 82, " -d"});
  dprintfx(0x83, 1, 43, " ]");
  item({1, 51, " -s"});
  item({1, 52, " -p"});
  item({1, 54, " -l"});
  item({1, 53, " -w"});
  item(kX);
  item(kJ);
  item(kU);
  item(kH);
  item(kC);
  // Two pieces share this pair of brackets, which item could not do.
  dprintfx(0x83, 1, 42, " [");
  print(kR);
  print(kRList);
  dprintfx(0x83, 1, 43, " ]");
  item(kF);
  item(kRaw);
  item(kB);
  dprintfx(3, "%s", "\n");
}

// Prints the table and returns; ending the command is left to the caller.
void vtq_extended_usage() {
  for (const Piece& p : kHelp) print(p);
}
