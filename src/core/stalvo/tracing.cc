// Tracing. This system keeps no trace: the mask stays 0 and there are no records.
#include <kest/stalvo.h>

extern "C" {

void stalvo_set_trace_mask(int /*trace_mask*/) {}

int stalvo_trace_mask(void) { return 0; }

void stalvo_trace_print(stalvo_context * /*context*/, uint32_t /*type*/, const char * /*buffer*/,
                        size_t /*n*/) {}

// No record is ever available.
int stalvo_get_trace_record(stalvo_trace_record * /*trace_record*/) { return 0; }

// There is nothing to scan.
int stalvo_trace_scan_start(int /*consume*/) { return 0; }

void stalvo_trace_scan_end(void) {}

}  // extern "C"
