/* A program outside the project that uses the installed library: built by
 * install_test.cmake once through find_package(vellix CONFIG) and once
 * through pkg-config.  It is plain C, so it also shows that the installed
 * header compiles as C.
 *
 *   install_test MISSING_PATH   (a path that does not exist)
 *
 * Prints "ok" and the header's version, and exits 0, when every call
 * answered as documented and the version macros agree. */
#include <stdio.h>
#include <string.h>

#include <vellix.h>

static int failures = 0;

static void expect_message(const char* what, int result, const char* want)
{
    const char* got = vellix_last_error();
    if (result != 0 || got == NULL || strcmp(got, want) != 0) {
        fprintf(stderr, "%s: result %d, message \"%s\", want 0 and \"%s\"\n", what, result,
                got ? got : "(null)", want);
        ++failures;
    }
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: install_test MISSING_PATH\n");
        return 2;
    }
    const char* missing = argv[1];
    char want[1024];
    snprintf(want, sizeof want, "cannot open %s", missing);

    if (vellix_init() != 1 || strcmp(vellix_last_error(), "") != 0) {
        fprintf(stderr, "vellix_init did not leave an empty error text\n");
        ++failures;
    }
    expect_message("vellix_merge", vellix_merge(missing, missing, "out.pdf", 0), want);
    expect_message("vellix_stamp mode 2", vellix_stamp(missing, missing, "out.pdf", 2),
                   "invalid mode 2: must be 0 (foreground on top) or 1 (underlay)");
    expect_message("vellix_merge_opacity",
                   vellix_merge_opacity(missing, missing, "out.pdf", 1, 0.5f), want);
    expect_message("vellix_merge NULL", vellix_merge(NULL, missing, "out.pdf", 0),
                   "NULL path argument");
    vellix_cleanup();
    if (strcmp(vellix_last_error(), "") != 0) {
        fprintf(stderr, "vellix_cleanup did not clear the error text\n");
        ++failures;
    }
    char version[64];
    snprintf(version, sizeof version, "%d.%d.%d", VELLIX_VERSION_MAJOR, VELLIX_VERSION_MINOR,
             VELLIX_VERSION_PATCH);
    if (strcmp(version, VELLIX_VERSION_STRING) != 0) {
        fprintf(stderr, "version macros %s and \"%s\" disagree\n", version, VELLIX_VERSION_STRING);
        ++failures;
    }
    if (failures)
        return 1;
    printf("ok %s\n", VELLIX_VERSION_STRING);
    return 0;
}
