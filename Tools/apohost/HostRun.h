// One run of the host: the stream through an APO as the audio engine would
// drive it, the schedule of events, the capture object in a second process,
// the progress bar, the closing report, the output file and the picture.
//
// Threads: RunHost runs on the control thread, which applies the events and
// draws the progress; one dedicated real-time thread makes every APOProcess
// call and measures it. Between periods the two meet through an atomic flag
// only. SIGINT and SIGTERM stop the stream at the next period; nothing is
// written then.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace apohost {

// Exit codes: 0 done; 1 wrong usage; 2 the run could not be set up (the
// message says what to do); 130 stopped by a signal.
int RunHost(const std::vector<std::string>& args, const std::string& programPath,
            std::ostream& out, std::ostream& err);

}  // namespace apohost
