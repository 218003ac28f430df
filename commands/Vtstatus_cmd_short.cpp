#include "commands/Vtstatus_cmd_short.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "client/CmFile.h"
#include "client/DisplayRecord.h"
#include "commands/Vtstatus_cmd_globals.h"
#include "commands/Vtstatus_cmd_machine.h"
#include "config/StanzaType.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/VtMachine.h"
#include "sync/SemaphoreConfig.h"

namespace {

constexpr int32_t SCHEDD_DOWN = 7;
// The margin of the MCM text's lines under the machine name.
constexpr int MCM_MARGIN = 13;
// The most characters of the consumable resource line without -W.
constexpr int RESOURCES_BOUND = 2048;

char* dup_text(const char* text) {
  char* copy = strdup(text ? text : "");
  if (!copy) OutOfMemory();
  return copy;
}

// A text a startd reported, safe for one output cell.
char* dup_reported(const string& text) { return dup_text(log_escaped(text.c_str()).c_str()); }

const char* schedd_state_text(int32_t code) {
  switch (code) {
    case 0: return "Avail";
    case 1: return "Drained";
    case 2: return "Draining";
    case 3: return "Flushed";
    case 4: return "Flushing";
    case SCHEDD_DOWN: return "Down";
    default: return "Unknown";
  }
}

void set_text(char*& field, char* text) {
  free(field);
  field = text;
}

int not_negative(int32_t n) { return n < 0 ? 0 : n; }

std::string number(int n) {
  char buf[32];
  snprintf(buf, sizeof buf, "%d", n);
  return buf;
}

}  // namespace

int p_imax(int a, int b) { return a < 0 ? 0 : (a < b ? a : b); }

int64_t z_imax64(int64_t a, int64_t b) { return a < 0 ? -1 : (a < b ? a : b); }

double p_dmax(double x, double b) {
  if (x < 0.0) return 0.0;
  return x > b ? b : x;
}

const char* p_ndec(double x) {
  if (x < 99.99) return "%.2f";
  if (x < 999.9) return "%.1f";
  return "%.0f";
}

string LoadAverageCell(double load) {
  char buf[64];
  snprintf(buf, sizeof buf, p_ndec(load), p_dmax(load, 99999.0));
  return string(buf);
}

const char* vtstatus_header(int id, const char* text) {
  const char* t = Printer::catalog_text(15, id);
  return t ? t : text;
}

void vtstatus_line(const char* text) { dprintfx(0x83, 15, 6, "%1$s\n", text); }

int MachineMaxTasks(const char* name, int cpus) {
  ConfigReadGuard g("int MachineMaxTasks(const char*, int)");
  VtConfig* stanza = VtConfig::find_stanza(string(name), VT_MACHINE_STANZA);
  if (!stanza) return -1;
  int starters = stanza->get_int("max_starters");
  stanza->rel_ref();
  return starters > 0 ? starters : cpus;
}

void CreateMachStatusShort(VtMachine* machine, MACH_STATUS_SHORT* r, string clusterName) {
  if (!machine || !r) return;
  const VtMachine::QueryFacts& facts = machine->queryFacts();
  set_text(r->name, dup_text(machine->name().c_str()));
  r->schedd_avail = machine->schedd_state() == SCHEDD_DOWN ? 0 : 1;
  r->startd_avail = machine->startd_state() == "Down" ? 0 : 1;
  set_text(r->schedd_state, dup_text(schedd_state_text(machine->schedd_state())));
  r->total_jobs = facts.schedd_total_steps;
  r->active_jobs = not_negative(facts.schedd_active_steps);
  r->running_tasks = machine->startd_running();
  if (strcmp(machine->startd_state().c_str(), "Drain") == 0)
    set_text(r->startd_state, dup_text(r->running_tasks != 0 ? "Draining" : "Drained"));
  else
    set_text(r->startd_state, dup_reported(machine->startd_state()));
  r->load_avg = machine->load_average() < 0.0 ? 0.0 : machine->load_average();
  r->keyboard_idle = machine->keyboard_idle() > 9999 ? 9999 : machine->keyboard_idle();
  set_text(r->arch, dup_reported(machine->architecture()));
  set_text(r->opsys, dup_reported(machine->opsys()));
  r->free_swap = machine->get_swap_space();
  r->real_memory = machine->real_memory();
  r->free_disk = machine->disk();
  r->cpus = machine->cpus();
  r->max_tasks = MachineMaxTasks(machine->name().c_str(), r->cpus);
  r->custom_metric = machine->custom_metric();
  set_text(r->resources, MachineConsumableResources(machine, schedule_by_resources_list,
                                                    W_option ? 0 : RESOURCES_BOUND));
  set_text(r->mcms, machine->rset_support_type() == 0 ? MachineMcmText(machine, MCM_MARGIN, 0) : nullptr);
  set_text(r->cluster_name, dup_text(clusterName.c_str()));
}

