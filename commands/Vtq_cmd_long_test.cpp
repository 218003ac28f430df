/*
 * Checks the long listing of a job step against exact text: a completed serial step and a running
 * parallel step as whole listings, other variants by the lines they must or must not contain. Each
 * test fills a Records object, links further records into it by pointer, and captures stderr while
 * DisplayStepLong runs. The linked records are locals of the test, so they must live until the
 * listing is done. The fixture fixes the time zone and resets the two globals of the listing,
 * because both change the text.
 */
#include "commands/Vtq_cmd_long.h"

#include <gtest/gtest.h>

#include "tests/support/ModelSupport.h"
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/Vtq_cmd_options.h"
#include "commands/Vtq_cmd_status.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "model/VtNetworkUsage.h"
#include "model/VtResource.h"

namespace {

// Runs f and returns what it wrote to stderr, which is where the listing arrives in these tests.
// Google Test allows one stderr capture at a time, so f must not call captured itself.
std::string captured(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Puts the process-wide state that the listing depends on into a known condition and restores it
// afterwards, so the tests can run in any order and in any time zone.
class VtqLong : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Keeps an unset TZ apart from an empty one, which mean different things and have to be
    // restored differently.
    _had_tz = tz != nullptr;
    // Copied before the setenv below, which may invalidate the pointer that getenv returned.
    if (tz) _tz = tz;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ; the golden dates are written in UTC.
    tzset();
  }
  // Runs after a failed ASSERT as well, so a test that stops early does not leave its time zone or
  // switches to the next one.
  void TearDown() override {
    if (_had_tz)
      setenv("TZ", _tz.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    schedd_query = 0;
    query_main = 0;
  }

 private:
  std::string _tz;
  bool _had_tz = false;
};

// Records of one job with one step; the parts below a step are the test's own.
struct Records {
  // The step points to job and core inside the same object, so a Records must stay where it was
  // built: the pointers of a copy would still lead to the original. The tests create it as a local
  // and pass it by reference.
  VTQ_JOB job;
  VTQ_STEP step;
  // Not linked by the constructor. A test that wants limit values sets step.limits itself;
  // otherwise the limit lines come out empty.
  VTQ_LIMITS limits;
  Step core;

