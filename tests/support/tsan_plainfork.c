// Preloaded into the processes of the ThreadSanitizer test run (scripts/test-threads.sh).
// Where the kernel has process file descriptors, the toolkit starts a process with a
// clone that shares the parent's memory until the child execs, as vfork does; the child
// then runs the race checker's hooks on its parent's own thread state and leaves it
// broken (the parent's atomics no longer order anything, and every handover through
// them is reported as a race). The toolkit asks once whether waitid() takes a process
// file descriptor: the answer here is no, so it starts every process with a plain fork,
// which the checker follows. Every other system call goes through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/syscall.h>

#define KV_P_PIDFD 3

long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_waitid && a[0] == KV_P_PIDFD) {
    errno = EINVAL;
    return -1;
  }
  typedef long (*Syscall)(long, ...);
  static Syscall real;
  if (!real) real = (Syscall)dlsym(RTLD_NEXT, "syscall");
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
