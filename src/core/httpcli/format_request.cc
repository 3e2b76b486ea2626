#include "src/core/httpcli/format_request.h"

#include <string.h>

#include <string>

#include <kest/support/alloc.h>

namespace {

void append_common_head(std::string *out, const kest_httpcli_request *request) {
  out->append(request->path);
  out->append(" HTTP/1.0\r\n");
  out->append("Host: ");
  out->append(request->host);
  out->append("\r\n");
  out->append("Connection: close\r\n");
  out->append("User-Agent: kest-httpcli/0.0\r\n");
  for (size_t i = 0; i < request->hdr_count; i++) {
    out->append(request->hdrs[i].key);
    out->append(": ");
    out->append(request->hdrs[i].value);
    out->append("\r\n");
  }
}

zup_slice to_slice(const std::string &text) {
  return zup_slice_from_copied_buffer(text.data(), text.size());
}

/* Control bytes (CR and LF would add lines of their own, the rest confuse peers) and
   DEL are refused everywhere; a space also in the host and path, where it would end the
   request line's or Host line's token early. */
bool has_invalid_char(const char *text, bool space_allowed) {
  if (text == nullptr) return false;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
    if (*p < 0x20 || *p == 0x7f || (*p == ' ' && !space_allowed)) return true;
  }
  return false;
}

}  // namespace

zup_slice kest_httpcli_format_get_request(const kest_httpcli_request *request) {
  std::string out = "GET ";
  append_common_head(&out, request);
  out.append("\r\n");
  return to_slice(out);
}

zup_slice kest_httpcli_format_post_request(const kest_httpcli_request *request, const char *body,
                                           size_t body_size) {
  std::string out = "POST ";
  append_common_head(&out, request);
  if (body != nullptr) {
    bool has_content_type = false;
    for (size_t i = 0; i < request->hdr_count; i++) {
      if (strcmp(request->hdrs[i].key, "Content-Type") == 0) has_content_type = true;
    }
    if (!has_content_type) out.append("Content-Type: text/plain\r\n");
    // The whole size: a length cut to 32 bits would announce fewer bytes than are sent.
    out.append("Content-Length: " + std::to_string(body_size) + "\r\n");
  }
  out.append("\r\n");
  if (body != nullptr) out.append(body, body_size);
  return to_slice(out);
}

int kest_httpcli_request_is_valid(const kest_httpcli_request *request, const char **reason) {
  if (has_invalid_char(request->host, false) ||
      has_invalid_char(request->ssl_host_override, false)) {
    *reason = "host";
    return 0;
  }
  if (has_invalid_char(request->path, false)) {
    *reason = "path";
    return 0;
  }
  for (size_t i = 0; i < request->hdr_count; i++) {
    if (has_invalid_char(request->hdrs[i].key, false) ||
        has_invalid_char(request->hdrs[i].value, true)) {
      *reason = "header";
      return 0;
    }
  }
  return 1;
}