  Records() {
    job.job_name = "build";
    job.owner = "alice";
    // Tue 14 Nov 2023 10:13:20 PM in UTC. The other times in the tests are offsets from it.
    job.queue_date = 1700000000;
    job.schedd_host = "node1.example.com";
    job.submit_host = "node1.example.com";
    job.unix_group = "staff";
    // Set for every test but printed only under schedd_query, as 000042; the serial listing
    // therefore shows the key line empty.
    job.queue_key = 42;
    step.job_rec = &job;
    step.step = &core;
    step.id_host = "node1.example.com";
    step.job_number = 12;
    step.step_number = 0;
    step.step_name = "0";
    step.recurring = "False";
    step.stripe_min_networks = "False";
    // The last valid index of the notification names, "Complete".
    step.notification = 4;
    // Neither 3 nor 5, so the step is listed as not checkpointable.
    step.checkpoint = 2;
    step.class_name = "small";
    step.group = "chem";
    step.iwd = "/home/alice";
    step.out = "build.out";
    step.err = "build.err";
    step.in = "/dev/null";
    step.shell = "/bin/sh";
    // Present in every Records, so the empty Env line of the serial listing shows that the mode
    // suppressed it, not that there was nothing to print.
    step.env = "PATH=/bin";
    step.preemptable = 1;
    step.restart = 1;
  }
};

// Compared byte for byte, so the blanks at the ends of lines count and an editor that strips them
// breaks the test. In a raw string the \x1b of the Comment line is four visible characters, which
// is the escaped form the listing must print.
const char kSerial[] = R"(===== Job Step node1.example.com.12.0 =====
        Job Step Id: node1.example.com.12.0
           Job Name: build
          Step Name: 0
  Structure Version: 10
              Owner: alice
         Queue Date: Tue 14 Nov 2023 10:13:20 PM UTC
             Status: Completed
     Reservation ID:  
  Requested Res. ID:  
          Recurring: False
 Scheduling Cluster: 
 Submitting Cluster: 
    Sending Cluster: 
  Requested Cluster: 
     Schedd History: 
   Outbound Schedds: 
    Submitting User: 
   Eligibility Time: Tue 14 Nov 2023 10:13:20 PM UTC
      Dispatch Time: Tue 14 Nov 2023 10:14:20 PM UTC
    Completion Date: Tue 14 Nov 2023 10:23:20 PM UTC
    Completion Code: 0
        Favored Job: No
      User Priority: 50
       user_sysprio: 0
      class_sysprio: 0
      group_sysprio: 0
    System Priority: -17
          q_sysprio: -17
 Previous q_sysprio: 0
      Notifications: Complete
 Virtual Image Size: 2.00 mb
         Large Page: N
         Coschedule: no
       SMT required: as_is
    Quindle Job: no
     Checkpointable: no
    Ckpt Start Time: Thu 01 Jan 1970 12:00:00 AM UTC
Good Ckpt Time/Date: Thu 01 Jan 1970 12:00:00 AM UTC
   Ckpt Elapse Time: 0 seconds
Fail Ckpt Time/Date: Thu 01 Jan 1970 12:00:00 AM UTC
    Ckpt Accum Time: 0 seconds
    Checkpoint File: /ckpt/build.ckpt
   Ckpt Execute Dir: 
  Restart From Ckpt: no
 Restart Same Nodes: no
            Restart: yes
        Preemptable: yes
 Preempt Wait Count: 0
     Hold Job Until: Thu 01 Jan 1970 12:00:00 AM UTC
     User Hold Time: 00:00:00 (0 seconds)
               RSet: 
Mcm Affinity Option: 
      Task Affinity: 
      Cpus Per Core:  0
   Parallel Threads:  0
                Cmd: /usr/bin/make
               Args: -j4 all
                Env: 
                 In: /dev/null
                Out: build.out
                Err: build.err
Initial Working Dir: /home/alice
         Dependency: 
Data Stg Dependency: 
          Resources: ConsumableCpus(1)
     Node Resources: ConsumableCpus(1)
       Requirements: (Arch == "x86_64")
        Preferences: 
          Step Type: Serial
     Min Processors: 
     Max Processors: 
     Allocated Host: node2.example.com
         Node Usage: shared
    Submitting Host: node1.example.com
        Schedd Host: node1.example.com
      Job Queue Key: 
        Notify User: alice
              Shell: /bin/sh
  Vantrel Group: chem
              Class: small
    Ckpt Hard Limit: unlimited
    Ckpt Soft Limit: unlimited
     Cpu Hard Limit: 01:00:00 (3600 seconds)
     Cpu Soft Limit: 00:50:00 (3000 seconds)
    Data Hard Limit: 1.000 gb
    Data Soft Limit: 512.000 mb
      As Hard Limit: unlimited
      As Soft Limit: unlimited
   Nproc Hard Limit: 128
   Nproc Soft Limit: 64
 Memlock Hard Limit: unlimited
 Memlock Soft Limit: unlimited
   Locks Hard Limit: unlimited
   Locks Soft Limit: unlimited
  Nofile Hard Limit: unlimited
  Nofile Soft Limit: unlimited
    Core Hard Limit: 0 b
    Core Soft Limit: 0 b
    File Hard Limit: unlimited
    File Soft Limit: unlimited
   Stack Hard Limit: unlimited
   Stack Soft Limit: unlimited
     Rss Hard Limit: unlimited
     Rss Soft Limit: unlimited
Step Cpu Hard Limit: unlimited
Step Cpu Soft Limit: unlimited
Wall Clk Hard Limit: 02:00:00 (7200 seconds)
Wall Clk Soft Limit: 01:30:00 (5400 seconds)
            Comment: nightly \x1b[31mbuild
            Account: 
         Unix Group: staff
Negotiator Messages: 
      Bulk Transfer: No
Adapter Requirement: 
          Step Cpus: 0
Step Virtual Memory: 0 b
   Step Real Memory: 0 b
Step Large Page Mem: 0 b
     Cluster Option: 
     Network Usages: 
Stripe Min Networks: False
)";

// Unlike in the serial listing, the limit lines are empty because no limits record is linked, and
// the three priorities have labels only. The blank line after Network Usages and the missing blank
// after "System Priority:" are part of the expected text.
const char kParallel[] = R"(===== Job Step node1.example.com.12.0 =====
        Job Step Id: node1.example.com.12.0
           Job Name: build
          Step Name: 0
  Structure Version: 10
              Owner: alice
         Queue Date: Tue 14 Nov 2023 10:13:20 PM UTC
             Status: Running
     Reservation ID: node1.7.r (soft)
  Requested Res. ID:  
          Recurring: False
 Scheduling Cluster: 
 Submitting Cluster: 
    Sending Cluster: 
  Requested Cluster: 
     Schedd History: 
   Outbound Schedds: 
    Submitting User: 
   Eligibility Time: Tue 14 Nov 2023 10:13:20 PM UTC
      Dispatch Time: Tue 14 Nov 2023 10:14:20 PM UTC
    Completion Date: 
    Completion Code: 
        Favored Job: No
      User Priority: 0
       user_sysprio: 0
      class_sysprio: 0
      group_sysprio: 0
    System Priority:
          q_sysprio: 
 Previous q_sysprio: 
      Notifications: 
 Virtual Image Size: 0 b
         Large Page: Y
         Coschedule: no
       SMT required: no
    Quindle Job: no
     Checkpointable: interval
    Ckpt Start Time: Thu 01 Jan 1970 12:00:00 AM UTC
Good Ckpt Time/Date: Thu 01 Jan 1970 12:00:00 AM UTC
   Ckpt Elapse Time: 0 seconds
Fail Ckpt Time/Date: Thu 01 Jan 1970 12:00:00 AM UTC
    Ckpt Accum Time: 0 seconds
    Checkpoint File: /abs/file
   Ckpt Execute Dir: 
  Restart From Ckpt: no
 Restart Same Nodes: no
            Restart: yes
        Preemptable: yes
 Preempt Wait Count: 1
     Hold Job Until: Thu 01 Jan 1970 12:00:00 AM UTC
     User Hold Time: 00:00:00 (0 seconds)
               RSet: 
Mcm Affinity Option: 
      Task Affinity: 
      Cpus Per Core:  0
   Parallel Threads:  0
                Env: PATH=/bin
                 In: /dev/null
                Out: build.out
                Err: build.err
Initial Working Dir: /home/alice
         Dependency: 
Data Stg Dependency: 
      Task_geometry: {(0,1)}
          Resources: ConsumableCpus(2) ConsumableMemory(1.000 gb)
     Node Resources: ConsumableCpus(2) ConsumableMemory(1.000 gb)
          Step Type: MPICH Parallel
         Node Usage: not_shared
    Submitting Host: node1.example.com
        Schedd Host: node1.example.com
      Job Queue Key: 000042
        Notify User: 
              Shell: /bin/sh
  Vantrel Group: chem
              Class: small
    Ckpt Hard Limit: 
    Ckpt Soft Limit: 
     Cpu Hard Limit: 
     Cpu Soft Limit: 
    Data Hard Limit: 
    Data Soft Limit: 
      As Hard Limit: 
      As Soft Limit: 
   Nproc Hard Limit: 
   Nproc Soft Limit: 
 Memlock Hard Limit: 
 Memlock Soft Limit: 
   Locks Hard Limit: 
   Locks Soft Limit: 
  Nofile Hard Limit: 
  Nofile Soft Limit: 
    Core Hard Limit: 
    Core Soft Limit: 
    File Hard Limit: 
    File Soft Limit: 
   Stack Hard Limit: 
   Stack Soft Limit: 
     Rss Hard Limit: 
     Rss Soft Limit: 
Step Cpu Hard Limit: 
Step Cpu Soft Limit: 
Wall Clk Hard Limit: 
Wall Clk Soft Limit: 
            Comment: 
            Account: 
         Unix Group: staff
 User Space Windows: 0
Negotiator Messages: 
      Bulk Transfer: Yes
Adapter Requirement: (sn_single,MPI,US,shared,instances=1,rcxt_blocks=0)
          Step Cpus: 8
Step Virtual Memory: 0 b
   Step Real Memory: 4.000 gb
Step Large Page Mem: 0 b
--------------- Detail for node1.example.com.12.0 ---------------
       Running Host: node2.example.com
      Machine Speed: 1.500000
  Starter User Time: 00:00:00.000000
Starter System Time: 00:00:00.000000
 Starter Total Time: 00:00:00.000000
     Starter maxrss: 0
      Starter ixrss: 0
      Starter idrss: 0
      Starter isrss: 0
     Starter minflt: 0
     Starter majflt: 0
      Starter nswap: 0
    Starter inblock: 0
    Starter oublock: 0
     Starter msgsnd: 0
     Starter msgrcv: 0
   Starter nsignals: 0
      Starter nvcsw: 0
     Starter nivcsw: 0
     Step User Time: 00:01:30.600000
   Step System Time: 00:00:02.500000
    Step Total Time: 00:01:33.100000
        Step maxrss: 20480
         Step ixrss: 0
         Step idrss: 0
         Step isrss: 0
        Step minflt: 0
        Step majflt: 0
         Step nswap: 0
       Step inblock: 0
       Step oublock: 0
        Step msgsnd: 0
        Step msgrcv: 0
      Step nsignals: 0
         Step nvcsw: 0
        Step nivcsw: 0
     Cluster Option: 
     Network Usages: 0(1,MPI,US,1,0),

Stripe Min Networks: False
--------------------------------------------------------------------------------
Node
----

