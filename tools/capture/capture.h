// SPDX-License-Identifier: MIT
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

// Writes the data as blocks arrive, under a temporary name that becomes
// PREFIX.sigmf-data only once the capture is complete and PREFIX.sigmf-meta
// and PREFIX.png are written; a failed capture leaves none of the three.
// Missing folders of PREFIX are created. `progress` draws a bar
// on standard error while blocks arrive.
CaptureOutcome run_capture(const CaptureOptions& options, bool progress);

}  // namespace rxsim::capture
