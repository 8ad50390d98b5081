; The boot sector of partition 1 in the boot test.  As a DOS boot sector
; does, it knows its partition only through the BPB: it reads partition
; sectors 1 and last by CHS (INT 13h AH=02), addressed from the BPB's
; sectors per track, heads and hidden sectors, and checks the markers the
; installer wrote there.  It prints the BIOS's geometry (INT 13h AH=08)
; beside the BPB's, says PASS or FAIL on COM1, and leaves QEMU through
; isa-debug-exit: 0x10 for PASS (QEMU's status 33), 0x11 for FAIL (35).
; Bytes 11-61, the BPB, are left as mkfs.fat made them and dravelin
; patched them: the installer puts this code around them.  A cylinder
; past 1023 loses its high bits, as in a DOS boot sector, and so finds
; another marker.
        bits 16
        org 0x7c00

        jmp short start
        nop
        db "DRAVBOOT"                   ; OEM name, bytes 3-10
        times 62 - ($ - $$) db 0        ; the BPB

; The BPB's fields and the working storage, from BP = 0x7c00.
TOTAL16         equ 19
SECTORS         equ 24
HEADS           equ 26
HIDDEN          equ 28
TOTAL32         equ 32
DRIVE           equ -2
BUFFER          equ 0x8000
MARKER_LENGTH   equ 12

start:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7bf0
        sti
        cld
        mov bp, 0x7c00
        mov [bp + DRIVE], dl

        ; INT 13h AH=08: CH the low cylinder bits, CL the sectors and the
        ; high cylinder bits, DH the last head.
        call text
        db "bios C/H/S ", 0
        xor di, di
        mov ah, 0x08
        int 0x13
        push ds
        pop es
        movzx eax, cl
        shl ax, 2
        mov al, ch
        inc ax
        call number
        call slash
        movzx eax, dh
        inc ax
        call number
        call slash
        and cl, 0x3f
        movzx eax, cl
        call number
        call text
        db " bpb H/S ", 0
        movzx eax, word [bp + HEADS]
        call number
        call slash
        movzx eax, word [bp + SECTORS]
        call number
        call text
        db " hidden ", 0
        mov eax, [bp + HIDDEN]
        call number
        call text
        db 13, 10, 0

        mov eax, 1
        mov si, marker_first
        call check
        ; The 16-bit count of sectors, or the 32-bit one where it is 0.
        movzx eax, word [bp + TOTAL16]
        test ax, ax
        jnz .total
        mov eax, [bp + TOTAL32]
.total:
        dec eax
        mov si, marker_last
        call check
        call text
        db "PASS", 13, 10, 0
        mov al, 0x10
        jmp leave
fail:
        call text
        db 13, 10, "FAIL", 13, 10, 0
        mov al, 0x11
leave:
        out 0xf4, al
        ; Without isa-debug-exit the test's time limit ends the machine.
.halt:
        hlt
        jmp .halt

; check: reads partition sector EAX by CHS and compares its first bytes
; with the marker at SI; tells what it found, and fails the boot when the
; sector cannot be read or holds something else.
check:
        call text
        db "sector ", 0
        call number
        add eax, [bp + HIDDEN]
        ; cylinder = LBA / (sectors * heads), head = LBA / sectors % heads,
        ; sector = LBA % sectors + 1
        xor edx, edx
        movzx ecx, word [bp + SECTORS]
        div ecx
        inc dx
        mov bx, dx
        xor edx, edx
        movzx ecx, word [bp + HEADS]
        div ecx
        mov dh, dl
        mov ch, al
        mov cl, ah
        shl cl, 6
        or cl, bl
        mov dl, [bp + DRIVE]
        mov bx, BUFFER
        mov ax, 0x0201
        int 0x13
        jnc .compare
        call text
        db " read error", 0
        jmp fail
.compare:
        mov di, BUFFER
        mov cx, MARKER_LENGTH
        repe cmpsb
        jne .differs
        call text
        db " ok", 13, 10, 0
        ret
.differs:
        call text
        db " wrong", 0
        jmp fail

slash:
        call text
        db "/", 0
        ret

; text: writes the zero-ended text that follows the call to COM1 and
; returns past it; every register is kept.
text:
        pusha
        mov di, sp
        mov si, [ss:di + 16]            ; the return address: the text
.next:
        lodsb
        test al, al
        jz .end
        call put
        jmp .next
.end:
        mov [ss:di + 16], si
        popa
        ret

; put: writes AL to COM1 once its transmitter is empty.
put:
        pusha
        mov ah, al
        mov dx, 0x3fd
.wait:
        in al, dx
        test al, 0x20
        jz .wait
        mov dx, 0x3f8
        mov al, ah
        out dx, al
        popa
        ret

; number: writes EAX in decimal; every register is kept.
number:
        pushad
        mov ebx, 10
        xor cx, cx
.divide:
        xor edx, edx
        div ebx
        push dx
        inc cx
        test eax, eax
        jnz .divide
.digit:
        pop ax
        add al, '0'
        call put
        loop .digit
        popad
        ret

marker_first    db "DRAVELIN-1ST"
marker_last     db "DRAVELIN-END"

        times 510 - ($ - $$) db 0
        dw 0xaa55
