/* A small program over the public API: draws the pages of one PDF file over
 * (or under) the pages of another.
 *
 *   overlay_example BACKGROUND FOREGROUND OUTPUT [--underlay]
 */
#include <stdio.h>
#include <string.h>

#include "vellix.h"

int main(int argc, char** argv)
{
    if (argc != 4 && !(argc == 5 && strcmp(argv[4], "--underlay") == 0)) {
        fprintf(stderr, "usage: %s BACKGROUND FOREGROUND OUTPUT [--underlay]\n", argv[0]);
        return 2;
    }
    int mode = argc == 5 ? 1 : 0;
    if (!vellix_merge(argv[1], argv[2], argv[3], mode)) {
        fprintf(stderr, "%s: %s\n", argv[0], vellix_last_error());
        return 1;
    }
    printf("wrote %s\n", argv[3]);
    return 0;
}
