// usercmd/ReservationResourceSelection.h: choosing the resources of a new or changed
// reservation in the backfill model. The make (123) and change (124) transactions each own
// one ReservationResourceSelection and run its operations under their frame's locks
// ("Cloudserverpath" and "serverpath" read, "Update Queues" and "JobStartPreemptCollection"
// write):
//   prepareResourceSpace   the model rebuilt for a reservation and the window opened in it
//                          (a recurring request: the existing reservations that can meet it
//                          entered, the range widened to the end of the model);
//   selectWindow*          one window's machines (gathering, then by count, by step or by
//                          host list) through the machine selection of the reservation layer;
//   selectAlternates       a recurring request that found nothing for good: the first
//                          occurrence's resources, then an alternate (start time and host
//                          list) for each later occurrence whose machines differ, up to the
//                          latest interference end;
//   removeOpenedSpace      the opened space taken out again.
// The caller removes what was added (Hard::clearReservationVirtualSpace) whatever the
// outcome. Ketra partitions are not selectable (no Ketra machine model): the Ketra forms
// answer -13 and select nothing.
#pragma once

#include <cstdint>
#include <functional>

#include "core/SimpleVector.h"
#include "core/string.h"
#include "util/BTreeManager.h"
#include "util/Vector.h"

class Hard;
class RecurringSchedule;
class cmKtPartition;
class cmMachine;
class cmReservation;
class cmStep;

// What is being selected for. The transaction fills it before prepareResourceSpace.
struct ReservationSelectionRequest {
  // Heads the log lines: "MakeReservationCmd" or "ChangeReservationCmd".
  const char* label = "MakeReservationCmd";
  bool recurring = false;
  // The new schedule of a recurring request (not owned); its first occurrence is `start`.
  const RecurringSchedule* schedule = nullptr;
  int64_t start = 0;        // start, or the schedule's first occurrence
  int64_t duration = 0;     // seconds
  int64_t setup = 0;        // setup lead: RESERVATION_SETUP_TIME for a make
  int64_t expiration = 0;   // recurring: last time of an occurrence; 0 or -1 none
  // A change: the reservation being changed, left out of the model's reservations and
  // passed as the existing reservation to the machine selection; null for a make.
  cmReservation* changed = nullptr;
  // Who may reserve: 3 for an administrator, 4 otherwise.
  int res_prio = 4;
  // The machine index chosen from ("Cloudserverpath" with the provision flag, else
  // "serverpath"), and the machine type (feature) required, empty for any.
  BTreeManager<cmMachine, cmMachine>* machine_index = nullptr;
  string machine_type;
  bool ketra = false;   // a Ketra request (never selectable)

  int64_t begin() const { return start - setup; }
  int64_t end() const { return start + duration; }
};

// One window's selection for the alternates walk: machines for [begin, end] (a new vector
// owned by the caller) or null when there are not enough. first is true for the first
// occurrence. The selectors run under the frame's locks.
using ReservationWindowSelector = std::function<Vector<cmMachine*>*(int64_t begin, int64_t end, bool first)>;

class ReservationResourceSelection {
 public:
  // hard: the backfill scheduler the model belongs to (not owned).
  explicit ReservationResourceSelection(Hard* hard);
  // Frees the selected machines and releases every partition still held.
  ~ReservationResourceSelection();
  ReservationResourceSelection(const ReservationResourceSelection&) = delete;
  ReservationResourceSelection& operator=(const ReservationResourceSelection&) = delete;

  // The backfill scheduler, when it was not known at construction.
  void setHard(Hard* hard) { _hard = hard; }
  Hard* hard() const { return _hard; }

  ReservationSelectionRequest request;

  // The backfill model rebuilt for a reservation (the "JobStartPreemptCollection" lock,
  // held for write by the caller, given up for the rebuild and taken again), then the
  // window opened as the request needs (see the file comment). Always 0.
  int prepareResourceSpace();

  // Position of the last virtual space (in time order) that begins before end: the one
  // before the first space at or after end (0 when that is V0), the last when none is.
  static int lastSpaceBefore(int64_t end);
  // Sets the virtual-space list's current range.
  static void setRange(int first, int last);

