/*
 * Carries the client side of a fair share order and decodes the answer to a fair share query. The
 * order path checks its parameters locally, forms the file name for a save, sends the record
 * through CmRequest and turns the integer answer into a return code plus text in the caller's
 * error chain. The query path fills a VtFairShareObject from a stream with readAnswer, after which
 * get hands its contents out by data code. An object holds one answer at a time, since readAnswer
 * clears it before reading.
 */
#include "client/VtFairShare.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "client/ArgList.h"
#include "client/CmFile.h"
#include "client/VtRequestCommands.h"
#include "core/VtStream.h"
#include "log/VtError.h"
#include "util/Vector.h"
#include "model/VtFairShareParms.h"

namespace {

// Falls back to "vtapi" when MyName is null or empty, so messages still begin with a name.
const char* command_name() { return MyName && *MyName ? MyName : "vtapi"; }

// Takes ownership of e: it joins the caller's chain, or is deleted when the caller passed no
// chain. Callers can therefore build an error without first testing whether anyone wants it.
void add(VtError** chain, VtError* e) {
  if (!chain) {
    delete e;
    return;
  }
  // A later error is appended behind the head, so the pointer the caller sees stays on the first
  // one.
  if (*chain)
    (*chain)->append(e);
  else
    *chain = e;
}

void add_text(VtError** chain, int severity, const std::string& text) {
  add(chain, new VtError(severity, text));
}

// Why the central manager would not take p as a path: null for an absolute path without a
// ".." component that it reads whole.
const char* path_fault(const std::string& p) {
  // The empty test comes first because p[0] is read next.
  if (p.empty() || p[0] != '/') return "is not an absolute path";
  if (p.size() > static_cast<size_t>(VtFairShareParms::MAX_PATH_LENGTH))
    return "is longer than the central manager takes";
  // Walks the components between slashes and compares each one whole, so "/a/../b" is refused
  // while "/a/..b" passes. The empty component before the leading slash, or between doubled
  // slashes, matches nothing and is skipped.
  for (size_t at = 0; at < p.size();) {
    size_t end = p.find('/', at);
    // The last component has no slash after it; taking the size as its end makes at pass the size
    // and ends the loop.
    if (end == std::string::npos) end = p.size();
    if (p.compare(at, end - at, "..") == 0) return "has a \"..\" component";
    at = end + 1;
  }
  return nullptr;
}

// The account of a refused order, by the central manager's answer.
void refusal(VtError** error, int32_t answer, const VtFairShareParms& parms) {
  const char* me = command_name();
  const std::string name = me;
  switch (answer) {
    case VT_FAIR_SHARE_NO_PERMISSION:
      add(error, new VtError(VtError::ERROR, 1, 18,
                             "%1$s: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n",
                             me));
      return;
    case VT_FAIR_SHARE_NOT_ENABLED:
      add(error, new VtError(VtError::ERROR, 1, 148,
                             "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n", me));
      return;
    case VT_FAIR_SHARE_NOT_SUPPORTED:
      add(error, new VtError(VtError::ERROR, 1, 75,
                             "%1$s: The scheduler in use does not support this function. This function is only "
                             "available under the \"%2$s\" scheduler.\n",
                             me, "BACKFILL"));
      return;
    case VT_FAIR_SHARE_SCHEDD_DOWN:
      add_text(error, VtError::ERROR,
               name + ": A schedd that has sent fair share data is down; the request was not carried out.\n");
      return;
    case VT_FAIR_SHARE_CANT_READ_FILE:
      add_text(error, VtError::ERROR,
               name + ": The central manager cannot read fair share data from " + parms.savefile.c_str() + ".\n");
      return;
    case VT_FAIR_SHARE_CANT_WRITE_FILE:
      add_text(error, VtError::ERROR,
               name + ": The central manager could not save the fair share data to " + parms.savefile.c_str() +
                   ".\n");
      return;
    case VT_FAIR_SHARE_CANT_TRANSMIT:
      add_text(error, VtError::ERROR, name + ": The central manager could not read the fair share request.\n");
      return;
    default:
      // Takes the answers without a text of their own, positive ones included, and shows the
      // number so that it can be looked up.
      add_text(error, VtError::ERROR,
               name + ": The central manager answered " + std::to_string(answer) +
                   " to the fair share request; it was not carried out.\n");
      return;
  }
}

}  // namespace

