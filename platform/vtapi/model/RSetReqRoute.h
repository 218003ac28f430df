// The resource-set request of a step as it travels: the plain form that Step writes after
// its field code VT_STEP_RSET_REQ (docs/wire.md, "Field codes of the model records").
#pragma once

#include <cstdint>

#include "model/RSetReq.h"

class NetStream;

// Form of the routed request, written first.
constexpr int32_t RSET_REQ_FORM = 1;
// Largest count a routed request carries (CPUs, cores, threads per task set): the most CPUs
// a machine describes.
constexpr int32_t RSET_REQ_MAX_COUNT = 65536;

// The request in the stream's direction. A read takes the whole request or nothing: a form
// other than RSET_REQ_FORM, a type, option or kind outside its values, or a count outside 0
// to RSET_REQ_MAX_COUNT fails it and leaves req as it was.
int route_rset_req(NetStream& s, RSetReq& req);

// Whether the request's values are ones a reader takes (the checks of the read).
bool rset_req_valid(const RSetReq& req);

// Whether two requests ask for the same (type, MCM options, core request, CPUs per task).
bool same_rset_req(const RSetReq& a, const RSetReq& b);
