#include "src/core/transport/static_metadata.h"

kest_mdstr kest_static_mdstr_table[KEST_STATIC_MDSTR_COUNT];
kest_mdelem kest_static_mdelem_table[KEST_STATIC_MDELEM_COUNT];

const char *const kest_static_metadata_strings[KEST_STATIC_MDSTR_COUNT] = {
    "0",                               // 0
    "1",                               // 1
    "2",                               // 2
    "200",                             // 3
    "204",                             // 4
    "206",                             // 5
    "304",                             // 6
    "400",                             // 7
    "404",                             // 8
    "500",                             // 9
    "accept",                          // 10
    "accept-charset",                  // 11
    "accept-encoding",                 // 12
    "accept-language",                 // 13
    "accept-ranges",                   // 14
    "access-control-allow-origin",     // 15
    "age",                             // 16
    "allow",                           // 17
    "application/kest",                // 18
    ":authority",                      // 19
    "authorization",                   // 20
    "cache-control",                   // 21
    "stalvo",                          // 22
    "stalvo-bin",                      // 23
    "content-disposition",             // 24
    "content-encoding",                // 25
    "content-language",                // 26
    "content-length",                  // 27
    "content-location",                // 28
    "content-range",                   // 29
    "content-type",                    // 30
    "cookie",                          // 31
    "date",                            // 32
    "deflate",                         // 33
    "deflate,gzip",                    // 34
    "",                                // 35
    "etag",                            // 36
    "expect",                          // 37
    "expires",                         // 38
    "from",                            // 39
    "GET",                             // 40
    "kest",                            // 41
    "kest-accept-encoding",            // 42
    "kest-encoding",                   // 43
    "kest-internal-encoding-request",  // 44
    "kest-message",                    // 45
    "kest-status",                     // 46
    "kest-timeout",                    // 47
    "gzip",                            // 48
    "gzip, deflate",                   // 49
    "host",                            // 50
    "http",                            // 51
    "https",                           // 52
    "identity",                        // 53
    "identity,deflate",                // 54
    "identity,deflate,gzip",           // 55
    "identity,gzip",                   // 56
    "if-match",                        // 57
    "if-modified-since",               // 58
    "if-none-match",                   // 59
    "if-range",                        // 60
    "if-unmodified-since",             // 61
    "last-modified",                   // 62
    "link",                            // 63
    "location",                        // 64
    "max-forwards",                    // 65
    ":method",                         // 66
    ":path",                           // 67
    "POST",                            // 68
    "proxy-authenticate",              // 69
    "proxy-authorization",             // 70
    "range",                           // 71
    "referer",                         // 72
    "refresh",                         // 73
    "retry-after",                     // 74
    ":scheme",                         // 75
    "server",                          // 76
    "set-cookie",                      // 77
    "/",                               // 78
    "/index.html",                     // 79
    ":status",                         // 80
    "strict-transport-security",       // 81
    "te",                              // 82
    "trailers",                        // 83
    "transfer-encoding",               // 84
    "user-agent",                      // 85
    "vary",                            // 86
    "via",                             // 87
    "www-authenticate",                // 88
};

const uint8_t kest_static_metadata_elem_indices[KEST_STATIC_MDELEM_COUNT * 2] = {
    11, 35,  // 0: accept-charset: (empty)
    10, 35,  // 1: accept: (empty)
    12, 35,  // 2: accept-encoding: (empty)
    12, 49,  // 3: accept-encoding: gzip, deflate
    13, 35,  // 4: accept-language: (empty)
    14, 35,  // 5: accept-ranges: (empty)
    15, 35,  // 6: access-control-allow-origin: (empty)
    16, 35,  // 7: age: (empty)
    17, 35,  // 8: allow: (empty)
    19, 35,  // 9: :authority: (empty)
    20, 35,  // 10: authorization: (empty)
    21, 35,  // 11: cache-control: (empty)
    24, 35,  // 12: content-disposition: (empty)
    25, 35,  // 13: content-encoding: (empty)
    26, 35,  // 14: content-language: (empty)
    27, 35,  // 15: content-length: (empty)
    28, 35,  // 16: content-location: (empty)
    29, 35,  // 17: content-range: (empty)
    30, 18,  // 18: content-type: application/kest
    30, 35,  // 19: content-type: (empty)
    31, 35,  // 20: cookie: (empty)
    32, 35,  // 21: date: (empty)
    36, 35,  // 22: etag: (empty)
    37, 35,  // 23: expect: (empty)
    38, 35,  // 24: expires: (empty)
    39, 35,  // 25: from: (empty)
    42, 33,  // 26: kest-accept-encoding: deflate
    42, 34,  // 27: kest-accept-encoding: deflate,gzip
    42, 48,  // 28: kest-accept-encoding: gzip
    42, 53,  // 29: kest-accept-encoding: identity
    42, 54,  // 30: kest-accept-encoding: identity,deflate
    42, 55,  // 31: kest-accept-encoding: identity,deflate,gzip
    42, 56,  // 32: kest-accept-encoding: identity,gzip
    43, 33,  // 33: kest-encoding: deflate
    43, 48,  // 34: kest-encoding: gzip
    43, 53,  // 35: kest-encoding: identity
    46, 0,   // 36: kest-status: 0
    46, 1,   // 37: kest-status: 1
    46, 2,   // 38: kest-status: 2
    50, 35,  // 39: host: (empty)
    57, 35,  // 40: if-match: (empty)
    58, 35,  // 41: if-modified-since: (empty)
    59, 35,  // 42: if-none-match: (empty)
    60, 35,  // 43: if-range: (empty)
    61, 35,  // 44: if-unmodified-since: (empty)
    62, 35,  // 45: last-modified: (empty)
    63, 35,  // 46: link: (empty)
    64, 35,  // 47: location: (empty)
    65, 35,  // 48: max-forwards: (empty)
    66, 40,  // 49: :method: GET
    66, 68,  // 50: :method: POST
    67, 78,  // 51: :path: /
    67, 79,  // 52: :path: /index.html
    69, 35,  // 53: proxy-authenticate: (empty)
    70, 35,  // 54: proxy-authorization: (empty)
    71, 35,  // 55: range: (empty)
    72, 35,  // 56: referer: (empty)
    73, 35,  // 57: refresh: (empty)
    74, 35,  // 58: retry-after: (empty)
    75, 41,  // 59: :scheme: kest
    75, 51,  // 60: :scheme: http
    75, 52,  // 61: :scheme: https
    76, 35,  // 62: server: (empty)
    77, 35,  // 63: set-cookie: (empty)
    80, 3,   // 64: :status: 200
    80, 4,   // 65: :status: 204
    80, 5,   // 66: :status: 206
    80, 6,   // 67: :status: 304
    80, 7,   // 68: :status: 400
    80, 8,   // 69: :status: 404
    80, 9,   // 70: :status: 500
    81, 35,  // 71: strict-transport-security: (empty)
    82, 83,  // 72: te: trailers
    84, 35,  // 73: transfer-encoding: (empty)
    85, 35,  // 74: user-agent: (empty)
    86, 35,  // 75: vary: (empty)
    87, 35,  // 76: via: (empty)
    88, 35,  // 77: www-authenticate: (empty)
};

const uintptr_t kest_static_mdelem_user_data[KEST_STATIC_MDELEM_COUNT] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    3, 7, 5, 2, 4, 8, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

const uint8_t kest_static_accept_encoding_metadata[KEST_STATIC_ACCEPT_ENCODING_COUNT] = {
    0, 29, 26, 30, 28, 32, 27, 31};
