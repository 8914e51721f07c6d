// pimra-lite: one one-column CSV text in, one line-plot image out.
#include "main/run.h"

int main(int argc, char** argv) { return pimra::renderer_main(argc, argv); }
