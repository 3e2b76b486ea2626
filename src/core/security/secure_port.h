#ifndef KEST_CORE_SECURITY_SECURE_PORT_H
#define KEST_CORE_SECURITY_SECURE_PORT_H

/* How long a secure port waits for an accepted client's handshake (20 s unless set;
   0 or less restores that). Process-wide, for tests. */
void kest_secure_port_set_handshake_timeout_for_testing(int millis);

#endif