  // Window selections for [begin, end] over request.machine_index with request.res_prio,
  // request.changed and request.machine_type. Each answers a new vector (owned by the
  // caller) or null.
  // Gathering into RESserverpath; the number of candidates.
  int gather(int64_t begin, int64_t end);
  // The first n candidates of the last gathering.
  Vector<cmMachine*>* selectGathered(int n);
  // n candidates of the last gathering with the named hosts excluded (mode 0) or included (1).
  Vector<cmMachine*>* selectGatheredWithNames(int n, const Vector<string>& names, int mode);
  // Gathering, then the first n candidates.
  Vector<cmMachine*>* selectByCount(int64_t begin, int64_t end, int n);
  // Gathering, then n candidates with the named hosts excluded (mode 0) or included (1).
  Vector<cmMachine*>* selectByCountWithNames(int64_t begin, int64_t end, int n, const Vector<string>& names, int mode);
  // Gathering, then the machines the step could run on (the caller holds the step's lock).
  Vector<cmMachine*>* selectByStep(int64_t begin, int64_t end, cmStep* step);
  // The listed hosts (no gathering): rc gets 0, -11, -12 or -13 (the last failure);
  // unavailable hosts up to `allowed` are tolerated.
  Vector<cmMachine*>* selectByHostList(int64_t begin, int64_t end, const Vector<string>& hosts, int& rc, int allowed);

  // The alternates of a recurring request (nothing, 0, for a one-time request or when
  // `selected` already holds machines found for good): select(first occurrence) becomes
  // `selected`; each later occurrence up to the latest interference end that select
  // serves with machines not all among `selected` gets an alternate. 0, -13 (an
  // occurrence without resources) or -38 (no virtual space for an occurrence); on failure
  // the alternates are emptied and `selected` freed. label names the transaction in the
  // failure line ("MakeReservationCmd" / "ChangeReservationInboundTransaction").
  int selectAlternates(const ReservationWindowSelector& select, const char* label);

  // The Ketra forms: no Ketra machine model, so nothing is selected: logged, -13.
  int selectKetra(const char* label);

  // An alternate of reservation r kept in the backfill model across passes: an allocation
  // at start holding the named machines (names the central manager does not know are
  // skipped), persistent, in the resource allocation list. Its occurrence is the one of
  // r's schedule at start, or the one given (an occurrence copy's own id).
  static void keepAlternate(cmReservation* r, int64_t start, const SimpleVector<string>& hosts);
  static void keepAlternate(cmReservation* r, int64_t start, const SimpleVector<string>& hosts, int32_t occurrence);

  // Takes the opened virtual space out of the model (when there is one) and forgets it.
  void removeOpenedSpace();
  // Empties the alternates (releasing their partitions).
  void clearAlternates();
  // Frees `selected` and releases `selected_partition`.
  void releaseSelection();

  // ---- results, read by the transaction ----
  int opened_space = -1;                  // the virtual space opened at the window's begin
  int64_t latest_interference_end = 0;    // recurring: alternates are looked for up to here
  // Existing recurring reservations that may meet the new one (no references: the
  // caller's "Update Queues" keeps them).
  SimpleVector<cmReservation*> mismatch_list{0, 5};
  SimpleVector<cmReservation*> overlap_list{0, 5};
  Vector<cmMachine*>* selected = nullptr;        // the window selection (owned)
  cmKtPartition* selected_partition = nullptr;   // never set: no Ketra machine model
  // The alternates: occurrence start times with, in parallel, the host names selected for
  // each (or a partition each: never, see above).
  SimpleVector<int64_t> alt_start_times{0, 5};
  SimpleVector<Vector<string>*> alt_host_lists{0, 5};   // owned
  SimpleVector<cmKtPartition*> alt_partitions{0, 5};

 private:
  // The walk over the occurrences of the new schedule and an existing recurring
  // reservation: fills the overlap or mismatch list and the latest interference end.
  void walkRecurring(cmReservation* existing);
  Hard* _hard;
};
