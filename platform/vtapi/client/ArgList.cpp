/*
 * Turns list-valued command arguments into arrays of words, host names or job and step
 * identifiers, and reads the categories of -f and -r. The string readers are thin fronts over
 * collect and the identifier readers over read_procs, which hands each word to ConvertToProcId.
 * Arrays are allocated zeroed with one spare entry, so a half-filled one already has its end mark
 * and can go to free_strings or free_procs. collect and read_procs move the caller's cursor only
 * once the whole list has succeeded, while GetUserFormatList moves it past bad words too.
 */
#include "client/ArgList.h"

#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>

#include "client/CmFile.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "process/ApiProcess.h"
#include "sync/SemaphoreConfig.h"

namespace {

void no_memory() { dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName); }

// Memory from here is released with free, so a replacement must hand out blocks that free accepts,
// and zeroed ones, since the end marks of the arrays are never written explicitly.
ArgListAllocFn g_alloc = &calloc;

void* zeroed(size_t count, size_t size) { return g_alloc(count, size); }

// A heap copy of text (through the readers' allocator), or null.
char* copy_of(const char* text) {
  size_t n = strlen(text) + 1;
  char* out = static_cast<char*>(zeroed(n, 1));
  if (out) memcpy(out, text, n);
  return out;
}

bool is_option(const char* w) { return w && w[0] == '-'; }

// Copies the words up to the next option, each canonicalised first when asked.
char** collect(char*** cursor, int* count, bool canonical) {
  if (count) *count = 0;
  // No word left gives null without a message, whereas a first word that is an option goes on with
  // n = 0 and gives an array holding just its null.
  if (!cursor || !*cursor || !**cursor) return nullptr;
  char** p = *cursor;
  size_t n = 0;
  while (p[n] && !is_option(p[n])) ++n;
  char** out = static_cast<char**>(zeroed(n + 1, sizeof(char*)));
  if (!out) {
    no_memory();
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) {
    if (canonical) {
      char* name = adjustHostName(p[i]);
      out[i] = name ? copy_of(name) : nullptr;
      free(name);
    } else {
      out[i] = copy_of(p[i]);
    }
    // Entries are filled in order, so out[i] is the first null and free_strings releases exactly
    // the copies made before it.
    if (!out[i]) {
      free_strings(out);
      no_memory();
      return nullptr;
    }
  }
  *cursor = p + n;
  if (count) *count = static_cast<int>(n);
  return out;
}

