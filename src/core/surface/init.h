#ifndef KEST_CORE_SURFACE_INIT_H
#define KEST_CORE_SURFACE_INIT_H

/* 1 while the library is up (between the first kest_init and the final
   kest_shutdown). */
int kest_is_initialized(void);

/* Registers the security subsystem's tracers ("secure_endpoint", then
   "transport_security"); kest_init calls it after the core tracers and before the
   trace variable is read. */
void kest_security_pre_init(void);

#endif
