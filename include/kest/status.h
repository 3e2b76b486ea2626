#ifndef KEST_STATUS_H
#define KEST_STATUS_H

/* Call status codes. Values received from the wire pass through unchanged, so codes
   outside this list can occur. */
#ifdef __cplusplus
/* int-based in C++, so that any code received from the wire is a value of the type. */
#define KEST_STATUS_INT_ENUM : int
#else
#define KEST_STATUS_INT_ENUM
#endif

typedef enum kest_status_code KEST_STATUS_INT_ENUM {
  KEST_STATUS_OK = 0,
  KEST_STATUS_CANCELLED = 1,
  KEST_STATUS_UNKNOWN = 2,
  KEST_STATUS_INVALID_ARGUMENT = 3,
  KEST_STATUS_DEADLINE_EXCEEDED = 4,
  KEST_STATUS_NOT_FOUND = 5,
  KEST_STATUS_PERMISSION_DENIED = 7,
  KEST_STATUS_RESOURCE_EXHAUSTED = 8,
  KEST_STATUS_FAILED_PRECONDITION = 9,
  KEST_STATUS_ABORTED = 10,
  KEST_STATUS_UNIMPLEMENTED = 12,
  KEST_STATUS_INTERNAL = 13,
  KEST_STATUS_UNAVAILABLE = 14,
  KEST_STATUS_UNAUTHENTICATED = 16
} kest_status_code;

#undef KEST_STATUS_INT_ENUM

#endif
