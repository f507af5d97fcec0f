#pragma once
// Forced into every image-flavour translation unit. The image is one static
// position-independent program: every symbol, declared or defined, resolves
// inside it, so none may be reached through the GOT (which would need dynamic
// relocations that nothing applies).
#ifndef __ASSEMBLER__
#pragma GCC visibility push(hidden)
#endif
