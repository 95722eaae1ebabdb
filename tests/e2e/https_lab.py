"""What the https scenarios of the end-to-end tests need: checkers built the
way customers get them (https service names, CHECKER_REQUIRE_HTTPS=ON), a
test CA and server certificates made in the scenario's temporary folder, a
TLS front before the lab's services, the client namespace's own trust store
and host names, and a Wine prefix whose wineserver lives in the client
namespace.

The client namespace trusts the test CA alone: `ip netns exec` mounts
/etc/netns/NAME/ssl over /etc/ssl, where libcurl (through OpenSSL) and Wine's
crypt32 read the system's roots. The machine's own trust store is never
touched.
"""
import glob
import os
import shutil
import subprocess
import time

import lab as L

REPORTS_NAME = "reports.e2e.example"
ECHO1_NAME = "echo1.e2e.example"
ECHO2_NAME = "echo2.e2e.example"
NAMES = {REPORTS_NAME: L.SERVICE_IP, ECHO1_NAME: L.ECHO1_IP, ECHO2_NAME: L.ECHO2_IP}


def settings(key):
    return [
        "-DCHECKER_BUILD_TESTS=OFF", "-DCHECKER_REQUIRE_HTTPS=ON",
        "-DCHECKER_API_BASE=https://" + REPORTS_NAME,
        "-DCHECKER_HMAC_SECRET=" + key,
        "-DCHECKER_ADDRESS_ECHO_URLS=https://%s/ip;https://%s/ip" % (ECHO1_NAME, ECHO2_NAME),
    ]


def build(key, windows=False):
    """Builds the checker with the https settings; returns the program's path."""
    folder = os.path.join(L.ROOT, "build", "e2e-https-windows" if windows else "e2e-https")
    extra = ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
    if windows:
        extra.append("-DCMAKE_TOOLCHAIN_FILE=" +
                     os.path.join(L.ROOT, "cmake", "mingw-w64-x86_64.cmake"))
    subprocess.run(["cmake", "-S", L.ROOT, "-B", folder, "-G", "Ninja"] + extra + settings(key),
                   check=True, stdout=subprocess.DEVNULL)
    jobs = os.environ.get("CHECKER_JOBS", "2")
    subprocess.run(["cmake", "--build", folder, "-j", jobs, "--target", "checker"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(folder, "checker.exe" if windows else "checker")


def openssl(*args, cwd):
    L.run("openssl", *args, cwd=cwd)


def make_ca(folder, name):
    """A self-signed CA; returns (certificate, key) paths."""
    crt, key = (os.path.join(folder, name + ext) for ext in (".crt", ".key"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
            "-keyout", key, "-out", crt, "-subj", "/CN=e2e " + name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-addext", "subjectKeyIdentifier=hash", cwd=folder)
    return crt, key


def make_server_cert(folder, ca, name):
    """A server certificate for every service name, signed by ca."""
    ca_crt, ca_key = ca
    crt, key, csr, ext = (os.path.join(folder, name + e) for e in (".crt", ".key", ".csr", ".ext"))
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
                "subjectAltName=" + ",".join("DNS:" + n for n in NAMES) + "\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=" + REPORTS_NAME, cwd=folder)
    openssl("x509", "-req", "-sha256", "-days", "2", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
            "-CAcreateserial", "-out", crt, "-extfile", ext, cwd=folder)
    return crt, key


class ClientTrust:
    """The client namespace's own trust store (the CA alone) and the service
    names in its hosts file, put back as they were at the end."""

    def __init__(self, lab, ca_crt):
        self.etc = "/etc/netns/" + lab.ns["c"]
        self.ca_crt = ca_crt
        self.hosts = os.path.join(self.etc, "hosts")
        self.saved_hosts = None

    def __enter__(self):
        certs = os.path.join(self.etc, "ssl", "certs")
        os.makedirs(certs, exist_ok=True)
        shutil.copyfile(self.ca_crt, os.path.join(certs, "ca-certificates.crt"))
        with open(self.hosts) as f:
            self.saved_hosts = f.read()
        with open(self.hosts, "a") as f:
            for name, address in NAMES.items():
                f.write("%s %s\n" % (address, name))
        return self

    def __exit__(self, *exc):
        shutil.rmtree(os.path.join(self.etc, "ssl"), ignore_errors=True)
        if self.saved_hosts is not None:
            with open(self.hosts, "w") as f:
                f.write(self.saved_hosts)
        return False


def start_front(lab, cert):
    """The TLS front before the report service and both echo services."""
    crt, key = cert
    maps = ["%s:443=%s:80" % (address, address) for address in NAMES.values()]
    lab.spawn("tls-front", "svc",
              [L.PYTHON, os.path.join(L.HERE, "tls_front.py"), crt, key] + maps)
    for address in NAMES.values():
        lab.wait_port("svc", address, 443)


def environment(extra=None):
    """The lab's environment without a display (no window may open)."""
    env = L.clean_env(extra)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    return env


def run_checker(lab, argv, env=None, timeout=300):
    """One pass in the client namespace (answering "n"); its console text."""
    proc = subprocess.run(["ip", "netns", "exec", lab.ns["c"]] + argv, input=b"n\n",
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          env=environment(env))
    if proc.returncode != 0:
        raise AssertionError("checker exited with %d: %s" %
                             (proc.returncode, proc.stderr.decode("utf-8", "replace")[-500:]))
    return proc.stdout.decode("utf-8", "replace")


class WinePrefix:
    """A Wine prefix in folder whose wineserver runs in the client namespace
    (Wine makes sockets in the wineserver), stopped by its PID at the end."""

    def __init__(self, lab, folder):
        self.lab = lab
        self.env = {"WINEPREFIX": os.path.join(folder, "wine-prefix"), "WINEARCH": "win64",
                    "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
        self.server = None

    def __enter__(self):
        for tool in ("wine", "wineserver"):
            if shutil.which(tool) is None:
                raise AssertionError("%s is missing (scripts/install-deps installs it)" % tool)
        os.makedirs(self.env["WINEPREFIX"], exist_ok=True)
        self.server = self.lab.spawn("wineserver", "c", ["wineserver", "-f", "-p"], env=self.env)
        try:
            self.prepare()
        except BaseException:
            self.__exit__()
            raise
        return self

    def prepare(self):
        # Wine's server socket lives in a folder named after the prefix's
        # device and inode (under /tmp/.wine-UID, or a /tmp/wine-XXXXXX of
        # Debian's); a program started before it exists would start a server
        # of its own.
        st = os.stat(self.env["WINEPREFIX"])
        socket = "/tmp/*wine-*/server-%x-%x/socket" % (st.st_dev, st.st_ino)
        end = time.time() + 30
        while not glob.glob(socket):
            if time.time() > end or self.server.poll() is not None:
                raise AssertionError("the wineserver did not start")
            time.sleep(0.1)
        # The prefix is made inside the namespace too, so its root store is
        # read from the namespace's view of /etc/ssl. The services it starts
        # live as long as the server: they must not hold a pipe of ours.
        subprocess.run(["ip", "netns", "exec", self.lab.ns["c"], "wineboot", "-i"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=environment(self.env), timeout=300)

    def run(self, exe):
        return run_checker(self.lab, ["wine", exe], env=self.env)

    def __exit__(self, *exc):
        if self.server is not None:
            # Ends every Windows process of the prefix, then the server.
            subprocess.run(["ip", "netns", "exec", self.lab.ns["c"], "wineserver", "-k"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=environment(self.env), timeout=60)
            self.lab.stop(self.server)
            self.server = None
        return False