   Name            : compute
   Requirements    : (Memory >= 1024)
   Preferences     : 
   Node minimum    : 2
   Node maximum    : 2
   Node actual     : 2
   Allocated Hosts : node2.example.com:RUNNING:,0-3
                   + node3.example.com:RUNNING:,0-1,4-5

   Master Task
   -----------

      Executable   : /usr/bin/mpirun
      Exec Args    : -n 2
      Num Task Inst: 1
      Task Instance: node2:0:,0-3

   Task
   ----

      Num Task Inst: 2
      Task Instance: node2:1:,0-3
      Task Instance: node3:2:,4-5
--------------------------------------------------------------------------------
Job Step Status on Allocated Hosts 
----------------------------------

    node2.example.com:RUNNING
    node3.example.com:RUNNING
)";

// A serial step that completed, as vtq -l shows it.
TEST_F(VtqLong, SerialStepGolden) {
  Records r;
  // A state that shows both the completion date and the code, here the default code 0.
  r.step.state = VTQ_COMPLETED;
  r.step.flags = VTQ_SERIAL | VTQ_BATCH | VTQ_NODE_SHARED | VTQ_RESTART;
  r.step.eligibility_time = 1700000000;
  // One minute after the queue date, so 10:14:20 PM; the completion date, 600 seconds after it,
  // gives 10:23:20 PM. Different times reveal lines that print the wrong field.
  r.step.dispatch_time = 1700000060;
  r.step.completion_date = 1700000600;
  r.step.user_priority = 50;
  r.step.system_priority = -17;
  r.step.q_sysprio = -17;
  // In units of 1024 bytes, hence "2.00 mb".
  r.step.image_size = 2048;
  // Neither 0 nor 1, so the line reads as_is.
  r.step.smt_required = 2;
  // Has no slash at its end; the listing must supply it to get /ckpt/build.ckpt.
  r.step.ckpt_dir = "/ckpt";
  r.step.ckpt_file = "build.ckpt";
  r.step.notify_user = "alice";
  // Contains a real escape byte, which must not reach the terminal as such. The bracket after it
  // ends the hexadecimal escape, so the string needs no splitting.
  r.step.comment = "nightly \x1b[31mbuild";
  VTQ_MACH host;
  host.name = "node2.example.com";
  // The Allocated Host line of a serial step is read from this list; the node's machine list stays
  // empty here.
  r.step.machines = {&host};
  // Its type is left at the default, which is not the master. Its resources are shown all the
  // same, through the fallback to the first task.
  VTQ_TASK task;
  task.executable = "/usr/bin/make";
  task.exec_args = "-j4 all";
  task.resources = "ConsumableCpus(1)";
  VTQ_NODE node;
  node.requirements = "(Arch == \"x86_64\")";
  node.resources = "ConsumableCpus(1)";
  node.tasks = {&task};
  r.step.nodes = {&node};
  // Hard value first, then soft: 3600 and 3000 seconds print as 01:00:00 and 00:50:00.
  r.limits.cpu = {3600, 3000};
  r.limits.data = {1 << 30, 512 << 20};
  r.limits.nproc = {128, 64};
  r.limits.wall_clock = {7200, 5400};
  // -1 prints as "unlimited". The two checkpoint values are separate fields, not a pair like the
  // limits below.
  r.limits.ckpt_hard = r.limits.ckpt_soft = -1;
  // The core limit is not in this list: it keeps its default and prints "0 b", which shows that 0
  // and -1 are told apart.
  for (vtq_limit_pair64* p : {&r.limits.as, &r.limits.memlock, &r.limits.locks,
                              &r.limits.nofile, &r.limits.file, &r.limits.stack, &r.limits.rss,
                              &r.limits.step_cpu})
    *p = {-1, -1};
  // Without this link the values set above would not be printed.
  r.step.limits = &r.limits;
  EXPECT_EQ(kSerial, captured([&] { DisplayStepLong(4, &r.step, VTQ_MODE_DEFAULT, nullptr); }));
}

