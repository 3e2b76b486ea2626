#ifndef KEST_CORE_SUPPORT_SUBPROCESS_INTERNAL_H
#define KEST_CORE_SUPPORT_SUBPROCESS_INTERNAL_H

#include <sys/types.h>

#include <kest/support/subprocess.h>

struct zup_subprocess {
  pid_t pid;
  int joined;      /* waited for, or interrupted */
  int interrupted; /* an interrupt was sent */
  int reaped;      /* the pid is no longer ours: never signal it again */
  int exit_code;   /* valid once reaped; -1 when unknown */
};

#endif
