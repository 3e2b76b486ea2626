#ifndef KEST_CORE_TRANSPORT_CHTTP2_TRANSPORT_H
#define KEST_CORE_TRANSPORT_CHTTP2_TRANSPORT_H

// Tracer flags of the HTTP/2 transport ("http" and "flowctl").
extern int kest_http_trace;
extern int kest_flowctl_trace;

#endif
