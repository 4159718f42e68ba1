#ifndef OXEL_BENCH_PEAK_MEMORY_H
#define OXEL_BENCH_PEAK_MEMORY_H

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace oxel::bench {

struct PeakMemory {
  bool ok = false;
  double peakMB = 0;      // the child's largest resident set
  double baselineMB = 0;  // its resident set before it ran the work
};

// The resident set of this process now, in megabytes.
inline double residentMB() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0, resident = 0;
  const int read = fscanf(f, "%ld %ld", &pages, &resident);
  fclose(f);
  return read == 2 ? resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6 : 0;
}

// Runs work once in a forked child and reads its peak resident set from
// wait4. The child starts with the parent's resident pages, so the parent
// hands free heap back first and the child reports where it started.
inline PeakMemory measurePeakMemory(const std::function<bool()>& work) {
  PeakMemory out;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return out;
  malloc_trim(0);
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return out;
  }
  if (pid == 0) {
    close(pipeFds[0]);
    const double baseline = residentMB();
    const bool ok = work();
    if (write(pipeFds[1], &baseline, sizeof(baseline)) != sizeof(baseline)) _exit(2);
    _exit(ok ? 0 : 1);
  }
  close(pipeFds[1]);
  double baseline = 0;
  const bool gotBaseline = read(pipeFds[0], &baseline, sizeof(baseline)) == sizeof(baseline);
  close(pipeFds[0]);
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !gotBaseline) {
    return out;
  }
  out.ok = true;
  out.peakMB = usage.ru_maxrss * 1024.0 / 1e6;  // kibibytes
  out.baselineMB = baseline;
  return out;
}

}  // namespace oxel::bench

#endif
