"""An executable model of what one run of dravelin shows.

Written from the manual page dravelin(8) and the mends that tests/COVERAGE.md
lists, never from the tool's sources: it shares no code, no format string
and no rule with src/.  Each function says which behaviour it models, in the
manual page's words or by mend number.

A case (see cases.py for the generator) is a dict:
  args        list of str (each character one byte, latin-1)
  qvprimary   None (unset) or str
  umask       int
  stdout      "pipe" (the default), "full" (/dev/full) or "closed"
  stderr      "pipe" (the default) or "closed"
  device      {"node": "missing" | "directory" | "file",
               "geometry": None (the request refused) or [heads, sectors,
                           cylinders, start] (cut to the record's widths),
               "size": None (refused: "Inappropriate ioctl for device"),
                       "EINVAL", or the size in 512-byte sectors,
               "sector_size": None (refused: 512 counts) or bytes}
  settings    None (missing), "directory", or str (the file's bytes)
  image       None, "directory", or str (the image's bytes)
  image_mode, image_owner, image_group   the image's
  tovrel      "normal", or "missing" (no /root/tovrel: no output opens)
  tovrel_owner, tovrel_group, tovrel_mode   /root/tovrel's (root's 0755
                  when not given)
  table, script   the earlier outputs: None, "directory" (or anything that
                  is no regular file), or
                  {"bytes": str, "mode": int, "owner": int, "group": int}

run(case) gives a dict:
  events  list of [stream (1 or 2), str]: every write in program order
  status  the exit status
  files   {"table"|"script"|"image"|"plan"|"lock": None | "directory" |
           {"bytes": str, "mode": int, "owner": int, "group": int}}
"""

import hashlib
import os

# The mends of issue 24 (the plan record, mends 44 to 49) and issue 25 (the
# BIOS geometry, mends 50 and 51) that the tool has; the model of the tool
# before them stays for the runs of an older build (DRAVELIN_MODEL_MENDS
# names the ones a run takes, by issue: "24,25", or "none").
DEFAULT_MENDS = {"24", "25"}
MENDS = (set(os.environ["DRAVELIN_MODEL_MENDS"].split(",")) - {"", "none"}
         if "DRAVELIN_MODEL_MENDS" in os.environ else DEFAULT_MENDS)

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)

SETTINGS = "/root/tovrel/bootpartition.xml"
TABLE = "/root/tovrel/dosboot.sfdisk"
SCRIPT = "/root/tovrel/sfdisk.sh"
IMAGE = "/root/tovrel/dosboot.b"
DEVICE = "/dev/qvsd"

# The address of QVPRIMARY's value changes from run to run; the runner
# shows the tool's the same way.
ADDRESS = "<address>"

# The default size: "When the settings file or its size is missing, the
# partition is 4292902 sectors long."
DEFAULT_BLOCKS = 4292902
# "the partition gets 204800 sectors (100 MB)" on an untrusted geometry.
UNTRUSTED_BLOCKS = 204800
# The largest size a refused size may ask for on a geometry that is not
# trusted: every size gets 100 MB.
ANY_SIZE = -1

ERRNO_TEXT = {
    None: "Inappropriate ioctl for device",
    "EINVAL": "Invalid argument",
}


class Streams:
    """Standard output and standard error: "All lines appear in program
    order" (one list of writes, each tagged with its stream)."""

    def __init__(self):
        self.events = []

    def out(self, text):
        """A write to standard output."""
        self.events.append([1, text])

    def err(self, text):
        """A write to standard error."""
        self.events.append([2, text])


class Run:
    """The run state: the defaults of the run sequence (sectors per track
    32, the default size 4292902, type '6'), plus whether the run failed
    (mend 1: status 1 when something could not be done)."""

    def __init__(self, case):
        self.case = case
        self.s = Streams()
        self.level = 0
        self.type = "6"
        self.ata = False
        self.spt = 32
        self.heads = 0  # the head count reported (ucSurfaces)
        self.cylinders = 0  # the kernel's cylinder count
        self.disk_sectors = None  # the size, when the disk tells it
        self.answered = False  # the disk answered: the image may be patched
        self.blocks = DEFAULT_BLOCKS
        self.failed = False
        self.replaced = set()  # the outputs replaced
        self.boot_planned = False  # the patch stage ran
        self.source = "kernel"  # where the geometry came from
        self.bios = False  # the plan's geometry is the BIOS's (mend 50)
        self.locked = True  # /root/tovrel was found safe and locked
        self.files = {
            "table": case.get("table"),
            "script": case.get("script"),
            "image": image_file(case),
            "plan": case.get("plan"),
            "lock": None,
        }