// The caller receives a reference and has to give it back with rel_ref.
VtMachine* machine_named(const char* name) { return vt_test::vt_machine_named(name); }

// A parallel step running on two machines, as vtq -l -x shows it: the priorities without
// values, the queue key, the environment, machine states, tasks and their instances, the
// usage detail and the host tree.
TEST_F(VtqLong, ParallelStepGolden) {
  Records r;
  // Set directly and not reset here; TearDown does that, also when the ASSERT below stops the
  // test.
  schedd_query = 1;
  r.step.state = VTQ_RUNNING;
  // The parallel type. Together with mpich it prints "MPICH Parallel".
  r.step.job_type = 1;
  r.step.mpich = 1;
  r.step.flags = VTQ_PARALLEL | VTQ_BATCH | VTQ_NODE_NOT_SHARED | VTQ_RESTART;
  r.step.eligibility_time = 1700000000;
  r.step.dispatch_time = 1700000060;
  r.step.completion_date = 1700000600;   // not shown: the step has not ended
  r.step.completion_code = 3;
  r.step.checkpoint = 5;
  r.step.large_page = 1;
  // Outside the five known names, so the Notifications line must be empty.
  r.step.notification = 7;
  // Must be treated like no blocking at all, so the node section shows its minimum and maximum.
  r.step.blocking = "UNSPECIFIED";
  // The host tree is printed only for a fan-out above 0.
  r.step.fan_out = 2;
  r.step.bulk_transfer = 1;
  r.step.preempt_wait_list = {"node4.3.0"};
  r.step.task_geometry = "{(0,1)}";
  // Must not appear in the output, because the checkpoint file below is an absolute path.
  r.step.ckpt_dir = "/ckpt/";
  r.step.ckpt_file = "/abs/file";
  r.step.reservation_id = "node1.7.r";
  // Shown after the reservation id above. The requested reservation has no id, so its line must
  // not repeat this text.
  r.step.reservation_soft = "(soft)";
  VTQ_ADAPTER_REQ adapter;
  adapter.name = "sn_single";
  adapter.comm = "MPI";
  // Printed as US in the adapter requirement.
  adapter.subsystem = 1;
  adapter.instances = 1;
  r.step.adapter_reqs = {&adapter};

  // The same cpu records are linked into machines and task instances alike; the listing only reads
  // them.
  VTQ_TASK_CPU c0{"0-3"}, c1{"0-1"}, c2{"4-5"};
  // m2 and m3 are the machines of the node, i2 and i3 those of the task instances, which need no
  // more than a name. Instance lines print the short form, such as "node2:0:,0-3".
  VTQ_MACH m2, m3, i2, i3;
  m2.name = "node2.example.com";
  // Has to come out as RUNNING in the host line and in the host tree.
  m2.state = "SOME_RUNNING";
  m2.cpus = {&c0};
  m3.name = "node3.example.com";
  m3.state = "RUNNING";
  m3.cpus = {&c1, &c2};
  i2.name = m2.name;
  i3.name = m3.name;
  VTQ_TASK_INST mi, t1, t2;
  // The instance id is left at its default and prints as 0.
  mi.machine = &i2;
  mi.cpus = {&c0};
  t1.instance_id = 1;
  t1.machine = &i2;
  t1.cpus = {&c0};
  t2.instance_id = 2;
  t2.machine = &i3;
  t2.cpus = {&c2};
  VTQ_TASK master, worker;
  // The master type, which earns the "Master Task" heading and the executable and argument lines.
  master.task_type = 1;
  master.executable = "/usr/bin/mpirun";
  master.exec_args = "-n 2";
  master.instances = {&mi};
  // Empty on purpose for the comparison: the Resources line must show the worker's resources,
  // although the master comes first in the node.
  master.resources = "";
  // Must not appear in the listing, since a task other than the master does not show its
  // executable.
  worker.executable = "a.out";
  worker.instances = {&t1, &t2};
  worker.resources = "ConsumableCpus(2) ConsumableMemory(1.000 gb)";
  VTQ_NODE node;
  node.name = "compute";
  node.node_min = 2;
  node.node_max = 2;
  node.requirements = "(Memory >= 1024)";
  node.machines = {&m2, &m3};
  node.tasks = {&master, &worker};
  node.resources = "ConsumableCpus(2) ConsumableMemory(1.000 gb)";
  r.step.nodes = {&node};
  VTQ_USAGE usage;
  usage.machine_name = "node2.example.com";
  usage.machine_speed = 1.5;
  usage.step_rusage.utime_sec = 90;
  // 90 seconds and 600000 microseconds print as 00:01:30.600000. With the system time of 2.5
  // seconds the total is 00:01:33.100000, so the microseconds have to carry over into the seconds.
  usage.step_rusage.utime_usec = 600000;
  usage.step_rusage.stime_sec = 2;
  usage.step_rusage.stime_usec = 500000;
  // The first counter is the maxrss line; the others stay 0.
  usage.step_rusage.counters[0] = 20480;
  r.step.usage = &usage;

  // These core objects feed the totals of the step, not its host lines, so their names need not
  // match those of the records.
  VtMachine* a = machine_named("vtq-long-node2");
  VtMachine* b = machine_named("vtq-long-node3");
  ASSERT_TRUE(a && b);
  auto* n = new Node();
  // Two initiators on each of the two machines make four tasks: 4 x 2 cpus give the 8 of the Step
  // Cpus line, and 4 x 1 gb give "4.000 gb" of real memory.
  n->set_initiatorCount(2);
  n->resourceReqs().add(new VtResource(string("ConsumableCpus"), 2));
  n->resourceReqs().add(new VtResource(string("ConsumableMemory"), uint64_t(1) << 30));
  n->addMachine(a, 1);
  n->addMachine(b, 1);
  // The core step gets the node by pointer and the test does not delete it; the same goes for the
  // network usage below.
  r.core.addNode(n);
  auto* net = new VtNetworkUsage();
  // These fields and the defaults of the rest appear as "0(1,MPI,US,1,0),".
  net->_network_id = 0;
  net->_protocol = "MPI";
  net->_mode = 1;
  ContextList<VtNetworkUsage>::cursor_t c = nullptr;
  r.core.networkUsages().insert_last(net, c);
  r.core.set_flag_word(0x8000000);   // a running step's old condition: no sentence

  std::string out = captured([&] { DisplayStepLong(4, &r.step, VTQ_MODE_SCHEDD, nullptr); });
  // Released only after the listing, which goes through the core node and its machines to compute
  // the totals.
  a->rel_ref();
  b->rel_ref();
  EXPECT_EQ(kParallel, out);
}

