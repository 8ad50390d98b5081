/* Test-only preload library: answers the disk requests that no device on a
 * build machine answers as a real disk would.
 *
 *   DRAVELIN_TEST_GEOMETRY "heads/sectors/cylinders/start": the geometry
 *       request (HDIO_GETGEO) gets these values, cut to the record's field
 *       widths as the kernel's assignments cut them.
 *   DRAVELIN_TEST_SECTORS N: the size request (BLKGETSIZE64) gets N sectors
 *       of 512 bytes.
 *   DRAVELIN_TEST_DRIVER sd, nvme, virtio or mmc: with DRAVELIN_TEST_SECTORS
 *       and without DRAVELIN_TEST_GEOMETRY, the geometry request gets what
 *       that driver makes up for a disk of that size.
 *   DRAVELIN_TEST_START N: with DRAVELIN_TEST_DRIVER, the device is a
 *       partition that starts at sector N of its disk.
 *   DRAVELIN_TEST_SECTOR_SIZE N: the sector size request (BLKSSZGET) gets
 *       N bytes.
 *
 * A request that none of them answers goes to the C library, and a plain
 * file refuses it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

/* The SCSI disk driver's standard mapping: at most 1024 cylinders and 62
 * sectors per track, found by growing heads, then sectors. */
static int scsi_setsize(unsigned long long capacity, unsigned long long* cylinders,
                        unsigned long long* heads, unsigned long long* sectors) {
    unsigned long long c = 1024, s = 62, temp = c * s;
    unsigned long long h = capacity / temp;
    if (capacity % temp != 0) {
        h++;
        temp = c * h;
        s = capacity / temp;
        if (capacity % temp != 0) {
            s++;
            temp = h * s;
            c = capacity / temp;
        }
    }
    *cylinders = c;
    *heads = h;
    *sectors = s;
    return c == 0 ? -1 : 0;
}

/* What each driver reports for a whole disk of the given size (the disk
 * holds no partition table the sd driver could take a geometry from). */
static int driver_geometry(const char* driver, unsigned long long capacity,
                           struct hd_geometry* record) {
    unsigned long long heads, sectors, cylinders;
    if (strcmp(driver, "sd") == 0) {
        unsigned long long limited = capacity < (1ULL << 32) ? capacity : (1ULL << 32);
        if (scsi_setsize(limited, &cylinders, &heads, &sectors) != 0 || heads > 255 ||
            sectors > 63) {
            if ((capacity >> 11) > 65534) {
                heads = 255;
                sectors = 63;
            } else {
                heads = 64;
                sectors = 32;
            }
            /* Clamped, not wrapped. */
            cylinders = capacity > 65535ULL * 63 * 255 ? 65535 : capacity / (heads * sectors);
        }
    } else if (strcmp(driver, "nvme") == 0 || strcmp(driver, "virtio") == 0) {
        heads = 64;
        sectors = 32;
        cylinders = capacity >> 11;
    } else if (strcmp(driver, "mmc") == 0) {
        heads = 4;
        sectors = 16;
        cylinders = capacity / (4 * 16);
    } else {
        return -1;
    }
    record->heads = (unsigned char)heads;
    record->sectors = (unsigned char)sectors;
    record->cylinders = (unsigned short)cylinders; /* the 16-bit field wraps */
    record->start = 0;
    return 0;
}

/* The number in the variable, or -1 when it is unset or no number. */
static int number_in(const char* name, unsigned long long* value) {
    const char* text = getenv(name);
    char* end = NULL;
    if (text == NULL) {
        return -1;
    }
    errno = 0;
    *value = strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' ? 0 : -1;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);

    const char* geometry = getenv("DRAVELIN_TEST_GEOMETRY");
    const char* driver = getenv("DRAVELIN_TEST_DRIVER");
    unsigned long long capacity = 0;
    int sized = number_in("DRAVELIN_TEST_SECTORS", &capacity) == 0;
    unsigned long long sector_size = 0;
    unsigned long long start = 0;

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
    if (request == HDIO_GETGEO && driver != NULL && sized) {
        if (argument == NULL || driver_geometry(driver, capacity, argument) != 0) {
            errno = EINVAL;
            return -1;
        }
        if (number_in("DRAVELIN_TEST_START", &start) == 0) {
            ((struct hd_geometry*)argument)->start = (unsigned long)start;
        }
        return 0;
    }
    if (request == BLKSSZGET && number_in("DRAVELIN_TEST_SECTOR_SIZE", &sector_size) == 0) {
        if (argument == NULL || sector_size > INT32_MAX) {
            errno = EINVAL;
            return -1;
        }
        *(int*)argument = (int)sector_size;
        return 0;
    }
    if (request == BLKGETSIZE64 && sized) {
        if (argument == NULL || capacity > UINT64_MAX / 512) {
            errno = EINVAL;
            return -1;
        }
        *(uint64_t*)argument = (uint64_t)capacity * 512;
        return 0;
    }

    ioctl_fn real_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    if (real_ioctl == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real_ioctl(fd, request, argument);
}
