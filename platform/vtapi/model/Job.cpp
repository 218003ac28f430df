/*
 * Moves a job between its object form and a routed record, and keeps the link between a job and
 * its steps. At load time the type registers an allocator, so a decoded record gets its job from
 * Job::allocate. Writing takes the scalar values from fetch by field code and then routes the step
 * list. Reading passes through decode, with do_insert storing the scalar values, and route finally
 * checks the finished job with verify_content. A step's job pointer follows its place in the list:
 * set on insert, cleared when it leaves.
 */
#include "model/Job.h"

#include <cstdio>

#include "core/ContextFactory.h"
#include "log/Printer.h"
#include "model/FieldRouting.h"
#include "core/VtStream.h"

namespace {

const SpecificationName names[] = {
    {VT_JOB_ID, "JobId"},
    {VT_JOB_OWNER, "JobOwner"},
    {VT_JOB_QUEUE_DATE, "JobQueueDate"},
    {VT_JOB_SCHEDD_HOST, "JobScheddHost"},
    {VT_JOB_STEPS, "JobSteps"},
    {VT_JOB_SUBMIT_HOST, "JobSubmitHost"},
    {VT_JOB_COMPLETION_DATE, "JobCompletionDate"},
    {VT_JOB_TYPE, "JobType"},
    {VT_JOB_OWNER_GROUP, "JobOwnerGroup"},
    {VT_JOB_OWNER_UID, "JobOwnerUid"},
    {VT_JOB_OWNER_GID, "JobOwnerGid"},
};

// Written only when writes_query_answer accepts the stream. decode has the matching test on the
// reading side, so a field added here must be known as query-only there too.
const VT_Specification query_fields[] = {VT_JOB_OWNER_GROUP, VT_JOB_OWNER_UID, VT_JOB_OWNER_GID};

// VT_JOB_STEPS is absent because fetch has no element for it; encode writes the list separately.
const VT_Specification scalar_fields[] = {VT_JOB_ID, VT_JOB_OWNER, VT_JOB_QUEUE_DATE,
                                          VT_JOB_SCHEDD_HOST, VT_JOB_SUBMIT_HOST,
                                          VT_JOB_COMPLETION_DATE, VT_JOB_TYPE};

// Asks Job::allocate at each call, so a hook installed after this registration still decides the
// class.
Context* alloc_job() { return Job::allocate(); }

// The comma expression runs the three registrations during static initialisation and yields 1 just
// to have a value to store.
const int registered = (register_specification_names(names, sizeof names / sizeof names[0]),
                        register_type_name(VT_TYPE_JOB, "Job"),
                        context_factory().add_context_allocator(VT_TYPE_JOB, &alloc_job), 1);

}  // namespace

// ---- step list ----

JobStepList::~JobStepList() { JobStepList::clearList(); }

// The step is unlinked and its job pointer cleared before the delete, so its destructor finds no
// job whose list it would have to leave. A step that was taken up survives and is left to its
// holders. The loop runs on the count, so a null entry is skipped and does not end it.
void JobStepList::clearList() {
  while (_list.count > 0) {
    Step* s = _list.delete_first();
    if (!s) continue;
    s->set_job(nullptr);
    if (!s->takenUp()) delete s;
  }
}

void JobStepList::actionOnInsert(Step* s) { s->set_job(_job); }

// A step that already points to another job keeps that pointer; only a link to this job is cut.
void JobStepList::actionOnDelete(Step* s) {
  if (s->job() == _job) s->set_job(nullptr);
}

int JobStepList::insert(VT_Specification id, Element* value) {
  int r = ContextList<Step>::insert(id, value);
  // Must follow the base insert, which may have taken the flag from the record.
  _owns = 0;   // the steps are never the list's to delete
  return r;
}

// ---- job ----

Job* (*Job::_allocFcn)() = nullptr;

Job* Job::allocate() { return _allocFcn ? _allocFcn() : new Job(); }

Job::Job() { (void)registered; }

Job::~Job() = default;

Step* Job::getFirstStep(JobStepList::cursor_t& cur) {
  cur = nullptr;
  return _steps.list().next(cur);
}

Step* Job::getNextStep(JobStepList::cursor_t& cur) { return _steps.list().next(cur); }

void Job::addStep(Step* s) {
  if (!s) return;
  JobStepList::cursor_t cur = nullptr;
  _steps.insert_last(s, cur);
}

int Job::removeStep(Step* s) {
  if (!s) return 0;
  JobStepList::cursor_t cur = nullptr;
  if (!_steps.list().delete_elem(s, cur)) return 0;
  // delete_elem works on the inner list, not on JobStepList, so the hook that clears the job
  // pointer is called by hand.
  _steps.actionOnDelete(s);
  return 1;
}

int Job::route(VtStream& s) {
  int r = Context::route(s);
  // The check waits for the end of the record, since the id and the steps arrive as separate
  // fields.
  if (r && s.decoding() && !verify_content()) {
    dprintfx(D_ALWAYS, "%s: Job \"%s\" with %d steps refused.\n", dprintf_command(), _id.c_str(),
             _steps.count());
    return 0;
  }
  return r;
}

