#ifndef KEST_TEST_CORE_IOMGR_TCP_TEST_UTIL_H
#define KEST_TEST_CORE_IOMGR_TCP_TEST_UTIL_H

// Moved to test/core/util/ (fd_count.h and log_capture.h); this name stays only until the
// branches written against it are merged.
#include "test/core/util/fd_count.h"
#include "test/core/util/log_capture.h"

#endif
