// queues/Orderings.h: the comparison functions that order cm's indexes and time-delay
// queues. Each takes two element pointers (for the *_id_compare functions the second is
// a key text) and answers negative when the first comes first, 0 when equal, positive
// otherwise.
#pragma once

// Waiting steps: favoured job, favoured user, higher SYSPRIO, earlier queue date, lower
// sequence number (unsigned).
int step_prio_compare(void* a, void* b);
// A user's steps within one class: favoured job, higher user priority, higher last
// computed SYSPRIO, earlier job queue date, then the step identifier with its numbers
// compared as numbers (a schedd's job 4 before its job 10).
int step_uprio_compare(void* a, void* b);
// Step identifiers.
int step_compare(void* a, void* b);
// Step identifiers with their numbers compared as numbers, the last key of
// step_uprio_compare: the order in which a schedd's steps are taken in.
int step_numbered_compare(void* a, void* b);
int step_compare_qsort(const void* a, const void* b);
// A step against a key text.
int step_id_compare(void* step, void* key);
// Job identifiers; a job against a key text.
int job_compare(void* a, void* b);
int job_id_compare(void* job, void* key);
// Time-delay queues: the element's time key first, then the identifier order.
int job_date_compare(void* a, void* b);
int step_date_compare(void* a, void* b);
int step_assigned_date_compare(void* a, void* b);
int step_wallclock_hard_date_compare(void* a, void* b);
int step_wallclock_soft_date_compare(void* a, void* b);
int step_rejected_date_compare(void* a, void* b);
// Machines: higher MACHPRIO, then name; for reservations: already reserved, higher
// availability level, earlier end of running steps, then the machine order.
int machine_prio_compare(void* a, void* b);
int RESmachine_prio_compare(void* a, void* b);
