/*
 * Carries a fair share order as a record of three coded fields that can be written to a stream,
 * read back field by field and printed to the log. Start-up registration ties the type code to an
 * allocator and gives the codes their names. encode passes the fields to route_fields in a fixed
 * order, while decode takes one field per call and returns 0 to refuse it.
 */
#include "model/VtFairShareParms.h"

#include <cstdlib>

#include "core/ContextFactory.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/FieldRouting.h"

namespace {

const SpecificationName names[] = {
    {VT_FSP_OPERATION, "FairShareOperation"},
    {VT_FSP_SAVEDIR, "FairShareSaveDir"},
    {VT_FSP_SAVEFILE, "FairShareSaveFile"},
};

const VT_Specification fields_in_order[] = {VT_FSP_OPERATION, VT_FSP_SAVEDIR, VT_FSP_SAVEFILE};

Context* alloc_parms() { return new VtFairShareParms(); }

// The comma expression runs all three registrations while the program's static objects are
// initialised, then yields 1. The destructor mentions the constant only so that it counts as used.
const int registered = (register_specification_names(names, sizeof names / sizeof names[0]),
                        register_type_name(VT_TYPE_FAIR_SHARE_PARMS, "VtFairShareParms"),
                        context_factory().add_context_allocator(VT_TYPE_FAIR_SHARE_PARMS, &alloc_parms), 1);

const char* const who_decode = "virtual int VtFairShareParms::decode(VT_Specification, VtStream&)";

}  // namespace

VtFairShareParms::~VtFairShareParms() { (void)registered; }

int VtFairShareParms::encode(VtStream& s) {
  return route_fields(*this, s, fields_in_order, sizeof fields_in_order / sizeof fields_in_order[0],
                      "virtual int VtFairShareParms::encode(VtStream&)");
}

// Each value is preceded by a type word, which must match the field before the value is read. An
// unknown code is passed on before anything is taken from the stream.
int VtFairShareParms::decode(VT_Specification id, VtStream& s) {
  int32_t type = 0;
  if (id == VT_FSP_OPERATION)
    return xdr_int(s.xdr(), &type) && type == VT_TYPE_INT && xdr_int(s.xdr(), &operation);
  if (id != VT_FSP_SAVEDIR && id != VT_FSP_SAVEFILE) return unknown_field(*this, id, who_decode);
  if (!xdr_int(s.xdr(), &type) || type != VT_TYPE_STRING) return 0;
  // A null pointer makes xdr_string allocate the buffer itself, hence the free below once the text
  // is copied.
  char* p = nullptr;
  if (!xdr_string(s.xdr(), &p, static_cast<u_int>(MAX_PATH_LENGTH))) {
    dprintfx(D_ALWAYS, "%s: %s: %s longer than %d bytes or cut short, refused.\n", dprintf_command(), who_decode,
             specification_name(id), MAX_PATH_LENGTH);
    return 0;
  }
  (id == VT_FSP_SAVEDIR ? savedir : savefile) = string(p);
  free(p);   // the XDR layer allocates with malloc
  return 1;
}

Element* VtFairShareParms::fetch(VT_Specification id) {
  switch (id) {
    case VT_FSP_OPERATION: return Element::allocate_int(operation);
    case VT_FSP_SAVEDIR: return Element::allocate_string(savedir);
    case VT_FSP_SAVEFILE: return Element::allocate_string(savefile);
    default: return nullptr;
  }
}

void VtFairShareParms::printData(const char* label) const {
  if (!Printer::enabled(D_FAIRSHARE)) return;
  if (!label) label = "void VtFairShareParms::printData(const char*) const";
  // Operation 0 prints RESET with an empty savefile and RESTORE otherwise; decode accepts every
  // integer, so a 7 gets here and prints UNKNOWN.
  const char* op = operation == SAVE ? "SAVE" : operation != RESTORE_OR_RESET ? "UNKNOWN"
                   : savefile.empty() ? "RESET" : "RESTORE";
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: operation = %d (%s), savedir = %s, savefile = %s\n", label, operation, op,
           log_escaped(savedir.c_str()).c_str(), log_escaped(savefile.c_str()).c_str());
}
