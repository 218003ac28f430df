// The submitted-job dump of vtsubmit -P: the job's object tree on standard output.
#pragma once

class Job;
class JobManagement;
class Node;
class Step;
class StepVars;

int print_job(Job* job, JobManagement* jm);
int print_steplist(Job* job);
int print_step(Step* step);
int print_stepvars(StepVars* vars);
int print_node(Node* node);
