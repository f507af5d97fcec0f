// Hooks that compiled module code calls; both return at once.

	.text
// __fentry__: called first thing in a traced function; no tracing here.
	.globl __fentry__
	.type __fentry__, @function
__fentry__:
	ret
	.size __fentry__, . - __fentry__

// __x86_return_thunk: every return of a module built with return thunks
// jumps here; it is a plain return (int3 stops straight-line speculation).
	.globl __x86_return_thunk
	.type __x86_return_thunk, @function
__x86_return_thunk:
	ret
	int3
	.size __x86_return_thunk, . - __x86_return_thunk

	.section .note.GNU-stack, "", @progbits
