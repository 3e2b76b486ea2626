#ifndef KEST_CORE_SECURITY_CREDENTIALS_H
#define KEST_CORE_SECURITY_CREDENTIALS_H

#include <stddef.h>

#include <kest/kest_security.h>
#include <kest/support/slice.h>
#include <kest/support/sync.h>

#include "src/core/channel/channel_args.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/pollset.h"
#include "src/core/security/security_connector.h"

#define KEST_CHANNEL_CREDENTIALS_TYPE_SSL "Ssl"
#define KEST_CHANNEL_CREDENTIALS_TYPE_FAKE_TRANSPORT_SECURITY "FakeTransportSecurity"
#define KEST_SERVER_CREDENTIALS_TYPE_SSL "Ssl"
#define KEST_CALL_CREDENTIALS_TYPE_OAUTH2 "Oauth2"
#define KEST_CALL_CREDENTIALS_TYPE_JWT "Jwt"
#define KEST_CALL_CREDENTIALS_TYPE_IAM "Iam"
#define KEST_CALL_CREDENTIALS_TYPE_COMPOSITE "Composite"

#define KEST_SERVER_CREDENTIALS_ARG "kest.server_credentials"
#define KEST_HTTP2_SCHEME_ARG "kest.http2_scheme"

#define KEST_AUTHORIZATION_METADATA_KEY "authorization"
#define KEST_IAM_AUTHORIZATION_TOKEN_METADATA_KEY "x-ulva-iam-authorization-token"
#define KEST_IAM_AUTHORITY_SELECTOR_METADATA_KEY "x-ulva-iam-authority-selector"

typedef enum kest_credentials_status {
  KEST_CREDENTIALS_OK = 0,
  KEST_CREDENTIALS_ERROR = 1
} kest_credentials_status;

typedef struct kest_credentials_md {
  zup_slice key;
  zup_slice value;
} kest_credentials_md;

/* md is borrowed for the duration of the callback; take slice references to keep
   entries. */
typedef void (*kest_credentials_metadata_cb)(kest_exec_ctx *exec_ctx, void *user_data,
                                             kest_credentials_md *md, size_t num_md,
                                             kest_credentials_status status);

/* --- Channel credentials --- */

typedef struct kest_channel_credentials_vtable {
  /* Releases the kind's own fields; NULL when there are none. */
  void (*destruct)(kest_channel_credentials *creds);
  kest_security_status (*create_security_connector)(kest_channel_credentials *creds,
                                                    kest_call_credentials *call_creds,
                                                    const char *target,
                                                    const kest_channel_args *args,
                                                    kest_channel_security_connector **sc,
                                                    kest_channel_args **new_args);
} kest_channel_credentials_vtable;

struct kest_channel_credentials {
  const kest_channel_credentials_vtable *vtable;
  const char *type; /* static */
  zup_refcount refcount;
};

/* Fills the base; the kind's fields follow it in the same allocation. */
void kest_channel_credentials_init(kest_channel_credentials *creds,
                                   const kest_channel_credentials_vtable *vtable, const char *type);
kest_channel_credentials *kest_channel_credentials_ref(kest_channel_credentials *creds);
void kest_channel_credentials_unref(kest_channel_credentials *creds);

/* *new_args is set to NULL first, and to the arguments the channel must use instead of
   args when the kind changes them. NULL creds give KEST_SECURITY_ERROR. */
kest_security_status kest_channel_credentials_create_security_connector(
    kest_channel_credentials *creds, const char *target, const kest_channel_args *args,
    kest_channel_security_connector **sc, kest_channel_args **new_args);

/* --- Call credentials --- */

typedef struct kest_call_credentials_vtable {
  void (*destruct)(kest_call_credentials *creds);
  void (*get_request_metadata)(kest_exec_ctx *exec_ctx, kest_call_credentials *creds,
                               kest_pollset *pollset, kest_auth_metadata_context context,
                               kest_credentials_metadata_cb cb, void *user_data);
} kest_call_credentials_vtable;

struct kest_call_credentials {
  const kest_call_credentials_vtable *vtable;
  const char *type; /* static */
  zup_refcount refcount;
};

void kest_call_credentials_init(kest_call_credentials *creds,
                                const kest_call_credentials_vtable *vtable, const char *type);
kest_call_credentials *kest_call_credentials_ref(kest_call_credentials *creds);
void kest_call_credentials_unref(kest_call_credentials *creds);

/* cb always runs: at once with no entries for NULL creds or a kind without the slot. */
void kest_call_credentials_get_request_metadata(kest_exec_ctx *exec_ctx,
                                                kest_call_credentials *creds, kest_pollset *pollset,
                                                kest_auth_metadata_context context,
                                                kest_credentials_metadata_cb cb, void *user_data);

typedef struct kest_call_credentials_array {
  kest_call_credentials **creds_array; /* one reference each */
  size_t num_creds;
} kest_call_credentials_array;

/* The inner list of a "Composite" credentials. */
const kest_call_credentials_array *kest_composite_call_credentials_get_credentials(
    kest_call_credentials *creds);

/* creds itself when it is of type; else the first inner credentials of that type when
   creds is a composite (then *composite_creds = creds); else NULL. */
kest_call_credentials *kest_credentials_contains_type(kest_call_credentials *creds,
                                                      const char *type,
                                                      kest_call_credentials **composite_creds);

/* --- Server credentials --- */

typedef struct kest_server_credentials_vtable {
  void (*destruct)(kest_server_credentials *creds);
  kest_security_status (*create_security_connector)(kest_server_credentials *creds,
                                                    kest_security_connector **sc);
} kest_server_credentials_vtable;

struct kest_server_credentials {
  const kest_server_credentials_vtable *vtable;
  const char *type; /* static */
  zup_refcount refcount;
  kest_auth_metadata_processor processor;
};

void kest_server_credentials_init(kest_server_credentials *creds,
                                  const kest_server_credentials_vtable *vtable, const char *type);
kest_server_credentials *kest_server_credentials_ref(kest_server_credentials *creds);
void kest_server_credentials_unref(kest_server_credentials *creds);

kest_security_status kest_server_credentials_create_security_connector(
    kest_server_credentials *creds, kest_security_connector **sc);

kest_arg kest_server_credentials_to_arg(kest_server_credentials *creds);
kest_server_credentials *kest_server_credentials_from_arg(const kest_arg *arg);
kest_server_credentials *kest_find_server_credentials_in_args(const kest_channel_args *args);

/* --- Metadata store: the entries call credentials answer with --- */

typedef struct kest_credentials_md_store {
  kest_credentials_md *entries; /* each holds a reference of both slices */
  size_t num_entries;
  size_t allocated;
  zup_refcount refcount;
} kest_credentials_md_store;

kest_credentials_md_store *kest_credentials_md_store_create(size_t initial_size);
/* Both append; a NULL store is ignored. */
void kest_credentials_md_store_add(kest_credentials_md_store *store, zup_slice key,
                                   zup_slice value);
void kest_credentials_md_store_add_cstrings(kest_credentials_md_store *store, const char *key,
                                            const char *value);
kest_credentials_md_store *kest_credentials_md_store_ref(kest_credentials_md_store *store);
void kest_credentials_md_store_unref(kest_credentials_md_store *store);

/* --- Test kinds --- */

kest_channel_credentials *kest_fake_transport_security_credentials_create(void);
kest_server_credentials *kest_fake_transport_security_server_credentials_create(void);
/* Answers key: value, at once or (is_async) from the executor thread. */
kest_call_credentials *kest_md_only_test_credentials_create(const char *key, const char *value,
                                                            int is_async);

#endif
