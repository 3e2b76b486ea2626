#ifndef KEST_SUPPORT_H
#define KEST_SUPPORT_H

/* The portable runtime (zup_). */
#include <kest/support/alloc.h>
#include <kest/support/atm.h>
#include <kest/support/avl.h>
#include <kest/support/cpu.h>
#include <kest/support/histogram.h>
#include <kest/support/log.h>
#include <kest/support/port_platform.h>
#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>
#include <kest/support/string_util.h>
#include <kest/support/subprocess.h>
#include <kest/support/sync.h>
#include <kest/support/thd.h>
#include <kest/support/time.h>

#endif
