#include "platform/memory.h"

#include <cstdlib>  // says which C library this is

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vd_platform {

void keepFreedMemoryForReuse() {
#if defined(__GLIBC__)
    // Blocks below the mapping threshold come from the heap (and its per-thread arenas) and
    // go back there when freed: tiles, decoded tiles and their planes, strip buffers. Larger
    // ones (rows of a very wide image, parts of a large decode) are mapped on their own and
    // returned at once, so they never pin a thread's heap. Each heap keeps up to 16 MiB free
    // at its top for the next tiles before it gives memory back. Setting the trim threshold
    // also stops the library from raising the mapping threshold as blocks are freed.
    mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
#endif
}

}  // namespace vd_platform
