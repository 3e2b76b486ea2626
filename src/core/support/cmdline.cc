/*
 * Parses argv against a list of registered options, writing results straight into variables the
 * caller owns, and builds the usage text from the same list. The parser is a small state machine:
 * zup_cmdline_parse hands each argument to the function in cl->state, which returns 1 to go on or
 * 0 to stop and may choose the handler of the next argument. normal_state recognises options,
 * value_state takes a value and extra_state passes positional text to the callback. Options and
 * the callback must be registered before parsing, because a lookup sees only what is in the list
 * at that moment.
 */
#include <kest/support/cmdline.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/support/string.h"

namespace {

enum arg_type { ARGTYPE_INT = 0, ARGTYPE_BOOL = 1, ARGTYPE_STRING = 2 };

}  // namespace

typedef struct zup_cmdline_arg {
  // Only the pointer is kept, so the name must outlive the parser.
  const char *name;
  const char *help;
  int type;
  // The type decides what this points to: an int for ARGTYPE_INT and ARGTYPE_BOOL, a char * for
  // ARGTYPE_STRING.
  void *value;
  struct zup_cmdline_arg *next;
} zup_cmdline_arg;

struct zup_cmdline {
  const char *description;
  zup_cmdline_arg *args;  // newest first
  const char *argv0;
  const char *extra_arg_name;
  const char *extra_arg_help;
  void (*extra_arg)(void *user_data, const char *arg);
  void *extra_arg_user_data;
  int (*state)(zup_cmdline *cl, char *arg);
  // The option whose value is being read; normal_state sets it before value_state can run.
  zup_cmdline_arg *cur_arg;
  int survive_failure;
};

