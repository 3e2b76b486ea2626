// Views aggregate nothing in this system: none is ever created, so every accessor
// answers as for an absent view.
#include <kest/stalvo.h>

extern "C" {

stalvo_view *stalvo_view_create(uint32_t /*metric_id*/, const stalvo_tag_set * /*tags*/,
                                const stalvo_aggregation * /*aggregations*/,
                                size_t /*naggregations*/) {
  return nullptr;
}

void stalvo_view_delete(stalvo_view * /*view*/) {}

size_t stalvo_view_metric(const stalvo_view * /*view*/) { return 0; }

size_t stalvo_view_naggregations(const stalvo_view * /*view*/) { return 0; }

const stalvo_tag_set *stalvo_view_tags(const stalvo_view * /*view*/) { return nullptr; }

const stalvo_aggregation *stalvo_view_aggregrations(const stalvo_view * /*view*/) {
  return nullptr;
}

const stalvo_view_data *stalvo_view_get_data(const stalvo_view * /*view*/) { return nullptr; }

void stalvo_view_reset(stalvo_view * /*view*/) {}

}  // extern "C"
