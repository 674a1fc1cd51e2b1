// How the process takes memory while it reads large inputs. Fresh memory reaches a process one
// 4 KiB page fault at a time, and under virtualisation a fault can cost microseconds: reading
// a large log faults in more pages than it parses bytes. These settings trade memory held for
// fewer faults, for the rest of the process, so only a command that knows its input is large
// chooses them.
#pragma once

#include <cstddef>

namespace wendry {

// Ask from now on for large pages (512 times fewer faults) under the big buffers that readers
// and parsers keep from line to line; see AdviseLargePages.
void PreferLargePages();

// Ask for large pages under the whole large pages inside [`p`, `p` + `size`) when
// PreferLargePages was called; advice only, nothing otherwise.
void AdviseLargePages(void* p, size_t size);

// Give the system back the memory of the whole pages inside [`p` + `keep`, `p` + `size`), rounded
// to large pages, which read as zeros when touched again: a buffer kept from line to line need
// not hold on to what one long line faulted in.
void ReleasePagesAfter(void* p, size_t size, size_t keep);

// Let all threads allocate from at most `heaps` heaps. The C library otherwise makes up to
// eight per core as threads contend, and each keeps what its threads freed: a service with
// many threads then holds far more memory than it uses, for little gain in speed.
void ShareHeaps(int heaps);

// Give every block of `bytes` or more a mapping of its own, handed back to the system when it
// is freed. Without this the C library raises that size to the largest block freed so far, and
// the copies of one long line stay in a thread's heap, freed but held, for the rest of the run.
void MapLargeBlocks(size_t bytes);

// Grow the heap in one step by `bytes` (at most 1 GiB of it) and `extra` more, marked for
// large pages; from then on large blocks come from the heap rather than mappings of their
// own, the heap is not trimmed back, and threads share it rather than each growing an arena.
// Does nothing when the heap's free top already holds that much.
void ReserveHeap(size_t bytes, size_t extra);

}  // namespace wendry