namespace {

int normal_state(zup_cmdline *cl, char *arg);

// Callers return this result directly, so with survive_failure set the 0 travels up and ends the
// parse loop; otherwise the process exits with status 1, for a help request too.
int print_usage_and_die(zup_cmdline *cl) {
  char *usage = zup_cmdline_usage_string(cl, cl->argv0);
  fputs(usage, stderr);
  zup_free(usage);
  if (!cl->survive_failure) exit(1);
  return 0;
}

// The option called by the first len bytes of name, or NULL after reporting it.
zup_cmdline_arg *find_arg(zup_cmdline *cl, const char *name, size_t len) {
  for (zup_cmdline_arg *a = cl->args; a != nullptr; a = a->next) {
    // Comparing lengths first lets name run on past len: for "port=80" len is 4, which matches
    // "port" but not "po".
    if (strlen(a->name) == len && memcmp(a->name, name, len) == 0) return a;
  }
  fprintf(stderr, "Unknown argument: %.*s\n", static_cast<int>(len), name);
  return nullptr;
}

// Accepts exactly a whole number in base 0 that fits an int: no empty text, no
// trailing characters, nothing out of range.
bool parse_int(const char *text, int *out) {
  // strtol leaves errno alone on success, so an old ERANGE would otherwise look like an overflow.
  errno = 0;
  char *end = nullptr;
  long v = strtol(text, &end, 0);
  // Base 0 reads "0x10" as 16 and "010" as 8, while "12a" fails because end stops at the 'a'. The
  // INT_MIN and INT_MAX tests matter where long is wider than int.
  if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

int value_state(zup_cmdline *cl, char *arg) {
  ZUP_ASSERT(cl->cur_arg);
  zup_cmdline_arg *a = cl->cur_arg;
  switch (a->type) {
    case ARGTYPE_INT:
      // parse_int writes only on success, so bad text leaves the caller's variable as it was.
      if (!parse_int(arg, static_cast<int *>(a->value))) {
        fprintf(stderr, "expected integer, got '%s' for %s\n", arg, a->name);
        return print_usage_and_die(cl);
      }
      break;
    case ARGTYPE_BOOL:
      if (0 == strcmp(arg, "1") || 0 == strcmp(arg, "true")) {
        *static_cast<int *>(a->value) = 1;
      } else if (0 == strcmp(arg, "0") || 0 == strcmp(arg, "false")) {
        *static_cast<int *>(a->value) = 0;
      } else {
        fprintf(stderr, "expected boolean, got '%s' for %s\n", arg, a->name);
        return print_usage_and_die(cl);
      }
      break;
    // Stores a pointer into argv, not a copy, so the value lives as long as argv does and is not
    // the caller's to free.
    case ARGTYPE_STRING: *static_cast<char **>(a->value) = arg; break;
  }
  // Needed when the value was an argument of its own; after "--name=value" the state is already
  // normal_state.
  cl->state = normal_state;
  return 1;
}

int extra_state(zup_cmdline *cl, char *arg) {
  if (cl->extra_arg == nullptr) return print_usage_and_die(cl);
  cl->extra_arg(cl->extra_arg_user_data, arg);
  return 1;
}

int normal_state(zup_cmdline *cl, char *arg) {
  // Tested before the list is searched, so these spellings ask for the usage text even if an
  // option is called "help".
  if (0 == strcmp(arg, "-help") || 0 == strcmp(arg, "--help") || 0 == strcmp(arg, "-h")) {
    return print_usage_and_die(cl);
  }
  cl->cur_arg = nullptr;
  // A direct call that leaves the state alone, so options are still recognised after a positional
  // argument.
  if (arg[0] != '-') return extra_state(cl, arg);

  const char *rest = arg + 1;
  if (rest[0] == '-') {
    rest++;
    if (rest[0] == '\0') {
      // "--": everything after it is positional.
      cl->state = extra_state;
      return 1;
    }
  }
  // The prefix is tested before any lookup, so an option whose own name starts with "no-" cannot
  // be reached by that name.
  if (0 == strncmp(rest, "no-", 3)) {
    const char *name = rest + 3;
    zup_cmdline_arg *a = find_arg(cl, name, strlen(name));
    if (a == nullptr) return print_usage_and_die(cl);
    if (a->type != ARGTYPE_BOOL) {
      fprintf(stderr, "%s is not a flag argument\n", name);
      return print_usage_and_die(cl);
    }
    *static_cast<int *>(a->value) = 0;
    return 1;
  }
  // The first '=' separates name and value: "--define=a=b" gives "define" the value "a=b".
  const char *eq = strchr(rest, '=');
  if (eq != nullptr) {
    zup_cmdline_arg *a = find_arg(cl, rest, static_cast<size_t>(eq - rest));
    if (a == nullptr) return print_usage_and_die(cl);
    cl->cur_arg = a;
    return value_state(cl, const_cast<char *>(eq + 1));
  }
  zup_cmdline_arg *a = find_arg(cl, rest, strlen(rest));
  if (a == nullptr) return print_usage_and_die(cl);
  // A bare flag never takes the next argument: in "--verbose 0" the flag becomes 1 and "0" is
  // positional.
  if (a->type == ARGTYPE_BOOL) {
    *static_cast<int *>(a->value) = 1;
    return 1;
  }
  // The next argument becomes the value whatever it starts with, so "--offset -5" stores -5.
  cl->cur_arg = a;
  cl->state = value_state;
  return 1;
}

// Names must be unique, which the assertion checks against the whole list before the new option
// goes to its front.
void add_arg(zup_cmdline *cl, const char *name, const char *help, int type, void *value) {
  for (zup_cmdline_arg *a = cl->args; a != nullptr; a = a->next) {
    ZUP_ASSERT(0 != strcmp(a->name, name));
  }
  zup_cmdline_arg *a = static_cast<zup_cmdline_arg *>(zup_malloc(sizeof(zup_cmdline_arg)));
  a->name = name;
  a->help = help;
  a->type = type;
  a->value = value;
  a->next = cl->args;
  cl->args = a;
}

// The option pieces in registration order, which is the reverse of the list.
void add_usage_pieces(const zup_cmdline_arg *a, zup_strvec *s) {
  if (a == nullptr) return;
  add_usage_pieces(a->next, s);
  char *piece = nullptr;
  switch (a->type) {
    case ARGTYPE_INT: zup_asprintf(&piece, " [--%s=int]", a->name); break;
    case ARGTYPE_BOOL: zup_asprintf(&piece, " [--%s|--no-%s]", a->name, a->name); break;
    case ARGTYPE_STRING: zup_asprintf(&piece, " [--%s=string]", a->name); break;
  }
  ZUP_ASSERT(piece != nullptr);
  zup_strvec_add(s, piece);
}

}  // namespace

extern "C" {

zup_cmdline *zup_cmdline_create(const char *description) {
  zup_cmdline *cl = static_cast<zup_cmdline *>(zup_malloc(sizeof(zup_cmdline)));
  // Zeroing gives an empty list, no callback and survive_failure off, so a failure exits unless
  // the caller opts out.
  memset(cl, 0, sizeof(*cl));
  cl->description = description;
  cl->state = normal_state;
  return cl;
}

void zup_cmdline_set_survive_failure(zup_cmdline *cl) { cl->survive_failure = 1; }

// Frees the parser and its list nodes, but not the names, help texts or variables, which belong to
// the caller.
void zup_cmdline_destroy(zup_cmdline *cl) {
  while (cl->args != nullptr) {
    zup_cmdline_arg *a = cl->args;
    cl->args = a->next;
    zup_free(a);
  }
  zup_free(cl);
}

void zup_cmdline_add_int(zup_cmdline *cl, const char *name, const char *help, int *value) {
  add_arg(cl, name, help, ARGTYPE_INT, value);
}

void zup_cmdline_add_flag(zup_cmdline *cl, const char *name, const char *help, int *value) {
  add_arg(cl, name, help, ARGTYPE_BOOL, value);
}

void zup_cmdline_add_string(zup_cmdline *cl, const char *name, const char *help, char **value) {
  add_arg(cl, name, help, ARGTYPE_STRING, value);
}

void zup_cmdline_on_extra_arg(zup_cmdline *cl, const char *name, const char *help,
                              void (*on_extra_arg)(void *user_data, const char *arg),
                              void *user_data) {
  // There is room for one callback, so a second registration is refused.
  ZUP_ASSERT(!cl->extra_arg);
  ZUP_ASSERT(on_extra_arg);
  cl->extra_arg = on_extra_arg;
  cl->extra_arg_user_data = user_data;
  cl->extra_arg_name = name;
  cl->extra_arg_help = help;
}

// The result is a new string that the caller frees with zup_free, as print_usage_and_die does.
char *zup_cmdline_usage_string(zup_cmdline *cl, const char *argv0) {
  const char *name = argv0 == nullptr ? "" : argv0;
  // Only the last path component is shown: "/usr/bin/tool" prints as "tool".
  const char *slash = strrchr(name, '/');
  if (slash != nullptr) name = slash + 1;

  zup_strvec s;
  zup_strvec_init(&s);
  char *piece = nullptr;
  zup_asprintf(&piece, "Usage: %s", name);
  ZUP_ASSERT(piece != nullptr);
  zup_strvec_add(&s, piece);
  add_usage_pieces(cl->args, &s);
  if (cl->extra_arg != nullptr) {
    piece = nullptr;
    zup_asprintf(&piece, " [%s...]", cl->extra_arg_name == nullptr ? "(null)" : cl->extra_arg_name);
    ZUP_ASSERT(piece != nullptr);
    zup_strvec_add(&s, piece);
  }
  zup_strvec_add(&s, zup_strdup("\n"));
  char *usage = zup_strvec_flatten(&s, nullptr);
  zup_strvec_destroy(&s);
  return usage;
}

// Returns 0 at the first argument that fails; values stored and callbacks made for earlier
// arguments are not undone.
int zup_cmdline_parse(zup_cmdline *cl, int argc, char **argv) {
  ZUP_ASSERT(argc >= 1);
  cl->argv0 = argv[0];
  // Each parse starts afresh, even after one that stopped inside an option or "--".
  cl->state = normal_state;
  cl->cur_arg = nullptr;
  for (int i = 1; i < argc; i++) {
    if (!cl->state(cl, argv[i])) return 0;
  }
  return 1;
}

}  // extern "C"
