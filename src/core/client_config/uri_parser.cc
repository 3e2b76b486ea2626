#include "src/core/client_config/uri_parser.h"

#include <string.h>

#include <string>
#include <string_view>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

namespace {

// Where and in which part the text went wrong.
struct UriError {
  const char *part;  // "scheme", "query" or "fragment"
  size_t pos;
};

// Byte ranges of a parsed text; the caller copies them out.
struct UriParts {
  std::string_view scheme, authority, path, query, fragment;
};

constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr bool IsSchemeChar(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
}

// Characters a query or fragment holds one by one: unreserved, sub-delims, '/' and '?'.
// ':' and '@' are left out on purpose, so they end the part.
constexpr bool IsQueryChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '/':
    case '?': return true;
    default: return false;
  }
}

// Scans a query or fragment from *pos. Stops at the first character the part may not
// hold and returns true; returns false with *pos at a '%' not followed by two hex
// digits.
bool ScanQueryOrFragment(std::string_view text, size_t *pos) {
  size_t i = *pos;
  while (i < text.size()) {
    char c = text[i];
    if (IsQueryChar(c)) {
      ++i;
    } else if (c == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        *pos = i;
        return false;
      }
      i += 3;
    } else {
      break;
    }
  }
  *pos = i;
  return true;
}

// The whole grammar, without side effects.
bool SplitUri(std::string_view text, UriParts *out, UriError *err) {
  size_t i = 0;
  while (i < text.size() && text[i] != ':') {
    bool ok = i == 0 ? IsAlpha(text[i]) : IsSchemeChar(text[i]);
    if (!ok) break;
    ++i;
  }
  if (i == text.size() || text[i] != ':') {
    *err = {"scheme", i};
    return false;
  }
  out->scheme = text.substr(0, i);
  ++i;

  if (text.substr(i, 2) == "//") {
    i += 2;
    size_t end = text.find_first_of("/?#", i);
    if (end == std::string_view::npos) end = text.size();
    out->authority = text.substr(i, end - i);
    i = end;
  }

  size_t path_end = text.find_first_of("?#", i);
  if (path_end == std::string_view::npos) path_end = text.size();
  out->path = text.substr(i, path_end - i);
  i = path_end;

  if (i < text.size() && text[i] == '?') {
    size_t begin = ++i;
    if (!ScanQueryOrFragment(text, &i)) {
      *err = {"query", i};
      return false;
    }
    if (i != text.size() && text[i] != '#') {
      *err = {"query", i};
      return false;
    }
    out->query = text.substr(begin, i - begin);
  }

  if (i < text.size() && text[i] == '#') {
    size_t begin = ++i;
    if (!ScanQueryOrFragment(text, &i)) {
      // The fragment's caret stands one past the '%' that failed.
      *err = {"fragment", i + 1};
      return false;
    }
    if (i != text.size()) {
      *err = {"fragment", i};
      return false;
    }
    out->fragment = text.substr(begin, i - begin);
  }
  return true;
}

void LogBadUri(const char *text, const UriError &err) {
  std::string prefix = std::string("bad uri.") + err.part + ": '";
  zup_log(ZUP_ERROR, "%s%s'", prefix.c_str(), text);
  std::string blanks(prefix.size() + err.pos, ' ');
  zup_log(ZUP_ERROR, "%s^ here", blanks.c_str());
}

char *CopyPart(std::string_view part) {
  char *s = static_cast<char *>(zup_malloc(part.size() + 1));
  // An absent part has no data pointer at all.
  if (!part.empty()) memcpy(s, part.data(), part.size());
  s[part.size()] = '\0';
  return s;
}

}  // namespace

kest_uri *kest_uri_parse(const char *text, int suppress_errors) {
  UriParts parts;
  UriError err{};
  if (!SplitUri(text, &parts, &err)) {
    if (!suppress_errors) LogBadUri(text, err);
    return nullptr;
  }
  kest_uri *uri = static_cast<kest_uri *>(zup_malloc(sizeof(kest_uri)));
  uri->scheme = CopyPart(parts.scheme);
  uri->authority = CopyPart(parts.authority);
  uri->path = CopyPart(parts.path);
  uri->query = CopyPart(parts.query);
  uri->fragment = CopyPart(parts.fragment);
  return uri;
}

void kest_uri_destroy(kest_uri *uri) {
  if (uri == nullptr) return;
  zup_free(uri->scheme);
  zup_free(uri->authority);
  zup_free(uri->path);
  zup_free(uri->query);
  zup_free(uri->fragment);
  zup_free(uri);
}
