#ifndef KEST_CORE_SUPPORT_STACK_LOCKFREE_H
#define KEST_CORE_SUPPORT_STACK_LOCKFREE_H

#include <cstddef>
#include <cstdint>

/* A stack of small indices that threads push and pop without a lock. Index i stands for
   slot i of an array the user owns; an index must not be pushed while it is on the
   stack.

   Every word is {index: bits 0-15, pad: bits 16-31, aba_ctr: bits 32-63}. In the head,
   index is the top entry and aba_ctr that entry's push count; in an entry's link word,
   index is the entry below it and aba_ctr its own push count. */
typedef struct zup_stack_lockfree {
  uint64_t *entries; /* one link word per index, 8-byte aligned */
  /* 8-byte aligned for the 64-bit compare-and-swap: after a 4-byte pointer on 32-bit x86
     a plain uint64_t would sit at offset 4. */
  alignas(8) uint64_t head;
} zup_stack_lockfree;

/* "none": the head of an empty stack, the link of the bottom entry. */
constexpr uint16_t INVALID_ENTRY_INDEX = 0xffff;

/* An empty stack for the indices 0 .. entries-1 (entries < INVALID_ENTRY_INDEX). */
zup_stack_lockfree *zup_stack_lockfree_create(size_t entries);
void zup_stack_lockfree_destroy(zup_stack_lockfree *stack);
/* Returns 1 when the stack was empty just before this push, else 0. */
int zup_stack_lockfree_push(zup_stack_lockfree *stack, int entry);
/* The top index, or -1 when the stack is empty. */
int zup_stack_lockfree_pop(zup_stack_lockfree *stack);

#endif