std::string fair_share_save_path(const std::string& savedir, int64_t when) {
  // Trailing slashes go first, so "/var/fs//" gives "/var/fs". The loop stops at one character,
  // which leaves "/" as it is; that is then emptied, because the slash added below would otherwise
  // double it.
  std::string dir = savedir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") dir.clear();
  const time_t t = static_cast<time_t>(when);
  struct tm tm {};
  // UTC keeps the name independent of the client's time zone: 1800000000 gives 20270115T080000Z.
  // The stamp resolves to one second, so two calls for one directory within the same second give
  // the same path.
  gmtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return dir + "/" + VT_FAIR_SHARE_SAVE_PREFIX + stamp;
}

// Runs the local checks first, then the configuration test, then the exchange, so a malformed
// request is refused without any contact with the central manager. On a save it also changes the
// caller's record by setting savefile.
int vt_fair_share(int version, VtError** error, VtFairShareParms* parms) {
  // Cleared before the first check, because add would otherwise append to whatever pointer the
  // caller left there.
  if (error) *error = nullptr;
  const std::string me = command_name();
  if (version != VT_API_VERSION) {
    add_text(error, VtError::ERROR,
             me + ": The interface version " + std::to_string(version) + " is not served (" +
                 std::to_string(VT_API_VERSION) + " is).\n");
    return VT_REQUEST_NOT_SENT;
  }
  if (!parms) {
    add_text(error, VtError::ERROR, me + ": No fair share request was given.\n");
    return VT_REQUEST_NOT_SENT;
  }
  if (parms->operation == VtFairShareParms::SAVE) {
    const std::string dir = parms->savedir.c_str();
    const std::string file = fair_share_save_path(dir, time(nullptr));
    // The directory is checked by itself because the joined path can hide its fault: an empty
    // savedir would give "/fair_share_data...", which is absolute. The joined path is checked too,
    // since the slash, the prefix and the stamp add 33 characters and can push a directory that
    // fits over the limit.
    if (const char* fault = path_fault(dir) ? path_fault(dir) : path_fault(file)) {
      add_text(error, VtError::ERROR,
               me + ": The save directory \"" + dir + "\" " + fault + "; the request was not sent.\n");
      return VT_REQUEST_NOT_SENT;
    }
    // Must be set before the send, as the record carries the name to the central manager, and the
    // success message below reads it back.
    parms->savefile = file.c_str();
  } else if (parms->savefile.length() > 0) {
    // Reached only with a savefile given; an empty one means a reset and has no path to check.
    if (const char* fault = path_fault(parms->savefile.c_str())) {
      add_text(error, VtError::ERROR,
               me + ": The saved file \"" + parms->savefile.c_str() + "\" " + fault + "; the request was not sent.\n");
      return VT_REQUEST_NOT_SENT;
    }
  }
  if (!CmRequest::haveConfig()) {
    add(error, new VtError(VtError::ERROR, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n",
                           me.c_str()));
    return VT_REQUEST_NOT_SENT;
  }
  std::string why;
  int32_t answer = 0;
  // Tells apart an order that never left from one whose outcome is not known. After UNKNOWN the
  // order may have been carried out, so a caller should not repeat it blindly.
  switch (CmRequest::send(155, *parms, true, &answer, why)) {
    case CmRequest::NOT_SENT:
      add_text(error, VtError::ERROR, me + ": " + why + ".\n");
      return VT_REQUEST_NOT_SENT;
    case CmRequest::UNKNOWN:
      add_text(error, VtError::ERROR, me + ": " + why + ".\n");
      return VT_REQUEST_UNKNOWN;
    default: break;
  }
  if (answer == 0) {
    // A successful save also fills the error chain, with an INFO entry. Callers must judge success
    // by the return value and not by whether *error is null.
    if (parms->operation == VtFairShareParms::SAVE)
      add_text(error, VtError::INFO,
               me + ": The fair share data has been saved in " + parms->savefile.c_str() + ".\n");
    return 0;
  }
  refusal(error, answer, *parms);
  // A refusal is negative; a positive answer is a failure all the same.
  return answer < 0 ? answer : VT_REQUEST_NOT_SENT;
}

void VtFairShareObject::clear() {
  current_time = 0;
  total_shares = interval = 0;
  names.clear();
  types.clear();
  allocated.clear();
  used.clear();
  used_kt.clear();
}

