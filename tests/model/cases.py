"""A seeded generator of cases for the model and the real binary, weighted
towards the edges: every level character in every argument position, type
arguments of every first byte, option spellings, controller values,
geometries from the drivers' rules and around the trust bounds, sizes
around every boundary, settings text cut across the 79-character pieces,
images of 0 to 600 bytes, missing files and earlier outputs.

case(seed, index) is the same case on every machine: a failure is replayed
from its seed and index alone.
"""

import random

import dravelin_model

LEVEL_CHARS = "0123456789ABCDEFGabcdefghijklmnopqrstuvwxyz!~ " + "\x7f\x80\xff"
TYPE_CHARS = "0123456789abcdefABCDEFLSXgGlsxzZ!@:/`~ \t\x01\x1f\x7f\x80\xff-o"
OPTIONS = ["-o", "-o", "-o", "xo", "oo", "-O", "o", "-ox", "--o", "+o"]
QVPRIMARY = [None, None, "", "XQDRV", "VRTARRAY", "SCSI", "ATA", "ATA", "ata", " ATA", "ATA ",
             "SCSI\t", "\xff", "XQDRVX"]


def pick(rng, weighted):
    """weighted: list of (weight, value or callable)."""
    total = sum(w for w, _ in weighted)
    x = rng.uniform(0, total)
    for w, v in weighted:
        x -= w
        if x <= 0:
            return v(rng) if callable(v) else v
    v = weighted[-1][1]
    return v(rng) if callable(v) else v


def any_byte(rng, low=1):
    return chr(rng.randint(low, 255))


def level_arg(rng):
    ch = pick(rng, [(6, lambda r: r.choice(LEVEL_CHARS)), (1, lambda r: any_byte(r)), (1, "")])
    tail = pick(rng, [(5, ""), (1, "ug"), (1, lambda r: any_byte(r))])
    head = pick(rng, [(10, "-deb"), (1, "-dex"), (1, "x-deb"), (1, "-dEb"), (1, "deb")])
    return head + ch + tail


def type_arg(rng):
    return pick(rng, [(8, lambda r: r.choice(TYPE_CHARS)), (4, lambda r: any_byte(r)), (2, ""),
                      (2, lambda r: r.choice(["0c", "83", "ef", "bb", "6 ", " 6", "66"]))])


def other_arg(rng):
    return pick(rng, [(3, lambda r: r.choice(["--help", "--version", "x", "-", "7", "b", "g"])),
                      (1, lambda r: "".join(any_byte(r) for _ in range(r.randint(1, 4))))])


def gen_args(rng):
    n = pick(rng, [(2, 0), (2, 1), (4, 2), (4, 3), (2, 4), (1, 5)])
    args = []
    for _ in range(n):
        args.append(pick(rng, [(3, type_arg), (3, lambda r: r.choice(OPTIONS)), (2, other_arg),
                               (1, level_arg)]))
    # The shapes the tool reads: the option and a type, in each place.
    if n == 2 and rng.random() < 0.6:
        args = [rng.choice(OPTIONS), type_arg(rng)]
    if n == 3 and rng.random() < 0.6:
        args = [args[0], rng.choice(OPTIONS), type_arg(rng)]
    if n >= 1 and rng.random() < 0.6:
        args[0] = level_arg(rng)
    return args


HEADS = [0, 1, 2, 4, 15, 16, 64, 128, 254, 255, 255, 255, 256, 300]
SECTORS = [0, 0, 1, 15, 16, 17, 32, 32, 62, 63, 63, 63, 127, 128, 129, 255, 256 + 63]
CYLINDERS = [0, 1, 99, 100, 101, 1000, 1000, 1023, 1024, 65535, 65536, 65536 + 99, 70000]
STARTS = [0] * 20 + [1, 63, 2048, 3000000000, 4294967295]

# What the drivers make up (the size request answered): sd, NVMe and virtio,
# MMC, device-mapper's zeros.
DRIVER_GEOMETRIES = [[64, 32, 0], [255, 63, 0], [4, 16, 0], [0, 0, 0]]


