#ifndef KEST_CORE_IOMGR_IOMGR_H
#define KEST_CORE_IOMGR_IOMGR_H

/* Starts the timer list, the socket layer with the completion port, and the pollset
   globals. */
void kest_iomgr_init(void);
/* Waits up to 10 s for registered objects to go (firing pending timers with success 0
   so that they can), reports those that leak, and stops everything init started. */
void kest_iomgr_shutdown(void);

#endif
