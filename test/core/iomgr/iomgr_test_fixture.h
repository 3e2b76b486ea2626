#ifndef KEST_TEST_CORE_IOMGR_IOMGR_TEST_FIXTURE_H
#define KEST_TEST_CORE_IOMGR_IOMGR_TEST_FIXTURE_H

// Moved to test/core/util/; this name stays only until the branches written against it
// are merged.
#include "test/core/util/iomgr_test_fixture.h"

#endif
