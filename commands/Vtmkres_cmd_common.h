// What vtmkres, vtchres, vtrmres and vtbind share: the usage tokens, the number and word
// tests of their option values, the start-time rules of -t, the main scale-across test and
// the messages of a request's result.
#pragma once

#include <string>

// One usage or help token from the catalog (each begins with its own blank).
void res_token(int set, int id, const char* text);
// The tokens " [" " +" " |" " -" " ]".
void res_sign_tokens();
// The -v paragraph of the reservation commands' help.
void res_help_standard_options();

// An optional sign, then at least one digit and nothing else.
bool res_isint(const char* word);
// The value of a word res_isint accepts, bounded to the int range.
int res_atoix(const char* word);
// Equal without regard to case.
bool res_same(const char* a, const char* b);
// The text with surrounding blanks removed.
std::string res_strip(const std::string& text);

// The local cluster is the main cluster of a scale-across installation.
bool res_main_scale_across_cluster();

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
