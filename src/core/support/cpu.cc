/*
 * Reports how many processors are online and which one runs the caller, falling back to 1 and 0 on
 * failure.
 */
#include <kest/support/cpu.h>

#include <sched.h>
#include <unistd.h>

extern "C" {

unsigned zup_cpu_num_cores(void) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

unsigned zup_cpu_current_cpu(void) {
  int cpu = sched_getcpu();
  return cpu >= 0 ? static_cast<unsigned>(cpu) : 0;
}

}  // extern "C"