void FreeMachStatusShort(MACH_STATUS_SHORT* r) {
  if (!r) return;
  for (char** f : {&r->name, &r->schedd_state, &r->startd_state, &r->arch, &r->opsys, &r->resources,
                   &r->cluster_name, &r->mcms}) {
    free(*f);
    *f = nullptr;
  }
}

extern "C" int Name_Comp(const void* a, const void* b) {
  const MACH_STATUS_SHORT* x = *static_cast<MACH_STATUS_SHORT* const*>(a);
  const MACH_STATUS_SHORT* y = *static_cast<MACH_STATUS_SHORT* const*>(b);
  if (!x || !y) return 0;
  const char* const keys[3][2] = {{x->arch, y->arch}, {x->opsys, y->opsys}, {x->name, y->name}};
  for (const auto& k : keys) {
    if (!k[0] || !k[1]) continue;
    if (int c = strcmpx(k[0], k[1])) return c;
  }
  return 0;
}

void Set_ShortFormat_Flags(MACH_STATUS_SHORT** records, int count) {
  if (count <= 0 || !records || !records[0]) return;
  for (int i = 0; i < count; ++i) {
    const MACH_STATUS_SHORT* r = records[i];
    if (r && (r->total_jobs > 9999 || r->active_jobs > 999 || r->running_tasks > 999)) ShortFormat_wide = 1;
  }
}

const char* ShortenState(const char* state) {
  static const char* const table[][2] = {
      {"Avail", "Avail"},     {"Running", "Run"},  {"Busy", "Busy"},       {"Suspend", "Suspnd"},
      {"Killed", "Kill"},     {"Checkpointing", "Ckpt"}, {"Idle", "Idle"}, {"Down", "Down"},
      {"None", "None"},       {"Flush", "Flush"},  {"Drained", "Drned"},   {"Draining", "Drning"},
      {"Reserved", "Resrvd"},
  };
  if (!state) return "(???)";
  for (const auto& row : table)
    if (strcasecmp(state, row[0]) == 0) return row[1];
  return "(???)";
}

void DisplayShortFormat(int type, MACH_STATUS_SHORT* r) {
  if (type == VTSTATUS_MEASURE) {
    if (r) resize_disp_rec(&dispRecs[COL_NAME], r->name ? r->name : "");
    return;
  }
  std::string line;
  auto add = [&line](int col, const char* text, int right) {
    string cell;
    print_with_width(cell, &dispRecs[col], text, right);
    if (col != COL_NAME) line += ' ';
    line.append(cell.c_str(), static_cast<size_t>(cell.length()));
  };
  if (type == VTSTATUS_HEADER) {
    for (int col = COL_NAME; col <= COL_OPSYS; ++col) {
      const char* h = vtstatus_header(dispRecs[col].id, dispRecs[col].header);
      resize_disp_rec(&dispRecs[col], h);
      add(col, h, 0);
    }
    vtstatus_line(line.c_str());
    return;
  }
  if (type != VTSTATUS_ROW || !r) return;
  add(COL_NAME, r->name ? r->name : "", 0);
  add(COL_SCHEDD, ShortenState(r->schedd_state), 0);
  add(COL_INQ, number(p_imax(r->total_jobs, 999999)).c_str(), 1);
  add(COL_ACT, number(p_imax(r->active_jobs, 999999)).c_str(), 1);
  add(COL_STARTD, ShortenState(r->startd_state), 0);
  add(COL_RUN, number(p_imax(r->running_tasks, 999999)).c_str(), 1);
  add(COL_LDAVG, LoadAverageCell(r->load_avg).c_str(), 0);
  add(COL_IDLE, number(p_imax(r->keyboard_idle, 9999)).c_str(), 1);
  add(COL_ARCH, r->arch ? r->arch : "", 0);
  add(COL_OPSYS, r->opsys ? r->opsys : "", 0);
  vtstatus_line(line.c_str());
}
