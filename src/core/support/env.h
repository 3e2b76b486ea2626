#ifndef KEST_CORE_SUPPORT_ENV_H
#define KEST_CORE_SUPPORT_ENV_H

/* The variable's value in a new text (free with zup_free), or NULL when it is not set.
   A variable set to the empty text counts as not set. */
char *zup_getenv(const char *name);

/* Sets the variable, replacing any value. */
void zup_setenv(const char *name, const char *value);

#endif
