// How the process's heap treats memory it is given back. A conversion allocates and frees
// tile, strip and decode buffers of the same few sizes thousands of times a second; left
// to its defaults the C library returns each large freed block to the kernel at once, and
// every page of the next buffer of that size is faulted in and zeroed again by the kernel.
#pragma once

namespace vd_platform {

// Keeps freed blocks of up to 16 MiB in the heap for the next allocation of their size,
// and gives memory back to the kernel only when more than 16 MiB lies free at the top of a
// heap. Called once, at the start of a program that converts, before its threads start.
void keepFreedMemoryForReuse();

}  // namespace vd_platform
