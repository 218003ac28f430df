// The submitted-job dump of vtsubmit -P: the job's object tree on standard output.
#pragma once

class AdapterReq;
class Job;
class JobManagement;
class Node;
class Step;
class StepVars;
class Task;

int print_job(Job* job, JobManagement* jm);
int print_steplist(Job* job);
int print_step(Step* step);
int print_stepvars(StepVars* vars);
int print_adapter_requirements(AdapterReq* req);
// A node with its tasks; vars are its step's (the tasks' program and arguments).
int print_node(Node* node, StepVars* vars);
int print_task(Task* task, StepVars* vars);
int print_taskvars(StepVars* vars);