// Lines whose value or presence depends on the step, each against a plain serial step.
// A Ketra step running on its booted partition: what it asked for (the step variables) and
// what it holds (the step), between its step type and its node usage; a number not above 0
// and a shape of no first side print empty.
TEST_F(VtqLong, KetraStepLines) {
  Records r;
  r.step.state = VTQ_RUNNING;
  // The Ketra type, which prints its block of lines directly after the step type.
  r.step.job_type = 4;
  r.step.flags = VTQ_KETRA | VTQ_BATCH | VTQ_NODE_SHARED | VTQ_RESTART;
  StepVars& v = r.core.stepVars();
  // Differs from the allocated size of 1024 below, as the wirings differ too, so a line that took
  // its value from the wrong object would fail the test.
  v.set_kt_size(1000);
  v.set_kt_connection(StepVars::KT_PREFER_TORUS);
  v.set_flags(StepVars::KT_ROTATE);
  v.set_kt_partition_type(StepVars::KT_HTC_VN);
  v.set_kt_requirements("(Memory >= 512)");
  // Without this id the partition state set in the next line would not be shown.
  r.core.set_ktPartitionId("VT26122900000001");
  r.core.set_ktPartitionState(Step::KT_PARTITION_READY);
  r.core.set_ktJobState(Step::KT_JOB_RUNNING);
  r.core.set_ktJobId(7);
  r.core.set_ktSize(1024);
  r.core.set_ktShape(1, 1, 2);
  r.core.set_ktConnection(StepVars::KT_TORUS);
  SimpleVector<string> bps(0, 5), ionodes(0, 5);
  bps.insert("R000");
  bps.insert("R001");
  ionodes.insert("R000-N0-I0");
  ionodes.insert("R001-N0-I0");
  r.core.set_ktBPList(bps);
  r.core.set_ktIONodeList(ionodes);
  const std::string out = captured([&] { DisplayStepLong(4, &r.step, VTQ_MODE_DEFAULT, nullptr); });
  // Searched for as one piece, so a line that is missing, added or moved within the block fails,
  // not just a wrong value. No shape was requested, hence the empty line for it.
  const char block[] =
      "          Step Type: Ketra\n"
      "     Size Requested: 1000\n"
      "     Size Allocated: 1024\n"
      "    Shape Requested: \n"
      "    Shape Allocated: 1x1x2\n"
      "   Wiring Requested: PREFER TORUS\n"
      "   Wiring Allocated: TORUS\n"
      "             Rotate: True\n"
      "   Ketra Status: RUNNING\n"
      "   Ketra Job Id: 7\n"
      "Partition Requested: \n"
      "Partition Allocated: VT26122900000001\n"
      "  KT Partition Type: HTC_VN\n"
      " KT Partition State: READY\n"
      "Base Partition List: R000,R001\n"
      "     IONodes Per BP: R000-N0-I0,R001-N0-I0\n"
      "    KT Requirements: (Memory >= 512)\n"
      "         Error Text: \n"
      "         Node Usage: shared\n";
  EXPECT_NE(out.find(block), std::string::npos) << out;
  // The single host line belongs to serial steps.
  EXPECT_EQ(out.find("Allocated Host:"), std::string::npos) << out;

  // One that holds no partition yet, asking for a named one of a shape: the allocated
  // values are empty, the partition state too, the unknown wiring asked for says so.
  Records idle;
  idle.step.state = VTQ_IDLE;
  idle.step.job_type = 4;
  // The counterpart of the first step: here a shape is requested and none allocated.
  idle.core.stepVars().set_kt_shape(2, 1, 1);
  // None of the three known wirings. The requested line must say Unknown, while the allocated one,
  // also without a known value, stays empty.
  idle.core.stepVars().set_kt_connection(7);
  idle.core.stepVars().set_kt_partition("VTSMALL");
  idle.core.set_ktPartitionState(Step::KT_PARTITION_ERROR);   // with no id it is not shown
  const std::string none = captured([&] { DisplayStepLong(4, &idle.step, VTQ_MODE_DEFAULT, nullptr); });
  // Ends at the error text, the last line of the Ketra block. The partition type was not set and
  // prints its default, HPC.
  const char idle_block[] =
      "          Step Type: Ketra\n"
      "     Size Requested: \n"
      "     Size Allocated: \n"
      "    Shape Requested: 2x1x1\n"
      "    Shape Allocated: \n"
      "   Wiring Requested: Unknown\n"
      "   Wiring Allocated: \n"
      "             Rotate: False\n"
      "   Ketra Status: IDLE\n"
      "   Ketra Job Id: \n"
      "Partition Requested: VTSMALL\n"
      "Partition Allocated: \n"
      "  KT Partition Type: HPC\n"
      " KT Partition State: \n"
      "Base Partition List: \n"
      "     IONodes Per BP: \n"
      "    KT Requirements: \n"
      "         Error Text: \n";
  EXPECT_NE(none.find(idle_block), std::string::npos) << none;
}

