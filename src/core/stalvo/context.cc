// Stats contexts are opaque and carry nothing in this system.
#include <kest/stalvo.h>

extern "C" {

char *stalvo_context_serialize(const stalvo_context * /*context*/, char * /*buffer*/,
                               size_t /*buf_size*/) {
  return nullptr;
}

const stalvo_tag_set *stalvo_context_tag_set(const stalvo_context * /*context*/) { return nullptr; }

}  // extern "C"