bool all_digits(const char* s, size_t len) {
  // Ten digits at most keep strtoll from overflowing, but to_int still has to compare the value:
  // 2147483648 passes here and is refused there.
  if (len == 0 || len > 10) return false;
  for (size_t i = 0; i < len; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool to_int(const char* s, size_t len, int& out) {
  if (!all_digits(s, len)) return false;
  long long v = strtoll(std::string(s, len).c_str(), nullptr, 10);
  if (v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

ArgListAllocFn setArgListAllocator(ArgListAllocFn fn) {
  ArgListAllocFn old = g_alloc;
  g_alloc = fn ? fn : &calloc;
  return old;
}

char** GetStrings(char*** cursor) { return collect(cursor, nullptr, false); }

char** GetStrings2(char*** cursor, int* count) { return collect(cursor, count, false); }

char** GetHosts(char*** cursor, int canonical) {
  return collect(cursor, nullptr, canonical == 1);
}

char** GetHosts2(char*** cursor, int* count) { return collect(cursor, count, true); }

void free_strings(char** list) {
  if (!list) return;
  for (char** p = list; *p; ++p) free(*p);
  free(list);
}

char* adjustHostName(const char* name) {
  if (!name) return nullptr;
  struct addrinfo hints {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  struct addrinfo* res = nullptr;
  char* out = nullptr;
  // The canonical name lives inside the resolver's result, so it is duplicated before freeaddrinfo
  // releases that.
  if (*name && getaddrinfo(name, nullptr, &hints, &res) == 0 && res && res->ai_canonname)
    out = strdup(res->ai_canonname);
  if (res) freeaddrinfo(res);
  return out ? out : strdup(name);
}

std::string trim_domain(const char* name) {
  std::string n(name ? name : "");
  if (!n.empty() && n.find_first_not_of("0123456789.") == std::string::npos) return n;
  return n.substr(0, n.find('.'));
}

std::string LocalMachineName() {
  {
    // The inner block ends the read lock before the fallbacks run; the name is copied out while
    // the lock is held.
    ConfigReadGuard g("std::string LocalMachineName()");
    if (const StanzaTrees* trees = VtConfig::current()) {
      std::string name = trees->local_machine_name();
      if (!name.empty()) return name;
    }
  }
  if (ApiProcess::theApiProcess && !ApiProcess::theApiProcess->hostName().empty())
    return ApiProcess::theApiProcess->hostName().c_str();
  char buf[HOST_NAME_MAX + 1] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// id is written only after the checks and the strdup have succeeded, so a refused text leaves it
// untouched; read_procs relies on this when it cleans up.
int ConvertToProcId(const char* text, PROC_ID* id) {
  if (!text || !*text || !id) return 0;
  std::string t(text);
  // Numbers are read from the right: the host name itself may hold dots.
  size_t last = t.rfind('.');
  std::string head, tail;
  int a = 0, b = 0;
  std::string host;
  int job = 0, step = -1;
  if (last == std::string::npos) {
    if (!to_int(t.c_str(), t.size(), job)) return 0;
  } else {
    tail = t.substr(last + 1);
    head = t.substr(0, last);
    if (head.empty()) return 0;
    if (!to_int(tail.c_str(), tail.size(), b)) return 0;
    size_t prev = head.rfind('.');
    std::string mid = prev == std::string::npos ? head : head.substr(prev + 1);
    // The part before the last dot decides the form. "h.5.0" has mid "5", so job 5, step 0, host
    // "h"; "h.5" has mid "h", so the whole job 5 on "h"; "12.3" has mid "12" and no earlier dot,
    // so job 12, step 3 on the local machine.
    if (to_int(mid.c_str(), mid.size(), a)) {
      // ".12.3" has a dot with no host before it, so it is refused instead of falling back to the
      // local machine.
      if (prev == 0) return 0;
      job = a;
      step = b;
      host = prev == std::string::npos ? std::string() : head.substr(0, prev);
    } else {
      job = b;
      host = head;
    }
    if (!host.empty() && (host.front() == '.' || host.back() == '.')) return 0;
  }
  // Job 0 would read as the end mark of a PROC_ID array, so it is not let through.
  if (job <= 0) return 0;
  if (host.empty()) host = LocalMachineName();
  if (host.empty()) return 0;
  char* h = strdup(host.c_str());
  if (!h) return 0;
  id->cluster = job;
  id->proc = step;
  id->host = h;
  return 1;
}

namespace {

int read_procs(char*** cursor, PROC_ID** ids, int* count, bool cut_at_sign) {
  *ids = nullptr;
  if (count) *count = 0;
  char** p = cursor ? *cursor : nullptr;
  size_t n = 0;
  // Identifiers end at the next option: what follows belongs to the command.
  while (p && p[n] && !is_option(p[n])) ++n;
  PROC_ID* out = static_cast<PROC_ID*>(zeroed(n + 1, sizeof(PROC_ID)));
  if (!out) {
    no_memory();
    return 0;
  }
  for (size_t i = 0; i < n; ++i) {
    std::string word(p[i]);
    if (cut_at_sign) word = word.substr(0, word.find('@'));
    if (!ConvertToProcId(word.c_str(), &out[i])) {
      dprintfx(0x83, 12, 8,
               "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid "
               "for a Vantrel job or job step.\n", MyName, word.c_str());
      // out[i] still has cluster 0, so free_procs stops there after releasing the hosts read
      // before it.
      free_procs(out);
      return 0;
    }
  }
  if (p) *cursor = p + n;
  *ids = out;
  if (count) *count = static_cast<int>(n);
  return 1;
}

}  // namespace

int GetProcs(char*** cursor, PROC_ID** ids) { return read_procs(cursor, ids, nullptr, false); }

int GetProcs2(char*** cursor, PROC_ID** ids, int* count) {
  return read_procs(cursor, ids, count, true);
}

void free_procs(PROC_ID* ids) {
  if (!ids) return;
  for (PROC_ID* p = ids; p->cluster != 0; ++p) free(p->host);
  free(ids);
}

int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids) {
  int nsteps = 0, njobs = 0;
  return CreateSteplistJoblist2(steps, jobs, ids, &nsteps, &njobs);
}

int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* nsteps, int* njobs) {
  *steps = nullptr;
  *jobs = nullptr;
  *nsteps = 0;
  *njobs = 0;
  if (!ids || ids[0].cluster == 0) return 0;
  size_t n = 0;
  while (ids[n].cluster != 0) ++n;
  // Either list may receive every entry, so both are sized for all n plus the null; the unused
  // tail stays null and ends the list.
  char** s = static_cast<char**>(zeroed(n + 1, sizeof(char*)));
  char** j = static_cast<char**>(zeroed(n + 1, sizeof(char*)));
  if (!s || !j) {
    free(s);
    free(j);
    no_memory();
    return 0;
  }
  size_t ns = 0, nj = 0;
  for (size_t i = 0; i < n; ++i) {
    const PROC_ID& id = ids[i];
    // Entries that cannot be written as text are left out without a word.
    if (id.cluster < 0 || !id.host || strlen(id.host) >= 256 || id.proc < -1) continue;
    std::string text = std::string(id.host) + "." + std::to_string(id.cluster);
    if (id.proc != -1) text += "." + std::to_string(id.proc);
    char* copy = copy_of(text.c_str());
    if (!copy) {
      free_strings(s);
      free_strings(j);
      no_memory();
      return 0;
    }
    if (id.proc == -1)
      j[nj++] = copy;
    else
      s[ns++] = copy;
  }
  *steps = s;
  *jobs = j;
  *nsteps = static_cast<int>(ns);
  *njobs = static_cast<int>(nj);
  return 1;
}

int GetUserFormatList(char*** cursor, std::vector<int>& bits, int* count,
                      const CheckUserFormatFn& check) {
  *count = 0;
  bits.clear();
  char** p = cursor ? *cursor : nullptr;
  int rc = 0;
  while (p && *p && (*p)[0] == '%') {
    int bit = -1;
    int got = check ? check(*p + 1, bits, &bit) : -1;
    if (got == -1) {
      bit = -1;
      dprintfx(0x83, 15, 88, "%1$s: 2512-296 An invalid category associated with -f or -r "
               "option has been specified.\n", MyName);
      rc = -1;
    } else if (got != 0) {
      dprintfx(0x83, 15, 85, "%1$s: 2512-293 A duplicate category associated with -f or -r "
               "option has been specified.\n", MyName);
      rc = -1;
    }
    // Failed words are stored too, -1 for an invalid one, so bits keeps one entry per word and
    // errors in later words are still printed.
    bits.push_back(bit);
    ++p;
  }
  if (cursor) *cursor = p;
  *count = static_cast<int>(bits.size());
  // No category at all also answers -1, but without a message.
  return (rc < 0 || bits.empty()) ? -1 : 0;
}
