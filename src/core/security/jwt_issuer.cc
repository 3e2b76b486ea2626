/*
 * Decides which issuer and key-set texts may name a host to contact, and splits the accepted ones
 * into request parts. Hosts and URL paths are checked against allowed characters, the local part
 * of an e-mail against refused ones. The functions share no state, and the parsers write their
 * outputs only on success.
 */
#include "src/core/security/jwt_issuer.h"

#include <string.h>

namespace {

bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_unreserved(unsigned char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// RFC 3986 pchar without '%': encoded bytes are refused so that nothing decodes into
// a separator on the server's side.
bool is_path_char(unsigned char c) {
  // strchr also finds the terminating zero of its list, so a zero byte would pass here; the
  // caller's loop stops before it.
  return is_unreserved(c) || strchr("!$&'()*+,;=:@", c) != nullptr;
}

}  // namespace

bool kest_jwt_host_is_valid(const char *host, size_t length) {
  if (length == 0) return false;
  for (size_t i = 0; i < length; i++) {
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (!is_alnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool kest_jwt_email_issuer_parse(const char *issuer, std::string *domain) {
  const char *at = strchr(issuer, '@');
  if (at == nullptr || at == issuer || strchr(at + 1, '@') != nullptr) return false;
  for (const char *p = issuer; p != at; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x21 || c == 0x7f || strchr("/\\?#%", c) != nullptr) return false;
  }
  if (!kest_jwt_host_is_valid(at + 1, strlen(at + 1))) return false;
  domain->assign(at + 1);
  return true;
}

bool kest_jwt_https_url_parse(const char *url, std::string *host, std::string *path) {
  static const char kScheme[] = "https://";
  if (strncmp(url, kScheme, sizeof(kScheme) - 1) != 0) return false;
  const char *start = url + sizeof(kScheme) - 1;
  const char *slash = strchr(start, '/');
  const char *host_end = slash != nullptr ? slash : start + strlen(start);
  const char *colon = static_cast<const char *>(memchr(start, ':', host_end - start));
  const char *name_end = colon != nullptr ? colon : host_end;
  // A '?', '#' or '@' in the host name fails here; after a colon it fails the digit check below.
  if (!kest_jwt_host_is_valid(start, name_end - start)) return false;
  if (colon != nullptr) {
    if (colon + 1 == host_end) return false;
    for (const char *p = colon + 1; p != host_end; p++) {
      if (*p < '0' || *p > '9') return false;
    }
  }
  std::string segments;
  if (slash != nullptr) {
    // Segment by segment: characters first, then "." and "..".
    const char *p = slash;
    while (*p == '/') {
      const char *begin = p + 1;
      const char *end = begin;
      while (*end != 0 && *end != '/') {
        if (!is_path_char(static_cast<unsigned char>(*end))) return false;
        end++;
      }
      const std::string segment(begin, end);
      if (segment == "." || segment == "..") return false;
      if (!segment.empty()) {
        // For /a/b/ the loop appends /a and /b, then meets an empty last segment and adds nothing,
        // which gives /a/b. A bare / gives an empty path.
        segments += "/" + segment;
      } else if (*end == '/') {
        return false;  // "//": an empty segment inside the path
      }
      p = end;
    }
    if (*p != 0) return false;
  }
  host->assign(start, host_end);
  *path = segments;
  return true;
}

std::string kest_jwt_path_segment_encode(const char *text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned, so the shift gives 0 to 15 for values above 0x7F too. A '/' is
  // 0x2F and becomes %2F, which keeps the text within one segment.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
    if (is_unreserved(*p) || *p == '@') {
      out += static_cast<char>(*p);
    } else {
      out += '%';
      out += kHex[*p >> 4];
      out += kHex[*p & 15];
    }
  }
  return out;
}
