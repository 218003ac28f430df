// Readers of option arguments that are lists: words up to the next option, host names,
// job and step identifiers, and the categories of -f and -r. Each reader takes the address
// of the caller's cursor into the argument vector and leaves it on the first word it did
// not take, so the caller goes on parsing there.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

// One job or step identifier.
struct PROC_ID {
  int cluster;   // job number; 0 ends an array
  int proc;      // step number; -1 for a whole job
  char* host;    // submitting host
};

// Words from *cursor up to the end or to the first word beginning with "-", copied into
// a null-terminated heap array sized to them (the caller frees the strings and the array
// with free_strings). Null when *cursor is null or memory runs out (2512-010 printed); an
// empty array when the first word is an option.
char** GetStrings(char*** cursor);
char** GetStrings2(char*** cursor, int* count);
// As GetStrings; with canonical 1 each name is passed through adjustHostName first.
char** GetHosts(char*** cursor, int canonical);
char** GetHosts2(char*** cursor, int* count);
void free_strings(char** list);

// The canonical (fully qualified) name of a host, or the name as given when the resolver
// knows no other. A heap string the caller frees.
char* adjustHostName(const char* name);
// A host name without its domain: up to its first dot. A numeric IPv4 address stays whole.
std::string trim_domain(const char* name);

// This machine as the configuration in force names it (the name its schedd gives its
// jobs), else the command process's host name, else the system's; empty when none is
// known. Takes the configuration lock for read.
std::string LocalMachineName();

// "host.job.step", "host.job", "job.step" or "job" into id (host: LocalMachineName() when
// none is given; a heap string). 0 when the text is not an identifier.
int ConvertToProcId(const char* text, PROC_ID* id);
// Identifiers from *cursor up to the end or to the next option into a zeroed array whose
// entry after the last identifier has cluster 0. 1 (also for no word); 0 after 2512-232
// for a word that is no identifier (*ids null), or 2512-010.
int GetProcs(char*** cursor, PROC_ID** ids);
// As GetProcs, counting the identifiers in *count; each word is read up to its first "@"
// (what follows names a cluster).
int GetProcs2(char*** cursor, PROC_ID** ids, int* count);
void free_procs(PROC_ID* ids);

// The step list ("host.job.step") and the job list ("host.job") of ids, as null-terminated
// heap arrays; an entry with a negative job number, no host or one of 256 characters or
// more, or a step number below -1 is left out. 0 with both null when ids is null or empty,
// or after 2512-010; 1 otherwise.
int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids);
// As CreateSteplistJoblist, with the number of steps and of jobs listed (both 0 unless it
// answers 1).
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* nsteps, int* njobs);

// The allocator of the readers' arrays and copies (calloc's form and zeroing; calloc unless
// replaced). Answers the one in force before; null puts calloc back. Lets a test run the
// readers out of memory.
using ArgListAllocFn = void* (*)(size_t count, size_t size);
ArgListAllocFn setArgListAllocator(ArgListAllocFn fn);

// The command's category look-up for -f and -r, given the bits taken so far: 0 with *bit set
// for a new category, -1 with *bit -1 for a name that is no category, -2 with *bit set for
// a category already taken. (Every 32 bits of an int may be a category's.)
using CheckUserFormatFn =
    std::function<int(const char* name, const std::vector<int>& taken, int* bit)>;
// Takes the words beginning with "%" from *cursor on; each stores in bits what the look-up
// gave back (2512-296 printed for -1, 2512-293 for -2). count is the number taken.
// -1 when any word failed or there was none, else 0. bits grows with the words.
int GetUserFormatList(char*** cursor, std::vector<int>& bits, int* count,
                      const CheckUserFormatFn& check);
