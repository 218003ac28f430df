/*
 * Supplies the defaulted constructor and destructor out of line.
 */
#include "process/VtSingleNetProcess.h"

VtSingleNetProcess::VtSingleNetProcess() = default;

// The class's sole non-inline virtual, so its vtable is emitted here.
VtSingleNetProcess::~VtSingleNetProcess() = default;
