#pragma once

#include <glog/logging.h>

// Harnesses feed millions of bad inputs; the INFO lines they cause would
// drown a run. FATAL still aborts, which counts as a finding.
inline void quietLog() {
    FLAGS_minloglevel = google::GLOG_FATAL;
    FLAGS_logtostderr = true;
}