int Job::encode(VtStream& s) {
  if (!route_selected_fields(*this, s, scalar_fields, sizeof scalar_fields / sizeof scalar_fields[0],
                             VT_JOB_ID, "virtual int Job::encode(VtStream&)"))
    return 0;
  if (writes_query_answer(s) &&
      !route_selected_fields(*this, s, query_fields, sizeof query_fields / sizeof query_fields[0], VT_JOB_ID,
                             "virtual int Job::encode(VtStream&)"))
    return 0;
  // The list goes last, behind its own field code, by which decode hands the stream to
  // _steps.route.
  int code = VT_JOB_STEPS;
  return xdr_int(s.xdr(), &code) && _steps.route(s);
}

int Job::decode(VT_Specification id, VtStream& s) {
  // Tested before the value is read, so a query-only field on another stream never reaches
  // do_insert.
  if (is_query_only_field(id) && !reads_query_answer(s)) {
    dprintfx(D_ALWAYS, "%s: Job \"%s\": field %s (%d) travels only in job query answers; the job is refused.\n",
             dprintf_command(), _id.c_str(), specification_name(id), id);
    return 0;
  }
  if (id == VT_JOB_STEPS) return _steps.route(s);
  return Context::decode(id, s);
}

Element* Job::fetch(VT_Specification id) {
  switch (id) {
    case VT_JOB_ID:
      return Element::allocate_string(_id);
    case VT_JOB_OWNER:
      return Element::allocate_string(_owner);
    case VT_JOB_QUEUE_DATE:
      return Element::allocate_int(_queue_date);
    case VT_JOB_SCHEDD_HOST:
      return Element::allocate_string(_schedd_host);
    case VT_JOB_SUBMIT_HOST:
      return Element::allocate_string(_submit_host);
    case VT_JOB_COMPLETION_DATE:
      return Element::allocate_int(_completion_date);
    case VT_JOB_TYPE:
      return Element::allocate_int(_job_type);
    case VT_JOB_OWNER_GROUP:
      return Element::allocate_string(_owner_group);
    case VT_JOB_OWNER_UID:
      return Element::allocate_int(_owner_uid);
    case VT_JOB_OWNER_GID:
      return Element::allocate_int(_owner_gid);
    default:
      return nullptr;
  }
}

int Job::do_insert(VT_Specification id, Element* v) {
  switch (id) {
    case VT_JOB_ID:
      return field_string(v, _id);
    case VT_JOB_OWNER:
      return field_string(v, _owner);
    case VT_JOB_QUEUE_DATE:
      return field_int(v, _queue_date);
    case VT_JOB_SCHEDD_HOST:
      return field_string(v, _schedd_host);
    case VT_JOB_SUBMIT_HOST:
      return field_string(v, _submit_host);
    case VT_JOB_COMPLETION_DATE:
      return field_int(v, _completion_date);
    case VT_JOB_TYPE: {
      int32_t t = 0;
      // Read into a local first, so a refused value such as 2 leaves _job_type as it was.
      if (!field_int(v, t) || (t != BATCH && t != INTERACTIVE)) return 0;
      _job_type = t;
      return 1;
    }
    case VT_JOB_OWNER_GROUP:
      return field_string(v, _owner_group);
    case VT_JOB_OWNER_UID:
      return field_int(v, _owner_uid);
    case VT_JOB_OWNER_GID:
      return field_int(v, _owner_gid);
    default:
      return unknown_field(*this, id, "virtual int Job::do_insert(VT_Specification, Element*)");
  }
}

int Job::verify_content() {
  // 4096 steps still pass, 4097 fail.
  if (_id.empty() || _steps.count() > MAX_STEPS) return 0;
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = getFirstStep(cur); s; s = getNextStep(cur))
    if (s->job() != this) return 0;
  return 1;
}

Element* Job::key() { return Element::allocate_string(_id); }

int Job::matches(Element* key) {
  string k;
  // A key that cannot be read as a string matches no job, not even one with an empty id.
  return field_string(key, k) && k == _id;
}

int Job::get_ref(const char* label) {
  int n = Context::get_ref(label);
  // A null label is printed as the text NULL, since a null pointer for %s is undefined.
  if (Printer::enabled(D_REFCOUNT))
    dprintfx(D_REFCOUNT, "+REF(JOB): %s(%p): count incremented to %d, label %s.\n", _id.c_str(),
             static_cast<void*>(this), n, label ? label : "NULL");
  return n;
}

int Job::rel_ref(const char* label) {
  // Without tracing no copies are needed, and the object is not touched after the release.
  if (!Printer::enabled(D_REFCOUNT)) return Context::rel_ref(label);
  string id = _id;   // the job may be gone after the release
  void* self = this;
  int n = Context::rel_ref(label);
  dprintfx(D_REFCOUNT, "-REF(JOB): %s(%p): count decremented to %d, label %s.\n", id.c_str(), self,
           n, label ? label : "NULL");
  return n;
}
