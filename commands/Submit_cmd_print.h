// The submitted-job dump of vtsubmit -P: the job's object tree on standard output.
#pragma once

class AdapterReq;
class Credential;
class Job;
class JobManagement;
class Node;
class Step;
class StepVars;
class Task;
class TaskVars;

int print_job(Job* job, JobManagement* jm);
int print_credential(const Credential* cred);
int print_environment(Job* job);
int print_steplist(Job* job);
int print_step(Step* step);
int print_stepvars(StepVars* vars);
int print_adapter_requirements(AdapterReq* req);
// A node with its tasks; step is the node's (its program is what the tasks run).
int print_node(Node* node, Step* step);
int print_task(Task* task, Step* step);
int print_taskvars(const TaskVars* vars);
