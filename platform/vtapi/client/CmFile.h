// Small services every command shares: the central-manager record file, the command-line
// character check, the two fatal exits, the exit code, an empty output line and column
// arithmetic.
#pragma once

#include <cstdio>

// The command's name, printed as %1$s in its messages; the command frame sets it.
extern const char* MyName;

// "Vantrel_CM" in dir, opened with mode under umask 022 (the old mask is restored). Null
// for a null directory, a path longer than PATH_MAX or a file that cannot be opened.
FILE* OpenCmFile(const char* dir, const char* mode);
// The host name the record file in dir holds (its first 256 bytes, up to the first line
// end, surrounding blanks removed), in a heap string the caller frees; null when the file
// cannot be opened.
char* ReadCmRec(const char* dir);

// 0 when text holds only ASCII characters, else 1.
int nls_verify_string(const char* program, const char* text);
// The first nonzero nls_verify_string of argv[0..argc-1], else 0. Prints nothing.
int NLS_CommandLineCheck(int argc, char** argv, const char* program);

// Print 2512-010 / 2512-176 and end the command with exit status 1.
[[noreturn]] void OutOfMemory();
[[noreturn]] void InternalErrors();

void set_rc(int code);
int get_rc();
// One empty line through the message catalog.
void NewLine();
// -1 when a is negative, else the smaller of a and b.
int z_imax(int a, int b);
// text itself when shorter than limit (compared unsigned), else its first limit characters
// (at most 4095) in a buffer the next truncating call overwrites.
const char* trunc_string(const char* text, int limit);
