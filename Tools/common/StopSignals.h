// Stop signals for the tools: SIGINT and SIGTERM end a wait of the tool
// instead of the process, so the tool closes what it holds on its way out.
//
//   tools::StopSignals signals;          // from here on Ctrl-C only asks to stop
//   while (!tools::StopRequested()) ...
//
// A tool that must not outlive the process that started it (a hold of the
// control tool started by the host) calls EndWithParent(): the parent's
// death then also asks to stop, even when it was killed with SIGKILL.
#pragma once

namespace tools {

// While an object lives, SIGINT and SIGTERM set the stop request (and SIGHUP
// too, so a closed terminal ends a wait); the earlier handlers return when it
// goes. Constructing one clears an earlier request. One at a time.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
};

// True once a stop signal arrived (or the parent ended, after
// EndWithParent()).
bool StopRequested();
// The number of the stop signal that arrived, 0 when none did.
int StopSignalNumber();

// From here on the death of the parent process asks this process to stop:
// the kernel sends SIGTERM when it dies (PR_SET_PDEATHSIG) and
// StopRequested() also checks that the parent is still the one it was, for
// a parent that died before the call. The parent must start this process
// from a thread that lives as long as the parent wants the child (the
// kernel counts the starting thread's end as the parent's death).
void EndWithParent();

// Sleeps `ms` milliseconds, waking early on a stop request; false once a stop
// was requested.
bool SleepUnlessStopped(int ms);

}  // namespace tools
