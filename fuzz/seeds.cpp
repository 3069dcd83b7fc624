// Writes the seeds of fuzz targets: fuzz_seeds SOURCE_DIR TARGET FOLDER.
#include "fuzz/harness/common.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 4)
    {
        fprintf(stderr, "usage: fuzz_seeds SOURCE_DIR TARGET FOLDER\n");
        return 2;
    }
    size_t n = uacfuzz::WriteSeeds(argv[2], argv[3], argv[1]);
    printf("%zu seeds of %s in %s\n", n, argv[2], argv[3]);
    return n ? 0 : 1;
}
