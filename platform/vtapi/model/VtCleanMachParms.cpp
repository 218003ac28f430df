/*
 * Makes the clean machine request known by type code, field name and allocator while static
 * objects are initialised, then supplies its machine list as a field.
 */
#include "model/VtCleanMachParms.h"

#include "core/ContextFactory.h"
#include "core/ValueElement.h"

namespace {

const SpecificationName names[] = {{VT_CLEANMACH_MACHINES, "CleanMachMachines"}};

Context* alloc_cleanmach() { return new VtCleanMachParms(); }

// The comma operator runs the three registrations from left to right and leaves 1 as the value.
const int registered = (register_specification_names(names, sizeof names / sizeof names[0]),
                        register_type_name(VT_TYPE_CLEANMACH_PARMS, "VtCleanMachParms"),
                        context_factory().add_context_allocator(VT_TYPE_CLEANMACH_PARMS, &alloc_cleanmach), 1);

}  // namespace

VtCleanMachParms::VtCleanMachParms() : CmdParms(0) { (void)registered; }

int VtCleanMachParms::setVtCleanMachParms(char** list) { return fill_list(machines, list); }

// Appended to whatever f already holds.
void VtCleanMachParms::own_fields(std::vector<Field>& f) { f.push_back(names_field(VT_CLEANMACH_MACHINES, machines)); }