// Runs through a table of variations on one step. Each entry names the lines that its change must
// produce and the texts that must be absent.
TEST_F(VtqLong, LinesThatDependOnTheStep) {
  struct Case {
    const char* what;
    // Called after the common values and links are in place, so it can override any of them and
    // may set the globals as well.
    std::function<void(Records&)> set;
    std::vector<std::string> shown, not_shown;
  };
  // The completion date shared by all the cases, 1700000600, as printed in UTC.
  const std::string date = "Tue 14 Nov 2023 10:23:20 PM UTC";
  const std::vector<Case> cases = {
      {"idle", [](Records& r) { r.step.state = VTQ_IDLE; },
       {"    Completion Date: \n", "    Completion Code: \n"}, {}},
      {"rejected", [](Records& r) { r.step.state = VTQ_REJECTED; },
       {"    Completion Date: " + date + "\n", "    Completion Code: \n"}, {}},
      {"not run", [](Records& r) { r.step.state = VTQ_NOT_RUN; },
       {"    Completion Date: " + date + "\n", "    Completion Code: \n"}, {}},
      {"removed", [](Records& r) { r.step.state = VTQ_REMOVED; },
       {"    Completion Date: " + date + "\n", "    Completion Code: 9\n"}, {}},
      {"relative checkpoint file",
       [](Records& r) {
         // Directory and relative name are joined with one slash; the next case gives the
         // directory its own slash and must yield the same path.
         r.step.ckpt_dir = "/ckpt";
         r.step.ckpt_file = "f";
       },
       {"    Checkpoint File: /ckpt/f\n"}, {}},
      {"directory with its slash",
       [](Records& r) {
         r.step.ckpt_dir = "/ckpt/";
         r.step.ckpt_file = "f";
       },
       {"    Checkpoint File: /ckpt/f\n"}, {}},
      {"quindle job",
       [](Records& r) {
         r.step.quindle_job = 1;
         r.step.quindle_job_id = 77;
         // With no directory set, the subdirectory is printed alone as "sub".
         r.step.ckpt_file = "sub";
       },
       {"    Quindle Job: yes\n", "  Quindle JobID: 77\n", "  Checkpoint SubDir: sub\n"},
       {"Checkpoint File"}},
      {"interactive, favored, data staging",
       [](Records& r) {
         // Three independent flags in one case, since they affect different lines. The data
         // staging line shows the executable of the first task, stage.sh.
         r.step.flags |= VTQ_INTERACTIVE | VTQ_FAVORED | VTQ_DSTG_INBOUND;
       },
       {"          Step Type: Serial (Interactive)\n", "        Favored Job: Yes\n",
        "Data Staging Script: stage.sh\n"},
       {}},
      {"slice not shared, user hold time",
       [](Records& r) {
         // Both flags are set to show that the slice wording takes precedence.
         r.step.flags |= VTQ_NODE_SLICE_NOT_SHARED | VTQ_NODE_NOT_SHARED;
         // 90 seconds, printed as 00:01:30.
         r.step.user_hold_time = 90;
       },
       {"         Node Usage: slice_not_shared\n", "     User Hold Time: 00:01:30 (90 seconds)\n"},
       {}},
      {"a waiting step's sentence",
       [](Records& r) {
         r.step.state = VTQ_IDLE;
         // Makes the negotiator report the class limit, with the class name "small" taken from the
         // step. The expected text runs on into the Bulk Transfer line to prove that exactly one
         // line end lies between them.
         r.core.set_flag_word(0x4000000);
       },
       {"Negotiator Messages: Class = small has reached the maximum number jobs allowed "
        "running.\n      Bulk Transfer: No\n"},
       {}},
      {"blocking",
       [](Records& r) {
         r.step.job_type = 1;
         // A real blocking value replaces the minimum and maximum lines; the 4 expected as Total
         // Tasks is the node_max given to every case below.
         r.step.blocking = "UNLIMITED";
       },
       {"   Blocking        : UNLIMITED\n   Total Tasks     : 4\n"},
       {"Node minimum", "Cmd:", "Allocated Host:"}},
      {"PVM3 step",
       [](Records& r) { r.step.job_type = 2; },
       {"          Step Type: PVM3\n",
        "   Allocated Hosts : node2.example.com::-1\n"},
       {"Task Instance", "Job Step Status", "Cmd:"}},
      {"scale-across step viewed from the main cluster",
       [](Records& r) {
         // Together with SCALE_ACROSS this gives the view from the main cluster. Without
         // schedd_query the listing ends after the cluster list, so no node section may appear.
         query_main = 1;
         r.step.job_type = 1;
         r.core.stepVars().set_flags(StepVars::SCALE_ACROSS);
         r.step.fan_out = 2;
       },
       {"Stripe Min Networks: False\n       Cluster List: \n"},
       {"----------\nNode\n"}},
      {"scale-across step under -x",
       [](Records& r) {
         query_main = 1;
         // The same step now gets its node section with the hosts, but still no task instances and
         // no host tree, although a fan-out is set.
         schedd_query = 1;
         r.step.job_type = 1;
         r.core.stepVars().set_flags(StepVars::SCALE_ACROSS);
         r.step.fan_out = 2;
       },
       {"   Allocated Hosts : node2.example.com::,0-1\n"},
       {"Task Instance", "Job Step Status"}},
  };
  // Lives outside the loop because every case links to it.
  VTQ_TASK_CPU cpu{"0-1"};
  for (const Case& c : cases) {
    // Built anew for each case so that no change carries over to the next.
    Records r;
    // Date and code are filled in for every case, so an empty line can only come from the step's
    // state.
    r.step.completion_date = 1700000600;
    r.step.completion_code = 9;
    VTQ_MACH m;
    m.name = "node2.example.com";
    m.cpus = {&cpu};
    VTQ_TASK_INST inst;
    inst.machine = &m;
    VTQ_TASK t;
    t.executable = "stage.sh";
    t.instances = {&inst};
    VTQ_NODE n;
    n.node_max = 4;
    n.machines = {&m};
    n.tasks = {&t};
    r.step.nodes = {&n};
    // Has to come after the node is linked and before the listing is captured.
    c.set(r);
    std::string out = captured([&] { DisplayStepLong(4, &r.step, VTQ_MODE_DEFAULT, nullptr); });
    // The case name and the whole output go into the failure message, because the line number is
    // the same for all cases.
    for (const std::string& line : c.shown)
      EXPECT_NE(std::string::npos, out.find(line)) << c.what << ": " << line << "\n" << out;
    for (const std::string& line : c.not_shown)
      EXPECT_EQ(std::string::npos, out.find(line)) << c.what << ": " << line << "\n" << out;
    // TearDown runs once after the whole table, so switches set by one case must be cleared here
    // before the next.
    schedd_query = 0;
    query_main = 0;
  }
  Records r;
  // Nothing at all may be printed, not even the heading. The step without a job record below is
  // held to the same.
  EXPECT_EQ("", captured([&] { DisplayStepLong(4, nullptr, VTQ_MODE_DEFAULT, nullptr); }));
  r.step.job_rec = nullptr;
  EXPECT_EQ("", captured([&] { DisplayStepLong(4, &r.step, VTQ_MODE_DEFAULT, nullptr); }));
}

}  // namespace
