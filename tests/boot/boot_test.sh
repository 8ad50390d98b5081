#!/usr/bin/env bash
# The boot test: the plan of dravelin, applied by dravelin-apply from an
# installer machine, must boot under SeaBIOS.
#
#   boot_test.sh setup WORK DRAVELIN DRAVELIN_APPLY HELPER_DIR
#       Assembles the boot sector and makes the installer's initramfs in
#       WORK from the programs DRAVELIN and DRAVELIN_APPLY of the build,
#       the wrapper apply/sfdisk (installed in HELPER_DIR, where
#       dravelin-apply looks for it), and this machine's packages.
#   boot_test.sh case WORK NAME edd|noedd DISK...
#       One case: each DISK is ROLE:CONTROLLER:SIZE, ROLE target (one of
#       them) or other, CONTROLLER ide, ide1 (the second device of the
#       first IDE channel), ahci, virtio-blk, virtio-scsi or nvme, SIZE as
#       truncate takes it.  The installer machine plans the target, applies
#       the plan, makes the file system and writes the boot sector and the
#       markers; then SeaBIOS boots the target with syslinux's MBR and the
#       boot sector must say PASS; then, the negative control, with the
#       BPB's heads minus 1 it must say FAIL.
#
# For a run by hand: DRAVELIN_BOOT_KEEP=1 keeps a passed case's disks and
# logs in WORK/cases/NAME (a failed case's are always kept),
# DRAVELIN_BOOT_MEGABYTES asks for another partition size, and
# DRAVELIN_BOOT_INSTALL_LIMIT and DRAVELIN_BOOT_LIMIT set the installer's
# and each boot's time limit in seconds.
#
# It exits 77 (skipped) where qemu, SeaBIOS, nasm, syslinux's MBR,
# busybox or a kernel with its modules is missing; with
# DRAVELIN_TEST_NO_SKIP=1 that is a failure (1).  No more machines run at
# once than there are processors: each case waits for one of nproc slots.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
# The time limits of one machine, in seconds: generous for a loaded CI
# machine, where TCG may take several times its usual 12 s.
install_limit=${DRAVELIN_BOOT_INSTALL_LIMIT:-400}
boot_limit=${DRAVELIN_BOOT_LIMIT:-120}
mbr=/usr/lib/syslinux/mbr/mbr.bin

skip() {
    echo "skipped: $*"
    [[ ${DRAVELIN_TEST_NO_SKIP:-} != 1 ]] || exit 1
    exit 77
}
die() {
    echo "boot test: $*" >&2
    exit 1
}

# The newest installed kernel that has its modules.
find_kernel() {
    local images=(/boot/vmlinuz-*) version
    [[ -e ${images[0]} ]] || return 1
    for version in $(printf '%s\n' "${images[@]#/boot/vmlinuz-}" | sort -V -r); do
        local image=/boot/vmlinuz-$version
        if [[ -r $image && -f /lib/modules/$version/modules.dep ]]; then
            echo "$version"
            return 0
        fi
    done
    return 1
}

# The programs and files both steps need, or a skip that names the missing.
check_tools() {
    local tool
    for tool in qemu-system-x86_64 nasm busybox mkfs.fat sfdisk cpio modinfo /usr/bin/stat \
                /usr/bin/readlink /usr/bin/env; do
        command -v "$tool" >/dev/null ||
            skip "$tool is not installed (scripts/install-deps installs it)"
    done
    [[ -f $mbr ]] || skip "no $mbr (the package syslinux-common)"
    [[ -f /usr/share/seabios/bios.bin || -f /usr/share/qemu/bios.bin ]] ||
        skip "no SeaBIOS (the package seabios)"
    kernel_version=$(find_kernel) ||
        skip "no kernel in /boot with its modules in /lib/modules (the package linux-image-amd64)"
}

# copy_program ROOT FILE [AS]: FILE into ROOT at AS (default FILE), with
# the shared libraries it loads.
copy_program() {
    local root=$1 file=$2 as=${3:-$2} library
    install -D -m 755 "$file" "$root$as"
    for library in $(ldd "$file" 2>/dev/null | awk '/=> \// { print $3 } /^\t\// { print $1 }'); do
        [[ -e $root$library ]] || install -D -m 755 "$(readlink -f "$library")" "$root$library"
    done
}

