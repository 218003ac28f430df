/*
 * Defines the hook, constant-initialized to null before any dynamic initializer runs.
 */
#include "cm/model/KtJobCountHook.h"

std::atomic<KtJobCountFn> kt_job_count_hook{nullptr};
