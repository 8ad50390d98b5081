#!/usr/bin/python3
"""The model as the suite's second reader of its expected files.

  second_reader.py DESCRIPTION EXPECTED_DIR

DESCRIPTION is what the case runner saw in the sandbox just before the run
(case_runner.cpp writes it): one item a line, byte strings in hex,
  arg HEX
  env NAME HEX
  umask OCTAL
  tovrel normal|readonly|missing
  file NAME missing|directory|other
  file NAME regular MODE OWNER GROUP HEX
with NAME one of settings, table, script, image, device.  EXPECTED_DIR holds
the expected files (stdout, stderr, merged, status, dosboot.sfdisk,
sfdisk.sh, dosboot.b.xxd; a missing output file: none after the run).

Exit status 0: the model gives what the files hold; 1: they disagree, and
what differs is printed; 3: the case uses what the model does not model
(a read-only /root/tovrel), so the model has no reading of it.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dravelin_model  # noqa: E402

UNMODELLED = 3


def hex_text(h):
    return bytes.fromhex(h).decode("latin-1")


def parse(path):
    d = {"args": [], "env": {}, "files": {}, "umask": 0o22, "tovrel": "normal"}
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "arg":
                d["args"].append(hex_text(words[1]) if len(words) > 1 else "")
            elif words[0] == "env":
                d["env"][words[1]] = hex_text(words[2]) if len(words) > 2 else ""
            elif words[0] == "umask":
                d["umask"] = int(words[1], 8)
            elif words[0] == "tovrel":
                d["tovrel"] = words[1]
            elif words[0] == "file":
                name, kind = words[1], words[2]
                if kind == "regular":
                    d["files"][name] = {"mode": int(words[3], 8), "owner": int(words[4]),
                                        "group": int(words[5]),
                                        "bytes": hex_text(words[6]) if len(words) > 6 else ""}
                else:
                    d["files"][name] = kind
    return d


def number(env, name):
    text = env.get(name)
    if text is None or not text.isdigit():
        return None
    return int(text)


def scsi_geometry(capacity):
    """The SCSI disk driver's standard mapping for a blank disk (as the test
    bed's preload library makes it up)."""
    c, s = 1024, 62
    temp = c * s
    h = capacity // temp
    if capacity % temp:
        h += 1
        temp = c * h
        s = capacity // temp
        if capacity % temp:
            s += 1
            temp = h * s
            c = capacity // temp
    return c, h, s


def driver_geometry(driver, capacity):
    if driver == "sd":
        limited = min(capacity, 1 << 32)
        c, h, s = scsi_geometry(limited)
        if c == 0 or h > 255 or s > 63:
            if (capacity >> 11) > 65534:
                h, s = 255, 63
            else:
                h, s = 64, 32
            c = 65535 if capacity > 65535 * 63 * 255 else capacity // (h * s)
        return [h & 0xFF, s & 0xFF, c & 0xFFFF, 0]
    if driver in ("nvme", "virtio"):
        return [64, 32, (capacity >> 11) & 0xFFFF, 0]
    if driver == "mmc":
        return [4, 16, (capacity // 64) & 0xFFFF, 0]
    return None


def device_of(d):
    """What the device answers, as the preload library's variables say."""
    node = d["files"].get("device", "missing")
    if node == "missing":
        return {"node": "missing"}
    if node == "directory":
        return {"node": "directory"}
    if node != "missing" and not isinstance(node, dict):
        return None
    env = d["env"] if "LD_PRELOAD" in d["env"] else {}
    dev = {"node": "file", "geometry": None, "size": None, "sector_size": None}
    size = number(env, "DRAVELIN_TEST_SECTORS")
    if size is not None:
        dev["size"] = size if size <= (2**64 - 1) // 512 else "EINVAL"
    geometry = env.get("DRAVELIN_TEST_GEOMETRY")
    if geometry is not None:
        dev["geometry"] = [int(x) for x in geometry.split("/")]
    elif env.get("DRAVELIN_TEST_DRIVER") and size is not None:
        dev["geometry"] = driver_geometry(env["DRAVELIN_TEST_DRIVER"], size)
        if dev["geometry"] is not None and number(env, "DRAVELIN_TEST_START") is not None:
            dev["geometry"][3] = number(env, "DRAVELIN_TEST_START")
    sector_size = number(env, "DRAVELIN_TEST_SECTOR_SIZE")
    if sector_size is not None and sector_size <= 2**31 - 1:
        dev["sector_size"] = sector_size
    return dev


def model_case(d):
    if d["tovrel"] == "readonly":
        return None
    device = device_of(d)
    if device is None:
        return None
    files = d["files"]

    def kind(name):
        f = files.get(name, "missing")
        if f == "missing":
            return None
        if f in ("directory", "other"):
            return "directory"
        return f

    image = kind("image")
    settings = kind("settings")
    case = {
        "args": d["args"],
        "qvprimary": d["env"].get("QVPRIMARY"),
        "umask": d["umask"],
        "device": device,
        "settings": settings if not isinstance(settings, dict) else settings["bytes"],
        "image": image if not isinstance(image, dict) else image["bytes"],
        "table": kind("table"),
        "script": kind("script"),
        "tovrel": d["tovrel"],
    }
    if isinstance(image, dict):
        case.update(image_mode=image["mode"], image_owner=image["owner"],
                    image_group=image["group"])
    return case


def xxd(data):
    """The image as xxd shows it, as the expected files hold it."""
    lines = []
    for at in range(0, len(data), 16):
        chunk = data[at:at + 16]
        groups = " ".join(chunk[i:i + 2].hex() for i in range(0, len(chunk), 2))
        text = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in chunk)
        lines.append("%08x: %-39s  %s\n" % (at, groups, text))
    return "".join(lines)


def readings(case):
    """The model's reading of the case, file by file of the expected set."""
    m = dravelin_model.run(case)
    events = m["events"]
    files = m["files"]

    def text_of(f):
        return f["bytes"] if isinstance(f, dict) else None

    image = text_of(files["image"])
    return {
        "stdout": "".join(t for s, t in events if s == 1),
        "stderr": "".join(t for s, t in events if s == 2),
        "merged": "".join(t for s, t in events),
        "status": "%d\n" % m["status"],
        "dosboot.sfdisk": text_of(files["table"]),
        "sfdisk.sh": text_of(files["script"]),
        "dosboot.b.xxd": xxd(image.encode("latin-1")) if image is not None else None,
    }


def main():
    description, directory = sys.argv[1], sys.argv[2]
    case = model_case(parse(description))
    if case is None:
        print("the model does not model this case (a read-only /root/tovrel, or a device "
              "node that is no file or directory)")
        return UNMODELLED
    disagree = []
    for name, reading in readings(case).items():
        path = os.path.join(directory, name)
        found = None
        if os.path.exists(path):
            with open(path, "rb") as f:
                found = f.read().decode("latin-1")
        if found != reading:
            disagree.append("  %s\n    expected file: %r\n    model:         %r"
                            % (name, found, reading))
    if disagree:
        print("the expected files in %s and the model (tests/model) disagree:\n%s"
              % (directory, "\n".join(disagree)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