# module_closure NAME...: the module files of NAME and their dependencies,
# dependencies first, one a line.
module_closure() {
    local name
    for name in "$@"; do
        module_visit "$name"
    done
}
declare -A visited=()
module_visit() {
    local name=${1//-/_} dependency
    [[ -z ${visited[$name]:-} ]] || return 0
    visited[$name]=yes
    local file
    file=$(modinfo -k "$kernel_version" -n "$1" 2>/dev/null) || die "no module $1 for $kernel_version"
    # A module built into the kernel has no file.
    [[ $file == /* ]] || return 0
    for dependency in $(modinfo -k "$kernel_version" -F depends "$1" | tr ',' ' '); do
        module_visit "$dependency"
    done
    echo "$file"
}

# copy_module FILE DIR: the module, decompressed where it is compressed,
# into DIR; prints its new name.
copy_module() {
    local file=$1 dir=$2 name
    name=$(basename "$file")
    case "$file" in
        *.ko.xz) xz -dc "$file" >"$dir/${name%.xz}"; name=${name%.xz} ;;
        *.ko.zst) zstd -qdc "$file" >"$dir/${name%.zst}"; name=${name%.zst} ;;
        *.ko.gz) gzip -dc "$file" >"$dir/${name%.gz}"; name=${name%.gz} ;;
        *) cp "$file" "$dir/$name" ;;
    esac
    echo "$name"
}

setup() {
    local work=$1 dravelin=$2 apply=$3 helper_dir=$4
    check_tools
    rm -rf "$work"
    mkdir -p "$work"
    nasm -f bin -o "$work/bootsector.bin" "$here/bootsector.asm"
    [[ $(stat -c %s "$work/bootsector.bin") -eq 512 ]] || die "the boot sector is not 512 bytes"

    local root=$work/root
    mkdir -p "$root"/{usr/bin,usr/sbin,usr/lib,usr/lib64,proc,sys,dev,tmp,root,lib/modules}
    # Debian's merged /usr.
    ln -s usr/bin "$root/bin"
    ln -s usr/sbin "$root/sbin"
    ln -s usr/lib64 "$root/lib64"
    mv "$root/lib/modules" "$root/usr/lib/modules"
    rmdir "$root/lib"
    ln -s usr/lib "$root/lib"

    copy_program "$root" "$(readlink -f "$(command -v bash)")" /usr/bin/bash
    # What the wrapper and the scripts call, as a Debian installer has it
    # (coreutils); busybox for the rest of /init.
    local tool
    for tool in env stat readlink; do
        copy_program "$root" "/usr/bin/$tool"
    done
    copy_program "$root" "$(command -v busybox)" /usr/bin/busybox
    local applet
    for applet in sh mount mknod cat head tail dd od tr seq sleep sync reboot insmod \
                  mkdir chmod rm ls; do
        [[ -e $root/usr/bin/$applet ]] || ln -s busybox "$root/usr/bin/$applet"
    done
    copy_program "$root" /usr/sbin/sfdisk
    copy_program "$root" "$(readlink -f "$(command -v mkfs.fat)")" /usr/sbin/mkfs.fat
    copy_program "$root" "$dravelin" /usr/sbin/dravelin
    copy_program "$root" "$apply" /usr/sbin/dravelin-apply
    install -D -m 755 "$here/../../apply/sfdisk" "$root$helper_dir/sfdisk"
    install -m 755 "$here/init" "$root/init"
    install -m 644 "$work/bootsector.bin" "$root/bootsector.bin"
    install -m 644 "$mbr" "$root/mbr.bin"

    # The disk drivers of the five controllers, then edd apart.
    local file
    : >"$root/lib/modules/order"
    for file in $(module_closure ata_piix ahci sd_mod virtio_pci virtio_blk virtio_scsi nvme); do
        copy_module "$file" "$root/lib/modules" >>"$root/lib/modules/order"
    done
    file=$(modinfo -k "$kernel_version" -n edd) || die "no module edd for $kernel_version"
    [[ $(copy_module "$file" "$root/lib/modules") == edd.ko ]]

    # Owned by root, as the tools want their directories.
    (cd "$root" && find . -print0 | LC_ALL=C sort -z |
        cpio --null --create --format=newc --owner=0:0 --quiet) >"$work/initramfs.cpio"
    cp "/boot/vmlinuz-$kernel_version" "$work/vmlinuz"
    echo "boot test: kernel $kernel_version, initramfs of $(du -k "$work/initramfs.cpio" | cut -f1) KiB"
}

# slot WORK: waits for one of nproc slots, held on descriptor 8 until
# the case ends.
take_slot() {
    local work=$1 count i
    count=$(nproc)
    while true; do
        for ((i = 0; i < count; i++)); do
            exec 8>"$work/slot.$i"
            if flock -n 8; then
                return 0
            fi
            exec 8>&-
        done
        sleep 0.5
    done
}

# The qemu options of one disk.
disk_options() {
    local index=$1 controller=$2 image=$3 boot=$4
    local drive="-drive if=none,id=disk$index,file=$image,format=raw,cache=writeback"
    local order=""
    [[ -z $boot ]] || order=",bootindex=1"
    case "$controller" in
        ide) echo "$drive -device ide-hd,drive=disk$index,bus=ide.0,unit=0$order" ;;
        ide1) echo "$drive -device ide-hd,drive=disk$index,bus=ide.0,unit=1$order" ;;
        ahci) echo "-device ahci,id=ahci$index $drive -device ide-hd,drive=disk$index,bus=ahci$index.0$order" ;;
        virtio-blk) echo "$drive -device virtio-blk-pci,drive=disk$index$order" ;;
        virtio-scsi) echo "-device virtio-scsi-pci,id=scsi$index $drive -device scsi-hd,drive=disk$index,bus=scsi$index.0$order" ;;
        nvme) echo "$drive -device nvme,drive=disk$index,serial=dravelin$index$order" ;;
        *) die "no controller $controller" ;;
    esac
}

# boot DIR NAME: SeaBIOS boots the target; prints the boot sector's
# lines and returns 0 for PASS, 1 for FAIL, 2 for anything else.
boot() {
    local dir=$1 name=$2 status=0
    # SeaBIOS's own log goes to its debug port; where nothing boots it
    # restarts at once, which ends the machine.
    # shellcheck disable=SC2086
    timeout "$boot_limit" qemu-system-x86_64 -machine pc -accel tcg -m 256 -display none \
        -monitor none -nic none -serial "file:$dir/$name.log" -no-reboot -boot reboot-timeout=0 \
        -chardev "file,id=seabios,path=$dir/$name.seabios" \
        -device isa-debugcon,iobase=0x402,chardev=seabios \
        -device isa-debug-exit,iobase=0xf4,iosize=0x04 $boot_disks </dev/null \
        >"$dir/$name.qemu" 2>&1 || status=$?
    tr -d '\r' <"$dir/$name.log" | sed "s/^/  $name: /"
    case $status in
        33) return 0 ;;
        35) return 1 ;;
        124) echo "  $name: no verdict within $boot_limit s (the MBR or the boot sector hung)" ;;
        0) echo "  $name: SeaBIOS found nothing to boot" ;;
        *) echo "  $name: qemu ended with status $status"; sed "s/^/  $name: qemu: /" "$dir/$name.qemu" ;;
    esac
    tail -n 15 "$dir/$name.seabios" | tr -d '\r' | sed "s/^/  $name: seabios: /"
    return 2
}

# A known fault of the plan, shown until it is mended: partition 1 ends
# within a cylinder, at a head below 15 (the size rule rounds to cylinders
# of one head more than the geometry's), and QEMU's BIOS takes that end
# head + 1 as the disk's heads, which the boot sector's do not match.  The
# case passes only when the boot FAILs cleanly with such an end; a boot
# that works means the fault is mended, and the case belongs in the matrix.
known_fault() {
    local dir=$1 name=$2 verdict=$3 end_head bpb_heads start
    end_head=$(od -An -tu1 -j451 -N1 "$target_image" | tr -d ' ')
    start=$(od -An -tu4 -j454 -N4 "$target_image" | tr -d ' ')
    bpb_heads=$(od -An -tu2 -j$((start * 512 + 26)) -N2 "$target_image" | tr -d ' ')
    if [[ $verdict -eq 0 ]]; then
        echo "$name: FAILED: the plan boots: the known fault is mended, move the case to the matrix"
        exit 1
    fi
    if [[ $verdict -ne 1 || $end_head -ge 15 || $((end_head + 1)) -eq $bpb_heads ]]; then
        echo "$name: FAILED: not the known fault (verdict $verdict, partition 1 ends at head $end_head, BPB heads $bpb_heads)"
        exit 1
    fi
    echo "$name: KNOWN FAULT reproduced: partition 1 ends at head $end_head, so the BIOS boots with $((end_head + 1)) heads where the plan has $bpb_heads"
    [[ -n ${DRAVELIN_BOOT_KEEP:-} ]] || rm -rf "$dir"
}

run_case() {
    local work=$1 name=$2 edd=$3
    shift 3
    check_tools
    [[ -f $work/initramfs.cpio ]] || die "no initramfs in $work: the setup test did not run"
    local dir=$work/cases/$name
    rm -rf "$dir"
    mkdir -p "$dir"

    local index=0 spec role controller size target="" disk_line=""
    install_disks="" boot_disks=""
    for spec in "$@"; do
        IFS=: read -r role controller size <<<"$spec"
        local image=$dir/disk$index.img
        truncate -s "$size" "$image"
        local boot_flag=""
        if [[ $role == target ]]; then
            target=$(($(stat -c %s "$image") / 512))
            target_size=$size
            target_image=$image
            boot_flag=yes
        fi
        install_disks+=" $(disk_options "$index" "$controller" "$image" "")"
        boot_disks+=" $(disk_options "$index" "$controller" "$image" "$boot_flag")"
        disk_line+=" $role $controller $size;"
        index=$((index + 1))
    done
    [[ -n $target ]] || die "no target disk in $*"
    # The partition: 2000 MB as in the manual page, on a disk of 2 GiB or
    # more; 409 MB on a smaller one, whose partition 1 ends on the last head
    # of a cylinder in 16 heads (783 cylinders of the size rule's 17 tracks
    # and 63 sectors).  A partition that ends within a cylinder, at a head
    # below 15, is the known fault that the KnownFault cases show.
    local megabytes=2000
    [[ $target -ge $((2048 * 2048)) ]] || megabytes=409
    megabytes=${DRAVELIN_BOOT_MEGABYTES:-$megabytes}

    take_slot "$work"
    echo "$name:$disk_line edd ${edd/noedd/not loaded}; partition of $megabytes MB"
    local edd_flag=0
    [[ $edd == noedd ]] || edd_flag=1
    local status=0 started=$SECONDS
    # shellcheck disable=SC2086
    timeout "$install_limit" qemu-system-x86_64 -machine pc -accel tcg -m 256 -display none \
        -monitor none -nic none -serial "file:$dir/install.log" -no-reboot \
        -kernel "$work/vmlinuz" -initrd "$work/initramfs.cpio" \
        -append "console=ttyS0 panic=-1 loglevel=4 dravelin_target=$target dravelin_megabytes=$megabytes dravelin_edd=$edd_flag" \
        $install_disks </dev/null >"$dir/install.qemu" 2>&1 || status=$?
    tr -d '\r' <"$dir/install.log" >"$dir/install.txt"
    if [[ $status -ne 0 ]] || ! grep -q '^installer: done$' "$dir/install.txt"; then
        sed 's/^/  install: /' "$dir/install.txt" "$dir/install.qemu"
        echo "$name: FAILED: the installer did not finish (qemu status $status)"
        exit 1
    fi
    grep -E '^(installer: (target|partition|boot sector)|Warning|Error)' "$dir/install.txt" |
        sed 's/^/  install: /'
    echo "  install: $((SECONDS - started)) s"

    started=$SECONDS
    local verdict=0
    boot "$dir" boot || verdict=$?
    if [[ ${DRAVELIN_BOOT_EXPECT:-} == known-fault ]]; then
        known_fault "$dir" "$name" "$verdict"
        return
    fi
    if [[ $verdict -ne 0 ]]; then
        echo "  the plan's log:"
        sed 's/^/  install: /' "$dir/install.txt"
        echo "$name: FAILED: the plan does not boot ($target_size target)"
        exit 1
    fi

    # The negative control: heads minus 1 in the boot sector must fail.
    local start heads
    start=$(od -An -tu4 -j454 -N4 "$target_image" | tr -d ' ')
    heads=$(od -An -tu2 -j$((start * 512 + 26)) -N2 "$target_image" | tr -d ' ')
    printf '%b' "$(printf '\\0%03o\\0%03o' $(((heads - 1) & 255)) $(((heads - 1) >> 8)))" |
        dd of="$target_image" bs=1 seek=$((start * 512 + 26)) conv=notrunc status=none
    verdict=0
    boot "$dir" negative || verdict=$?
    if [[ $verdict -ne 1 ]]; then
        echo "$name: FAILED: the negative control (heads $((heads - 1))) did not fail: the test is broken"
        exit 1
    fi
    echo "  boots: $((SECONDS - started)) s"
    echo "$name: PASS, and its negative control (heads $((heads - 1))) FAILs as it must"
    [[ -n ${DRAVELIN_BOOT_KEEP:-} ]] || rm -rf "$dir"
}

case "${1:-}" in
    setup)
        [[ $# -eq 5 ]] || die "usage: boot_test.sh setup WORK DRAVELIN DRAVELIN_APPLY HELPER_DIR"
        setup "$2" "$3" "$4" "$5"
        ;;
    case)
        [[ $# -ge 5 ]] || die "usage: boot_test.sh case WORK NAME edd|noedd DISK..."
        shift
        run_case "$@"
        ;;
    *) die "usage: boot_test.sh setup|case ..." ;;
esac