def image_file(case):
    """The boot sector image as the run finds it: "patched in place", so it
    keeps its mode, owner and group."""
    image = case.get("image")
    if image is None or image == "directory":
        return image
    return {"bytes": image, "mode": case.get("image_mode", 0o644),
            "owner": case.get("image_owner", 0), "group": case.get("image_group", 0)}


def signed_byte(ch):
    """Bytes compared "as a signed 8-bit value": 0x80 and above are
    negative."""
    code = ord(ch)
    return code - 256 if code >= 128 else code


# ---------------------------------------------------------------- levels


def debug_level(args):
    """-debL: "Only the first argument is looked at for this, and only its
    fifth character counts": 0-9 give 0 to 9, A-F 10 to 15, a-w 10 to 32;
    any other character (or none) leaves 0."""
    if not args or not args[0].startswith("-deb") or len(args[0]) < 5:
        return 0
    ch = args[0][4]
    if "0" <= ch <= "9":
        return ord(ch) - ord("0")
    if "A" <= ch <= "F":
        return ord(ch) - ord("A") + 10
    if "a" <= ch <= "w":
        return ord(ch) - ord("a") + 10
    return 0


def is_type_option(arg):
    """"any argument whose second character is o serves"; one shorter
    than two characters does not."""
    return len(arg) >= 2 and arg[1] == "o"


def is_type_argument(arg):
    """The type is one character that sfdisk reads as a type: a hexadecimal
    digit, L, S or X (mend 15); control characters and the blank are none
    (mend 5); more than one character is none (mend 23); an empty type
    is taken and then gives 6."""
    if arg == "":
        return True
    if len(arg) != 1:
        return False
    return arg in "0123456789abcdefABCDEFLSX"


def read_command_line(r):
    """The command line: the level, the header line "#!/bin/bash " and an
    empty line from level 1, the banner from level 5, the type option as
    the first of two arguments or the second of three, its trace lines from
    level 15 and the final type line from level 3."""
    args = r.case["args"]
    r.level = debug_level(args)
    if r.level > 0:
        r.s.out("#!/bin/bash \n\n")
    if r.level > 4:
        r.s.out("### DEBUG MODE:   %d  ###\n" % r.level)
    chosen = None
    if len(args) == 2 and is_type_option(args[0]) and is_type_argument(args[1]):
        chosen = args[1][:1] or "\0"
    if len(args) == 3 and is_type_option(args[1]) and is_type_argument(args[2]):
        chosen = args[2][:1] or "\0"
        if r.level > 14:
            r.s.out("#  .. cOSID = %s  \n" % chosen)
    if chosen is not None:
        r.type = chosen
        if r.type == "\0":
            r.type = "6"
            if r.level > 14:
                r.s.out("#  ... cOSID = %s  \n" % r.type)
    if r.level > 2:
        r.s.out("#  .... cOSID = %s  \n" % r.type)


# ---------------------------------------------------------- the directory


def check_directory(r):
    """Mend 37: "Root writes only where root alone decides": /root/tovrel,
    owned by another user or writable by others or by a group other than
    root (by its mode), makes the run write nothing; it says "Error:
    dravelin the directory DIR is not safe to write in: owner UID, group
    GID, mode MODE; to make it safe: ..." with only the commands needed, and
    ends with status 1.  The run stops there, before the controller kind:
    an earlier record of a plan stays."""
    if r.case.get("tovrel") == "missing":
        return True
    owner, group = r.case.get("tovrel_owner", 0), r.case.get("tovrel_group", 0)
    mode = r.case.get("tovrel_mode", 0o755)
    fixes = []
    if owner != 0:
        fixes.append("chown root /root/tovrel")
    if mode & 0o002 or (mode & 0o020 and group != 0):
        fixes.append("chmod go-w /root/tovrel")
    if not fixes:
        return True
    r.locked = False
    return refuse(r, "the directory /root/tovrel is not safe to write in: owner %d, group %d, "
                  "mode %04o; to make it safe: %s" % (owner, group, mode, ", ".join(fixes)))


