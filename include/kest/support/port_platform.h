#ifndef KEST_SUPPORT_PORT_PLATFORM_H
#define KEST_SUPPORT_PORT_PLATFORM_H

/* Symbols of the public interface; everything else in the library is hidden. */
#define KEST_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define KEST_EXTERN_C_BEGIN extern "C" {
#define KEST_EXTERN_C_END }
#else
#define KEST_EXTERN_C_BEGIN
#define KEST_EXTERN_C_END
#endif

#define ZUP_PRINTF_FORMAT(fmt_index, args_index) \
  __attribute__((format(printf, fmt_index, args_index)))

#endif
