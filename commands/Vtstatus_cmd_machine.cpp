/*
 * Turns the adapters, resources and MCMs of one machine into the values that the vtstatus views
 * print. The resource line asks the adapter test whether RDMA is to be left out, and besides its
 * text it raises the global footnote flags, which it never clears. The MCM text swaps the global
 * default printer while it is built, so the code between the swap and the restore must not return
 * early.
 */
#include "commands/Vtstatus_cmd_machine.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "commands/Vtstatus_cmd_globals.h"
#include "config/CpuManager.h"
#include "config/McmManager.h"
#include "config/VtMcm.h"
#include "log/Printer.h"
#include "model/RSetReq.h"
#include "model/VtAdapter.h"
#include "model/VtMachine.h"
#include "model/VtResource.h"

int isMachineHasIBswitchAdapters(VtMachine* machine) {
  for (int i = 0; i < machine->adapterCount(); ++i) {
    VtAdapter* a = machine->adapter(i);
    if (a && (a->isType(VT_TYPE_IB_SWITCH_ADAPTER) || a->isType(VT_TYPE_IB_ADAPTER_MANAGER))) return 1;
  }
  return 0;
}

char* MachineConsumableResources(VtMachine* machine, SimpleVector<string>* sbr, int bound) {
  VtResourceList& list = machine->resources();
  VtResourceList::cursor_t cur = nullptr;
  VtResource* r = list.getFirstResource(cur);
  if (!r) return nullptr;
  const int rset = machine->rset_support_type();
  // Without a CPU description there is nothing to call to_string on, so such a machine falls back
  // to the resource's own text.
  const bool cpu_sets = (rset == RSET_MCM_AFFINITY || rset == RSET_CONSUMABLE_CPUS) && machine->cpuDescription();
  int ib = -1;   // asked once, on the first RDMA resource
  SimpleVector<string> texts(0, 5);
  for (; r; r = list.getNextResource(cur)) {
    string text;
    if (cpu_sets && strcasecmp(r->name().c_str(), "ConsumableCpus") == 0) {
      string cpus;
      text = r->name();
      text += machine->cpuDescription()->to_string(cpus);
    } else {
      if (strcasecmp(r->name().c_str(), "RDMA") == 0) {
        if (ib < 0) ib = isMachineHasIBswitchAdapters(machine);
        if (ib == 1) continue;
      }
      const int bits = r->display(text, sbr, 1);
      if (bits & VtResource::DISPLAY_NOT_SCHEDULED) schedule_by_resources_flag1 = 1;
      if (bits & VtResource::DISPLAY_FROM_STARTD) resources_from_startd = 1;
      if (bits & VtResource::DISPLAY_GENERATED) resource_generated = 1;
    }
    // Repeats are judged by the finished text: two ConsumableMemory entries of (2048,2048) merge,
    // but with different amounts both stay.
    if (!texts.find(text)) texts.insert(text);
  }
  return VectorStringToChar4(&texts, " ", bound);
}

char* MachineMcmText(VtMachine* machine, int margin, int strip) {
  if (machine->rset_support_type() != RSET_MCM_AFFINITY) return nullptr;
  // What the MCMs' text forms might print stays out of the listing.
  Printer* printer = Printer::defPrinter();
  Printer::setDefPrinter(nullptr);
  string text;
  if (McmManager* mcms = machine->mcmDescription())
    for (int i = 0; i < mcms->count(); ++i)
      if (VtMcm* m = mcms->mcm(i)) m->to_string(text, 0);
  // One line per MCM, without a newline after the last.
  if (text.length() > 0 && text[text.length() - 1] == '\n') text = text.substr(0, text.length() - 1);
  // The strip must follow the margin: it takes the blanks off the first line, which sits behind a
  // label, while the later lines keep theirs. An empty text is returned as "", not null.
  text.margin(margin);
  if (strip) text.strip();
  Printer::setDefPrinter(printer);
  return strdup(text.c_str());
}
