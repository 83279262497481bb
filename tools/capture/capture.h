// One whole capture: runs the source the options choose, records and
// analyses every block on the way, then writes the SigMF metadata and the
// picture. main() is a thin shell around run_capture().
#pragma once

#include <string>

#include "options.h"
#include "source.h"
#include "summary.h"

namespace rxsim::capture {

struct CaptureOutcome {
  int status = EXIT_DONE;
  std::string error;  // one line, for standard error; empty when done
  Summary summary;
};

// Writes PREFIX.sigmf-data as blocks arrive; PREFIX.sigmf-meta and
// PREFIX.png only after a complete, valid capture. `progress` draws a bar
// on standard error while blocks arrive.
CaptureOutcome run_capture(const CaptureOptions& options, bool progress);

}  // namespace rxsim::capture
