#!/usr/bin/env python3
"""Secret entry of the vimo tool at a terminal (a pty): typed twice without echo, the two entries
must match, and the terminal is restored on every way out, Ctrl-C included.
Usage: tool_terminal_test.py TOOL"""
import fcntl
import os
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time

tool = sys.argv[1]
work = tempfile.mkdtemp()
environment = dict(os.environ, VIMO_STORE=work + "/attributes.db",
                   VIMO_KEY_FILE=work + "/secret.key")
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(name)
        print("FAIL", name, detail)


class Session:
    """The tool run with a pty as its controlling terminal and standard streams. The test keeps
    the terminal's side open too, so that its settings can be read after the tool has ended."""

    def __init__(self, *arguments):
        self.master, self.terminal = os.openpty()
        terminal = self.terminal

        def own_terminal():
            os.setsid()
            fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen([tool, *arguments], stdin=terminal, stdout=terminal,
                                        stderr=terminal, env=environment,
                                        preexec_fn=own_terminal)
        self.seen = b""

    def wait_for(self, text, seconds=10):
        deadline = time.monotonic() + seconds
        while text not in self.seen and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    self.seen += os.read(self.master, 4096)
                except OSError:
                    break
        return text in self.seen

    def type(self, text):
        os.write(self.master, text)

    def echo_on(self):
        return bool(termios.tcgetattr(self.terminal)[3] & termios.ECHO)

    def finish(self):
        """Waits for the tool; returns its exit code. echo_after tells the terminal's echo then."""
        try:
            code = self.process.wait(timeout=10)
            self.echo_after = self.echo_on()
            return code
        finally:
            self.wait_for(b"\0", 0.2)  # what is left to read
            os.close(self.master)
            os.close(self.terminal)


def stored_secret():
    result = subprocess.run([tool, "get-secret", "a:/s"], capture_output=True, env=environment)
    return result.stdout


subprocess.run([tool, "set-secret", "a:/s"], input=b"old\n", env=environment, check=True)

# Typed twice, the same: stored, echo off while typing, on again after.
session = Session("set-secret", "a:/s")
check("the first prompt", session.wait_for(b"secret for a:/s: "))
check("no echo at the prompt", not session.echo_on())
session.type(b"typed\r")  # Enter
check("the second prompt", session.wait_for(b"again: "))
session.type(b"typed\r")  # Enter
check("matching entries are stored", session.finish() == 0)
check("the secret typed, without its line end", stored_secret() == b"typed\n", stored_secret())
check("the typed secret was not echoed", b"typed" not in session.seen, session.seen)

# Entries that differ, an empty entry and end of input: refused, the old secret kept.
for name, first, second, refusal in [
        ("entries that differ", b"one\n", b"two\n", b"the two entries differ"),
        ("an empty entry", b"\n", b"\n", b"no secret given"),
        ("end of input", b"\x04", b"\x04", b"no secret given")]:
    subprocess.run([tool, "set-secret", "a:/s"], input=b"kept\n", env=environment, check=True)
    session = Session("set-secret", "a:/s")
    session.wait_for(b"secret for a:/s: ")
    session.type(first)
    session.wait_for(b"again: ")
    session.type(second)
    code = session.finish()
    check(name + " answers 1", code == 1, code)
    check(name + " says why", refusal in session.seen, session.seen)
    check(name + " keeps the secret", stored_secret() == b"kept\n", stored_secret())
    check(name + " leaves echo on", session.echo_after)

# --allow-empty takes an empty entry typed twice.
session = Session("set-secret", "--allow-empty", "a:/s")
session.wait_for(b"secret for a:/s: ")
session.type(b"\n")
session.wait_for(b"again: ")
session.type(b"\n")
check("--allow-empty at a terminal", session.finish() == 0)
check("--allow-empty stored the empty secret", stored_secret() == b"\n", stored_secret())

# Ctrl-C, and a termination request, at either prompt: the process ends by the signal, the
# secret is unchanged and the terminal has its echo back.
for name, prompt, stop in [("Ctrl-C at the first prompt", b"secret for", b"\x03"),
                           ("Ctrl-C at the second prompt", b"again: ", b"\x03"),
                           ("SIGTERM at the prompt", b"secret for", None)]:
    subprocess.run([tool, "set-secret", "a:/s"], input=b"kept\n", env=environment, check=True)
    session = Session("set-secret", "a:/s")
    session.wait_for(b"secret for")
    if prompt == b"again: ":
        session.type(b"half\n")
        session.wait_for(prompt)
    check(name + ": echo off before", not session.echo_on())
    # Let the tool reach its read of the terminal first: ThreadSanitizer holds back a signal that
    # arrives just before a blocking call until the call returns, which here is never.
    time.sleep(0.2)
    if stop is None:
        session.process.send_signal(signal.SIGTERM)
    else:
        session.type(stop)
    code = session.finish()
    wanted = -signal.SIGTERM if stop is None else -signal.SIGINT
    check(name + " ends the tool by the signal", code == wanted, code)
    check(name + " restores echo", session.echo_after)
    check(name + " keeps the secret", stored_secret() == b"kept\n", stored_secret())

subprocess.run(["rm", "-rf", work], check=True)
print("tool at a terminal:", "all passed" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