# ---------------------------------------------------------- controller kind


def controller_kind(r):
    """QVPRIMARY: XQDRV 1, VRTARRAY 2, SCSI 3, ATA 4 "compared exactly";
    on ATA the boot sector gets 255 heads.  From level 15 the entry line,
    from level 5 the address ("(nil)" when unset, mend 7), the value and
    the code ("(null)" when unset)."""
    value = r.case.get("qvprimary")
    code = 0
    if r.level > 14:
        r.s.out("#    getPrimaryBootType \n")
    if r.level > 4:
        r.s.out("#    getPrimaryBootType %s \n" % ("(nil)" if value is None else ADDRESS))
    if value is not None:
        if r.level > 4:
            r.s.out("#   ,__%s__, \n" % value)
        code = {"XQDRV": 1, "VRTARRAY": 2, "SCSI": 3, "ATA": 4}.get(value, 0)
        if code == 4:
            r.ata = True
    if r.level > 4:
        r.s.out("#    __%d__%s  \n" % (code, "(null)" if value is None else value))


# ------------------------------------------------------------------ device


def refuse(r, line):
    """A refused device, size or plan: "nothing is written, the boot sector
    image is untouched, and the status is 1" (mends 19, 31, 32, 33)."""
    r.s.err("Error: dravelin " + line + "\n")
    r.failed = True
    return False