def driver_geometry(name, sectors):
    """The geometries the kernel's drivers make up for a disk of that
    size, written out as the drivers document them."""
    if name == "nvme":
        return [64, 32, (sectors >> 11) & 0xFFFF, 0]
    if name == "mmc":
        return [4, 16, (sectors // 64) & 0xFFFF, 0]
    if name == "dm":
        return [0, 0, 0, 0]
    if (sectors >> 11) > 65534:
        return [255, 63, min(65535, sectors // (255 * 63)), 0]
    return [64, 32, sectors // 2048, 0]


def near(rng, value):
    return max(0, value + pick(rng, [(3, 0), (2, -1), (2, 1), (1, lambda r: r.randint(-70, 70))]))


def gen_size(rng, geometry, megabytes):
    """Sizes around every boundary: around the end of the partition the
    case asks for, around 99/100 cylinders of the assumed 255 x 63, around
    whole cylinders, 0, past 32 bits, around the edges of the size rule's
    steps and windows."""
    heads, sectors, cylinders = (geometry or [0, 0, 0, 0])[:3]
    heads &= 0xFF
    sectors &= 0xFF
    spt = sectors or 63
    h = heads if sectors else 255
    cylinder = spt * (h + 1)
    mb = megabytes if megabytes and 0 < megabytes < 2**22 else 2000
    blocks = mb * 2048
    if cylinder and blocks % cylinder:
        blocks = (blocks // cylinder + 1) * cylinder
    choices = [
        (6, lambda r: near(r, spt + blocks)),
        (2, lambda r: near(r, spt + 204800)),
        (2, lambda r: near(r, spt + 4292902)),
        (2, lambda r: near(r, 100 * 255 * 63)),
        (2, lambda r: near(r, 99 * max(1, heads * sectors))),
        (2, lambda r: near(r, 100 * max(1, heads * sectors))),
        (2, lambda r: near(r, cylinders * max(1, heads * sectors))),
        (1, 0),
        (1, lambda r: r.choice([1, 16, 63, 64, 2048])),
        (2, lambda r: r.choice([8388608, 134217728, 2**31, 2**32, 2**32 + 1, 6442450944,
                                65535 * 255 * 63 + 1, 2**40])),
        # The edges of the size rule's steps (504, 1008, 2016 and 4032 MiB)
        # and of the windows 31.5 MiB above them, where the heads change or
        # the warning starts or stops.
        (3, lambda r: r.choice([1032192, 2064384, 4128768, 8257536]) + r.choice([0, 64512]) +
         r.choice([-1, 0, 0, 1])),
    ]
    return pick(rng, choices)


def gen_device(rng, megabytes):
    node = pick(rng, [(1, "missing"), (1, "directory"), (18, "file")])
    dev = {"node": node, "geometry": None, "size": None, "sector_size": None}
    if node != "file":
        return dev
    kind = pick(rng, [(5, "typical"), (6, "random"), (3, "driver"), (3, "refused"), (1, "zeros")])
    if kind == "typical":
        dev["geometry"] = [255, 63, 1000, 0]
    elif kind == "random":
        dev["geometry"] = [rng.choice(HEADS), rng.choice(SECTORS), rng.choice(CYLINDERS),
                           rng.choice(STARTS)]
    elif kind == "zeros":
        dev["geometry"] = [0, 0, 0, rng.choice(STARTS)]
    if kind == "driver":
        size = gen_size(rng, [255, 63, 0], megabytes)
        dev["geometry"] = driver_geometry(rng.choice(["sd", "nvme", "mmc", "dm"]), size)
        dev["size"] = size
    else:
        dev["size"] = pick(rng, [(4, None), (1, "EINVAL"),
                                 (8, lambda r: gen_size(r, dev["geometry"], megabytes))])
    dev["sector_size"] = pick(rng, [(16, None), (2, 512), (1, 4096), (1, 1024), (1, 256)])
    return dev


VALUES = ["2000", "2000", "100", "99", "1", "0", "00", "0800", "-5", "2.5", "1,000", "2000MB",
          "2000 MB", " 2000", "", "7843", "7844", "1048570", "1048571", "1048572", "1048573",
          "1048576", "2097151", "2147483647", "2147483648", "99999999999", "20\t\x1b[2J",
          "~\x7f\x80\xff\\ \x1f", "1992", "1993", "2100", "*", "/", "9" * 12, "+1", "5"]


def gen_value(rng):
    return pick(rng, [(10, lambda r: r.choice(VALUES)),
                      (3, lambda r: str(r.randint(0, 3000000))),
                      (1, lambda r: "".join(any_byte(r) for _ in range(r.randint(0, 6))))])


def gen_settings(rng):
    """The settings file, and the number it holds where it is plain."""
    kind = pick(rng, [(2, None), (1, "directory"), (25, "text")])
    if kind != "text":
        return kind, None
    value = gen_value(rng)
    blanks = pick(rng, [(4, 0), (2, lambda r: r.randint(1, 8)), (4, lambda r: r.randint(54, 70)),
                        (1, lambda r: r.randint(9, 140))])
    lead = pick(rng, [(6, " " * blanks), (1, "\t" * min(blanks, 3)), (1, "<a>" + " " * blanks),
                      (1, "<?xml version=\"1.0\"?><bootpartition>")])
    tag = pick(rng, [(10, "<megabytesize>"), (1, "<megabit>"), (1, "<size2>"), (1, "<mega>"),
                     (1, "<megab"), (1, "< megabytesize>"), (1, "<megabytesize> ")])
    close = pick(rng, [(8, "</megabytesize>"), (2, ""), (1, "<"), (1, "</megab>")])
    end = pick(rng, [(8, "\n"), (2, "\r\n"), (2, ""), (1, "\r"), (1, "\0\n"), (1, "\r\r\n")])
    line = lead + tag + value + close + end
    before = []
    for _ in range(pick(rng, [(5, 0), (2, 1), (1, 3)])):
        before.append(pick(rng, [(2, "<?xml version=\"1.0\"?>\n"), (2, "<bootpartition>\n"),
                                 (1, "<megaunit>5</megaunit>\n"),
                                 (1, "<!-- <megabytesize>77</megabytesize> -->\n"),
                                 (1, lambda r: "x" * r.randint(70, 170) + "\n"),
                                 (1, lambda r: "x" * r.randint(60, 80) + "<megab" + "\n"),
                                 (1, "a\0<megabytesize>55</megabytesize>\n"),
                                 (1, "\r\n"), (1, "\n")]))
    after = pick(rng, [(4, ""), (2, "</bootpartition>\n"),
                       (1, "<megabytesize>100</megabytesize>\n")])
    text = "".join(before) + line + after
    try:
        number = int(value) if value.isdigit() else None
    except ValueError:
        number = None
    return text, number


def gen_image(rng):
    kind = pick(rng, [(2, None), (1, "directory"), (25, "bytes")])
    if kind != "bytes":
        return kind
    length = pick(rng, [(4, 512), (8, lambda r: r.choice([0, 1, 24, 25, 28, 29, 31, 32, 33, 100,
                                                           511, 513, 529, 530, 531, 600])),
                        (2, lambda r: r.randint(0, 600))])
    fill = pick(rng, [(3, "zeros"), (2, "random"), (1, "ones")])
    if fill == "zeros":
        data = ["\0"] * length
    elif fill == "ones":
        data = ["\xff"] * length
    else:
        data = [any_byte(rng, 0) for _ in range(length)]
    if length > 28 and rng.random() < 0.5:
        data[24], data[28] = chr(rng.randint(0, 255)), chr(rng.randint(0, 255))
    return "".join(data)


SAFE_MODES = [0o644, 0o600, 0o640, 0o755, 0o664, 0o444, 0o700]
UNSAFE_MODES = [0o666, 0o646, 0o662, 0o777, 0o602]
OTHER_ID = 12345


def gen_owner(rng):
    """Owner, group and mode: mostly root's and safe; another user's, a
    group but root's, or writable by others (mend 37)."""
    owner = pick(rng, [(14, 0), (1, OTHER_ID)])
    group = pick(rng, [(10, 0), (2, OTHER_ID)])
    mode = pick(rng, [(12, lambda r: r.choice(SAFE_MODES)), (1, lambda r: r.choice(UNSAFE_MODES))])
    return owner, group, mode


SAFE_DIRECTORY_MODES = [0o755, 0o755, 0o700, 0o775, 0o750, 0o711]
UNSAFE_DIRECTORY_MODES = [0o777, 0o757, 0o1777, 0o773]


def gen_directory_owner(rng):
    """/root/tovrel's owner, group and mode: mostly root's and safe; another
    user's, a group but root's that may write, or writable by others
    (mend 37)."""
    owner = pick(rng, [(60, 0), (1, OTHER_ID)])
    group = pick(rng, [(12, 0), (1, OTHER_ID)])
    mode = pick(rng, [(60, lambda r: r.choice(SAFE_DIRECTORY_MODES)),
                      (1, lambda r: r.choice(UNSAFE_DIRECTORY_MODES))])
    return owner, group, mode


def gen_output(rng, old_text):
    def made(r):
        owner, group, mode = gen_owner(r)
        return {"bytes": old_text, "mode": mode, "owner": owner, "group": group}
    return pick(rng, [(6, None), (1, "directory"), (5, made)])


def case(seed, index):
    rng = random.Random("%s:%d" % (seed, index))
    settings, number = gen_settings(rng)
    c = {
        "args": gen_args(rng),
        "qvprimary": rng.choice(QVPRIMARY),
        # 0o277 takes the owner's write bit too: a file made with the
        # umask's mode alone is read-only, even the lock.
        "umask": pick(rng, [(8, 0o22), (1, 0o77), (1, 0), (1, 0o2), (1, 0o27), (1, 0o277)]),
        "stdout": pick(rng, [(12, "pipe"), (1, "full")]),
        "device": gen_device(rng, number),
        "settings": settings,
        "image": gen_image(rng),
        "table": gen_output(rng, "old table\n"),
        "script": gen_output(rng, "old script\n"),
        # An earlier run's record of its plan, which every run removes first.
        "plan": pick(rng, [(4, None), (1, lambda r: {"bytes": "dravelin-plan=1\nend\n",
                                                     "mode": r.choice([0o644, 0o600]),
                                                     "owner": 0, "group": 0})]),
    }
    c["image_owner"], c["image_group"], c["image_mode"] = gen_owner(rng)
    c["tovrel_owner"], c["tovrel_group"], c["tovrel_mode"] = gen_directory_owner(rng)
    # A missing /root/tovrel: no settings, no earlier outputs, no image.
    if rng.random() < 0.02:
        c.update(tovrel="missing", settings=None, image=None, table=None, script=None, plan=None)
    # Closed streams take /dev/full (mend 48) in the builds that have it.
    if "24" in dravelin_model.MENDS:
        c["stdout"] = pick(rng, [(12, c["stdout"]), (1, "closed")])
        if c["stdout"] == "pipe":
            c["stderr"] = pick(rng, [(14, "pipe"), (1, "closed")])
    return c
