#ifndef KEST_CORE_CHANNEL_CHANNEL_ARGS_H
#define KEST_CORE_CHANNEL_CHANNEL_ARGS_H

#include <stddef.h>

#include <kest/compression.h>
#include <kest/kest.h>

/* Channel arguments: an ordered list of typed values under string keys that configures
   a channel, a server transport or a connected subchannel. Duplicated keys are kept in
   the order given; readers scan from the first entry. A list is immutable once made,
   except for the in-place change of
   kest_channel_args_compression_algorithm_set_state, and may be read from any thread.
   Every list is owned by its maker and released with kest_channel_args_destroy. The
   types (kest_arg, kest_channel_args) are public, in kest.h. */

#define KEST_ARG_STALVO "kest.stalvo"
#define KEST_COMPRESSION_ALGORITHM_ARG "kest.compression_algorithm"
#define KEST_COMPRESSION_ALGORITHM_STATE_ARG "kest.compression_algorithm_state"

/* A new list: deep copies of src's entries (a NULL src counts as empty), then deep
   copies of the num_to_add entries of to_add, duplicates kept. args is NULL when the
   result is empty. */
kest_channel_args *kest_channel_args_copy_and_add(const kest_channel_args *src,
                                                  const kest_arg *to_add, size_t num_to_add);
kest_channel_args *kest_channel_args_copy(const kest_channel_args *src);
/* a's entries, then b's; b must not be NULL. */
kest_channel_args *kest_channel_args_merge(const kest_channel_args *a, const kest_channel_args *b);
/* Releases every entry in order (pointer entries through their destroy), then the
   list; a must not be NULL. */
void kest_channel_args_destroy(kest_channel_args *a);

/* Whether stats are on for a channel made with a: the first "kest.stalvo" entry
   decides (non-zero and the stats component enabled); without one, the component's
   own setting. 0 for a NULL list. */
int kest_channel_args_is_stalvo_enabled(const kest_channel_args *a);

/* The first integer "kest.compression_algorithm" entry, unchecked; identity when there
   is none or a is NULL. */
kest_compression_algorithm kest_channel_args_get_compression_algorithm(const kest_channel_args *a);
/* A new list: a (unchanged) plus "kest.compression_algorithm" = algorithm. */
kest_channel_args *kest_channel_args_set_compression_algorithm(
    const kest_channel_args *a, kest_compression_algorithm algorithm);

/* Sets (state non-zero) or clears bit algorithm of the enabled-algorithms bitset.
   When *a holds an integer "kest.compression_algorithm_state" entry, the first one is
   changed in place and *a returned. Otherwise *a is replaced by a copy with a new entry
   (all algorithms enabled, then this bit changed) and the old *a, when not NULL, is
   destroyed. An algorithm outside 0..31 has no bit and changes nothing. Returns *a. */
kest_channel_args *kest_channel_args_compression_algorithm_set_state(
    kest_channel_args **a, kest_compression_algorithm algorithm, int state);
/* The first integer "kest.compression_algorithm_state" entry; 7 (all enabled) when
   there is none or a is NULL. */
int kest_channel_args_compression_algorithm_get_states(const kest_channel_args *a);

#endif