def disk_cylinders(r):
    """Mend 18: "when the disk tells its size (BLKGETSIZE64), the cylinder
    count is that size divided by heads x sectors per track; otherwise it
    is the kernel's"; a geometry of no heads or sectors has no track to
    divide by; a count past 32 bits is clamped."""
    track = r.heads * r.spt
    if r.disk_sectors is None or track == 0:
        return r.cylinders
    return min(r.disk_sectors // track, INT32_MAX)


def read_geometry(r):
    """The geometry stage.  A missing node: "Open of /dev/qvsd failed " on
    standard output at every level and the defaults.  A node that exists
    but cannot be opened: also "could not open /dev/qvsd: REASON", status 1
    (mend 20).  Otherwise the geometry, the size and the logical sector
    size are asked for; from level 15 the geometry block as the kernel gave
    it (the start unsigned); then the refusals of mends 31 (no disk: a
    node that tells nothing is refused before anything it says is looked
    at), 32 (sector size) and 33 (a partition), and the assumed geometry of mend 31
    with its level-3 note.  Returns False when the run ends here."""
    dev = r.case["device"]
    node = dev["node"]
    if node == "missing":
        r.s.out("Open of /dev/qvsd failed \n")
        return True
    if node == "directory":
        r.s.out("Open of /dev/qvsd failed \n")
        r.s.err("Error: dravelin could not open /dev/qvsd: Is a directory\n")
        r.failed = True
        return True
    geometry = dev.get("geometry")
    heads, sectors, cylinders, start = geometry if geometry is not None else [0, 0, 0, 0]
    heads &= 0xFF
    sectors &= 0xFF
    cylinders &= 0xFFFF
    size = dev.get("size")
    if r.level > 14:
        dashes = "-" * 54 + "\n"
        r.s.out(dashes)
        r.s.out("##      Heads_%d_ Sectors_%d_ Cylinders_%d_ Start_%d_\n"
                % (heads, sectors, cylinders, start))
        r.s.out(dashes)
    told = isinstance(size, int)
    if sectors == 0 and not told:
        return refuse(r, "%s is not a disk: it tells neither a geometry nor a size (%s): give "
                      "the node of the whole target disk" % (DEVICE, ERRNO_TEXT[size]))
    sector_size = dev.get("sector_size")
    if sector_size is not None and sector_size != 512:
        return refuse(r, "%s has logical sectors of %d bytes, and the table and the boot "
                      "sector count sectors of 512 bytes: give a disk with 512-byte logical "
                      "sectors" % (DEVICE, sector_size))
    if start != 0:
        return refuse(r, "%s is a partition (it starts at sector %d): give the whole disk"
                      % (DEVICE, start))
    r.disk_sectors = size if told else None
    r.answered = True
    if "25" in MENDS and told:
        bios_geometry(r)
        return True
    if sectors == 0:
        heads, sectors = 255, 63
        r.source = "assumed"
        if r.level > 2:
            r.s.out("# dravelin: /dev/qvsd reports no geometry: 255 heads and 63 sectors "
                    "per track are assumed\n")
    r.spt = sectors
    r.heads = heads
    r.cylinders = cylinders
    return True


# The BIOS vendors' LBA-assist translation (mend 50): heads by capacity in
# 512-byte sectors, 63 sectors per track.
SIZE_RULE = [(1032192, 16), (2064384, 32), (4128768, 64), (8257536, 128)]
# Where SeaBIOS's controllers differ from that table: each threshold to
# 31.5 MiB past it.
WINDOW = 64512


def bios_geometry(r):
    """Mend 50: a disk that tells its size, with no EDD entry that matches it
    (a device without a hardware device in sysfs never matches), is planned
    in the geometry of "the size rule": 63 sectors per track and 16, 32, 64,
    128 or 255 heads by capacity; in the four windows where BIOSes differ, a
    warning on standard error; from level 3 a line naming the geometry and
    its source.  Mend 51: the plan, the trust rule's cylinders and the boot
    sector use it; the ATA kind's 255 heads apply only where no BIOS
    geometry is known."""
    size = r.disk_sectors
    heads = 255
    for limit, count in SIZE_RULE:
        if size <= limit:
            heads = count
            break
    r.heads, r.spt, r.source = heads, 63, "size"
    r.cylinders = size // (heads * 63)
    r.bios = True
    if r.level > 2:
        r.s.out("# dravelin: the BIOS geometry of /dev/qvsd is %d heads and 63 sectors per track, "
                "from its size\n" % heads)
    for limit, _ in SIZE_RULE:
        if limit < size <= limit + WINDOW:
            r.s.err("Warning: dravelin BIOSes differ on the geometry of a disk of %d MB: %d heads "
                    "and 63 sectors per track are assumed; on a BIOS-booted installer, load the "
                    "edd module (modprobe edd) before dravelin\n" % (size // 2048, heads))


# --------------------------------------------------------- settings reader


def read_pieces(data):
    """The settings file "is read 79 characters at a time": each piece ends
    after a line feed or at 79 characters.  Gives (piece, cut) pairs, cut
    telling that the piece ended inside a longer line (mend 22: a line
    feed, a carriage return before the line's end, or the file's end next
    is no cut)."""
    i = 0
    n = len(data)
    while i < n:
        j = i
        while j < n and j - i < 79:
            j += 1
            if data[j - 1] == "\n":
                break
        piece = data[i:j]
        cut = False
        if len(piece) == 79 and not piece.endswith("\n") and j < n:
            cut = data[j] not in "\n\r"
        yield piece, cut
        i = j


def str_search(key, text):
    """A key is found only with at least one character after it: the last
    start tried is L - K - 1."""
    k = len(key)
    for i in range(0, len(text) - k):
        if text[i:i + k] == key:
            return True
    return False


def c_string(text):
    """The text up to its first NUL, as C's string functions see it."""
    at = text.find("\0")
    return text if at < 0 else text[:at]


def search_file(data, key):
    """"The size in megabytes is taken from the first line that holds
    <megab, whatever that line is ... later lines are not looked at": the
    matching piece is handed back up to its first NUL, line feed or
    carriage return; no match gives an empty line.  Gives the line, whether
    its piece was cut from a longer line, and the piece up to its NUL."""
    for piece, cut in read_pieces(data):
        text = c_string(piece)
        if str_search(key, text):
            line = text
            for stop in "\n\r":
                at = line.find(stop)
                if at >= 0:
                    line = line[:at]
            return line, cut, text
    return "", False, ""


def tag_value(line):
    """"the value is looked for after the line's first <": a blank, another
    '<' or the end first gives none; the first character from '*' to '9'
    (as a signed byte) starts it, and it runs to the next '<'."""
    at = line.find("<")
    if at < 0:
        return None
    for i in range(at + 1, len(line)):
        ch = line[i]
        if ch == " " or ch == "<":
            return None
        if ord("*") <= signed_byte(ch) <= ord("9"):
            end = line.find("<", i)
            return line[i:] if end < 0 else line[i:end]
    return None


def decimal_value(text):
    """The number of the value: each character adds its code less 48, the
    total multiplied by ten only while above 0, clamped at the 32-bit
    limits (mend 6)."""
    total = 0
    for ch in text:
        if total > 0:
            total = min(total * 10, INT32_MAX)
        total = max(INT32_MIN, min(INT32_MAX, total + signed_byte(ch) - 48))
    return total


def value_runs_to_line_end(line):
    """A value that no later '<' ends runs to the end of its line."""
    at = line.find("<")
    return at >= 0 and line.find("<", at + 1) < 0


def shown_text(text):
    """A refused value is shown as written, with bytes a terminal would act
    on, and the backslash, as \\xNN (mend 14)."""
    shown = []
    for ch in text:
        code = ord(ch)
        if code < 0x20 or code >= 0x7F or ch == "\\":
            shown.append("\\x%02x" % code)
        else:
            shown.append(ch)
    return "".join(shown)


def cylinder_boundary(heads, spt, cylinders, megabytes):
    """The size rule, in 64 bits (mend 9): "rounds the size up to whole
    cylinders" of one head more than the disk reports; "A geometry of fewer
    than 16 sectors per track or 100 cylinders is not trusted, and the
    partition gets 204800 sectors (100 MB)"; sizes from 1 to 99 MB follow
    the same rule (mend 6)."""
    if not trusted(heads, spt, cylinders):
        return UNTRUSTED_BLOCKS
    cylinder = spt * (heads + 1)
    blocks = megabytes * 2048
    if blocks % cylinder != 0:
        blocks = (blocks // cylinder + 1) * cylinder
    return blocks


def trusted(heads, spt, cylinders):
    """"A geometry of fewer than 16 sectors per track or 100 cylinders is not
    trusted" (and one of no heads, after the one added, neither)."""
    return heads + 1 > 0 and spt >= 16 and cylinders >= 100


def largest_size(r, cylinders):
    """What a refused size may ask for (issue 21): the largest size in
    megabytes whose whole cylinders the table's 32-bit count holds and that
    ends on the disk after the first track; ANY_SIZE where the geometry is
    not trusted and its 100 MB fit; 0 where no size fits."""
    disk = r.disk_sectors
    if not trusted(r.heads, r.spt, cylinders):
        if disk is None or r.spt + UNTRUSTED_BLOCKS <= disk:
            return ANY_SIZE
        return 0
    room = INT32_MAX
    if disk is not None:
        room = min(room, disk - r.spt)
    if room < 0:
        return 0
    cylinder = r.spt * (r.heads + 1)
    return room // cylinder * cylinder // 2048


def read_partition_size(r):
    """The size stage: the reader's lines for a missing file (or one that
    is no regular file, mend 12), "could not find data" without a value,
    from level 15 the value text, from level 4 the number; then the
    refusals of a cut value (mend 22: one that runs to the end of a piece
    cut from a longer line, no carriage return or later '<' ending it), a value not in digits (mend 14) and
    a size out of range (mends 6, 24), each with what to ask for instead
    (issue 21), the default size standing; from level 4 the sector count."""
    settings = r.case.get("settings")
    if settings is None or settings == "directory":
        r.s.err("loadFile: Error %s file was not found\n" % SETTINGS)
        r.s.err("%s was not found. \n" % SETTINGS)
        r.s.err("Error: dravelin could not find data in file %s\n" % SETTINGS)
        return
    line, cut, piece = search_file(settings, "<megab")
    value = tag_value(line)
    if value is None:
        r.s.err("Error: dravelin could not find data in file %s\n" % SETTINGS)
        # The line that holds the key was cut before any value: the size may
        # be in the rest of the line, so it is no missing size (mend 49).
        if cut and line == piece:
            refused_size(r)
        return
    if r.level > 14:
        r.s.out("# The value parsed is %s.\n" % value)
    megabytes = decimal_value(value)
    if r.level > 3:
        r.s.out("#    The interger value is %d.\n" % megabytes)
    where = " in %s" % SETTINGS
    if cut and line == piece and value_runs_to_line_end(line):
        r.s.err('Error: dravelin the partition size "%s"%s is cut off: its line is longer than '
                "79 characters; shorten the line to 79 characters at most\n"
                % (shown_text(value), where))
        refused_size(r)
        return
    if value == "" or any(not "0" <= ch <= "9" for ch in value):
        r.s.err('Error: dravelin the partition size "%s"%s is not a whole number: give the '
                "megabytes in digits alone\n" % (shown_text(value), where))
        refused_size(r)
        return
    cylinders = disk_cylinders(r)
    blocks = cylinder_boundary(r.heads, r.spt, cylinders, megabytes) if megabytes > 0 else 0
    if megabytes <= 0 or blocks > INT32_MAX:
        largest = largest_size(r, cylinders)
        if largest == ANY_SIZE:
            remedy = "ask for 1 MB or more"
        elif largest == 0:
            remedy = "no size fits on %s, give a larger disk" % DEVICE
        else:
            remedy = "ask for 1 to %d MB" % largest
        r.s.err("Error: dravelin the partition size %s MB%s is out of range: %s\n"
                % (shown_text(value), where, remedy))
        refused_size(r)
        return
    r.blocks = blocks
    if r.level > 3:
        r.s.out("#    The number of blocks is %d.\n" % blocks)


def refused_size(r):
    """Mend 49: "A size that the settings file holds but that is refused
    (not a whole number, cut by the 79-character read, or out of range)
    fails the run with status 1"; the default plan is still written."""
    if "24" in MENDS:
        r.failed = True


def check_partition_fits(r):
    """Mend 19: "A partition that would end past the last sector of a disk
    of known size is refused: nothing is written and the status is 1",
    saying what to ask for instead (issue 21)."""
    disk = r.disk_sectors
    if disk is None or r.spt + r.blocks <= disk:
        return True
    largest = largest_size(r, disk_cylinders(r))
    if largest == ANY_SIZE:
        remedy = "ask for 1 MB or more in %s" % SETTINGS
    elif largest == 0:
        remedy = "give a larger disk"
    else:
        remedy = "ask for at most %d MB in %s" % (largest, SETTINGS)
    return refuse(r, "the partition of %d sectors from sector %d does not fit on %s of %d "
                  "sectors: %s" % (r.blocks, r.spt, DEVICE, disk, remedy))


# ----------------------------------------------------------------- outputs


def table_text(r):
    """The partition table in sfdisk's input format: partition 1 bootable,
    three empty entries."""
    return ("# partition table of /dev/qvsd\nunit: sectors\n\n"
            "/dev/qvsd1 : start=       %d, size= %d, Id= %s, bootable\n"
            "/dev/qvsd2 : start=        0, size=       0, Id= 0\n"
            "/dev/qvsd3 : start=        0, size=       0, Id= 0\n"
            "/dev/qvsd4 : start=        0, size=       0, Id= 0\n\n" % (r.spt, r.blocks, r.type))


def command_text(r):
    """The apply script's command: "sfdisk --force -S sectors" reading the
    table on its standard input."""
    return "sfdisk --force -S %d /dev/qvsd < /root/tovrel/dosboot.sfdisk\n\n" % r.spt


def write_output(r, which, path, text):
    """"Both are replaced whole": a replaced file keeps its mode, a new file
    gets mode 0644 less the umask (mends 3, 16); a path that is no regular
    file is not written: its open line, status 1 (mend 16, 8)."""
    old = r.files[which]
    if old == "directory" or r.case.get("tovrel") == "missing":
        r.s.err("Error: dravelin could not open the output file %s\n" % path)
        r.failed = True
        return False
    r.replaced.add(which)
    if old is not None:
        r.files[which] = dict(old, bytes=text)
    else:
        r.files[which] = {"bytes": text, "mode": 0o644 & ~r.case.get("umask", 0o22),
                          "owner": 0, "group": 0}
    return True


def check_trusted_files(r):
    """Mend 37: "An existing output, or the image, that another user owns or
    that others or a group other than root can write (by its mode ...) is
    refused the same way": the line names the file, its owner, group and
    mode and what makes it safe (issue 21: only the commands needed);
    nothing is replaced and the image is untouched."""
    for which, path in (("table", TABLE), ("script", SCRIPT), ("image", IMAGE)):
        f = r.files[which]
        if not isinstance(f, dict):
            continue
        owner, group, mode = f.get("owner", 0), f.get("group", 0), f["mode"]
        fixes = []
        if owner != 0:
            fixes.append("chown root " + path)
        if mode & 0o002 or (mode & 0o020 and group != 0):
            fixes.append("chmod go-w " + path)
        if fixes:
            return refuse(r, "the file %s is not safe to use: owner %d, group %d, mode %04o; to "
                          "make it safe: %s" % (path, owner, group, mode, ", ".join(fixes)))
    return True


def write_table_and_script(r):
    """The table, copied to standard output from level 1 once its file is
    known to be writable (mend 16); the script, whose command (not its
    header) is copied from level 3; each written whether or not the other
    could be."""
    table = table_text(r)
    if write_output(r, "table", TABLE, table) and r.level > 0:
        r.s.out(table)
    command = command_text(r)
    if write_output(r, "script", SCRIPT, "#!/bin/bash \n\n" + command) and r.level > 2:
        r.s.out(command)


def patch_boot_sector(r):
    """The boot sector image, "32 to 530 bytes and a regular file, patched
    in place when the disk has 16 to 128 sectors per track", only with the
    geometry of a disk that answered (mend 20): from level 3 its heading, a
    missing image "Unable to open" with status 0, one that is no regular
    file the same line with status 1 (mend 12), one of another length
    refused (mends 4, 13; issue 21); from level 5 the old low bytes at 24
    and 28; the fields written whole, little-endian (mend 4): sectors per
    track at 24, heads at 26 (255 on ATA), hidden sectors at 28; from
    level 4 the new values."""
    if not r.answered or not 16 <= r.spt <= 128:
        return
    # Mend 45: "The boot image is patched only when the table and the
    # script were both replaced."
    if "24" in MENDS and not r.replaced == {"table", "script"}:
        return
    r.boot_planned = True
    if r.level > 2:
        r.s.out("# dravelin: putDosSectorValues\n")
    image = r.files["image"]
    if image is None or image == "directory":
        r.s.err("# dravelin: Unable to open %s\n" % IMAGE)
        if image == "directory":
            r.failed = True
        return
    data = image["bytes"]
    if len(data) > 530:
        r.failed = True
        r.s.err("Error: dravelin the boot sector image %s is longer than 530 bytes: give a boot "
                "sector image of 512 bytes\n" % IMAGE)
        return
    if len(data) < 32:
        r.failed = True
        r.s.err("Error: dravelin the boot sector image %s is shorter than 32 bytes: give a boot "
                "sector image of 512 bytes\n" % IMAGE)
        return
    if r.level > 4:
        r.s.out("##   DOS: _%d_%d_\n" % (ord(data[24]), ord(data[28])))
    heads = 255 if r.ata and not r.bios else r.heads
    fields = (r.spt.to_bytes(2, "little") + heads.to_bytes(2, "little") +
              r.spt.to_bytes(4, "little")).decode("latin-1")
    patched = data[:24] + fields + data[32:]
    if r.level > 3:
        r.s.out("##   SPT:_%d_    HDS:_%d_    HID:_%d_\n" % (r.spt, heads, r.spt))
    r.files["image"] = dict(image, bytes=patched)


def le(data, at, width):
    """A little-endian field of the image; of an image that ends inside it,
    the bytes there are."""
    return int.from_bytes(data[at:at + width].encode("latin-1"), "little")


def check_image_for_record(r):
    """The record holds the image's digest, so an image that was not
    patched is still read for it, and one longer than 530 bytes is refused
    then too (mends 4, 44)."""
    image = r.files["image"]
    if r.failed or not r.answered or r.boot_planned or image is None:
        return
    if image == "directory":
        r.failed = True
        r.s.err("Error: dravelin could not open the boot sector image %s: Invalid argument\n"
                % IMAGE)
    elif len(image["bytes"]) > 530:
        r.failed = True
        r.s.err("Error: dravelin the boot sector image %s is longer than 530 bytes: give a boot "
                "sector image of 512 bytes\n" % IMAGE)


def digest_lines(name, f):
    """The record's size and SHA-256 of one output, "missing" for a file
    that was not there (mend 44)."""
    if not isinstance(f, dict):
        return "%s_bytes=missing\n%s_sha256=missing\n" % (name, name)
    data = f["bytes"].encode("latin-1")
    return "%s_bytes=%d\n%s_sha256=%s\n" % (name, len(data), name,
                                            hashlib.sha256(data).hexdigest())


def plan_record(r):
    """Mend 44: a run that ends with status 0 writes /root/tovrel/.dravelin.plan
    last, one key=value a line (dravelin-apply(8)): the geometry used and its
    source, partition 1's start, size and type (two hex digits of its
    character), whether the image was patched and what its three fields
    hold, the size and SHA-256 of each output ("missing" for one not
    there), then "end"."""
    image = r.files["image"]
    data = image["bytes"] if isinstance(image, dict) else ""
    return ("dravelin-plan=1\n"
            "geometry_heads=%d\ngeometry_sectors=%d\ngeometry_source=%s\n"
            "partition1_start=%d\npartition1_size=%d\npartition1_type=%02x\n"
            "boot_patched=%s\nboot_sectors_per_track=%d\nboot_heads=%d\n"
            "boot_hidden_sectors=%d\n"
            % (r.heads, r.spt, r.source, r.spt, r.blocks, ord(r.type),
               "yes" if r.boot_planned else "no", le(data, 24, 2), le(data, 26, 2),
               le(data, 28, 4))
            + digest_lines("table", r.files["table"]) + digest_lines("script", r.files["script"])
            + digest_lines("image", image) + "end\n")


def finish(r):
    """The closing line from level 3: "Exit Success", or "Exit Failure" for a
    failed run (mend 1); status 1 when anything failed.  A standard output
    that cannot be written (a full device) fails the run and is named with
    its first reason at the end (mend 2); what was meant for it is lost."""
    # Mend 48: a closed standard output or error gets /dev/full, so that a
    # line written there fails the run; an error line that failed is known
    # by the closing line (mend 25).
    if "24" in MENDS:
        check_image_for_record(r)
    lost_errors = r.case.get("stderr", "pipe") == "closed"
    if lost_errors and any(stream == 2 for stream, _ in r.s.events):
        r.failed = True
    if r.level > 2:
        r.s.out("###     return Exit %s     ###\n" % ("Failure" if r.failed else "Success"))
    events = r.s.events
    if lost_errors:
        events = [e for e in events if e[0] == 1]
    if r.case.get("stdout", "pipe") in ("full", "closed"):
        lost = any(stream == 1 for stream, _ in events)
        events = [e for e in events if e[0] == 2]
        if lost:
            events.append([2, "Error: dravelin could not write to standard output: No space left "
                              "on device\n"])
            r.failed = True
    # The lock: "/root/tovrel/.dravelin.lock", made by the first run that
    # locks the directory, root's, mode 0600 whatever the umask; a
    # directory refused is never locked.
    if r.case.get("tovrel") != "missing" and r.locked:
        r.files["lock"] = {"bytes": "", "mode": 0o600, "owner": 0, "group": 0}
    # Every run removes the record at its start; one that succeeds writes
    # it anew, last (mend 44).
    if "24" in MENDS and r.locked:
        r.files["plan"] = None
        # The tool writes no record where no disk answered (a missing
        # /dev/qvsd), though that run ends with status 0: a plan without a
        # disk is none that dravelin-apply could apply.
        if not r.failed and r.answered:
            r.files["plan"] = {"bytes": plan_record(r),
                               "mode": 0o644 & ~r.case.get("umask", 0o22), "owner": 0,
                               "group": 0}
    return {"events": events, "status": 1 if r.failed else 0, "files": r.files}


def run(case):
    """The run sequence: command line, the directory, controller kind,
    geometry, size, table, script, boot sector, closing line."""
    r = Run(case)
    read_command_line(r)
    if not check_directory(r):
        return finish(r)
    controller_kind(r)
    if not read_geometry(r):
        return finish(r)
    read_partition_size(r)
    if not check_partition_fits(r):
        return finish(r)
    if not check_trusted_files(r):
        return finish(r)
    write_table_and_script(r)
    patch_boot_sector(r)
    return finish(r)
