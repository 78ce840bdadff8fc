"""A Java class that lacks callbacks and the field nodename, or declares
them with other descriptors: each failed lookup is named in the log and
never used, and the node runs, names itself and stops as usual. The JVM
checks every JNI call (-Xcheck:jni), so a lookup failure left pending, or a
call through a missing id, shows as a JNI warning or a crash."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import torvo_testbed as tt
from torvo_testbed import Testbed

# Only the natives the program calls are declared; of the callbacks it has
# two that fit, one whose descriptor does not, and none of the others; the
# field has the wrong type.
MESH = r"""
package com.kelbrin.torvo;

public class MeshMessaging {
    static { System.loadLibrary("torvo_x86"); }

    public int nodename;

    public native int launch();
    public native int terminate();
    public native String discover_node(String ip, int port, boolean monitor);
    public native void undiscover_node(String name);

    void onActiveNetIface(String name, String ip, String mac) {
        System.out.println("CB onActiveNetIface " + name + " " + ip + " " + mac);
    }
    void onNodeDisappeared(String node) {
        System.out.println("CB onNodeDisappeared " + node);
    }
    void onNodeAppeared(Object node) {
        System.out.println("CB onNodeAppeared(Object) " + node);
    }
}
"""

MAIN = r"""
package com.kelbrin.torvo;

public class Main {
    public static void main(String[] args) throws Exception {
        MeshMessaging mesh = new MeshMessaging();
        Thread core = new Thread(() -> System.out.println("RET launch " + mesh.launch()));
        core.start();
        Thread.sleep(3000);
        String peer = mesh.discover_node(args[0], 5000, true);
        System.out.println("RET discover_node " + peer);
        Thread.sleep(500);
        mesh.undiscover_node(peer);
        Thread.sleep(500);
        System.out.println("FIELD nodename " + mesh.nodename);
        System.out.println("RET terminate " + mesh.terminate());
        core.join(10000);
        System.out.println("ALIVE " + core.isAlive());
        System.exit(0);
    }
}
"""

STR = "Ljava/lang/String;"
# every callback but the two the class declares with their own descriptors
LACKING = {
    "recvData(%s%s%s[[B)V" % (STR, STR, STR),
    "recvFileNotify(%sJ%s)V" % (STR * 6, STR),
    "recvFileChunk(%sJJ)V" % (STR * 6),
    "recvFileComplete(%sJ%s)V" % (STR * 6, STR),
    "recvFileFailed(%sI)V" % (STR * 5),
    "sendFileComplete(%sJ)V" % (STR * 6),
    "sendFileChunk(%sJJJ)V" % (STR * 6),
    "recvError(%s)V" % STR,
    "onNodeAppeared(%s)V" % STR,
    "onNodeJoined(%s)V" % (STR * 3),
    "onNodeParted(%s)V" % (STR * 2),
    "onCoreListening()V",
    "onConnectedNodes(I%s[%s)V" % (STR, STR),
}
LACKS_RE = re.compile(r"^Java class lacks the callback (\S+): it is never called$")


def javac():
    home = os.environ.get("JAVA_HOME")
    for path in ([os.path.join(home, "bin", "javac")] if home else []) + ["/usr/bin/javac"]:
        if os.access(path, os.X_OK):
            return path
    return None


class JavaClass(unittest.TestCase):
    def test_missing_callbacks_and_field(self):
        compiler = javac()
        if not compiler:
            self.skipTest("no javac")
        with Testbed(2) as tb, tempfile.TemporaryDirectory() as work:
            src = os.path.join(work, "src")
            os.makedirs(os.path.join(src, "com", "kelbrin", "torvo"))
            for name, text in (("MeshMessaging", MESH), ("Main", MAIN)):
                with open(os.path.join(src, "com", "kelbrin", "torvo", name + ".java"), "w") as f:
                    f.write(text)
            classes = os.path.join(work, "classes")
            subprocess.run([compiler, "-d", classes] + [os.path.join(src, "com", "kelbrin", "torvo", n)
                           for n in ("MeshMessaging.java", "Main.java")], check=True)
            os.chmod(work, 0o755)

            listener = tb.listener(1)
            env = dict(os.environ, TORVO_LOG_LEVEL="VERBOSE")
            # The JVM's own output (the checks' warnings) goes to a file of
            # its own: printed by another thread, it would cut into the
            # lines of stdout and stderr.
            vm_log = os.path.join(work, "vm.log")
            proc = tb[0].popen([tt.java(), "-Xcheck:jni", "-XX:+UnlockDiagnosticVMOptions",
                                "-XX:-DisplayVMOutput", "-XX:+LogVMOutput", "-XX:LogFile=" + vm_log,
                                "-Djava.library.path=" + tb.build, "-cp", classes,
                                "com.kelbrin.torvo.Main", tb[1].addr],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            out, err = proc.communicate(timeout=60)
            out, err = out.decode(errors="replace"), err.decode(errors="replace")
            with open(vm_log, errors="replace") as f:
                vm = f.read()
            shown = "\nstdout:\n%s\nstderr:\n%s\nJVM:\n%s" % (out, err[-4000:], vm[-4000:])
            self.assertEqual(proc.returncode, 0, shown)
            self.assertFalse("in native method" in out + err + vm, "JNI check failed:" + shown)
            # The signal check names, once, the SIGBUS action that the
            # bus-error guard holds while the engine runs, and no other.
            changed = set(re.findall(r"Warning: (SIG\w+) handler modified!", vm))
            self.assertIn(changed, (set(), {"SIGBUS"}), shown)
            if changed:
                self.assertIn("SIGBUS: xfer_sigbus_handler in libtorvo_x86.so", vm, shown)

            wlan = tb[0].iface("wlan0")
            peer = "%010d-05000" % int.from_bytes(bytes(int(x) for x in tb[1].addr.split(".")), "big")
            self.assertEqual(out.splitlines(), [
                "CB onActiveNetIface wlan0 %s %s" % (wlan.addr, wlan.mac),
                "RET discover_node " + peer,
                "CB onNodeDisappeared " + peer,
                "FIELD nodename 0",
                "RET terminate 0",
                "RET launch 0",
                "ALIVE false",
            ], shown)

            logs = [tt.LogLine(line, 0) for line in err.splitlines()]
            lacking = {m.group(1) for m in (LACKS_RE.match(l.text) for l in logs) if m}
            self.assertEqual(lacking, LACKING, shown)
            self.assertIn("Java class lacks the field nodename %s: the name is not stored" % STR,
                          [l.text for l in logs], shown)
            # the peer was made although its callback could not be called
            self.assertIn("Found new peer at %s (%s) PUB=5000 PULL=5001" % (tb[1].addr, peer),
                          [l.text for l in logs], shown)
            # the node named itself and beat under that name
            beats = [h for h in tt.heartbeats(listener, 0) if h["src"][0] == wlan.addr]
            self.assertTrue(beats, "no heartbeat from the node")
            self.assertRegex(beats[0]["name"], tt.NAME_RE)


if __name__ == "__main__":
    tt.main()
