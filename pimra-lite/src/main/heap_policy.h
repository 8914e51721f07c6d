// How the renderer's heap is set up. Fresh memory is what costs most in a run: the kernel
// faults in and zeroes every new page, and the GPU driver's buffers (the points, the image)
// and our copy of the input are large. So large blocks come in transparent huge pages, and
// memory given back stays in the heap, where the next large block reuses it as it is.
#pragma once

namespace pimra {

//! glibc puts its large blocks in huge pages when its tunable glibc.malloc.hugetlb is 1, but
//! reads tunables only when a process starts: this re-executes the program (same arguments,
//! descriptors and process) with glibc.malloc.hugetlb=1 added to GLIBC_TUNABLES, unless that
//! tunable is set already (by an earlier start or by the caller). Returns only when no
//! re-execution took place.
void restart_with_huge_page_malloc(char** argv);

//! Serves every block from the heap and never trims it, so that a large block that is freed
//! (the input's text once parsed) is reused by the next (the driver's copy of the points)
//! instead of going back to the system and coming again as fresh pages. A short-lived process
//! can afford to hold on to its peak.
void keep_freed_memory_for_reuse();

}  // namespace pimra
