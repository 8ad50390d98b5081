/* Test-only launcher of a dravelin built for another architecture.  The
 * test bed puts it in a sandbox in the tool's place, beside the foreign
 * binary (dravelin-guest) and the emulator's command (emulator, one argument
 * a line), so that every way a test starts the tool, a shell's "$0"
 * included, goes through the emulator.  It is static: the host's ld.so
 * never starts for it, and so never complains about the guest's preload
 * library in LD_PRELOAD.  It hands that library to the guest with qemu's -E
 * and starts qemu without it, so the tests keep LD_PRELOAD on the tool's
 * command as they do for a native tool.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { MAX_EMULATOR_ARGS = 32 };

static void fail(const char* what, const char* path) {
    fprintf(stderr, "emulator_launcher: %s %s: %s\n", what, path, strerror(errno));
    exit(127);
}

int main(int argc, char** argv) {
    static char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        fail("cannot read", "/proc/self/exe");
    }
    self[length] = '\0';
    char* slash = strrchr(self, '/');
    if (slash == NULL) {
        errno = EINVAL;
        fail("no directory in", self);
    }
    slash[1] = '\0';

    static char command_path[4096 + 16];
    static char guest[4096 + 16];
    snprintf(command_path, sizeof command_path, "%semulator", self);
    snprintf(guest, sizeof guest, "%sdravelin-guest", self);

    static char command[8192];
    FILE* file = fopen(command_path, "r");
    if (file == NULL) {
        fail("cannot open", command_path);
    }
    size_t size = fread(command, 1, sizeof command - 1, file);
    if (ferror(file) || fclose(file) != 0) {
        fail("cannot read", command_path);
    }
    command[size] = '\0';

    /* The emulator's words, -E LD_PRELOAD=..., -0 argv[0], the guest, the
     * tool's arguments, and the terminating null. */
    char** args = calloc((size_t)argc + MAX_EMULATOR_ARGS + 6, sizeof *args);
    if (args == NULL) {
        fail("no memory for", "the arguments");
    }
    int count = 0;
    for (char* word = strtok(command, "\n"); word != NULL; word = strtok(NULL, "\n")) {
        if (count == MAX_EMULATOR_ARGS) {
            errno = E2BIG;
            fail("too many words in", command_path);
        }
        args[count++] = word;
    }
    if (count == 0) {
        errno = EINVAL;
        fail("no emulator in", command_path);
    }
    static char preload[8192];
    const char* library = getenv("LD_PRELOAD");
    if (library != NULL) {
        snprintf(preload, sizeof preload, "LD_PRELOAD=%s", library);
        args[count++] = "-E";
        args[count++] = preload;
        if (unsetenv("LD_PRELOAD") != 0) {
            fail("cannot unset", "LD_PRELOAD");
        }
    }
    args[count++] = "-0";
    args[count++] = argc > 0 ? argv[0] : guest;
    args[count++] = guest;
    for (int i = 1; i < argc; ++i) {
        args[count++] = argv[i];
    }
    args[count] = NULL;
    execvp(args[0], args);
    fail("cannot start", args[0]);
    return 127;
}
