// vtctl's programs on hosts: argument vectors run without a shell on this host, or through
// the remote shell on another ("<rsh> <host> -n <word> ..."), each word quoted for the
// shell that the remote side runs the command line with.
#pragma once

#include <string>
#include <vector>

namespace vtctl {

// One word for a POSIX shell: as it is when it holds only characters no shell reads
// specially, else in single quotes (a quote inside as '\'').
std::string shell_quote(const std::string& word);
// The remote shell's argument vector that runs words on host; with a valid locale name
// lang, the command runs with LANG set to it (an invalid one is left out).
std::vector<std::string> remote_argv(const std::string& rsh, const std::string& host,
                                     const std::vector<std::string>& words,
                                     const std::string& lang = "");
// Whether text may travel as LANG: a locale name (letters, digits, '_', '.', '-', '@'),
// at most 64 bytes, not empty.
bool valid_locale(const std::string& text);

// Runs argv (argv[0] a path; no shell, no PATH search) with standard input from /dev/null
// and descriptors from 3 on closed, and waits for it: its exit status, 128 + the signal
// that ended it, or -1 when it could not be started.
int run_argv(const std::vector<std::string>& argv);

// Where vtctl finds the resource-manager control command: BIN/vtrctl, on this host and on
// the others alike; empty when BIN is not set.
std::string vtrctl_path(const std::string& bin);

}  // namespace vtctl
