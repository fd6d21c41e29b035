// Primitive seam, selection: each header of primitives/ declares its primitives once and includes
// the bodies of the build being compiled, primitives/real/ (PTX through CuTe or inline asm) or
// primitives/emulated/ (calls into emu/), as `#include DAPPLE_PRIMITIVE_BODY(name.h)`.
#pragma once

#define DAPPLE_PRIMITIVE_PATH_(path) #path

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
#define DAPPLE_PRIMITIVE_BODY(header) DAPPLE_PRIMITIVE_PATH_(primitives/emulated/header)
#else
#define DAPPLE_PRIMITIVE_BODY(header) DAPPLE_PRIMITIVE_PATH_(primitives/real/header)
#endif