// Reads in the exact order of the wire. The sign of the first integer picks the form: zero or more
// means a heading and five lists follow, a negative value is a refusal with nothing but the ending
// integer behind it. ending is written only on success.
int VtFairShareObject::readAnswer(VtStream& s, int32_t& refusal, int32_t& ending, std::string& why) {
  clear();
  refusal = 0;
  int32_t entries = 0;
  if (!s.route(entries)) {
    why = "the fair share answer does not read";
    return 0;
  }
  if (entries >= 0) {
    // The time travels as 32 bits, so it is read into an int32_t and then widened into the 64-bit
    // field.
    int32_t now = 0;
    if (!s.route(now) || !s.route(total_shares) || !s.route(interval)) {
      why = "the fair share answer's heading does not read";
      return 0;
    }
    current_time = now;
    Vector<string> read_names(0, 5);
    // Each list carries its own count, which must equal entries. Readers index the lists in
    // parallel, so a shorter one would be read past its end.
    if (!read_names.route(s) || read_names.size() != entries) {
      why = "the fair share answer's entry names do not read, or their count is not " + std::to_string(entries);
      return 0;
    }
    for (int i = 0; i < read_names.size(); ++i) names.emplace_back(read_names[i].c_str());
    // The order here is the wire order. All four are integer lists of equal length, so swapping
    // two would pass the checks and silently mix up the figures.
    std::vector<int32_t>* lists[] = {&types, &allocated, &used, &used_kt};
    for (std::vector<int32_t>* list : lists) {
      Vector<int> values(0, 5);
      if (!values.route(s) || values.size() != entries) {
        // Drops the heading, the names and the lists already read, so that a failed read does not
        // leave a partial answer behind.
        clear();
        why = "a list of the fair share answer does not read, or its count is not " + std::to_string(entries);
        return 0;
      }
      for (int i = 0; i < values.size(); ++i) list->push_back(values[i]);
    }
  } else {
    refusal = entries;
  }
  Element* e = nullptr;
  int32_t end = -1;
  // The ending integer is an encoded element, unlike the bare integers of the heading. It has to
  // decode, be of integer type and not be negative; end starts at -1 so that an unset value fails
  // as well.
  const bool ok = Element::route_decode(s, e) && e && e->type() == VT_TYPE_INT && e->to_int(end) && end >= 0;
  // Comes after the value has been taken out and before the failure return, so the element is
  // released on both paths.
  if (e) Context::discard(e);
  if (!ok) {
    clear();
    why = "the fair share answer does not end in its ending integer";
    return 0;
  }
  ending = end;
  return 1;
}

namespace {

// Gives the caller an array to release with free. The extra slot keeps the request above zero
// bytes, since calloc may return null for an empty one and that would look like a failure. out is
// written only once the array is filled.
int copy_ints(const std::vector<int32_t>& values, void* out) {
  int* a = static_cast<int*>(calloc(values.size() + 1, sizeof(int)));
  if (!a) return 1;
  for (size_t i = 0; i < values.size(); ++i) a[i] = values[i];
  *static_cast<int**>(out) = a;
  return 0;
}

}  // namespace

// The code alone decides what out points to, and nothing can check it: the caller must pass the
// pointer type listed beside the code in the header.
int VtFairShareObject::get(int code, void* out) const {
  if (!out) return 1;
  switch (code) {
    case VT_FAIR_SHARE_CURRENT_TIME: *static_cast<time_t*>(out) = static_cast<time_t>(current_time); return 0;
    case VT_FAIR_SHARE_TOTAL_SHARES: *static_cast<int*>(out) = total_shares; return 0;
    case VT_FAIR_SHARE_INTERVAL: *static_cast<int*>(out) = interval; return 0;
    case VT_FAIR_SHARE_ENTRIES: *static_cast<int*>(out) = static_cast<int>(names.size()); return 0;
    case VT_FAIR_SHARE_ENTRY_NAMES: {
      // calloc zeroes the slots, so the list is NULL-terminated at every stage of filling. That
      // lets free_strings release a partly filled list when a strdup fails, and *out is set only
      // after the last copy.
      char** list = static_cast<char**>(calloc(names.size() + 1, sizeof(char*)));
      if (!list) return 1;
      for (size_t i = 0; i < names.size(); ++i)
        if (!(list[i] = strdup(names[i].c_str()))) {
          free_strings(list);
          return 1;
        }
      *static_cast<char***>(out) = list;
      return 0;
    }
    case VT_FAIR_SHARE_ENTRY_TYPES: return copy_ints(types, out);
    case VT_FAIR_SHARE_ALLOCATED_SHARES: return copy_ints(allocated, out);
    case VT_FAIR_SHARE_USED_SHARES: return copy_ints(used, out);
    case VT_FAIR_SHARE_USED_KT_SHARES: return copy_ints(used_kt, out);
    default: return 1;
  }
}
