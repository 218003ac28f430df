// A fair share table as the central manager reads a schedd's (153) and a schedd the one a
// RESTORE order carries (155): FairShareHashtable::routeFastPath into a table that holds a
// record; and (settings bit 2) the fair share order of vtfs, VtFairShareParms. A table that
// fails to read is empty; one that reads holds only sound records, writes again and reads
// back the same.
#include <cmath>
#include <cstdlib>

#include "fuzz/FuzzSupport.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"
#include "model/VtFairShareParms.h"

namespace {

// Reads up to four records from one stream, each as a table or as an order, and aborts when the
// outcome breaks a rule. One bit of the first input byte picks the reader for the whole input, so
// the two kinds never mix in a run. Both readers write what they hold to a fresh stream, read it
// back and compare. Tables must first pass sound for each record: finite, non-negative figures, a
// bounded name, and a key that formKey derives from name and type.
bool sound(FairShareData* d) {
  return (d->fs_type == FairShare::USER || d->fs_type == FairShare::GROUP) && std::isfinite(d->fs_cpu) &&
         d->fs_cpu >= 0 && std::isfinite(d->fs_ktu) && d->fs_ktu >= 0 && d->fs_time_stamp >= 0 &&
         d->fs_name.length() <= FairShareData::MAX_NAME_LENGTH && d->fs_key == FairShare::formKey(d->fs_name, d->fs_type);
}

void read_table(VtStream& s) {
  FairShareHashtable table("CM::fuzz");
  // Put in before the read so that the empty check below means something: a failed read that left
  // old contents behind would show up as a count of 1.
  table.insert("USER_held", new FairShareData("held", 1, 1, FairShare::USER, -1, 0));
  if (!table.routeFastPath(s, "fuzz")) {
    if (table.count() != 0) abort();
    return;
  }
  // The table's key must equal the record's own fs_key, which sound ties to name and type, so no
  // record can sit under another's key.
  for (auto it = table.records().begin(); it != table.records().end(); ++it)
    if (!sound(it->value) || it->key != it->value->fs_key) abort();
  VtStream w;
  // The call that decoded from s encodes here, since w was built without data.
  if (!table.routeFastPath(w, "fuzz") || !w.endofrecord(1)) abort();
  VtStream r(w.buffer().data(), w.buffer().size());
  FairShareHashtable back("back");
  // Counts are compared first because the loop below looks up only the keys of table and would
  // miss extra records in back.
  if (!r.skiprecord() || !back.routeFastPath(r, "fuzz") || back.count() != table.count()) abort();
  for (auto it = table.records().begin(); it != table.records().end(); ++it) {
    FairShareData* a = it->value;
    FairShareData* b = back.do_find(it->key);
    // Exact comparison of the floating-point figures works because sound has already ruled out
    // NaN, which would differ even from itself.
    if (!b || a->fs_name != b->fs_name || a->fs_cpu != b->fs_cpu || a->fs_ktu != b->fs_ktu ||
        a->fs_time_stamp != b->fs_time_stamp)
      abort();
  }
}

void read_parms(VtStream& s) {
  VtFairShareParms p;
  // An order that fails to read ends the check; unlike a table, nothing is asked of what it leaves
  // behind.
  if (!s.route(static_cast<Element&>(p))) return;
  // The limits are inclusive: a path of exactly MAX_PATH_LENGTH passes.
  if (p.savedir.length() > VtFairShareParms::MAX_PATH_LENGTH || p.savefile.length() > VtFairShareParms::MAX_PATH_LENGTH)
    abort();
  VtStream w;
  if (!w.route(static_cast<Element&>(p)) || !w.endofrecord(1)) abort();
  VtStream r(w.buffer().data(), w.buffer().size());
  VtFairShareParms back;
  if (!r.skiprecord() || !r.route(static_cast<Element&>(back)) || back.operation != p.operation ||
      back.savedir != p.savedir || back.savefile != p.savefile)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // A first byte of 4 gives (4 >> 2) & 1 = 1 and reads orders; 3 gives 0 and reads tables.
  bool parms = (data[0] >> 2) & 1;
  VtStream s(data + 1, size - 1);
  for (int n = 0; n < 4; ++n) {
    s.decode();
    if (!s.skiprecord()) break;
    if (parms) read_parms(s);
    else read_table(s);
    vtfuzz::check_stream(s);
  }
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  using vtfuzz::settings;
  seeds.add("table", settings(VT_PROTOCOL_VERSION, 0), [](VtStream& s) {
    FairShareHashtable t("schedd");
    t.insert("USER_alice", new FairShareData("alice", 120.5, 1700000000, FairShare::USER, -1, 0));
    t.insert("GROUP_staff", new FairShareData("staff", 30, 1700000100, FairShare::GROUP, -1, 7.25));
    // Edge values that sound accepts: cpu and time stamp of exactly 0, and a ktu of 1e300, huge
    // but finite.
    t.insert("USER_bob", new FairShareData("bob", 0, 0, FairShare::USER, -1, 1e300));
    return t.routeFastPath(s, "seed");
  });
  seeds.add("empty-table", settings(VT_PROTOCOL_VERSION, 0), [](VtStream& s) {
    FairShareHashtable t("schedd");
    return t.routeFastPath(s, "seed");
  });
  const struct {
    const char* name;
    int32_t op;
    const char* dir;
    const char* file;
  } orders[] = {{"save", VtFairShareParms::SAVE, "/var/fs", "/var/fs/fair_share.1700000000"},
                {"restore", VtFairShareParms::RESTORE_OR_RESET, "", "/var/fs/fair_share.1700000000"},
                {"reset", VtFairShareParms::RESTORE_OR_RESET, "", ""}};
  // Restore and reset share one operation code and differ only in whether the save file is named.
  // Each lambda holds its own copy of o.
  for (const auto& o : orders)
    seeds.add(std::string("order-") + o.name, settings(VT_PROTOCOL_VERSION, 1), [o](VtStream& s) {
      VtFairShareParms p(o.op, o.dir, o.file);
      return s.route(static_cast<Element&>(p));
    });
}
