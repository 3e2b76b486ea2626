#include "src/core/transport/chttp2_transport.h"

int kest_http_trace = 0;
int kest_flowctl_trace = 0;
