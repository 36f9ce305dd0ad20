#pragma once
// What /proc tells of a process and all below it, and of the machine: proportional set
// size (shared pages split among their users, so that the sum over processes is the
// memory they hold together), CPU ticks, memory in use.
#include <sys/types.h>

#include <map>
#include <vector>

namespace ostrelle::bench {

// The processes running now, each with its parent.
class ProcessTree {
public:
    ProcessTree();
    // pid and every process below it (Firefox's content processes hang below its fork
    // server, which hangs below Firefox).
    std::vector<pid_t> family_of(pid_t pid) const;

private:
    std::map<pid_t, pid_t> parent_of_;
};

// Pss of /proc/PID/smaps_rollup in KiB; 0 for a process that has ended.
long pss_kib(pid_t pid);
// CPU time of the process so far and of its children that it has reaped (so that a
// Firefox content process that ended still counts), in clock ticks; 0 once it has ended.
long long cpu_ticks(pid_t pid);
double ticks_to_seconds(long long ticks);

// MemTotal less MemAvailable, in KiB: what the machine could not hand out now.
long machine_memory_in_use_kib();

// CPU ticks of all cores: busy (all but idle and iowait) and in all.
struct MachineTicks {
    long long busy = 0;
    long long total = 0;
};
MachineTicks machine_ticks();

}  // namespace ostrelle::bench
