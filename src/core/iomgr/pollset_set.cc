/*
 * Empty bodies that read none of their arguments, so these calls need no lock and no particular
 * order.
 */
#include "src/core/iomgr/pollset_set.h"

// Does not write the set's field, which stays indeterminate unless the owner zeroed it.
void kest_pollset_set_init(kest_pollset_set *) {}
void kest_pollset_set_destroy(kest_pollset_set *) {}
void kest_pollset_set_add_pollset(kest_exec_ctx *, kest_pollset_set *, kest_pollset *) {}
void kest_pollset_set_del_pollset(kest_exec_ctx *, kest_pollset_set *, kest_pollset *) {}
void kest_pollset_set_add_pollset_set(kest_exec_ctx *, kest_pollset_set *, kest_pollset_set *) {}
void kest_pollset_set_del_pollset_set(kest_exec_ctx *, kest_pollset_set *, kest_pollset_set *) {}
