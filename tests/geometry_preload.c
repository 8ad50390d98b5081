/* Test-only preload library: answers the disk geometry request, which no
 * device on a build machine answers, with the geometry that the test sets in
 * DRAVELIN_TEST_GEOMETRY as "heads/sectors/cylinders/start".  Without that
 * variable every request goes to the C library, and a plain file refuses it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/hdreg.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);

    const char* geometry = getenv("DRAVELIN_TEST_GEOMETRY");
    if (request == HDIO_GETGEO && geometry != NULL) {
        unsigned heads = 0, sectors = 0, cylinders = 0;
        unsigned long start = 0;
        if (sscanf(geometry, "%u/%u/%u/%lu", &heads, &sectors, &cylinders, &start) != 4 ||
            argument == NULL) {
            errno = EINVAL;
            return -1;
        }
        struct hd_geometry* record = argument;
        record->heads = (unsigned char)heads;
        record->sectors = (unsigned char)sectors;
        record->cylinders = (unsigned short)cylinders;
        record->start = start;
        return 0;
    }

    ioctl_fn real_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    if (real_ioctl == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real_ioctl(fd, request, argument);
}
