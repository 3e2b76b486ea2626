#ifndef KEST_CORE_SECURITY_JWT_ISSUER_H
#define KEST_CORE_SECURITY_JWT_ISSUER_H

#include <string>

/* Checks on the outside texts that choose where the JWT verifier fetches keys: the
   token's unverified "iss" and a discovery document's "jwks_uri". Each is pure and
   refuses anything that could change the request beyond what it names. */

/* A host of [A-Za-z0-9.-]+, not empty. */
bool kest_jwt_host_is_valid(const char *host, size_t length);

/* local@domain with exactly one '@'; a non-empty local part without control bytes,
   space, '/', '\\', '?', '#' or '%'; a valid host as the domain. On success *domain is
   the part after the '@'. */
bool kest_jwt_email_issuer_parse(const char *issuer, std::string *domain);

/* "https://" host, an optional ":" and digits, and an optional path of RFC 3986 path
   characters without "." or ".." segments, query or fragment. On success *host holds
   host[:port] and *path the path ("" when there is none, without a trailing '/'). */
bool kest_jwt_https_url_parse(const char *url, std::string *host, std::string *path);

/* The text as one path segment: every byte outside the RFC 3986 unreserved set and
   '@' becomes %XX. */
std::string kest_jwt_path_segment_encode(const char *text);

#endif
