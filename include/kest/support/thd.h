#ifndef KEST_SUPPORT_THD_H
#define KEST_SUPPORT_THD_H

#include <stdint.h>

#include <kest/support/port_platform.h>

KEST_EXTERN_C_BEGIN

/* The address of the thread's record; 0 on threads the library did not start. */
typedef uintptr_t zup_thd_id;

#define ZUP_THD_JOINABLE 1

typedef struct zup_thd_options {
  int flags;
} zup_thd_options;

/* 1 when the thread started; else 0 and *t = 0. */
KEST_API int zup_thd_new(zup_thd_id *t, void (*thd_body)(void *arg), void *arg,
                         const zup_thd_options *options);
KEST_API zup_thd_options zup_thd_options_default(void);
KEST_API void zup_thd_options_set_detached(zup_thd_options *options);
KEST_API void zup_thd_options_set_joinable(zup_thd_options *options);
KEST_API int zup_thd_options_is_detached(const zup_thd_options *options);
KEST_API int zup_thd_options_is_joinable(const zup_thd_options *options);
KEST_API zup_thd_id zup_thd_currentid(void);
/* Exactly once for each joinable thread; frees its record. */
KEST_API void zup_thd_join(zup_thd_id t);

KEST_EXTERN_C_END

#endif
