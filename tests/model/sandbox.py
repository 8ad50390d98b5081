"""Runs the real dravelin binary on cases of the model, in a private mount
namespace in which /root and /dev are directories of the runner's own, on a
tmpfs.  One namespace serves many cases: each case rebuilds /root/tovrel and
/dev/qvsd, and the tool runs twice, once with its streams apart and once with
both on one pipe, as the test bed runs it.

The disk's answers come from the preload library of the test bed
(tests/geometry_preload.c), put on the tool's command alone.
"""

import ctypes
import os
import re
import shutil
import stat
import subprocess
import tempfile

CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
ADDRESS = re.compile(rb"(#    getPrimaryBootType )0x[0-9a-f]+ ")

_libc = ctypes.CDLL(None, use_errno=True)


def _check(result, what):
    if result != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, "%s: %s" % (what, os.strerror(errno)))


def _mount(source, target, fstype, flags):
    _check(_libc.mount(source.encode() if source else None, target.encode(),
                       fstype.encode() if fstype else None, ctypes.c_ulong(flags), None),
           "mount " + target)


class Sandbox:
    """A private world for the runs of one process."""

    def __init__(self, binary, preload, emulator="", launcher=""):
        if os.geteuid() != 0:
            raise PermissionError("the model test runs the tool as root in a mount namespace")
        self.devnull = os.open("/dev/null", os.O_RDONLY)
        _check(_libc.unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)")
        _mount("none", "/", None, MS_REC | MS_PRIVATE)
        self.top = tempfile.mkdtemp(prefix="dravelin-model-")
        _mount("tmpfs", self.top, "tmpfs", 0)
        os.chmod(self.top, 0o755)
        for name in ("root", "dev", "bin"):
            os.mkdir(os.path.join(self.top, name), 0o755)
        for node in ("null", "full"):
            path = os.path.join(self.top, "dev", node)
            open(path, "w").close()
            _mount("/dev/" + node, path, None, MS_BIND)
        bindir = os.path.join(self.top, "bin")
        if emulator:
            shutil.copy(launcher, os.path.join(bindir, "dravelin"))
            shutil.copy(binary, os.path.join(bindir, "dravelin-guest"))
            with open(os.path.join(bindir, "emulator"), "w") as f:
                f.write("".join(word + "\n" for word in emulator.split()))
        else:
            shutil.copy(binary, os.path.join(bindir, "dravelin"))
        shutil.copy(preload, os.path.join(bindir, "libgeometry_preload.so"))
        os.chmod(os.path.join(bindir, "dravelin"), 0o755)
        self.tool = os.path.join(bindir, "dravelin")
        self.preload = os.path.join(bindir, "libgeometry_preload.so")
        _mount(os.path.join(self.top, "root"), "/root", None, MS_BIND | MS_REC)
        _mount(os.path.join(self.top, "dev"), "/dev", None, MS_BIND | MS_REC)
        os.chdir("/")

    # ------------------------------------------------------------ the case

    def _write(self, path, data, mode):
        with open(path, "wb") as f:
            f.write(data.encode("latin-1"))
        os.chmod(path, mode)

    def _place(self, path, what):
        """None: nothing there; "directory"; or {"bytes", "mode"}."""
        if what is None:
            return
        if what == "directory":
            os.mkdir(path, 0o755)
            return
        self._write(path, what["bytes"], what["mode"])
        os.chown(path, what.get("owner", 0), what.get("group", 0))

    def prepare(self, case):
        tovrel = "/root/tovrel"
        if os.path.lexists(tovrel):
            shutil.rmtree(tovrel)
        os.mkdir(tovrel, 0o755)
        os.chmod(tovrel, 0o755)
        if case.get("tovrel") == "missing":
            os.rmdir(tovrel)
            tovrel = "/root/elsewhere"
            if os.path.lexists(tovrel):
                shutil.rmtree(tovrel)
            os.mkdir(tovrel, 0o755)
        else:
            os.chown(tovrel, case.get("tovrel_owner", 0), case.get("tovrel_group", 0))
            os.chmod(tovrel, case.get("tovrel_mode", 0o755))
        settings = case.get("settings")
        if settings == "directory":
            os.mkdir(tovrel + "/bootpartition.xml", 0o755)
        elif settings is not None:
            self._write(tovrel + "/bootpartition.xml", settings, 0o644)
        image = case.get("image")
        if image == "directory":
            os.mkdir(tovrel + "/dosboot.b", 0o755)
        elif image is not None:
            self._write(tovrel + "/dosboot.b", image, case.get("image_mode", 0o644))
            os.chown(tovrel + "/dosboot.b", case.get("image_owner", 0), case.get("image_group", 0))
        self._place(tovrel + "/dosboot.sfdisk", case.get("table"))
        self._place(tovrel + "/sfdisk.sh", case.get("script"))
        self._place(tovrel + "/.dravelin.plan", case.get("plan"))
        device = "/dev/qvsd"
        if os.path.isdir(device) and not os.path.islink(device):
            os.rmdir(device)
        elif os.path.lexists(device):
            os.unlink(device)
        node = case["device"]["node"]
        if node == "file":
            self._write(device, "", 0o644)
        elif node == "directory":
            os.mkdir(device, 0o755)

    def environment(self, case):
        env = {b"PATH": PATH.encode()}
        if case.get("qvprimary") is not None:
            env[b"QVPRIMARY"] = case["qvprimary"].encode("latin-1")
        dev = case["device"]
        env[b"LD_PRELOAD"] = self.preload.encode()
        # A sanitizer build must accept the preload library ahead of its
        # runtime, as the test bed lets it.
        env[b"ASAN_OPTIONS"] = b"verify_asan_link_order=0"
        if dev.get("geometry") is not None:
            env[b"DRAVELIN_TEST_GEOMETRY"] = ("%d/%d/%d/%d" % tuple(dev["geometry"])).encode()
        size = dev.get("size")
        if size == "EINVAL":
            env[b"DRAVELIN_TEST_SECTORS"] = b"18446744073709551615"
        elif size is not None:
            env[b"DRAVELIN_TEST_SECTORS"] = str(size).encode()
        if dev.get("sector_size") is not None:
            env[b"DRAVELIN_TEST_SECTOR_SIZE"] = str(dev["sector_size"]).encode()
        return env

    def _file(self, path):
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            return None
        if stat.S_ISDIR(st.st_mode):
            return "directory"
        if not stat.S_ISREG(st.st_mode):
            return "other"
        with open(path, "rb") as f:
            return {"bytes": f.read().decode("latin-1"), "mode": stat.S_IMODE(st.st_mode),
                    "owner": st.st_uid, "group": st.st_gid}

    def _strays(self):
        if not os.path.isdir("/root/tovrel"):
            return []
        known = {"bootpartition.xml", "dosboot.sfdisk", "sfdisk.sh", "dosboot.b",
                 ".dravelin.lock", ".dravelin.plan"}
        return sorted(n for n in os.listdir("/root/tovrel") if n not in known)

    def _run_once(self, case, merged):
        merged_wanted = merged
        argv = [self.tool.encode()] + [a.encode("latin-1") for a in case["args"]]
        full = case.get("stdout", "pipe") in ("full", "closed")
        closing = {"closed": 1}.get(case.get("stdout", "pipe"))
        if case.get("stderr", "pipe") == "closed":
            closing = 2
        old = os.umask(case.get("umask", 0o22))
        try:
            if full:
                stdout = os.open("/dev/full", os.O_WRONLY)
                merged = False
            else:
                stdout = subprocess.PIPE
            proc = subprocess.Popen(argv, stdin=self.devnull, stdout=stdout,
                                    stderr=subprocess.STDOUT if merged else subprocess.PIPE,
                                    preexec_fn=(lambda: os.close(closing)) if closing else None,
                                    env=self.environment(case), cwd="/", close_fds=True)
        finally:
            os.umask(old)
            if full:
                os.close(stdout)
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            return {"timeout": True}
        norm = lambda b: ADDRESS.sub(rb"\1<address> ", b or b"").decode("latin-1")
        if full:
            # Nothing reaches a full device: the second run's transcript is
            # its standard error alone.
            return {"out": norm(err) if merged_wanted else "", "err": norm(err),
                    "status": proc.returncode}
        return {"out": norm(out), "err": norm(err), "status": proc.returncode}

    def run(self, case):
        """The tool's outcome in the form of the model's, with the merged
        transcript of a second run."""
        self.prepare(case)
        apart = self._run_once(case, merged=False)
        files = {"table": self._file("/root/tovrel/dosboot.sfdisk"),
                 "script": self._file("/root/tovrel/sfdisk.sh"),
                 "image": self._file("/root/tovrel/dosboot.b"),
                 "plan": self._file("/root/tovrel/.dravelin.plan"),
                 "lock": self._file("/root/tovrel/.dravelin.lock")}
        strays = self._strays()
        self.prepare(case)
        merged = self._run_once(case, merged=True)
        return {"stdout": apart.get("out"), "stderr": apart.get("err"),
                "merged": merged.get("out"), "status": apart.get("status"),
                "merged_status": merged.get("status"), "files": files, "strays": strays}
