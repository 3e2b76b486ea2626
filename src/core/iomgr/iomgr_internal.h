#ifndef KEST_CORE_IOMGR_IOMGR_INTERNAL_H
#define KEST_CORE_IOMGR_IOMGR_INTERNAL_H

/* A live I/O object, embedded in its owner, so that shutdown can wait for it and report
   it when it leaks. */
typedef struct kest_iomgr_object {
  char *name;
  struct kest_iomgr_object *next;
  struct kest_iomgr_object *prev;
} kest_iomgr_object;

/* Copies name. */
void kest_iomgr_register_object(kest_iomgr_object *obj, const char *name);
void kest_iomgr_unregister_object(kest_iomgr_object *obj);

void kest_iomgr_platform_init(void);
/* Runs what the completion port already holds. */
void kest_iomgr_platform_flush(void);
void kest_iomgr_platform_shutdown(void);

#endif
