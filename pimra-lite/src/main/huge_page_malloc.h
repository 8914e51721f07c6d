// Large heap blocks in transparent huge pages. The GPU driver allocates its buffers (the
// points, the image) with malloc and zeroes them; faulting such a block in 4 KiB pages costs
// far more than using it, on virtual machines most of all. glibc puts its large blocks in huge
// pages when its tunable glibc.malloc.hugetlb is 1, but reads tunables only when a process
// starts: so the program starts itself again, once, with that tunable added.
#pragma once

namespace pimra {

//! Re-executes the program (same arguments, descriptors and process) with
//! glibc.malloc.hugetlb=1 added to GLIBC_TUNABLES, unless that tunable is set already (by an
//! earlier start or by the caller). Returns only when no re-execution took place.
void restart_with_huge_page_malloc(char** argv);

}  // namespace pimra
