/*
 * Builds two kinds of text from a machine's adapters: a listing record with its name and adapter
 * blocks, and a compact list of its switch networks. For the listing, CreateAdapterStatusLong
 * formats the blocks, joins them through VectorStringToChar3 and stores the result for
 * DisplayAdapterLongFormat to print. One record can serve several machines in turn, provided it
 * starts zeroed and FreeAdapterStatusLong follows the last use.
 */
#include "commands/Vtstatus_cmd_adapters.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "client/CmFile.h"
#include "commands/Vtstatus_cmd_globals.h"
#include "log/Printer.h"
#include "model/VtAdapter.h"
#include "model/VtAdapterManager.h"
#include "model/VtMachine.h"
#include "model/VtSwitchAdapter.h"

namespace {

constexpr int kBufferSize = 8192;
constexpr size_t kLimit = kBufferSize - 2;

// Takes ownership of text. The field must hold null or a malloc'd text beforehand, because its old
// value goes straight to free().
void replace(char*& field, char* text) {
  free(field);
  field = text;
}

char* copy(const char* text) {
  char* c = strdup(text ? text : "");
  if (!c) OutOfMemory();
  return c;
}

}  // namespace

char* VectorStringToChar3(const SimpleVector<string>* list, int newlines) {
  if (!list) return nullptr;
  static const char kContinuation[] = "\n                      ";   // under the long listing's values
  std::string out;
  for (int i = 0; i < list->size(); ++i) {
    const string& entry = (*list)[i];
    const char* sep = i > 0 && newlines ? kContinuation : "";
    // The separator is counted with its entry, so both are added or neither. Its 23 characters use
    // up the limit too.
    if (out.size() + strlen(sep) + static_cast<size_t>(entry.length()) > kLimit) {
      if (Cmd_Debug) {
        dprintfx(3, "Warning: buffer size of %d bytes exceeded. The following string will be truncated.\n",
                 kBufferSize);
        dprintfx(3, "%s\n", out.c_str());
      }
      break;
    }
    out += sep;
    out.append(entry.c_str(), static_cast<size_t>(entry.length()));
  }
  return copy(out.c_str());
}

int MachineHasAggregateAdapter(VtMachine* machine) {
  if (!machine) return 0;
  for (int i = 0; i < machine->adapterCount(); ++i)
    if (VtAdapter* a = machine->adapter(i); a && a->isType(VT_TYPE_ADAPTER_MANAGER)) return 1;
  return 0;
}

void MachineConnectivityInfo(VtMachine* machine, string& text) {
  if (!machine) return;
  // The adapters that take part: the aggregates' members when there is an aggregate, else
  // every adapter; of them the switch adapters.
  SimpleVector<VtAdapter*> adapters(0, 5);
  const bool aggregate = MachineHasAggregateAdapter(machine) == 1;
  for (int i = 0; i < machine->adapterCount(); ++i) {
    VtAdapter* a = machine->adapter(i);
    if (!a) continue;
    if (!aggregate) {
      adapters.insert(a);
    } else if (a->isType(VT_TYPE_ADAPTER_MANAGER)) {
      VtAdapterManager* m = static_cast<VtAdapterManager*>(a);
      for (int j = 0; j < m->count(); ++j)
        if (m->adapter(j)) adapters.insert(m->adapter(j));
    }
  }
  SimpleVector<VTSTATUS_MACH_CONN*> networks(0, 5);
  for (int i = 0; i < adapters.size(); ++i) {
    // The casts below rely on this test, since the collected list can hold adapters of other
    // types, such as ethernet ones.
    if (!adapters[i]->isType(VT_TYPE_SWITCH_ADAPTER)) continue;
    const VtSwitchAdapter* sw = static_cast<const VtSwitchAdapter*>(adapters[i]);
    VTSTATUS_MACH_CONN* conn = static_cast<VTSTATUS_MACH_CONN*>(malloc(sizeof(VTSTATUS_MACH_CONN)));
    if (!conn) OutOfMemory();
    conn->network_id = sw->networkId();
    // A switch adapter has one port, connected while the adapter is ready.
    conn->connected = sw->isReady() ? 1 : 0;
    VTSTATUS_MACH_CONN* seen = nullptr;
    // Merges by network id, keeping first-seen order: network 5 not ready, then 5 ready, leaves
    // one record with connected 1. A later adapter that is not ready does not set it back to 0.
    for (int j = 0; j < networks.size() && !seen; ++j)
      if (networks[j]->network_id == conn->network_id) seen = networks[j];
    if (seen) {
      if (conn->connected) seen->connected = 1;
      free(conn);
    } else {
      networks.insert(conn);
    }
  }
  std::string out;
  for (int i = 0; i < networks.size(); ++i) {
    // The longest entry needs 24 bytes: a comma, 20 digits of a 64-bit id, a colon, the 0 or 1 and
    // the terminator.
    char entry[48];
    snprintf(entry, sizeof entry, "%s%llu:%d", i ? "," : "", static_cast<unsigned long long>(networks[i]->network_id),
             networks[i]->connected);
    out += entry;
    free(networks[i]);
  }
  text = out.c_str();
  adapters.clear();
}

void CreateAdapterStatusLong(VtMachine* machine, ADAPTER_STATUS_LONG* record) {
  replace(record->name, copy(machine->name().c_str()));
  SimpleVector<string> entries(0, 5);
  for (int i = 0; i < machine->adapterCount(); ++i) {
    VtAdapter* a = machine->adapter(i);
    // An unnamed aggregate is passed over together with its members, while a member of a named one
    // is listed without a name check.
    if (!a || a->adapterName().empty()) continue;
    string entry;
    a->format(entry, 0);
    entry += "\n";
    if (a->isType(VT_TYPE_ADAPTER_MANAGER)) {
      VtAdapterManager* m = static_cast<VtAdapterManager*>(a);
      for (int j = 0; j < m->count(); ++j) {
        if (!m->adapter(j)) continue;
        m->adapter(j)->format(entry, 0);
        entry += "\n";
      }
    }
    // Duplicates are judged on the whole block, so two aggregates with the same name both stay if
    // their members' texts differ.
    if (!entries.find(entry)) entries.insert(entry);
  }
  // The entries bring their own newlines, hence no separator. An empty list gives an empty text,
  // not null.
  replace(record->adapter, VectorStringToChar3(&entries, 0));
}

void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* record) {
  if (!record) {
    dprintfx(0x83, 15, 74, "===============================================================================\n");
    return;
  }
  dprintfx(3, "%s\n", record->name ? record->name : "");
  // A machine without listed adapters has an empty text here, so testing for null alone would miss
  // it. The newline added after the blocks becomes the blank line that ends the machine's listing.
  if (record->adapter && *record->adapter)
    dprintfx(3, "%s\n", record->adapter);
  else
    dprintfx(0x83, 15, 250, "No adapter found\n\n");
}

void FreeAdapterStatusLong(ADAPTER_STATUS_LONG* record) {
  free(record->name);
  free(record->adapter);
  *record = ADAPTER_STATUS_LONG{};
}
