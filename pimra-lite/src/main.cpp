// pimra-lite: one one-column CSV text in, one line-plot image out.
#include "main/heap_policy.h"
#include "main/run.h"

int main(int argc, char** argv) {
  pimra::restart_with_huge_page_malloc(argv);
  pimra::keep_freed_memory_for_reuse();
  return pimra::renderer_main(argc, argv);
}
