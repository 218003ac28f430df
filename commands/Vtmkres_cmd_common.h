// What the reservation commands share: their CommandSpec row (vtqres's too), the usage and
// help tokens, the word lists and number tests of their option values, the start-time rules
// of -t, the messages of their option faults and the end of a request: its result's
// message and exit code.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "commands/CommandFrame.h"

class VtError;
class VtGetOpt;

// The row of a reservation command: arguments outside ASCII refused, standard output the
// default printer, the first pass over -?, -H and -v, the core library started before the
// command runs, exit 1 without a configuration; usage and help printed in pieces.
CommandSpec res_command_spec(const char* name, void (*usage)(), void (*help)(), int (*run)(CommandContext&),
                             bool null_printer = false);

// The usage, then exit 1.
[[noreturn]] void res_fail_usage(CommandContext& ctx);

// One usage or help token from the catalog (each begins with its own blank).
void res_token(int set, int id, const char* text);
// The tokens " [" " +" " |" " -" " ]".
void res_sign_tokens();
// The -v paragraph of the reservation commands' help.
void res_help_standard_options();
// "Usage: <name> { -? | -H | -v | [ -q ]".
void res_usage_opening(const char* name);
// " [ -x value ]" (set 1 for the option, vset for the value), the signs before the value
// when sign.
void res_usage_optional(int id, const char* option, int vset, int vid, const char* value, bool sign = false);
// " | -j jobstep | -f job_command_file | -c number_of_kt_cnodes | -F host_file".
void res_usage_step_file_cnode_methods();
// " [ -s { yes | no } ] [ -i { yes | no } ]".
void res_usage_yes_no_modes();

struct ResToken {
  int set, id;
  const char* text;
};
// A blank line, then the tokens of an option's help heading.
void res_help_head(std::initializer_list<ResToken> tokens);
// A blank line, then a help paragraph.
void res_help_para(int set, int id, const char* text);
// The help heading of -s or -i: " -s { yes | no }".
void res_help_yes_no_head(int id, const char* option);
// The help paragraph of the form of a job step id ([host.]jobid.stepid).
void res_help_step_form();
// The help paragraph of the form of a reservation id, with the occurrence id when occurrence.
void res_help_reservation_form(bool occurrence);
// The help of -c, of -e, and the closing note on time-outs (vtmkres and vtchres).
void res_help_cnodes();
void res_help_expiration();
void res_help_timeout_note();

// The words an option of VtGetOpt took.
std::vector<std::string> res_words(VtGetOpt& g);
// A null-terminated list over words (which outlive it).
std::vector<char*> res_c_list(std::vector<std::string>& words);

// An optional sign, then at least one digit and nothing else.
bool res_isint(const char* word);
// The value of a word res_isint accepts, bounded to the int range.
int res_atoix(const char* word);
// Equal without regard to case.
bool res_same(const char* a, const char* b);
// The text with surrounding blanks removed.
std::string res_strip(const std::string& text);

// The -t word of a recurring start split into the schedule and the first occurrence
// (either may be empty): 0, or -1 when the word is not a valid recurring start (2512-846
// is the caller's).
int res_split_recurring(const char* word, std::string& schedule, std::string& first);

// The -t one-time words joined by one blank (the second only when given).
std::string res_join(const char* first, const char* second);

// The 2512-846 text of a start time error (set 43, id 30).
void res_msg_846(const char* name);
// 2512-848 with the first ("A %3$s is required") or the second default text.
void res_msg_848(const char* name, const char* what, const char* option, bool first_text);
// 2512-250: no hostlist with -h.
void res_msg_250(const char* name);
// 2512-776: no or a faulty expiration time.
void res_msg_776(const char* name);
// 2512-885: the form of a reservation id.
void res_msg_885(const char* name);
// 2512-895: the binding method (the second text ends in two periods, as vtchres's does).
void res_msg_895(const char* name, bool two_periods = false);
// 2512-872 naming the option.
void res_msg_872(const char* name, const char* option);
// 2512-039 naming the option and the others it is not compatible with.
void res_msg_039(const char* name, const char* option, const char* others);
// 2512-874 for a request that returned -5.
void res_msg_874(const char* name, const char* call, int rc, const char* check);
// 2512-867 for a failed request (set 45 or 43 id 22).
void res_msg_867(const char* name, int set, const char* call, int rc);

// The exit code of a request's result: 0 only for 0.
inline int res_exit(int rc) { return rc == 0 ? 0 : 1; }

// The end of a request's run: for 0 made() unless quiet; otherwise the error's texts, then
// 2512-874 (call returns, check to see) for an outcome not known, else refused(). The error
// is deleted; returns res_exit(rc).
int res_result(int rc, VtError*& error, bool quiet, const char* name, const char* call, const char* check,
               const std::function<void()>& made, const std::function<void()>& refused);
