#ifndef KEST_CORE_TRANSPORT_METADATA_H
#define KEST_CORE_TRANSPORT_METADATA_H

#include <stddef.h>
#include <stdint.h>

#include <kest/support/slice.h>

/* Interned header names and values. Equal texts share one kest_mdstr and equal
   (key, value) pairs one kest_mdelem process-wide, so headers compare by pointer.
   Texts and pairs of the static table (static_metadata.h) intern to their static
   entries, which are never counted or freed.

   Reference rules: every function returning a string or an element hands one
   reference to the caller (none for static entries); functions taking strings to
   build an element consume the caller's references. All functions are safe from any
   thread between kest_mdctx_global_init and kest_mdctx_global_shutdown. */

/* slice holds the bytes and is always followed by a NUL that its length does not
   count. */
typedef struct kest_mdstr {
  zup_slice slice;
  uint32_t hash;
} kest_mdstr;

typedef struct kest_mdelem {
  kest_mdstr *key;
  kest_mdstr *value;
} kest_mdelem;

/* Test hook: the seed of every hash from the next kest_mdctx_global_init on, so that
   hashes (and shard placement) are reproducible. */
void kest_test_only_set_metadata_hash_seed(uint32_t seed);

/* Builds the static table and the shards. Runs once per library start. */
void kest_mdctx_global_init(void);
/* Frees every element waiting for collection, logs what is still interned ("WARNING:
   %d metadata elements were leaked", then the same for strings) and frees the shards.
   Leaked records are reported, not freed: someone may still use them. */
void kest_mdctx_global_shutdown(void);

kest_mdstr *kest_mdstr_from_buffer(const uint8_t *bytes, size_t length);
kest_mdstr *kest_mdstr_from_string(const char *text);
/* Consumes the slice's reference. */
kest_mdstr *kest_mdstr_from_slice(zup_slice slice);

/* Neither accepts NULL. Static strings pass unchanged. */
kest_mdstr *kest_mdstr_ref(kest_mdstr *s);
void kest_mdstr_unref(kest_mdstr *s);

const char *kest_mdstr_as_c_string(const kest_mdstr *s);

/* True exactly for entries of the static table. */
bool kest_mdstr_is_static(const kest_mdstr *s);
bool kest_mdelem_is_static(const kest_mdelem *md);

/* Consumes one reference of key and of value. */
kest_mdelem *kest_mdelem_from_metadata_strings(kest_mdstr *key, kest_mdstr *value);
kest_mdelem *kest_mdelem_from_strings(const char *key, const char *value);
/* Consumes both slices' references. */
kest_mdelem *kest_mdelem_from_slices(zup_slice key, zup_slice value);
kest_mdelem *kest_mdelem_from_string_and_buffer(const char *key, const uint8_t *value,
                                                size_t value_length);

kest_mdelem *kest_mdelem_ref(kest_mdelem *md);
/* Ignores NULL. The last reference leaves the element for collection: interning the
   same pair again before a collection revives the same object. */
void kest_mdelem_unref(kest_mdelem *md);

/* Parsed forms of a value (a timeout, a status, an accept-encoding set) cached on the
   element, keyed by their destroy function.
   get: a static element's fixed user data whatever destroy_func is; a dynamic
   element's data when destroy_func is the one attached, else NULL.
   set: only on dynamic elements, data and destroy_func both NULL or both set. The
   first data attached stays; a later one is destroyed at once with its own
   destroy_func. Attached data is destroyed when the element is collected. */
void *kest_mdelem_get_user_data(kest_mdelem *md, void (*destroy_func)(void *));
void kest_mdelem_set_user_data(kest_mdelem *md, void (*destroy_func)(void *), void *user_data);

/* The string's cached derived form: computed with encode(s->slice) on first use, kept
   until the string is freed (or, for a static string, until shutdown) and returned
   without a reference of its own. Every call for one string must pass the same
   encoder. The binary-header encoder of the HPACK layer is built on this. */
zup_slice kest_mdstr_cached_encoded_form(kest_mdstr *s, zup_slice (*encode)(zup_slice));

/* The value of a binary ("-bin") header as the HPACK encoder sends it: base64, then
   Huffman, cached as above. Defined beside the HPACK coder. */
zup_slice kest_mdstr_as_base64_encoded_and_huffman_compressed(kest_mdstr *s);

#endif
