#ifndef KEST_CORE_CHANNEL_CHANNEL_ARGS_H
#define KEST_CORE_CHANNEL_CHANNEL_ARGS_H

#include <stddef.h>

#include <kest/compression.h>

/* Channel arguments: an ordered list of typed values under string keys that configures
   a channel, a server transport or a connected subchannel. Duplicated keys are kept in
   the order given; readers scan from the first entry. A list is immutable once made,
   except for the in-place change of
   kest_channel_args_compression_algorithm_set_state, and may be read from any thread.
   Every list is owned by its maker and released with kest_channel_args_destroy. */

typedef enum kest_arg_type {
  KEST_ARG_STRING = 0,
  KEST_ARG_INTEGER = 1,
  KEST_ARG_POINTER = 2
} kest_arg_type;

/* A pointer value's copy and release. copy returns what the copied entry stores; NULL
   copy shares p between the lists, and then destroy (when set) runs once for each list
   that is destroyed. */
typedef void *(*kest_arg_pointer_copy)(void *p);
typedef void (*kest_arg_pointer_destroy)(void *p);

typedef struct kest_arg {
  kest_arg_type type;
  char *key; /* owned by the list */
  union {
    char *string; /* owned by the list */
    int integer;
    struct {
      void *p;
      kest_arg_pointer_copy copy;
      kest_arg_pointer_destroy destroy;
    } pointer;
  } value;
} kest_arg;

typedef struct kest_channel_args {
  size_t num_args;
  kest_arg *args; /* NULL in the empty list made from nothing */
} kest_channel_args;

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
kest_channel_args *kest_channel_args_merge(const kest_channel_args *a,
                                           const kest_channel_args *b);
/* Releases every entry in order (pointer entries through their destroy), then the
   list; a must not be NULL. */
void kest_channel_args_destroy(kest_channel_args *a);

/* Whether stats are on for a channel made with a: the first "kest.stalvo" entry
   decides (non-zero and the stats component enabled); without one, the component's
   own setting. 0 for a NULL list. */
int kest_channel_args_is_stalvo_enabled(const kest_channel_args *a);

/* The first integer "kest.compression_algorithm" entry, unchecked; identity when there
   is none or a is NULL. */
kest_compression_algorithm kest_channel_args_get_compression_algorithm(
    const kest_channel_args *a);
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
